/*
 * Checks that Frame::encode() puts the body's length in front of the unchanged body, and that
 * Frame::declaredLength() reads the same number back from those bytes.
 */
#include "transport/Frame.h"

#include <gtest/gtest.h>

#include <array>

namespace vellisto::test {
namespace {

    TEST(Frame, TheLengthComesFirstInFourBytesMostSignificantFirst)
    {
        struct Case {
            std::string_view name;
            std::size_t bodyBytes;
            std::array<std::uint8_t, 4> header;
        };
        // The last case has a different value in each header byte, so any swap of two bytes shows;
        // its body is 16,909,060 bytes long.
        const Case cases[] = {
            { .name = "empty", .bodyBytes = 0, .header = { 0, 0, 0, 0 } },
            { .name = "one byte", .bodyBytes = 1, .header = { 0, 0, 0, 1 } },
            { .name = "largest reply", .bodyBytes = 4096, .header = { 0, 0, 0x10, 0 } },
            { .name = "largest offer", .bodyBytes = 1'048'576, .header = { 0, 0x10, 0, 0 } },
            { .name = "every byte used", .bodyBytes = 0x01020304, .header = { 1, 2, 3, 4 } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string body(c.bodyBytes, 'x');
            const auto frame = Frame::encode(body);
            ASSERT_EQ(frame.size(), Frame::headerBytes + c.bodyBytes);
            // Plain char may be signed, so the bytes are viewed as unsigned before they are
            // compared.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
            EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4),
                std::vector<std::uint8_t>(c.header.begin(), c.header.end()));
            EXPECT_EQ(frame.substr(Frame::headerBytes), body);
            EXPECT_EQ(Frame::declaredLength(c.header), c.bodyBytes);
        }
        // Decoded without a matching encode(), which would need a body of almost 4 GiB. The top
        // bit must not turn the length negative.
        EXPECT_EQ(Frame::declaredLength(std::array<std::uint8_t, 4> { 0xFF, 0xFF, 0xFF, 0xFF }), 0xFFFFFFFFu);
    }

} // namespace
} // namespace vellisto::test
