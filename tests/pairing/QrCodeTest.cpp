/*
 * Draws a pairing link as a QR code in terminal text and reads it back in two ways: module by
 * module against the code object, and as a picture through the external zbarimg program. modulesOf
 * turns the text into rows of dark and light modules, and decode writes those rows to a bitmap and
 * returns what zbarimg prints. Two smaller tests cover the colour escapes around each line and the
 * exception for text that is too long.
 */
#include "pairing/QrCode.h"
#include "pairing/PairingKey.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>

using namespace vellisto;

namespace {

// Reads terminal text back into rows of modules, as a camera would see the cells.
std::vector<std::vector<bool>> modulesOf(const std::string& text)
{
    std::vector<std::vector<bool>> rows;
    std::size_t at = 0;
    while (at < text.size()) {
        std::vector<bool> top, bottom;
        if (text.compare(at, 2, "\x1b[") == 0)
            at = text.find('m', at) + 1;
        while (at < text.size() && text[at] != '\n' && text[at] != '\x1b') {
            if (text[at] == ' ') {
                top.push_back(false), bottom.push_back(false);
                at += 1;
                continue;
            }
            // The block characters take three bytes each in UTF-8, while the space handled above
            // takes one, so the position moves by three here.
            const std::string cell = text.substr(at, 3);
            at += 3;
            // One character holds two modules, one above the other: a full block darkens both
            // rows, a half block only the upper or the lower one.
            top.push_back(cell == "█" || cell == "▀");
            bottom.push_back(cell == "█" || cell == "▄");
            EXPECT_TRUE(cell == "█" || cell == "▀" || cell == "▄") << "unexpected character";
        }
        if (at < text.size() && text[at] == '\x1b')
            at = text.find('m', at) + 1;
        EXPECT_EQ(text[at], '\n');
        ++at;
        rows.push_back(std::move(top));
        rows.push_back(std::move(bottom));
    }
    return rows;
}

// What zbarimg reads from the modules drawn at a few pixels each.
std::string decode(const std::vector<std::vector<bool>>& rows)
{
    constexpr int scale = 4;
    // The process id in the name keeps test processes that run side by side from sharing a
    // picture.
    const auto file = std::filesystem::temp_directory_path() / ("qr-" + std::to_string(::getpid()) + ".pbm");
    {
        // The inner block closes the stream, which writes out the whole picture before zbarimg
        // opens it.
        std::ofstream out(file);
        // Plain PBM: width and height in pixels, then one digit per pixel with 1 for black. The
        // width comes from the first row, so there must be one and all rows must be equally long.
        out << "P1\n" << rows.front().size() * scale << ' ' << rows.size() * scale << '\n';
        for (const auto& row : rows)
            for (int repeat = 0; repeat < scale; ++repeat) {
                for (bool dark : row)
                    for (int i = 0; i < scale; ++i)
                        out << (dark ? "1 " : "0 ");
                out << '\n';
            }
    }
    const std::string command = "zbarimg --quiet --raw " + file.string() + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string result;
    std::array<char, 256> buffer {};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr)
        result += buffer.data();
    pipe.reset();
    std::filesystem::remove(file);
    if (!result.empty() && result.back() == '\n')
        result.pop_back();
    return result;
}

TEST(QrCode, TerminalDrawingOfThePairingLinkDecodes)
{
    ASSERT_EQ(std::system("command -v zbarimg >/dev/null"), 0) << "zbarimg (zbar-tools) reads the codes";
    const auto link = PairingKey::link(PairingKey::code(std::vector<std::uint8_t>(32, 0xFB)));
    const QrCode code(link);
    ASSERT_GT(code.size(), 20);
    for (bool colours : { false, true }) {
        SCOPED_TRACE(colours ? "colours" : "plain");
        const auto text = terminalText(code, colours);
        const auto rows = modulesOf(text);
        // The quiet zone: 4 light modules on every side (the last half row may be padding).
        const std::size_t side = static_cast<std::size_t>(code.size() + 2 * qrQuietZone);
        ASSERT_EQ(rows.front().size(), side);
        // Two modules per character make the row count even while the side is odd: a code of 25
        // modules has a side of 33, takes 17 lines and is read back as 34 rows.
        EXPECT_GE(rows.size(), side);
        for (std::size_t y = 0; y < rows.size(); ++y)
            for (std::size_t x = 0; x < side; ++x) {
                const bool inside = x >= 4 && x < side - 4 && y >= 4 && y < side - 4;
                if (!inside)
                    ASSERT_FALSE(rows[y][x]) << x << "," << y;
                else
                    ASSERT_EQ(rows[y][x], code.isDark(static_cast<int>(x) - 4, static_cast<int>(y) - 4));
            }
        EXPECT_EQ(decode(rows), link);
    }
}

TEST(QrCode, ColoursAreSetAndResetOnEveryLine)
{
    const auto text = terminalText(QrCode("vellisto-transfer://pair/x"), true);
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size(); ++lines) {
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end - start);
        // A search backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(line.rfind("\x1b[30;107m", 0), 0u);
        EXPECT_TRUE(line.ends_with("\x1b[0m"));
        start = end + 1;
    }
    EXPECT_GT(lines, 10u);
}

TEST(QrCode, TextTooLongForAnyVersionIsAnError)
{
    // The largest QR version holds 2953 bytes at most, so 4000 letters fit in none.
    EXPECT_THROW(QrCode(std::string(4000, 'a')), std::system_error);
}

} // namespace
