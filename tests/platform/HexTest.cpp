/*
 * Checks hex::encode and hex::decode against the same six bytes, so that both directions agree on
 * one spelling.
 */
#include "platform/Hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vellisto {
namespace {

    TEST(Hex, EncodesTwoDigitsAByteInTheAskedCase)
    {
        // 0x00 and 0x09 need their leading zero, 0x09 to 0x0A crosses from digits to letters, and
        // 0xA5 and 0xFF have the high bit set.
        const std::vector<std::uint8_t> bytes { 0x00, 0x09, 0x0A, 0x7F, 0xA5, 0xFF };
        EXPECT_EQ(hex::encode(bytes), "00090a7fa5ff");
        EXPECT_EQ(hex::encode(bytes, hex::Letters::upper), "00090A7FA5FF");
        EXPECT_EQ(hex::encode({}), "");
    }

    TEST(Hex, DecodesExactlyTheDigitsForTheBytesInEitherCase)
    {
        struct Case {
            std::string_view name;
            std::string_view text;
            bool decoded;
        };
        // The last four texts have the full 12 characters, so it is the character that gets them
        // refused, not the length.
        const Case cases[] = {
            { .name = "lower", .text = "00090a7fa5ff", .decoded = true },
            { .name = "upper", .text = "00090A7FA5FF", .decoded = true },
            { .name = "mixed", .text = "00090a7FA5fF", .decoded = true },
            { .name = "one digit short", .text = "00090a7fa5f", .decoded = false },
            { .name = "one digit more", .text = "00090a7fa5ff0", .decoded = false },
            { .name = "empty", .text = "", .decoded = false },
            { .name = "a letter past f", .text = "00090a7fa5fg", .decoded = false },
            { .name = "a sign", .text = "+0090a7fa5ff", .decoded = false },
            { .name = "a space", .text = "00090a7fa5 f", .decoded = false },
            { .name = "a prefix", .text = "0x090a7fa5ff", .decoded = false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // The size of the output sets the length asked for: 6 bytes take exactly 12 digits.
            std::array<std::uint8_t, 6> out {};
            EXPECT_EQ(hex::decode(c.text, out), c.decoded);
            // What a refused text leaves in the output is not part of the contract checked here.
            if (c.decoded) {
                EXPECT_EQ(out, (std::array<std::uint8_t, 6> { 0x00, 0x09, 0x0A, 0x7F, 0xA5, 0xFF }));
            }
        }
        // Empty text is refused above for six bytes, yet it is exactly right for none.
        std::array<std::uint8_t, 0> none {};
        EXPECT_TRUE(hex::decode("", none));
    }

} // namespace
} // namespace vellisto
