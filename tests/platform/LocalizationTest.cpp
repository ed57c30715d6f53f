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
        // Named after the product: the catalogues sit beside every other program's.
        EXPECT_STREQ(localizationDomain(LocalizationTable::defaultTable), "tarnquill-sender");
        EXPECT_STREQ(localizationDomain(LocalizationTable::sender), "tarnquill-sender-ui");
    }

} // namespace
} // namespace vellisto
