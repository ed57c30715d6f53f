// The reference receiver, driven by the real connection from this process.

#include "transport/LocalConnection.h"

#include "messages/FolderTransferTotals.h"
#include "platform/Cancellation.h"
#include "platform/TransferError.h"
#include "transport/Support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

    // One book to offer and to send: its path as components below the offer's root folder, and its
    // whole content in memory, from which the offered size is taken.
    struct Book {
        std::vector<std::string> path;
        std::string bytes;
    };

    // Builds an offer whose file indexes match the positions in books, which converse relies on
    // when the receiver requests a book by index. The folders are taken as given; nothing here
    // adds those that the book paths name.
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
        // converse also sets "dropped" when it breaks off by itself, and sendAlongside stores
        // "failed: " with the reason when the conversation throws.
        std::string status; // "declined" or "finished"
        // In the order the receiver asked, one entry per request, noted before the book's bytes
        // are sent.
        std::vector<std::int64_t> requested;
        std::optional<FolderTransferTotals> totals;
    };

    // The sender's side of the conversation, as the product speaks it, with `pieces` bytes at a time.
    asio::awaitable<Outcome> converse(LocalConnection& connection, FolderTransferOffer offer, std::vector<Book> books,
        std::size_t stopAfterBytes = SIZE_MAX)
    {
        // The offer and the books are parameters by value, so they live in the coroutine across
        // its suspensions. The connection is a reference, and the caller must keep it alive until
        // the coroutine has finished.
        Outcome outcome;
        co_await connection.start();
        co_await connection.sendOffer(offer);
        auto reply = co_await connection.receiveReply();
        // Anything but an acceptance ends the conversation here, before the go-ahead and with no
        // totals.
        if (reply.status != "accepted") {
            outcome.status = reply.status.value_or("");
            co_return outcome;
        }
        const std::uint8_t goAhead[] = { 0x01 };
        co_await connection.send(goAhead);
        // From here a reply either carries a status, which ends the transfer and brings the
        // totals, or the index of the next book wanted. For the three sample books a full run
        // reads 0, 1, 2 and then "finished".
        for (;;) {
            reply = co_await connection.receiveReply();
            if (reply.status) {
                outcome.status = *reply.status;
                outcome.totals = reply.totals;
                co_return outcome;
            }
            // A reply with neither status nor index throws here, and an index outside the list
            // throws in at() below, so a bad request fails the test instead of reading past the
            // books.
            const auto index = reply.index.value();
            outcome.requested.push_back(index);
            const auto& bytes = books.at(static_cast<std::size_t>(index)).bytes;
            // A book of 300,000 bytes goes out as 262,144 and 37,856. An empty book sends nothing
            // at all, and the loop goes straight on to the next reply.
            for (std::size_t at = 0; at < bytes.size(); at += 262'144) {
                // The position counts within one book and is checked before a piece is sent. With
                // a stop at 524,288, a book of 1,000,000 bytes is cut after exactly two pieces,
                // while a book shorter than the stop goes through whole. The default is never
                // reached.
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

    // The pairing code of `key`: base64url without padding.
    std::string codeOf(const Key& key)
    {
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string text;
        std::uint32_t buffer = 0;
        int bits = 0;
        for (auto byte : key) {
            // Old bits are shifted out at the top and do no harm, because the inner loop leaves
            // fewer than six unused bits, and just those and the new byte are read.
            buffer = (buffer << 8) | byte;
            bits += 8;
            while (bits >= 6) {
                text.push_back(alphabet[(buffer >> (bits - 6)) & 63]);
                bits -= 6;
            }
        }
        // The 32 bytes are 256 bits: 42 characters take 252 of them, and the last four are shifted
        // up by two to form the 43rd. The extra character is right because a 32-byte key leaves
        // bits over; for a length divisible by three it would be one too many.
        text.push_back(alphabet[(buffer << (6 - bits)) & 63]);
        return text;
    }

    std::string content(const fs::path& file)
    {
        // A file that cannot be opened reads as an empty string. For the empty sample book, it is
        // the comparison of the entries that proves the file exists.
        std::ifstream stream(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    }

    // Every entry under `root`, relative, so that leftovers show up in a comparison.
    std::set<std::string> entries(const fs::path& root)
    {
        // A root that does not exist gives the empty set as well, so comparing with an empty set
        // means that nothing is left, whether or not the folder itself remains.
        std::set<std::string> found;
        if (fs::exists(root))
            for (const auto& entry : fs::recursive_directory_iterator(root))
                found.insert(fs::relative(entry.path(), root).string());
        return found;
    }

    // A plain TCP connection that never shows the key: silent, sending something that is no TLS
    // at all, or stopping half-way through a TLS record.
    class Stranger {
    public:
        // ManyStrangersInTheHandshakeKeepNoPairedSenderOut casts the numbers 0 to 2 to these
        // values, so their count and their default numbering matter there.
        enum class Kind { idle, garbage, halfRecord };

        Stranger(std::uint16_t port, Kind kind) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // connect succeeds once the system has queued the connection, possibly before the
            // receiver has accepted it. A test that depends on the order of arrival has to wait
            // for the "connection" event.
            if (socket_ < 0 || ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                throw std::system_error(errno, std::generic_category(), "connect");
            // Stays empty for the idle kind, which then sends nothing. The half record is given
            // with its length of 7 because it contains zero bytes, and a view of the bare literal
            // would stop at the first of them, after four bytes.
            std::string_view bytes;
            if (kind == Kind::garbage)
                bytes = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
            else if (kind == Kind::halfRecord)
                bytes = std::string_view("\x16\x03\x01\x02\x00\x01\x00", 7);
            // The receiver may already have closed the connection. MSG_NOSIGNAL turns that into an
            // error here; otherwise SIGPIPE could end the whole test program.
            if (!bytes.empty() && ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
                throw std::system_error(errno, std::generic_category(), "send");
        }
        // A vector of strangers moves them when it grows. The source is left with -1, so its
        // destructor does not close the descriptor that the new object now owns.
        Stranger(Stranger&& other) noexcept : socket_(std::exchange(other.socket_, -1)) { }
        ~Stranger()
        {
            if (socket_ >= 0)
                ::close(socket_);
        }

        // Whether the receiver has closed the connection within `wait`.
        bool closedByReceiver(std::chrono::milliseconds wait) const
        {
            // poll also reports a closed connection as readable. A timeout or a poll error counts
            // as not closed, and a wait of 0 ms asks about this moment.
            pollfd waiting { socket_, POLLIN, 0 };
            if (::poll(&waiting, 1, static_cast<int>(wait.count())) <= 0)
                return false;
            char byte;
            // Zero is an orderly close and a negative result a reset; both mean closed. Data to
            // read means that the connection was still talking, and the call takes one byte of it
            // away.
            return ::recv(socket_, &byte, 1, MSG_DONTWAIT) <= 0;
        }

    private:
        int socket_;
    };

    // Runs the receiver program as a child process and talks to it as a sender. Its output is a
    // stream of JSON events, one to a line, which nextEvent and eventsThrough consume in order; an
    // event once read is gone for later checks. One receiver exists at a time, and starting
    // another replaces it.
    class ReferenceReceiverTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // The process id and the test's name keep test programs that run side by side out of
            // each other's folders.
            sandbox = fs::temp_directory_path()
                / ("receiver-" + std::to_string(::getpid()) + "-"
                    + ::testing::UnitTest::GetInstance()->current_test_info()->name());
            fs::remove_all(sandbox);
            fs::create_directories(sandbox);
            // The receiver's records of its temporaries stay in the sandbox too.
            ::setenv("XDG_STATE_HOME", (sandbox / "state").c_str(), 1);
            keyFile = sandbox / "key";
            // The temporary stream is closed at the end of this statement, so the 32 raw bytes are
            // in the file before a receiver is started on it.
            std::ofstream(keyFile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), key.size());
            // The folder is not made here. Tests that need something in it beforehand create it
            // themselves, and entries copes with its absence.
            library = sandbox / "library";
        }
        void TearDown() override
        {
            // The receiver goes before its folder, so that the tree is not removed under an object
            // that still manages a process working in it.
            receiver.reset();
            fs::remove_all(sandbox);
        }

        // Starts the receiver and returns the "listening" event's port.
        std::uint16_t startReceiver(std::vector<std::string> extra = {})
        {
            // No port is passed, so the one to connect to has to be read from the first event.
            // Options in extra follow the fixed ones.
            std::vector<std::string> arguments { VELLISTO_BINARY_DIR "/tools/tarnquill-receive", "serve", "--library",
                library.string(), "--key-file", keyFile.string(), "--address", "127.0.0.1" };
            arguments.insert(arguments.end(), extra.begin(), extra.end());
            receiver.emplace(arguments);
            const auto first = nextEvent();
            // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in
            // a function that returns one. After a failed start the port is usually 0.
            EXPECT_EQ(first.value("event", ""), "listening");
            return first.value("port", std::uint16_t(0));
        }

        json nextEvent()
        {
            // The end of the output becomes an empty object, which eventsThrough takes as its
            // signal to stop.
            auto line = receiver->readLine();
            if (!line)
                return json::object();
            return json::parse(*line);
        }

        // Events up to and including one named `last` (or the end of output).
        std::vector<json> eventsThrough(std::string_view last)
        {
            // The list can end without the wanted event if the output ends first. Callers
            // therefore check that it is not empty, that its last entry has the expected name, or
            // a value that just that event carries.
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
            // The connection is handed a view of the key, not a Key. Holding each key through its
            // own pointer keeps its address fixed while the vector grows, and the fixture outlives
            // the connections that the tests hold.
            keys.push_back(std::make_unique<Key>(withKey));
            // The deadlines of ten seconds turn a receiver that never answers into a failed test
            // instead of one that hangs.
            return std::make_unique<LocalConnection>(io.get_executor(), HostEndpoint { "127.0.0.1", port },
                std::span<const std::uint8_t, 32>(*keys.back()), nullptr,
                LocalConnectionDeadlines { .start = 10s, .sendOffer = 10s, .send = 10s, .receiveReply = 10s });
        }

        Outcome send(std::uint16_t port, const FolderTransferOffer& offer, const std::vector<Book>& books,
            std::size_t stopAfterBytes = SIZE_MAX)
        {
            // Uses the fixture's key and I/O context and blocks until the conversation is over.
            // Two transfers at once therefore need sendAlongside for one of them.
            auto connection = connectionTo(port, key);
            auto outcome = run(io, converse(*connection, offer, books, stopAfterBytes));
            connection->cancel();
            return outcome;
        }

        // The same conversation on a thread and an I/O context of its own, so that it runs while
        // this thread drives another one.
        std::thread sendAlongside(std::uint16_t port, FolderTransferOffer offer, std::vector<Book> books, Outcome& into)
        {
            // The offer and the books move into the thread, but the outcome stays a reference. It
            // must outlive the thread and may be read only after join, which is also what makes
            // the thread's writes visible to the reader.
            return std::thread([this, port, offer = std::move(offer), books = std::move(books), &into] {
                // The fixture's context is driven by the test's own thread, so this conversation
                // gets a separate one.
                asio::io_context own;
                LocalConnection connection(own.get_executor(), HostEndpoint { "127.0.0.1", port },
                    std::span<const std::uint8_t, 32>(key), nullptr,
                    LocalConnectionDeadlines { .start = 10s, .sendOffer = 10s, .send = 10s, .receiveReply = 10s });
                // An exception that left the thread would terminate the test program. It is put
                // into the status instead, where a comparison with the expected word shows it.
                try {
                    into = run(own, converse(connection, offer, books));
                } catch (const std::exception& e) {
                    into.status = std::string("failed: ") + e.what();
                }
                connection.cancel();
            });
        }

        // A sender that holds the library: accepted, and its first book requested and begun.
        std::unique_ptr<LocalConnection> holdLibrary(std::uint16_t port, const FolderTransferOffer& offer)
        {
            auto connection = connectionTo(port, key);
            // The lambda's captures live in the lambda object and not in the coroutine. That is
            // sound here because run completes the coroutine before this statement ends. The
            // checks inside are EXPECT, since the plain return in ASSERT is not allowed in a
            // coroutine.
            run(io, [&]() -> asio::awaitable<void> {
                co_await connection->start();
                co_await connection->sendOffer(offer);
                const auto answer = co_await connection->receiveReply();
                EXPECT_EQ(answer.status, "accepted");
                const std::uint8_t goAhead[] = { 0x01 };
                co_await connection->send(goAhead);
                const auto request = co_await connection->receiveReply();
                EXPECT_EQ(request.index, 0);
                // Sends 1,000 of the 600,000 bytes, so the receiver is left in the middle of a
                // book and its turn goes on. The offer passed in must have bigBook as its first
                // file.
                co_await connection->send(std::span(reinterpret_cast<const std::uint8_t*>(bigBook.bytes.data()), 1000));
            }());
            return connection;
        }

        // The rest of holdLibrary's book, and the totals.
        std::string finishHolding(LocalConnection& connection)
        {
            return run<std::string>(io, [&]() -> asio::awaitable<std::string> {
                // Continues at byte 1,000, where holdLibrary stopped, with the remaining 599,000
                // bytes. It works once, and only for a connection that came from holdLibrary.
                co_await connection.send(std::span(
                    reinterpret_cast<const std::uint8_t*>(bigBook.bytes.data()) + 1000, bigBook.bytes.size() - 1000));
                const auto totals = co_await connection.receiveReply();
                co_return totals.status.value_or("");
            }());
        }

        const Book bigBook { { "big.epub" }, std::string(600'000, 'b') };
        asio::io_context io;
        Key key = testKey(5);
        std::vector<std::unique_ptr<Key>> keys;
        fs::path sandbox, keyFile, library;
        std::optional<Process> receiver;
    };

    // The first book is larger than one piece of 262,144 bytes, the second is empty and the third
    // is tiny. The names have a space and letters outside ASCII, and books 0 and 2 share a folder
    // that the offer has to list.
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
        // Three books and two skipped items is what the offer held; the totals have to account for
        // all of them, here as 3 added and 2 skipped.
        EXPECT_TRUE(first.totals->matches(3, 2));
        EXPECT_EQ(first.totals->added, 3);
        EXPECT_EQ(first.totals->skipped, 2);
        for (const auto& book : sampleBooks) {
            fs::path file = library / "Полка";
            for (const auto& part : book.path)
                file /= part;
            EXPECT_EQ(content(file), book.bytes) << file;
        }
        // A comparison of the whole tree also catches what a check per book would miss, such as a
        // temporary file left beside the books.
        EXPECT_EQ(entries(library),
            (std::set<std::string> {
                "Полка", "Полка/Глава 1", "Полка/Глава 1/Первая.epub", "Полка/Глава 1/two.pdf", "Полка/empty.pdf" }));

        const auto events = eventsThrough("finished");
        std::vector<std::string> names;
        for (const auto& e : events)
            names.push_back(e["event"]);
        // "listening" is not among them because startReceiver has already read it. The offer is
        // therefore at index 1 and the first book at index 2.
        EXPECT_EQ(names, (std::vector<std::string> { "connection", "offer", "book", "book", "book", "finished" }));
        EXPECT_EQ(events[1]["books"], 3);
        EXPECT_EQ(events[2]["outcome"], "added");
        EXPECT_EQ(events.back()["totals"]["added"], 3);

        // The server takes the next connection; the same books are already there.
        auto second = send(port, offer, sampleBooks);
        ASSERT_TRUE(second.totals);
        // All three now count as existing and none as added, while the totals still match the same
        // offer.
        EXPECT_EQ(second.totals->existing, 3);
        EXPECT_TRUE(second.totals->matches(3, 2));
    }

    TEST_F(ReferenceReceiverTest, RequestsOnlyTheChosenBooksInIncreasingOrder)
    {
        // The list is neither sorted nor within range: index 7 does not exist among three books.
        // The receiver asks for 0 and then 2, and leaves 7 out without refusing the transfer.
        const auto port = startReceiver({ "--request", "2,0,7" });
        auto outcome = send(port, offerFor("Shelf", sampleBooks, { { "Глава 1" } }), sampleBooks);
        EXPECT_EQ(outcome.requested, (std::vector<std::int64_t> { 0, 2 }));
        ASSERT_TRUE(outcome.totals);
        // Book 1, the empty one, was offered but never requested. It counts as stopped, which
        // keeps the totals matching three books.
        EXPECT_EQ(outcome.totals->stopped, 1);
        EXPECT_TRUE(outcome.totals->matches(3, 0));
        EXPECT_FALSE(fs::exists(library / "Shelf" / "empty.pdf"));
    }

    TEST_F(ReferenceReceiverTest, DeclinesWhenAskedOrWhenTheOfferIsUnsafe)
    {
        {
            // This receiver lasts until the next block starts its own, which takes its place.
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
            // The largest 64-bit value plus one cannot be represented, so a plain sum of the two
            // sizes would overflow and could not be held against a limit.
            oversized.files[0].byteCount = std::numeric_limits<std::int64_t>::max();
            oversized.files[1].byteCount = 1;
            // No contents are passed, since a declined offer never reaches the point where a book
            // is requested.
            EXPECT_EQ(send(port, oversized, {}).status, "declined");
            EXPECT_FALSE(fs::exists(sandbox / "outside.epub"));
            // Joined to the library's path, the root name "../up" would lead to this folder beside
            // the library.
            EXPECT_FALSE(fs::exists(sandbox / "up"));
            const auto events = eventsThrough("declined");
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back()["event"], "declined");
        }
    }

    // An offer no selection can produce is declined with nothing made for it, and the reason says
    // which limit it passed.
    TEST_F(ReferenceReceiverTest, DeclinesOffersPastTheLimitsOfASelectionAndMakesNothing)
    {
        const auto port = startReceiver();
        const std::vector<Book> one { { { "a.epub" }, "x" } };
        std::vector<std::vector<std::string>> folders;
        // Counts from 0 to 2000 inclusive, which is 2,001 folders and one more than a selection
        // may have. The books below are made the same way.
        for (int i = 0; i <= 2000; ++i)
            folders.push_back({ "d" + std::to_string(i) });
        std::vector<Book> many;
        for (int i = 0; i <= 2000; ++i)
            many.push_back({ { "b" + std::to_string(i) + ".epub" }, "x" });
        // "a.epub" would have to be a file and a folder at once. The offer is small enough, so it
        // is refused for its paths and not for a limit.
        const std::vector<Book> clash { { { "a.epub" }, "x" }, { { "a.epub", "b.epub" }, "y" } };

        const std::string limit
            = "The selection is over the transfer limit. You can send up to 2,000 books and 8 GiB at a time.";
        const std::string path = "The selection contains a path that is too deep or not allowed.";
        const std::pair<FolderTransferOffer, std::string> offers[] = {
            { offerFor("Shelf", one, folders), limit },
            { offerFor("Shelf", many), limit },
            { offerFor("Shelf", clash), path },
        };
        // One receiver takes all three offers in turn, so this also shows that declining one does
        // not stop it from serving the next.
        for (const auto& [offer, reason] : offers) {
            EXPECT_EQ(send(port, offer, {}).status, "declined");
            const auto events = eventsThrough("declined");
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back()["event"], "declined");
            EXPECT_EQ(events.back().value("reason", ""), reason);
            EXPECT_FALSE(fs::exists(library / "Shelf"));
        }
    }

    // What the library cannot take is said in the product's words, never in the system's.
    TEST_F(ReferenceReceiverTest, LibraryFailuresAreReportedInTheProductsWords)
    {
        {
            // A file where the offer's folder belongs.
            fs::create_directories(library);
            // The offer's root folder cannot be created where a regular file has its name. The
            // offer is then declined as a whole, before any book is requested.
            std::ofstream(library / "Shelf") << "not a folder";
            const auto port = startReceiver();
            EXPECT_EQ(send(port, offerFor("Shelf", sampleBooks, { { "Глава 1" } }), sampleBooks).status, "declined");
            const auto events = eventsThrough("declined");
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().value("reason", ""),
                "Couldn’t prepare the transfer. Check access to your selection and the available space on this "
                "computer.");
            // Clears the way for the second half. The library folder itself stays, because it is
            // needed as the mount point there.
            receiver.reset();
            fs::remove(library / "Shelf");
        }

        // A full library, on a small disk of its own in a mount namespace of its own.
        if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
            GTEST_SKIP() << "a full library needs root and mount namespaces";
        // The shell receives the program as $0, the library as $1 and the key file as $2. Making
        // the mounts private keeps the small disk from showing outside the namespace, and exec
        // puts the receiver in the shell's place. The test cannot look into this library from
        // outside, so it judges by the events.
        receiver.emplace(std::vector<std::string> { "unshare", "-m", "sh", "-c",
            "mount --make-rprivate / && mount -t tmpfs -o size=64k tmpfs \"$1\" "
            "&& exec \"$0\" serve --library \"$1\" --key-file \"$2\" --address 127.0.0.1",
            VELLISTO_BINARY_DIR "/tools/tarnquill-receive", library.string(), keyFile.string() });
        const auto listening = nextEvent();
        ASSERT_EQ(listening.value("event", ""), "listening");
        // 300,000 bytes cannot fit on a disk of 64 KiB, which is 65,536.
        const std::vector<Book> big { { { "big.epub" }, std::string(300'000, 'b') } };
        const auto outcome = send(listening.value("port", std::uint16_t(0)), offerFor("Shelf", big), big);
        // A book that cannot be stored fails by itself. The transfer still runs to its end, and
        // the failure shows in that book's event.
        EXPECT_EQ(outcome.status, "finished");
        const auto events = eventsThrough("book");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().value("outcome", ""), "failed");
        EXPECT_EQ(events.back().value("reason", ""),
            "There isn’t enough space on this computer to prepare the transfer. Free up some space and try again.");
    }

    TEST_F(ReferenceReceiverTest, ABrokenConnectionLeavesNothingBehindAndTheServerGoesOn)
    {
        const auto port = startReceiver();
        const std::vector<Book> big { { { "big.epub" }, std::string(1'000'000, 'b') } };
        // The sender drops the connection after 524,288 of the 1,000,000 bytes, so the receiver is
        // caught with a book half written.
        EXPECT_EQ(send(port, offerFor("Shelf", big), big, 262'144 * 2).status, "dropped");
        const auto events = eventsThrough("error");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "error");
        EXPECT_EQ(entries(library / "Shelf"), std::set<std::string> {});

        // A sender with another key never gets past the handshake, and is reported.
        auto stranger = connectionTo(port, testKey(77));
        EXPECT_ANY_THROW(run(io, stranger->start()));
        // The error of the dropped transfer has been read above, so the next one in the stream
        // belongs to this handshake.
        EXPECT_EQ(eventsThrough("error").back()["event"], "error");

        // An offer frame longer than the limit is refused from its header alone.
        auto raw = connectionTo(port, key);
        run(io, raw->start());
        // Read as one big-endian number this is 0x00100001, or 1,048,577, which is one more than 1
        // MiB. No body follows, so a receiver that waited for it before checking would not report
        // this error.
        const std::uint8_t header[] = { 0x00, 0x10, 0x00, 0x01 };
        run(io, raw->send(header));
        const auto refused = eventsThrough("error");
        ASSERT_FALSE(refused.empty());
        EXPECT_NE(refused.back()["message"].get<std::string>().find("1048577"), std::string::npos);
        raw->cancel();

        // The same receiver still completes an ordinary transfer after the broken book, the wrong
        // key and the oversized frame.
        EXPECT_EQ(send(port, offerFor("Shelf", sampleBooks, { { "Глава 1" } }), sampleBooks).status, "finished");
    }

    // A stop signal while a book arrives removes the unfinished file. SIGTERM is a service's
    // ordinary stop and ends the receiver with 0; SIGINT and SIGHUP end it by the signal itself.
    TEST_F(ReferenceReceiverTest, StoppingMidBookRemovesTheUnfinishedFile)
    {
        struct Case {
            std::string_view name;
            int signal;
            bool endsBySignal;
        };
        constexpr Case cases[] = {
            { .name = "SIGTERM", .signal = SIGTERM, .endsBySignal = false },
            { .name = "SIGINT", .signal = SIGINT, .endsBySignal = true },
            { .name = "SIGHUP", .signal = SIGHUP, .endsBySignal = true },
        };
        // The test sends 262,144 of these 2,000,000 bytes, so the book cannot be complete when the
        // signal arrives.
        const std::vector<Book> big { { { "big.epub" }, std::string(2'000'000, 'b') } };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Removes what the previous case left, so that the wait below cannot mistake an old
            // entry for the new unfinished file.
            fs::remove_all(library);
            const auto port = startReceiver();
            auto connection = connectionTo(port, key);
            run(io, [&]() -> asio::awaitable<void> {
                co_await connection->start();
                co_await connection->sendOffer(offerFor("Shelf", big));
                co_await connection->receiveReply();
                const std::uint8_t goAhead[] = { 0x01 };
                co_await connection->send(goAhead);
                co_await connection->receiveReply();
                co_await connection->send(
                    std::span(reinterpret_cast<const std::uint8_t*>(big[0].bytes.data()), 262'144));
            }());
            // Waiting for this event shows that the offer was read; the file itself may appear
            // later, which is why the loop below polls for up to five seconds.
            ASSERT_EQ(eventsThrough("offer").back()["event"], "offer");
            // Stop only once the unfinished book is on disk under its temporary name.
            for (int i = 0; i < 500 && entries(library / "Shelf").empty(); ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ(entries(library / "Shelf").size(), 1u);
            EXPECT_FALSE(fs::exists(library / "Shelf" / "big.epub"));
            // Returns the status in the form that wait gives, so an exit and a death by signal can
            // be told apart below.
            const int status = receiver->stop(c.signal);
            if (c.endsBySignal)
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
            else
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            // The connection is still open at this point, so the file was removed because of the
            // signal and not because the sender had gone.
            EXPECT_EQ(entries(library / "Shelf"), std::set<std::string> {});
            // The record of the receiver's temporaries went with it.
            EXPECT_EQ(entries(sandbox / "state" / "tarnquill-sender" / "temporaries"), std::set<std::string> {});
            connection->cancel();
        }
    }

    // An accepted offer makes all its folders at once; a transfer that breaks off takes away the
    // ones that nothing came into, and only those.
    TEST_F(ReferenceReceiverTest, ATransferThatBreaksOffLeavesNoEmptyFolderOfItsOwn)
    {
        // These two exist before the transfer and so are not the receiver's to remove, even though
        // "c" is also named in the offer and ends up empty.
        fs::create_directories(library / "Shelf" / "there before");
        fs::create_directories(library / "Shelf" / "c");
        const std::vector<Book> books {
            { { "a", "b", "first.epub" }, std::string(1000, 'f') },
            { { "c", "d", "second.epub" }, std::string(1'000'000, 's') },
        };
        // Of these folders "a" and "a/b" stay because the first book arrived in them, and "c"
        // because it was there before. "c/d" held just the unfinished book, and "e" and "e/f"
        // never received anything, so those three go.
        const auto offer
            = offerFor("Shelf", books, { { "a" }, { "a", "b" }, { "c" }, { "c", "d" }, { "e" }, { "e", "f" } });
        const std::set<std::string> kept { "Shelf", "Shelf/a", "Shelf/a/b", "Shelf/a/b/first.epub", "Shelf/c",
            "Shelf/there before" };

        const auto port = startReceiver();
        // The first book comes whole, the second is cut short.
        EXPECT_EQ(send(port, offer, books, 262'144).status, "dropped");
        const auto broken = eventsThrough("error");
        ASSERT_FALSE(broken.empty());
        EXPECT_EQ(broken.back()["event"], "error");
        EXPECT_EQ(entries(library), kept);

        // Gone before the first request: every folder it made goes, the root too.
        const std::vector<Book> one { { { "x", "only.epub" }, "x" } };
        const auto fresh = offerFor("New", one, { { "x" }, { "y" } });
        auto connection = connectionTo(port, key);
        // Stops after the acceptance without sending the go-ahead, so the receiver has made the
        // folders but has not been able to request a book.
        run(io, [&]() -> asio::awaitable<void> {
            co_await connection->start();
            co_await connection->sendOffer(fresh);
            const auto answer = co_await connection->receiveReply();
            EXPECT_EQ(answer.status, "accepted");
        }());
        // Proves that the folders were there while the offer stood. Without this check their
        // absence below could also mean that they were never made.
        EXPECT_TRUE(fs::is_directory(library / "New" / "y"));
        connection->cancel();
        EXPECT_EQ(eventsThrough("error").back()["event"], "error");
        EXPECT_EQ(entries(library), kept);

        // A finished transfer keeps the empty folders it was sent.
        EXPECT_EQ(send(port, offerFor("Done", one, { { "x" }, { "y" } }), one).status, "finished");
        EXPECT_TRUE(fs::is_directory(library / "Done" / "y"));
    }

    // The skipped items are a selection's: 0 to 10,000 of them.
    TEST_F(ReferenceReceiverTest, DeclinesACountOfSkippedItemsNoSelectionHas)
    {
        struct Case {
            std::string_view name;
            std::int64_t unsupported;
            bool taken;
        };
        // Covers both ends of the range and the first value beyond each, so a limit that is off by
        // one shows.
        const Case cases[] = {
            { "none", 0, true },
            { "the most", 10'000, true },
            { "one more", 10'001, false },
            { "below zero", -1, false },
        };
        // The range has to hold as well when nothing is stored, so both ways of running the
        // receiver go through the same cases.
        for (const auto& mode : { std::vector<std::string> {}, std::vector<std::string> { "--discard" } }) {
            SCOPED_TRACE(mode.empty() ? "into the library" : "discarding");
            const auto port = startReceiver(mode);
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                const std::vector<Book> one { { { "a.epub" }, "x" } };
                // The second accepted case offers a book that the library already has. The
                // transfer finishes all the same, and just the skipped count is compared.
                const auto outcome = send(port, offerFor("Shelf", one, {}, c.unsupported), one);
                EXPECT_EQ(outcome.status, c.taken ? "finished" : "declined");
                if (c.taken) {
                    ASSERT_TRUE(outcome.totals);
                    EXPECT_EQ(outcome.totals->skipped, c.unsupported);
                    continue;
                }
                const auto events = eventsThrough("declined");
                ASSERT_FALSE(events.empty());
                EXPECT_EQ(events.back()["event"], "declined");
                // The reason must contain the offending number as sent, "10001 skipped" or "-1
                // skipped".
                EXPECT_NE(events.back().value("reason", "").find(std::to_string(c.unsupported) + " skipped"),
                    std::string::npos)
                    << events.back();
            }
            // Ends the receiver before its library is removed, so the next mode starts with
            // neither.
            receiver.reset();
            fs::remove_all(library);
        }
    }

    TEST_F(ReferenceReceiverTest, ManyStrangersInTheHandshakeKeepNoPairedSenderOut)
    {
        // The product's deadlines: every stranger could hold a connection for the whole 8 s of
        // the handshake, and a paired sender for 60 s of silence.
        const auto port = startReceiver();
        std::vector<Stranger> strangers;
        // Makes 17 idle strangers, 17 that send garbage and 16 that stop within a record.
        for (int i = 0; i < 50; ++i)
            strangers.emplace_back(port, static_cast<Stranger::Kind>(i % 3));
        // Paired, and then silent before its offer.
        auto silent = connectionTo(port, key);
        // This connection completes the handshake with the right key and then sends nothing, so it
        // can occupy the receiver longer than the strangers can.
        run(io, silent->start());

        const auto offer = offerFor("Полка", sampleBooks, { { "Глава 1" } });
        // The sender gives up after ten seconds on any one step. A receiver that served the
        // connections one after another would spend longer than that on the strangers alone.
        const auto outcome = send(port, offer, sampleBooks);
        EXPECT_EQ(outcome.status, "finished");
        ASSERT_TRUE(outcome.totals);
        EXPECT_EQ(outcome.totals->added, 3);
        EXPECT_EQ(content(library / "Полка" / "Глава 1" / "Первая.epub"), sampleBooks[0].bytes);
        silent->cancel();
    }

    TEST_F(ReferenceReceiverTest, TheOldestHandshakeMakesRoomForTheNewest)
    {
        const auto port = startReceiver({ "--pending-handshakes", "4" });
        std::vector<Stranger> strangers;
        for (int i = 0; i < 4; ++i) {
            // Waiting for the event after each connection fixes the order in which the receiver
            // has seen them. That makes strangers[0] certainly the oldest.
            strangers.emplace_back(port, Stranger::Kind::idle);
            EXPECT_EQ(nextEvent()["event"], "connection");
        }
        // The fifth handshake is one more than the limit of four. The receiver reports the new
        // connection first and then the error for the one it drops.
        strangers.emplace_back(port, Stranger::Kind::halfRecord);
        EXPECT_EQ(nextEvent()["event"], "connection");
        const auto dropped = nextEvent();
        EXPECT_EQ(dropped["event"], "error");
        EXPECT_NE(dropped.value("message", "").find("at most 4"), std::string::npos) << dropped;
        EXPECT_TRUE(strangers[0].closedByReceiver(10s));
        // The loop covers the three other early strangers and the newest one, which all keep their
        // places. With a wait of 0 ms it asks for their state at this moment.
        for (std::size_t i = 1; i < strangers.size(); ++i)
            EXPECT_FALSE(strangers[i].closedByReceiver(0ms)) << i;
    }

    TEST_F(ReferenceReceiverTest, TransfersIntoTheLibraryTakeTurns)
    {
        const auto second = offerFor("Second", sampleBooks, { { "Глава 1" } });
        const auto first = offerFor("First", { bigBook });
        {
            SCOPED_TRACE("the next offer waits until the first transfer is done");
            const auto port = startReceiver();
            auto holder = holdLibrary(port, first);
            // Declared before the thread that writes to it, and read only after the join.
            Outcome waiting;
            auto other = sendAlongside(port, second, sampleBooks, waiting);
            // The event shows that the second offer has arrived and is held back. Finishing the
            // first transfer sooner could let the second one through without ever waiting.
            EXPECT_EQ(eventsThrough("waiting").back()["event"], "waiting");
            // Folders are made when an offer gets its turn, so a waiting one must have left no
            // trace in the library.
            EXPECT_EQ(entries(library / "Second"), std::set<std::string> {});
            EXPECT_EQ(finishHolding(*holder), "finished");
            other.join();
            EXPECT_EQ(waiting.status, "finished");
            EXPECT_EQ(content(library / "First" / "big.epub"), bigBook.bytes);
            EXPECT_EQ(content(library / "Second" / "Глава 1" / "two.pdf"), sampleBooks[2].bytes);
        }
        fs::remove_all(library);
        {
            SCOPED_TRACE("a holder that goes silent is dropped and the next offer goes ahead");
            // The holder is given up after one second of silence, well within the ten seconds that
            // the waiting sender allows for its reply.
            const auto port = startReceiver({ "--idle-deadline-ms", "1000" });
            auto holder = holdLibrary(port, first);
            Outcome waiting;
            auto other = sendAlongside(port, second, sampleBooks, waiting);
            EXPECT_EQ(eventsThrough("waiting").back()["event"], "waiting");
            const auto silence = eventsThrough("error");
            ASSERT_FALSE(silence.empty());
            EXPECT_EQ(silence.back().value("message", ""), "the sender went silent within a book");
            other.join();
            EXPECT_EQ(waiting.status, "finished");
            // The 1,000 bytes that the holder had sent are gone, together with their temporary
            // file.
            EXPECT_EQ(entries(library / "First"), std::set<std::string> {});
            EXPECT_EQ(content(library / "Second" / "Глава 1" / "two.pdf"), sampleBooks[2].bytes);
        }
        fs::remove_all(library);
        {
            SCOPED_TRACE("an offer that waits too long is declined in time for its sender");
            // The holder stays connected and keeps its turn, so the second offer cannot be served
            // within these 300 ms.
            const auto port = startReceiver({ "--turn-deadline-ms", "300" });
            auto holder = holdLibrary(port, first);
            Outcome waiting;
            auto other = sendAlongside(port, second, sampleBooks, waiting);
            other.join();
            EXPECT_EQ(waiting.status, "declined");
            const auto declined = eventsThrough("declined");
            ASSERT_FALSE(declined.empty());
            EXPECT_EQ(declined.back().value("reason", ""), "another transfer did not end in time");
            // Declining the waiting offer does not disturb the transfer it was waiting for, which
            // still runs to its end.
            EXPECT_EQ(finishHolding(*holder), "finished");
            EXPECT_EQ(entries(library), (std::set<std::string> { "First", "First/big.epub" }));
        }
    }

    // Paired connections waiting for their turn are bounded: a silent one makes room for the next,
    // and once every place holds an offer, one more offer that would wait is declined as busy.
    TEST_F(ReferenceReceiverTest, PairedConnectionsWaitingForTheirTurnAreBounded)
    {
        const auto port = startReceiver({ "--waiting-connections", "1" });
        // This transfer has its turn and does not take up the single waiting place.
        auto holder = holdLibrary(port, offerFor("First", { bigBook }));
        auto silent = connectionTo(port, key);
        // Paired but without an offer, this connection takes the one waiting place until a sender
        // with an offer needs it.
        run(io, silent->start());
        Outcome queued;
        auto second = sendAlongside(port, offerFor("Second", sampleBooks, { { "Глава 1" } }), sampleBooks, queued);
        const auto made = eventsThrough("waiting");
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(made.back()["event"], "waiting");
        // The drop is reported somewhere before the "waiting" event, among the events of the new
        // connections, so the list is searched and no position is assumed.
        EXPECT_TRUE(std::any_of(made.begin(), made.end(), [](const json& e) {
            return e.value("message", "")
                == "dropped to make room: at most 1 paired connections may wait for their turn, and this one had "
                   "sent no offer";
        }));

        // The one place now belongs to a sender that has made an offer and cannot be pushed out.
        // This conversation can run on the test's thread, because the second one has its own.
        EXPECT_EQ(send(port, offerFor("Third", sampleBooks, { { "Глава 1" } }), sampleBooks).status, "declined");
        const auto busy = eventsThrough("declined");
        ASSERT_FALSE(busy.empty());
        EXPECT_EQ(busy.back().value("reason", ""), "busy: 1 paired connections already wait for their turn");
        EXPECT_FALSE(fs::exists(library / "Third"));

        EXPECT_EQ(finishHolding(*holder), "finished");
        second.join();
        EXPECT_EQ(queued.status, "finished");
        EXPECT_EQ(content(library / "Second" / "Глава 1" / "two.pdf"), sampleBooks[2].bytes);
        // With nothing ahead of it, an offer needs no place to wait in.
        EXPECT_EQ(send(port, offerFor("Fourth", sampleBooks, { { "Глава 1" } }), sampleBooks).status, "finished");
        silent->cancel();
    }

    TEST_F(ReferenceReceiverTest, RefusesBadArguments)
    {
        struct Case {
            std::string_view name;
            std::vector<std::string> arguments;
        };
        // A code has 43 characters. The padded one has that length too, so it is the "=" that must
        // be refused, while the short one fails by its length. The port is above 65,535, and a
        // request list takes no negative index.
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
            // Empty output means that there was no "listening" event either: the arguments are
            // refused before the program begins to serve.
            EXPECT_EQ(process.readAll(), "");
            const int status = process.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        }
    }

    TEST_F(ReferenceReceiverTest, AServerThatCannotListenSaysWhyInItsOwnWords)
    {
        // This receiver runs for the whole test and holds the port that the first case asks for.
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
            // A second program beside the fixture's, made directly because startReceiver would
            // replace the one that holds the port.
            Process second({ VELLISTO_BINARY_DIR "/tools/tarnquill-receive", "serve", "--library", library.string(),
                               "--key-file", keyFile.string(), "--address", c.address, "--port", c.port },
                true);
            // The whole text is compared, so the system's own wording of the error cannot slip in.
            EXPECT_EQ(second.readAll(), "tarnquill-receive: " + c.message + "\n");
            const int status = second.wait();
            // Failing to listen ends with 1, whereas bad arguments end with 2.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        }
    }

    TEST_F(ReferenceReceiverTest, TakesTheKeyAsAPairingCode)
    {
        const std::string code = codeOf(key);
        // 256 bits at six to a character need 43 characters, the last one partly filled.
        ASSERT_EQ(code.size(), 43u);
        // Started by hand because startReceiver always passes a key file, and the program refuses
        // a key file and a code together.
        receiver.emplace(std::vector<std::string> { VELLISTO_BINARY_DIR "/tools/tarnquill-receive", "serve",
            "--library", library.string(), "--code", code, "--address", "127.0.0.1", "--request", "none" });
        const auto port = nextEvent().value("port", std::uint16_t(0));
        auto outcome = send(port, offerFor("Shelf", sampleBooks, { { "Глава 1" } }), sampleBooks);
        // The handshake succeeds only if the code was decoded to the sender's key. With "none"
        // requested, all three books count as stopped.
        ASSERT_TRUE(outcome.totals);
        EXPECT_EQ(outcome.totals->stopped, 3);
    }

    // A key file is read only when it is a regular file of a key's or a code's size in a folder
    // that only its owner may change; anything else is refused at once, never read from without
    // end or waited on.
    TEST_F(ReferenceReceiverTest, TakesAKeyFileOnlyWhenItIsOne)
    {
        // Writes a file in the sandbox and returns its path, so a case can create its file in the
        // same place where it names it. The folder has to exist already.
        const auto made = [&](const std::string& name, const std::string& bytes) {
            std::ofstream(sandbox / name, std::ios::binary) << bytes;
            return sandbox / name;
        };
        fs::create_directories(sandbox / "shared");
        // Set after the folder is made, because the process's umask would take bits away from a
        // mode given at creation.
        fs::permissions(sandbox / "shared", fs::perms::all);
        fs::create_directories(sandbox / "sticky");
        fs::permissions(sandbox / "sticky", fs::perms::all | fs::perms::sticky_bit);
        // Opening a pipe to read normally blocks until a writer comes, and none ever does here.
        ASSERT_EQ(::mkfifo((sandbox / "pipe").c_str(), 0600), 0);
        fs::create_symlink(keyFile, sandbox / "link");
        const std::string rawKey(reinterpret_cast<const char*>(key.data()), key.size());
        struct Case {
            std::string_view name;
            fs::path file;
            std::string refusal; // after "the key file FILE "; empty: the key is taken
        };
        // The shared and the sticky folder hold the same key under the same open mode. The sticky
        // bit makes the difference, since it keeps other users from removing or replacing a file
        // they do not own. A code may end in a new line, but two megabytes of white space after it
        // are too much.
        const Case cases[] = {
            { "a pipe", sandbox / "pipe", "is not a regular file" },
            { "the zero device", "/dev/zero", "is not a regular file" },
            { "a link to the key", sandbox / "link", "is not a regular file" },
            { "a folder", sandbox / "shared", "is not a regular file" },
            { "a code lost in two megabytes of white space", made("spacious", codeOf(key) + std::string(2 << 20, '\n')),
                "holds neither a 32-byte key nor a pairing code" },
            { "in a folder others may write to", made("shared/key", rawKey),
                "is in a folder that other users can write to" },
            { "a code and a new line", made("code", codeOf(key) + "\n"), "" },
            { "in a sticky folder", made("sticky/key", rawKey), "" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Runs with --discard and no library, so the key file is the one thing that can be
            // refused.
            Process process({ VELLISTO_BINARY_DIR "/tools/tarnquill-receive", "serve", "--discard", "--key-file",
                                c.file.string(), "--address", "127.0.0.1" },
                true);
            if (c.refusal.empty()) {
                // If the program ends without a line, the empty object gives an empty event name
                // and a plain failure instead of a parse error.
                EXPECT_EQ(json::parse(process.readLine().value_or("{}")).value("event", ""), "listening");
                process.stop();
                continue;
            }
            // The five seconds bound the wait for a program that goes on reading the zero device
            // or sleeps on the pipe.
            EXPECT_EQ(
                process.readAll(5s), "tarnquill-receive: the key file " + c.file.string() + " " + c.refusal + "\n");
            // A receiver still reading or waiting is stopped here, and the case fails.
            const int status = process.stop(SIGKILL);
            // A program that had already refused the file reports its own exit status of 2. One
            // that had to be killed did not exit by itself, so the first half of the condition
            // fails.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        }
    }

} // namespace
} // namespace vellisto::test
