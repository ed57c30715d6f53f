/*
 * Pins down the Unicode helpers with literal UTF-8 bytes: validity, composition, grapheme clusters
 * and two different orders. Canonical order compares names character by character, while the
 * localized order reads digit runs as numbers and ignores letter case.
 */
#include "platform/Unicode.h"

#include <gtest/gtest.h>

namespace vellisto::unicode {
namespace {

    TEST(Unicode, Utf8Validity)
    {
        EXPECT_TRUE(isValidUtf8("plain"));
        EXPECT_TRUE(isValidUtf8("Книга \xF0\x9F\x93\x9A"));
        EXPECT_FALSE(isValidUtf8("\xC0\xAF")); // overlong "/"
        EXPECT_FALSE(isValidUtf8("\xED\xA0\x80")); // surrogate
        EXPECT_FALSE(isValidUtf8("abc\xFF"));
        EXPECT_FALSE(isValidUtf8("\xE2\x82")); // truncated
    }

    TEST(Unicode, CanonicalCompositionAndOrder)
    {
        // CC 81 is the combining acute U+0301; with the "e" before it, it composes to U+00E9,
        // bytes C3 A9.
        EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
        EXPECT_TRUE(canonicallyEqual("e\xCC\x81", "\xC3\xA9"));
        EXPECT_EQ(compareCanonical("B.pdf", "a.pdf"), -1);
        // Digits are not read as numbers here: "1" sorts before "2", so 10 comes before 2.
        EXPECT_EQ(compareCanonical("Book 10.epub", "Book 2.epub"), -1);
        EXPECT_EQ(compareCanonical("e\xCC\x81", "\xC3\xA9"), 0);
    }

    TEST(Unicode, GraphemeClusters)
    {
        // Family emoji joined by zero-width joiners is one cluster; e + combining acute is one.
        EXPECT_EQ(graphemes("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7").size(), 1u);
        EXPECT_EQ(graphemes("e\xCC\x81x").size(), 2u);
        EXPECT_TRUE(graphemes("").empty());
    }

    TEST(Unicode, NumericCaseInsensitiveCollation)
    {
        EXPECT_LT(compareLocalizedNumeric("iPad 2", "iPad 10"), 0);
        EXPECT_EQ(compareLocalizedNumeric("ipad", "IPAD"), 0);
    }

} // namespace
} // namespace vellisto::unicode
