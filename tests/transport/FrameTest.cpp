/*
 * Checks the length prefix both as it is written and as it is read back, then the buffer that
 * gathers a frame's body. Both tests walk a table of cases and share no state. The second plays
 * the reader by hand: it asks the body for space, copies a piece in, reports the count, and checks
 * the capacity after each step.
 */
#include "transport/Frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace vellisto::test {
namespace {

    TEST(Frame, TheLengthComesFirstInFourBytesMostSignificantFirst)
    {
        struct Case {
            std::string_view name;
            std::size_t bodyBytes;
            std::array<std::uint8_t, 4> header;
        };
        // 4096 is 0x00001000, so only the third byte is set, to 0x10; 1'048'576 is 0x00100000,
        // which sets the second. The last case has four different bytes, so no swapped order can
        // pass.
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
            // Plain char may be signed, so the header is compared as unsigned bytes.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
            EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4),
                std::vector<std::uint8_t>(c.header.begin(), c.header.end()));
            EXPECT_EQ(frame.substr(Frame::headerBytes), body);
            EXPECT_EQ(Frame::declaredLength(c.header), c.bodyBytes);
        }
        // Only decoded, since encoding it would need a body of almost 4 GiB. Every byte has its
        // top bit set, so a sign-extended byte would show here.
        EXPECT_EQ(Frame::declaredLength(std::array<std::uint8_t, 4> { 0xFF, 0xFF, 0xFF, 0xFF }), 0xFFFFFFFFu);
    }

    // A header costs the sender four bytes: what the reader holds follows the bytes that came, at
    // most about twice them past the first piece, never past the declared length, and the body
    // comes out whole however it is cut.
    TEST(Frame, ABodyIsHeldAsItArrivesNotAsItWasDeclared)
    {
        struct Case {
            std::string_view name;
            std::uint32_t declared;
            std::vector<std::size_t> pieces; // the bytes each read brings, the last repeated
            std::size_t arriving; // how many bytes come before the check
        };
        const std::size_t initial = Frame::Body::initialBytes;
        const Case cases[] = {
            { .name = "a largest offer of which 10 bytes came",
                .declared = 1'048'576,
                .pieces = { 10 },
                .arriving = 10 },
            { .name = "nothing came yet", .declared = 1'048'576, .pieces = { 1 }, .arriving = 0 },
            { .name = "a largest offer, whole", .declared = 1'048'576, .pieces = { 16'384 }, .arriving = 1'048'576 },
            { .name = "half of it in odd pieces",
                .declared = 1'048'576,
                .pieces = { 1, 7, 65'535, 3'001 },
                .arriving = 524'288 },
            { .name = "an offer shorter than the first piece", .declared = 300, .pieces = { 300 }, .arriving = 300 },
            { .name = "one past the first piece", .declared = 65'537, .pieces = { 4'096 }, .arriving = 65'537 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::uint8_t> sent(c.declared);
            // The low byte of i * 31 repeats every 256 bytes. The i / 251 term shifts it by one or
            // two from one such block to the next, so a neighbouring block copied to the wrong
            // place does not match.
            for (std::size_t i = 0; i < sent.size(); ++i)
                sent[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
            Frame::Body body(c.declared);
            std::size_t arrived = 0;
            for (std::size_t piece = 0; arrived < c.arriving; ++piece) {
                const auto space = body.space();
                // With no space n would be 0, and the loop would never end.
                ASSERT_FALSE(space.empty());
                // A read brings the least of three amounts: the scripted piece, the room offered,
                // and what is still to arrive. Pieces of 1, 7, 65'535 and 3'001 go on as 3'001
                // until 524'288 bytes have come.
                const std::size_t n
                    = std::min({ c.pieces[std::min(piece, c.pieces.size() - 1)], space.size(), c.arriving - arrived });
                std::copy_n(sent.begin() + static_cast<long>(arrived), n, space.begin());
                body.received(n);
                arrived += n;
                EXPECT_LE(body.capacity(), std::max(initial, 2 * arrived));
            }
            // Adds the declared length as a bound, so 300 declared bytes may hold no more than
            // 300. It also covers the case where nothing came and the loop never ran.
            EXPECT_LE(body.capacity(), std::min<std::size_t>(c.declared, std::max(initial, 2 * arrived)));
            EXPECT_EQ(body.complete(), arrived == c.declared);
            EXPECT_TRUE(std::equal(body.bytes().begin(), body.bytes().end(), sent.begin(), sent.begin() + arrived));
            EXPECT_EQ(body.bytes().size(), arrived);
            if (body.complete()) {
                EXPECT_TRUE(body.space().empty());
            }
        }
    }

} // namespace
} // namespace vellisto::test
