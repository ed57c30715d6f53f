/*
 * Runs the offer command inside the test process and checks its exit status, standard output and
 * standard error. Each test fills a Sandbox with a shelf, calls the command through one capturing
 * helper and judges the returned Run: 0 comes with a JSON offer, 2 answers a malformed key or
 * argument list, and 1 a folder that isn't there.
 */
#include "selection/TransferTag.h"
#include "support/Sandbox.h"
#include "tarnquill-send/Commands.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <unistd.h>

namespace vellisto {
namespace {

    using testing::patternBytes;
    using testing::Sandbox;

    struct Run {
        int status;
        std::string out;
        std::string err;
    };

    // Both captures start before the command and are collected after it. GoogleTest allows one
    // capture per stream at a time, so calls to this helper can't be nested.
    Run offer(const std::vector<std::string>& arguments)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = tarnquill::send::offer(arguments);
        return { status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr() };
    }

    TEST(OfferCommand, PrintsTheSortedCompactOfferMadeWithTheGivenKey)
    {
        Sandbox sandbox;
        sandbox.write("Полка/a.epub", patternBytes(20));
        const std::string hex(64, 'a');
        // The bytes that the 64 hex digits stand for: each pair "aa" is 0xAA, which makes 32
        // bytes.
        const std::vector<std::uint8_t> key(32, 0xAA);

        auto run = offer({ (sandbox / "Полка").string(), "--key-hex", hex });
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back(), '\n');
        const auto json = nlohmann::json::parse(run.out);
        EXPECT_EQ(json.dump(-1, ' ', false) + "\n", run.out); // compact, keys sorted, UTF-8 as itself
        const auto canonical = std::filesystem::canonical(sandbox / "Полка").string();
        // The zero byte is appended as a char, because a string literal with a zero inside would
        // be cut there on conversion to std::string.
        EXPECT_EQ(json["sourceID"], transferTag(key, std::string("vellisto-folder-source-v1") + '\0' + canonical));
        EXPECT_EQ(json["rootName"], "Полка");

        // The same key from standard input, which keeps it out of the process list.
        FILE* input = std::tmpfile();
        std::fputs((hex + "\n").c_str(), input);
        // The descriptor copied onto standard input shares this file's offset, so without the
        // rewind the command would start reading after the key.
        std::rewind(input);
        const int savedStdin = ::dup(STDIN_FILENO);
        ::dup2(::fileno(input), STDIN_FILENO);
        auto fromStdin = offer({ (sandbox / "Полка").string(), "--key-hex", "-" });
        ::dup2(savedStdin, STDIN_FILENO);
        ::close(savedStdin);
        std::fclose(input);
        EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
        EXPECT_EQ(nlohmann::json::parse(fromStdin.out)["sourceID"], json["sourceID"]);
    }

    // A key given to the command is a pairing key: the process holding it leaves no core dump.
    TEST(OfferCommand, AGivenKeyKeepsTheProcessOutOfCoreDumps)
    {
        Sandbox sandbox;
        sandbox.write("Полка/a.epub", patternBytes(20));
        ASSERT_EQ(offer({ (sandbox / "Полка").string(), "--key-hex", std::string(64, 'a') }).status, 0);
        EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    }

    TEST(OfferCommand, RefusesBadKeysAndArguments)
    {
        Sandbox sandbox;
        sandbox.write("Shelf/a.epub", patternBytes(20));
        const auto folder = (sandbox / "Shelf").string();
        // One digit short, one digit over, the right length with a non-hex digit, and empty.
        for (const auto& hex : { std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'), std::string() }) {
            SCOPED_TRACE(hex);
            EXPECT_EQ(offer({ folder, "--key-hex", hex }).status, 2);
        }
        EXPECT_EQ(offer({}).status, 2);
        EXPECT_EQ(offer({ folder, folder }).status, 2);
        EXPECT_EQ(offer({ folder, "--key-hex" }).status, 2);

        // The key is well formed here, so the status is 1 for the missing folder and not 2 for bad
        // usage.
        auto run = offer({ (sandbox / "missing").string(), "--key-hex", std::string(64, '0') });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(
            run.err, "tarnquill-send: The selected item wasn’t found.\nItem: " + (sandbox / "missing").string() + "\n");
    }

} // namespace
} // namespace vellisto
