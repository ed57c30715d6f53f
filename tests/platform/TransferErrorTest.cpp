/*
 * Checks that a TransferError keeps the text it was built with and returns the same text from
 * errorDescription().
 */
#include "platform/TransferError.h"

#include <gtest/gtest.h>

namespace vellisto {
namespace {

    TEST(TransferError, CarriesTheLookedUpText)
    {
        TransferError error("В выбранной папке нет доступных EPUB и PDF.");
        EXPECT_EQ(error.message, "В выбранной папке нет доступных EPUB и PDF.");
        EXPECT_EQ(error.errorDescription(), error.message);
    }

} // namespace
} // namespace vellisto
