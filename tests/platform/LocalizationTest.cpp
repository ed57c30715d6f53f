#include "platform/Localization.h"

#include <gtest/gtest.h>

namespace vellisto {
namespace {

TEST(Localization, MissingEntryYieldsTheKey)
{
    EXPECT_EQ(localized("Select one EPUB, PDF, or folder of books."), "Select one EPUB, PDF, or folder of books.");
    EXPECT_EQ(localized("Отправить", LocalizationTable::sender), "Отправить");
    EXPECT_EQ(localized(""), "");
}

TEST(Localization, EachTableIsItsOwnDomain)
{
    EXPECT_STREQ(localizationDomain(LocalizationTable::defaultTable), "Localizable");
    EXPECT_STREQ(localizationDomain(LocalizationTable::sender), "Sender");
}

} // namespace
} // namespace vellisto
