// The reference receiver, driven by the real connection from this process.

#include "transport/LocalConnection.h"

#include "messages/FolderTransferTotals.h"
#include "platform/Cancellation.h"
#include "platform/TransferError.h"
#include "transport/Support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <thread>

namespace vellisto::test {
namespace {

    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    using nlohmann::json;

    struct Book {
        std::vector<std::string> path;
        std::string bytes;
    };

    FolderTransferOffer offerFor(const std::string& root, const std::vector<Book>& books,
        std::vector<std::vector<std::string>> directories = {}, std::int64_t unsupported = 0)
    {
        FolderTransferOffer offer;
        offer.rootName = root;
        offer.sourceID = std::string(64, 'b');
        for (const auto& book : books)
            offer.files.push_back({ book.path, static_cast<std::int64_t>(book.bytes.size()) });
        offer.directories = std::move(directories);
        offer.unsupportedCount = unsupported;
        return offer;
    }

    // What the sender saw of one conversation.
    struct Outcome {
        std::string status; // "declined" or "finished"
        std::vector<std::int64_t> requested;
        std::optional<FolderTransferTotals> totals;
    };

    // The sender's side of the conversation, as the product speaks it, with `pieces` bytes at a time.
    asio::awaitable<Outcome> converse(LocalConnection& connection, FolderTransferOffer offer, std::vector<Book> books,
        std::size_t stopAfterBytes = SIZE_MAX)
    {
        Outcome outcome;
        co_await connection.start();
        co_await connection.sendOffer(offer);
        auto reply = co_await connection.receiveReply();
        if (reply.status != "accepted") {
            outcome.status = reply.status.value_or("");
            co_return outcome;
        }
        const std::uint8_t goAhead[] = { 0x01 };
        co_await connection.send(goAhead);
        for (;;) {
            reply = co_await connection.receiveReply();
            if (reply.status) {
                outcome.status = *reply.status;
                outcome.totals = reply.totals;
                co_return outcome;
            }
            const auto index = reply.index.value();
            outcome.requested.push_back(index);
            const auto& bytes = books.at(static_cast<std::size_t>(index)).bytes;
            for (std::size_t at = 0; at < bytes.size(); at += 262'144) {
                if (at >= stopAfterBytes) {
                    connection.cancel();
                    outcome.status = "dropped";
                    co_return outcome;
                }
                const auto n = std::min<std::size_t>(262'144, bytes.size() - at);
                co_await connection.send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), n));
            }
        }
    }

    std::string content(const fs::path& file)
    {
        std::ifstream stream(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    }

    // Every entry under `root`, relative, so that leftovers show up in a comparison.
    std::set<std::string> entries(const fs::path& root)
    {
        std::set<std::string> found;
        if (fs::exists(root))
            for (const auto& entry : fs::recursive_directory_iterator(root))
                found.insert(fs::relative(entry.path(), root).string());
        return found;
    }

    class ReferenceReceiverTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            sandbox = fs::temp_directory_path()
                / ("receiver-" + std::to_string(::getpid()) + "-"
                    + ::testing::UnitTest::GetInstance()->current_test_info()->name());
            fs::remove_all(sandbox);
            fs::create_directories(sandbox);
            // The receiver's records of its temporaries stay in the sandbox too.
            ::setenv("XDG_STATE_HOME", (sandbox / "state").c_str(), 1);
            keyFile = sandbox / "key";
            std::ofstream(keyFile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), key.size());
            library = sandbox / "library";
        }
        void TearDown() override
        {
            receiver.reset();
            fs::remove_all(sandbox);
        }

        // Starts the receiver and returns the "listening" event's port.
        std::uint16_t startReceiver(std::vector<std::string> extra = {})
        {
            std::vector<std::string> arguments { VELLISTO_BINARY_DIR "/tools/tarnquill-receive", "serve", "--library",
                library.string(), "--key-file", keyFile.string(), "--address", "127.0.0.1" };
            arguments.insert(arguments.end(), extra.begin(), extra.end());
            receiver.emplace(arguments);
            const auto first = nextEvent();
            EXPECT_EQ(first.value("event", ""), "listening");
            return first.value("port", std::uint16_t(0));
        }

        json nextEvent()
        {
            auto line = receiver->readLine();
            if (!line)
                return json::object();
            return json::parse(*line);
        }

        // Events up to and including one named `last` (or the end of output).
        std::vector<json> eventsThrough(std::string_view last)
        {
            std::vector<json> events;
            for (;;) {
                auto e = nextEvent();
                if (e.empty())
                    return events;
                events.push_back(e);
                if (e["event"] == last)
                    return events;
            }
        }

        std::unique_ptr<LocalConnection> connectionTo(std::uint16_t port, Key withKey)
        {
            keys.push_back(std::make_unique<Key>(withKey));
            return std::make_unique<LocalConnection>(io.get_executor(), HostEndpoint { "127.0.0.1", port },
                std::span<const std::uint8_t, 32>(*keys.back()), nullptr,
                LocalConnectionDeadlines { .start = 10s, .sendOffer = 10s, .send = 10s, .receiveReply = 10s });
        }

        Outcome send(std::uint16_t port, const FolderTransferOffer& offer, const std::vector<Book>& books,
            std::size_t stopAfterBytes = SIZE_MAX)
        {
            auto connection = connectionTo(port, key);
            auto outcome = run(io, converse(*connection, offer, books, stopAfterBytes));
            connection->cancel();
            return outcome;
        }

        asio::io_context io;
        Key key = testKey(5);
        std::vector<std::unique_ptr<Key>> keys;
        fs::path sandbox, keyFile, library;
        std::optional<Process> receiver;
    };

    const std::vector<Book> sampleBooks {
        { { "Глава 1", "Первая.epub" }, std::string(300'000, 'e') },
        { { "empty.pdf" }, "" },
        { { "Глава 1", "two.pdf" }, "%PDF-1.4 tiny" },
    };

    TEST_F(ReferenceReceiverTest, StoresEveryBookThenCountsTheSameBooksAsExisting)
    {
        const auto port = startReceiver();
        const auto offer = offerFor("Полка", sampleBooks, { { "Глава 1" } }, 2);

        auto first = send(port, offer, sampleBooks);
        EXPECT_EQ(first.status, "finished");
        EXPECT_EQ(first.requested, (std::vector<std::int64_t> { 0, 1, 2 }));
        ASSERT_TRUE(first.totals);
        EXPECT_TRUE(first.totals->matches(3, 2));
        EXPECT_EQ(first.totals->added, 3);
        EXPECT_EQ(first.totals->skipped, 2);
        for (const auto& book : sampleBooks) {
            fs::path file = library / "Полка";
            for (const auto& part : book.path)
                file /= part;
            EXPECT_EQ(content(file), book.bytes) << file;
        }
        EXPECT_EQ(entries(library),
            (std::set<std::string> {
                "Полка", "Полка/Глава 1", "Полка/Глава 1/Первая.epub", "Полка/Глава 1/two.pdf", "Полка/empty.pdf" }));

        const auto events = eventsThrough("finished");
        std::vector<std::string> names;
        for (const auto& e : events)
            names.push_back(e["event"]);
        EXPECT_EQ(names, (std::vector<std::string> { "connection", "offer", "book", "book", "book", "finished" }));
        EXPECT_EQ(events[1]["books"], 3);
        EXPECT_EQ(events[2]["outcome"], "added");
        EXPECT_EQ(events.back()["totals"]["added"], 3);

        // The server takes the next connection; the same books are already there.
        auto second = send(port, offer, sampleBooks);
        ASSERT_TRUE(second.totals);
        EXPECT_EQ(second.totals->existing, 3);
        EXPECT_TRUE(second.totals->matches(3, 2));
    }

    TEST_F(ReferenceReceiverTest, RequestsOnlyTheChosenBooksInIncreasingOrder)
    {
        const auto port = startReceiver({ "--request", "2,0,7" });
        auto outcome = send(port, offerFor("Shelf", sampleBooks, { { "Глава 1" } }), sampleBooks);
        EXPECT_EQ(outcome.requested, (std::vector<std::int64_t> { 0, 2 }));
        ASSERT_TRUE(outcome.totals);
        EXPECT_EQ(outcome.totals->stopped, 1);
        EXPECT_TRUE(outcome.totals->matches(3, 0));
        EXPECT_FALSE(fs::exists(library / "Shelf" / "empty.pdf"));
    }

    TEST_F(ReferenceReceiverTest, DeclinesWhenAskedOrWhenTheOfferIsUnsafe)
    {
        {
            const auto port = startReceiver({ "--decline" });
            EXPECT_EQ(send(port, offerFor("Shelf", sampleBooks, { { "Глава 1" } }), sampleBooks).status, "declined");
            EXPECT_FALSE(fs::exists(library / "Shelf"));
        }
        {
            const auto port = startReceiver();
            const std::vector<Book> escaping { { { "..", "outside.epub" }, "x" } };
            EXPECT_EQ(send(port, offerFor("Shelf", escaping), escaping).status, "declined");
            const std::vector<Book> rooted { { { "book.epub" }, "x" } };
            EXPECT_EQ(send(port, offerFor("../up", rooted), rooted).status, "declined");
            // Sizes that add up past 64 bits are no offer of real books.
            auto oversized = offerFor("Shelf", { { { "a.epub" }, "" }, { { "b.epub" }, "" } });
            oversized.files[0].byteCount = std::numeric_limits<std::int64_t>::max();
            oversized.files[1].byteCount = 1;
            EXPECT_EQ(send(port, oversized, {}).status, "declined");
            EXPECT_FALSE(fs::exists(sandbox / "outside.epub"));
            EXPECT_FALSE(fs::exists(sandbox / "up"));
            const auto events = eventsThrough("declined");
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back()["event"], "declined");
        }
    }

    // What the library cannot take is said in the product's words, never in the system's.
    TEST_F(ReferenceReceiverTest, LibraryFailuresAreReportedInTheProductsWords)
    {
        {
            // A file where the offer's folder belongs.
            fs::create_directories(library);
            std::ofstream(library / "Shelf") << "not a folder";
            const auto port = startReceiver();
            EXPECT_EQ(send(port, offerFor("Shelf", sampleBooks, { { "Глава 1" } }), sampleBooks).status, "declined");
            const auto events = eventsThrough("declined");
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().value("reason", ""),
                "Couldn’t prepare the transfer. Check access to your selection and the available space on your Mac.");
            receiver.reset();
            fs::remove(library / "Shelf");
        }

        // A full library, on a small disk of its own in a mount namespace of its own.
        if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
            GTEST_SKIP() << "a full library needs root and mount namespaces";
        receiver.emplace(std::vector<std::string> { "unshare", "-m", "sh", "-c",
            "mount --make-rprivate / && mount -t tmpfs -o size=64k tmpfs \"$1\" "
            "&& exec \"$0\" serve --library \"$1\" --key-file \"$2\" --address 127.0.0.1",
            VELLISTO_BINARY_DIR "/tools/tarnquill-receive", library.string(), keyFile.string() });
        const auto listening = nextEvent();
        ASSERT_EQ(listening.value("event", ""), "listening");
        const std::vector<Book> big { { { "big.epub" }, std::string(300'000, 'b') } };
        const auto outcome = send(listening.value("port", std::uint16_t(0)), offerFor("Shelf", big), big);
        EXPECT_EQ(outcome.status, "finished");
        const auto events = eventsThrough("book");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().value("outcome", ""), "failed");
        EXPECT_EQ(events.back().value("reason", ""),
            "There isn’t enough space on your Mac to prepare the transfer. Free up some space and try again.");
    }

    TEST_F(ReferenceReceiverTest, ABrokenConnectionLeavesNothingBehindAndTheServerGoesOn)
    {
        const auto port = startReceiver();
        const std::vector<Book> big { { { "big.epub" }, std::string(1'000'000, 'b') } };
        EXPECT_EQ(send(port, offerFor("Shelf", big), big, 262'144 * 2).status, "dropped");
        const auto events = eventsThrough("error");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "error");
        EXPECT_EQ(entries(library / "Shelf"), std::set<std::string> {});

        // A sender with another key never gets past the handshake, and is reported.
        auto stranger = connectionTo(port, testKey(77));
        EXPECT_ANY_THROW(run(io, stranger->start()));
        EXPECT_EQ(eventsThrough("error").back()["event"], "error");

        // An offer frame longer than the limit is refused from its header alone.
        auto raw = connectionTo(port, key);
        run(io, raw->start());
        const std::uint8_t header[] = { 0x00, 0x10, 0x00, 0x01 };
        run(io, raw->send(header));
        const auto refused = eventsThrough("error");
        ASSERT_FALSE(refused.empty());
        EXPECT_NE(refused.back()["message"].get<std::string>().find("1048577"), std::string::npos);
        raw->cancel();

        EXPECT_EQ(send(port, offerFor("Shelf", sampleBooks, { { "Глава 1" } }), sampleBooks).status, "finished");
    }

    TEST_F(ReferenceReceiverTest, StoppingMidBookRemovesTheUnfinishedFile)
    {
        const auto port = startReceiver();
        const std::vector<Book> big { { { "big.epub" }, std::string(2'000'000, 'b') } };
        auto connection = connectionTo(port, key);
        run(io, [&]() -> asio::awaitable<void> {
            co_await connection->start();
            co_await connection->sendOffer(offerFor("Shelf", big));
            co_await connection->receiveReply();
            const std::uint8_t goAhead[] = { 0x01 };
            co_await connection->send(goAhead);
            co_await connection->receiveReply();
            co_await connection->send(std::span(reinterpret_cast<const std::uint8_t*>(big[0].bytes.data()), 262'144));
        }());
        ASSERT_EQ(eventsThrough("offer").back()["event"], "offer");
        // Stop only once the unfinished book is on disk under its temporary name.
        for (int i = 0; i < 500 && entries(library / "Shelf").empty(); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(entries(library / "Shelf").size(), 1u);
        EXPECT_FALSE(fs::exists(library / "Shelf" / "big.epub"));
        const int status = receiver->stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(entries(library / "Shelf"), std::set<std::string> {});
        connection->cancel();
    }

    TEST_F(ReferenceReceiverTest, RefusesBadArguments)
    {
        struct Case {
            std::string_view name;
            std::vector<std::string> arguments;
        };
        const Case cases[] = {
            { "no key", { "--library", "x" } },
            { "both keys", { "--library", "x", "--code", std::string(43, 'A'), "--key-file", "k" } },
            { "short code", { "--library", "x", "--code", "abc" } },
            { "code with padding", { "--library", "x", "--code", std::string(42, 'A') + "=" } },
            { "no library", { "--code", std::string(43, 'A') } },
            { "bad port", { "--library", "x", "--code", std::string(43, 'A'), "--port", "70000" } },
            { "bad request", { "--library", "x", "--code", std::string(43, 'A'), "--request", "1,-2" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> arguments { VELLISTO_BINARY_DIR "/tools/tarnquill-receive", "serve" };
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            Process process(arguments);
            EXPECT_EQ(process.readAll(), "");
            const int status = process.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        }
    }

    TEST_F(ReferenceReceiverTest, AServerThatCannotListenSaysWhyInItsOwnWords)
    {
        const auto port = startReceiver();
        struct Case {
            std::string_view name;
            std::string address, port, message;
        };
        const Case cases[] = {
            { .name = "port in use",
                .address = "127.0.0.1",
                .port = std::to_string(port),
                .message = "cannot listen on 127.0.0.1, port " + std::to_string(port) + ": the port is in use" },
            { .name = "no such address",
                .address = "not an address",
                .port = "0",
                .message = "cannot listen on not an address, port 0" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Process second({ VELLISTO_BINARY_DIR "/tools/tarnquill-receive", "serve", "--library", library.string(),
                               "--key-file", keyFile.string(), "--address", c.address, "--port", c.port },
                true);
            EXPECT_EQ(second.readAll(), "tarnquill-receive serve: " + c.message + "\n");
            const int status = second.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        }
    }

    TEST_F(ReferenceReceiverTest, TakesTheKeyAsAPairingCode)
    {
        // The code of testKey(5) in base64url without padding.
        const std::string code = [&] {
            static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
            std::string text;
            std::uint32_t buffer = 0;
            int bits = 0;
            for (auto byte : key) {
                buffer = (buffer << 8) | byte;
                bits += 8;
                while (bits >= 6) {
                    text.push_back(alphabet[(buffer >> (bits - 6)) & 63]);
                    bits -= 6;
                }
            }
            text.push_back(alphabet[(buffer << (6 - bits)) & 63]);
            return text;
        }();
        ASSERT_EQ(code.size(), 43u);
        receiver.emplace(std::vector<std::string> { VELLISTO_BINARY_DIR "/tools/tarnquill-receive", "serve",
            "--library", library.string(), "--code", code, "--address", "127.0.0.1", "--request", "none" });
        const auto port = nextEvent().value("port", std::uint16_t(0));
        auto outcome = send(port, offerFor("Shelf", sampleBooks, { { "Глава 1" } }), sampleBooks);
        ASSERT_TRUE(outcome.totals);
        EXPECT_EQ(outcome.totals->stopped, 3);
    }

} // namespace
} // namespace vellisto::test
