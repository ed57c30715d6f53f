/*
 * Checks that a TransferError keeps the text it is built with, and that errorDescription() gives
 * back that same text.
 */
#include "platform/TransferError.h"

#include <gtest/gtest.h>

namespace vellisto {
namespace {

    TEST(TransferError, CarriesTheLookedUpText)
    {
        TransferError error("There are no EPUB or PDF files to send in the selected folder.");
        EXPECT_EQ(error.message, "There are no EPUB or PDF files to send in the selected folder.");
        EXPECT_EQ(error.errorDescription(), error.message);
    }

} // namespace
} // namespace vellisto
