// The package route on the real scan, source key and package writer: a package is shared and
// removed, and a temporary folder on a full disk fails with the out-of-space text and keeps
// nothing. And sharing by saving, as every front end shares. And the local-network route on the
// real connections, to a TLS peer on loopback: the books' exact bytes, and a stop in mid-book.

#include "ControllerFixture.h"

#include "controller/system/HeadlessFrontEnd.h"
#include "controller/system/SavingSharingService.h"
#include "controller/system/SystemServices.h"

#include "transport/Support.h"

#include <future>
#include <optional>
#include <sched.h>
#include <sys/mount.h>

namespace vellisto::testing {
namespace {

    // Gives each test a folder of its own under /tmp with three books of 100'000 bytes, and points
    // the process's environment at it. The environment belongs to the whole process, so TearDown
    // has to put it back.
    class SystemPackageTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // mkdtemp writes the chosen name into its argument, so this must be a writable array
            // and not a string literal.
            char pattern[] = "/tmp/controller-system-XXXXXX";
            sandbox = mkdtemp(pattern);
            // The source key lives in the data folder; keep it out of the real one.
            previousHome = std::getenv("HOME") ? std::getenv("HOME") : "";
            // Kept as an optional, so that a variable that was unset can be told from one that was
            // empty.
            if (const char* data = std::getenv("XDG_DATA_HOME"))
                previousDataHome = data;
            setenv("HOME", sandbox.c_str(), 1);
            // When this variable is set it takes precedence over the default data folder under
            // HOME, so redirecting HOME alone would not be enough.
            unsetenv("XDG_DATA_HOME");
            std::filesystem::create_directories(sandbox / "tmp");
            std::filesystem::create_directories(sandbox / "Library");
            // Each book is one letter repeated, a different one per book, so no two have the same
            // content.
            for (int i = 0; i < 3; ++i) {
                std::ofstream out(sandbox / "Library" / ("Book " + std::to_string(i) + ".epub"), std::ios::binary);
                out << std::string(100'000, static_cast<char>('a' + i));
            }
        }
        void TearDown() override
        {
            // The small disk has to be detached before remove_all, since a mount point cannot be
            // removed. MNT_DETACH works even while something still holds the file system open.
            if (mounted)
                ::umount2((sandbox / "tmp").c_str(), MNT_DETACH);
            setenv("HOME", previousHome.c_str(), 1);
            // Restored only if there was a value; otherwise it stays unset, as SetUp left it.
            if (previousDataHome)
                setenv("XDG_DATA_HOME", previousDataHome->c_str(), 1);
            // The overload with an error_code reports a failed removal there instead of throwing
            // out of the teardown.
            std::error_code ignored;
            std::filesystem::remove_all(sandbox, ignored);
        }

        // Runs the package route to its end with the real services.
        void sendAsPackageFile(const std::shared_ptr<FakeSharing>& sharing)
        {
            // The order of these locals matters: they are destroyed in reverse, so the sender goes
            // before the front end, the services and the runtime it was created with.
            RuntimeHost host(testRuntimeThreads());
            SystemServices::Options options;
            // A folder of its own for temporary files lets the tests check that nothing is left in
            // it and mount a small disk over it.
            options.temporaryFolder = sandbox / "tmp";
            SystemServices system(host.runtime(), options);
            HeadlessFrontEnd frontEnd(host.runtime(), sharing);
            auto sender = FolderSender::create(host.runtime(), system, frontEnd);
            sender->launch({ (sandbox / "Library").string() });
            // The fake sharing holds the sender at the sharing step until end() is called below,
            // which leaves time to look at the package. Failure also ends the wait, so the disk
            // test does not run into the timeout.
            ASSERT_TRUE(host.runUntil(
                [&] { return sender->step().is<Step::sharing>() || sender->step().is<Step::failed>(); }, 30s));
            if (sender->step().is<Step::sharing>()) {
                ASSERT_TRUE(sharing->performed);
                EXPECT_EQ(sharing->performed->extension(), ".vellistotransfer");
                // The package must be larger than its 300'000 bytes of books. Their repeated
                // letters would shrink to very little if compressed, so this also shows that they
                // are stored as they are.
                EXPECT_GT(std::filesystem::file_size(*sharing->performed), 300'000u);
                EXPECT_EQ(sender->transferredBytes(), 100'000); // the first report only
                EXPECT_EQ(sender->totalBytes(), 300'000);
                // Reports the share as done. The step is read right afterwards, so the sender must
                // have moved on by the time this returns.
                sharing->end(SharingService::End::shared);
            }
            // Copied into the fixture because the sender ends with this function, while the tests
            // check the result after it. By then the runtime is gone too, so a look at the
            // temporary folder sees its final state.
            step = sender->step().kind();
            detail = sender->detail();
        }

        std::filesystem::path sandbox;
        std::string previousHome;
        std::optional<std::string> previousDataHome;
        // Set only once the mount has succeeded; it tells TearDown whether there is anything to
        // detach.
        bool mounted = false;
        Step::Kind step = Step::Kind::idle;
        std::string detail;
    };

    TEST_F(SystemPackageTest, ARealPackageIsSharedThenRemoved)
    {
        auto sharing = std::make_shared<FakeSharing>();
        sendAsPackageFile(sharing);
        EXPECT_EQ(step, Step::Kind::finished) << detail;
        EXPECT_TRUE(std::filesystem::is_empty(sandbox / "tmp"));
    }

    TEST_F(SystemPackageTest, FullTemporaryDiskFailsWithTheOutOfSpaceText)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to mount a small file system";
        // A mount namespace of this process's own, so the small disk is seen by nobody else.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace here";
        // 128 KiB is 131'072 bytes: room for one book of 100'000 but not for two, so the package
        // cannot fit.
        if (::mount("tmpfs", (sandbox / "tmp").c_str(), "tmpfs", 0, "size=128k") != 0)
            GTEST_SKIP() << "tmpfs cannot be mounted here";
        mounted = true;
        auto sharing = std::make_shared<FakeSharing>();
        sendAsPackageFile(sharing);
        EXPECT_EQ(step, Step::Kind::failed);
        EXPECT_EQ(detail,
            "There isn’t enough space on this computer to prepare the transfer. Free up some space and try again.");
        // A package that could not be completed must never be offered for sharing.
        EXPECT_FALSE(sharing->performed);
        EXPECT_TRUE(std::filesystem::is_empty(sandbox / "tmp"));
    }

    TEST_F(SystemPackageTest, SavingEndsAsSharedCancelledOrFailed)
    {
        const auto package = sandbox / "tmp" / "Library.vellistotransfer";
        // The content does not matter here, as saving only copies the file.
        std::ofstream(package) << "package";
        std::filesystem::create_directories(sandbox / "out");
        // copy_file without options throws if the target exists, which is why each case removes
        // its saved file at the end.
        const auto copy = [](const std::filesystem::path& from, const std::filesystem::path& to) {
            std::filesystem::copy_file(from, to);
        };
        struct Case {
            std::string_view name;
            bool asks; // false: no place can be asked for now
            bool declines; // the user gives no place
            SavingSharingService::Save save;
            SharingService::End end;
            bool published;
            bool failure;
        };
        // Each end has its own traces: shared leaves a published path, failed leaves a failure,
        // and cancelled leaves neither. A CancellationError thrown by the save counts as
        // cancelled, while the system_error counts as failed.
        const Case cases[] = {
            { .name = "saved",
                .asks = true,
                .declines = false,
                .save = copy,
                .end = SharingService::End::shared,
                .published = true,
                .failure = false },
            { .name = "declined",
                .asks = true,
                .declines = true,
                .save = copy,
                .end = SharingService::End::cancelled,
                .published = false,
                .failure = false },
            { .name = "stopped while saving",
                .asks = true,
                .declines = false,
                .save = [](auto&, auto&) { throw CancellationError(); },
                .end = SharingService::End::cancelled,
                .published = false,
                .failure = false },
            { .name = "save failed",
                .asks = true,
                .declines = false,
                .save = [](auto&, auto&) { throw std::system_error(EACCES, std::generic_category()); },
                .end = SharingService::End::failed,
                .published = false,
                .failure = true },
            { .name = "nowhere to ask",
                .asks = false,
                .declines = false,
                .save = copy,
                .end = SharingService::End::failed,
                .published = false,
                .failure = true },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A runtime and a service per case, so no published path or failure carries over from
            // the case before.
            RuntimeHost host(testRuntimeThreads());
            std::string askedFor;
            SavingSharingService::Destination destination {
                .available = [](const std::filesystem::path&) { return true; },
                .ask =
                    [&](const std::string& name, SavingSharingService::Answer answer) {
                        // Noted before the early return, so the suggested name is checked even
                        // when there is nowhere to ask.
                        askedFor = name;
                        // Returning false means the question was never put, so no answer follows
                        // and the share fails. A user who gives no place answers with nullopt
                        // instead, and that cancels it.
                        if (!c.asks)
                            return false;
                        // The answer comes before ask has returned, so the service has to cope
                        // with being answered from inside its own call.
                        answer(c.declines ? std::nullopt : std::optional(sandbox / "out" / name));
                        return true;
                    },
            };
            auto saving = SavingSharingService::create(host.runtime(), destination, c.save);
            std::optional<SharingService::End> end;
            std::exception_ptr error;
            // perform() is started on the runtime's main executor, and the wait below lasts until
            // its callback has filled in `end`.
            asio::post(host.runtime().main, [&] {
                saving->perform(package, [&](SharingService::End e, std::exception_ptr failure) {
                    end = e;
                    error = failure;
                });
            });
            ASSERT_TRUE(host.runUntil([&] { return end.has_value(); }, 10s));
            EXPECT_EQ(*end, c.end);
            EXPECT_EQ(askedFor, "Library.vellistotransfer");
            EXPECT_EQ(saving->published().has_value(), c.published);
            EXPECT_EQ(saving->failure() != nullptr, c.failure);
            if (c.failure) {
                // Equal exception pointers refer to the same exception object, so the callback and
                // failure() must report one and the same error.
                EXPECT_EQ(error, saving->failure());
            }
            const auto saved = sandbox / "out" / "Library.vellistotransfer";
            // Checks the disk as well as the service's word: a cancelled or failed save leaves no
            // file under the final name.
            EXPECT_EQ(std::filesystem::exists(saved), c.published);
            if (c.published) {
                EXPECT_EQ(saving->published(), saved);
            }
            // Clears the way for the next case; removing a file that is not there is no error.
            std::filesystem::remove(saved);
        }

        // Into a folder given beforehand: any regular file, under its own name.
        RuntimeHost host(testRuntimeThreads());
        auto saving = SavingSharingService::create(host.runtime(), intoFolder(sandbox / "out"), copy);
        EXPECT_TRUE(saving->canPerform(package));
        // A folder is refused although it exists, since only regular files can be shared.
        EXPECT_FALSE(saving->canPerform(sandbox / "out"));
        // Becomes true for a shared end only, so any other end shows up as the wait below running
        // out.
        bool shared = false;
        asio::post(host.runtime().main, [&] {
            saving->perform(
                package, [&](SharingService::End e, std::exception_ptr) { shared = e == SharingService::End::shared; });
        });
        ASSERT_TRUE(host.runUntil([&] { return shared; }, 10s));
        EXPECT_EQ(saving->published(), sandbox / "out" / "Library.vellistotransfer");
    }

    // The system's services, with the pairing key of the test peer and that peer as the one
    // receiver found.
    class LoopbackSystem final : public SystemServices {
    public:
        LoopbackSystem(Runtime runtime, std::uint16_t port) : SystemServices(std::move(runtime)), port_(port) { }

        // Both ends need the same key for the connection, so the test peer's key takes the place
        // of the system's own.
        SecretBytes loadOrCreatePairingKey() override
        {
            const auto key = test::testKey();
            return SecretBytes(key.begin(), key.end());
        }
        // Reports the one receiver before returning the browser, so the caller gets its first
        // result while browse() is still running.
        std::unique_ptr<DeviceBrowser> browse(DeviceBrowser::ResultsChanged resultsChanged) override
        {
            resultsChanged({ ServiceEndpoint { "Phone", "", "", -1, IPProtocol::unspecified } });
            return std::make_unique<DeviceBrowser>();
        }
        // Ignores the endpoint that was found, since "Phone" exists only in this test, and
        // connects to the peer's port instead. All else is left to the base class, so the bytes
        // travel over the real connection.
        std::unique_ptr<PeerConnection> connect(const Endpoint&, std::span<const std::uint8_t> key) override
        {
            return SystemServices::connect(HostEndpoint { "127.0.0.1", port_ }, key);
        }

    private:
        std::uint16_t port_;
    };

    class SystemSendTest : public ::testing::Test {
    protected:
        SystemSendTest()
        {
            char pattern[] = "/tmp/controller-send-XXXXXX";
            sandbox = mkdtemp(pattern);
            std::filesystem::create_directories(sandbox / "Library");
        }
        ~SystemSendTest() override
        {
            std::error_code ignored;
            std::filesystem::remove_all(sandbox, ignored);
        }

        // Writes a book and returns the same bytes for comparison. Byte i is i * 131 plus the
        // length of the name, modulo 256: for "Book 1.epub", 11 characters long, the first bytes
        // are 11, 142 and 17. As 131 is odd, the pattern repeats only after 256 bytes, so small
        // shifts in the stream show up.
        std::vector<std::uint8_t> book(const std::string& name, std::size_t size)
        {
            std::vector<std::uint8_t> bytes(size);
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<std::uint8_t>(i * 131 + name.size());
            std::ofstream(sandbox / "Library" / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            return bytes;
        }

        // The receiver is reported at once, so there is nothing to gain from waiting for further
        // ones.
        static FolderSenderTimings quick()
        {
            FolderSenderTimings timings;
            timings.discoveryInterval = 1ms;
            timings.discoverySettle = {};
            return timings;
        }

        std::filesystem::path sandbox;
    };

    TEST_F(SystemSendTest, EveryRequestedBookArrivesWhole)
    {
        // Pieces of 256 KiB, the last of them short, and a book smaller than one record.
        const auto first = book("Book 1.epub", 600'000);
        const auto second = book("Book 2.epub", 5);
        std::vector<std::uint8_t> received;
        // The script runs on the peer's side and fills `received`, which the test reads only after
        // join().
        test::ScriptedPeer peer([&](SSL* ssl, int) {
            test::ScriptedPeer::readOffer(ssl);
            test::ScriptedPeer::sendReply(ssl, R"({"status":"accepted"})");
            // One byte comes before the first request is sent. It is kept, so the comparison at
            // the end covers it as well.
            received = test::ScriptedPeer::readExactly(ssl, 1);
            // Asks for one book at a time and reads exactly its size. A stray or missing byte
            // would therefore shift everything after it and fail the comparison.
            for (const auto& [index, size] : { std::pair { 0, first.size() }, std::pair { 1, second.size() } }) {
                test::ScriptedPeer::sendReply(ssl, R"({"index":)" + std::to_string(index) + "}");
                const auto bytes = test::ScriptedPeer::readExactly(ssl, size);
                received.insert(received.end(), bytes.begin(), bytes.end());
            }
            test::ScriptedPeer::sendReply(ssl,
                R"({"status":"finished","totals":{"added":2,"restored":0,"existing":0,"failed":0,)"
                R"("skipped":0,"stopped":0}})");
            // Stays until the sender closes, so the connection is not ended from the peer's side.
            test::ScriptedPeer::readUntilClosed(ssl);
        });
        RuntimeHost host(testRuntimeThreads());
        LoopbackSystem system(host.runtime(), peer.port());
        HeadlessFrontEnd frontEnd(host.runtime());
        auto sender = FolderSender::create(host.runtime(), system, frontEnd, quick());
        // No choose() follows: with a single receiver found, the send goes ahead without one from
        // the test.
        sender->launch({ "--local-network", (sandbox / "Library").string() });
        ASSERT_TRUE(host.runUntil(
            [&] {
                // The step alone is not enough, as the work behind it may still be running.
                // Waiting for both means the sender is through before the peer is joined.
                return (sender->step().is<Step::finished>() || sender->step().is<Step::failed>())
                    && sender->work()->isDone();
            },
            30s));
        EXPECT_TRUE(sender->step().is<Step::finished>()) << sender->detail();
        // 600'000 and 5 bytes of books; the single byte sent ahead of them is not counted as
        // progress.
        EXPECT_EQ(sender->transferredBytes(), 600'005);
        ASSERT_TRUE(peer.join()) << peer.failure();
        std::vector<std::uint8_t> expected { 0x01 };
        expected.insert(expected.end(), first.begin(), first.end());
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(received, expected);
    }

    TEST_F(SystemSendTest, AStopInMidBookEndsTheStreamThere)
    {
        // 67'108'864 bytes, meant to be far more than the connection can buffer, so the sender
        // cannot finish the book once the peer stops reading.
        book("Book 1.epub", 64 << 20);
        book("Book 2.epub", 10);
        // The two promises pass control back and forth: midBook tells the test that the book is
        // under way, and stopped tells the peer that it may read on.
        std::promise<void> midBook;
        std::promise<void> stopped;
        std::size_t received = 0;
        test::ScriptedPeer peer([&](SSL* ssl, int) {
            test::ScriptedPeer::readOffer(ssl);
            test::ScriptedPeer::sendReply(ssl, R"({"status":"accepted"})");
            test::ScriptedPeer::readExactly(ssl, 1);
            test::ScriptedPeer::sendReply(ssl, R"({"index":0})");
            // Past the first piece of 262'144 bytes and 37'856 into the second, so the stop falls
            // inside a piece and not between two.
            received = test::ScriptedPeer::readExactly(ssl, 300'000).size();
            midBook.set_value();
            // Reads no more until the stop, so the sender is held in the middle of a piece; then
            // takes what was on its way, and the end of the stream.
            stopped.get_future().wait();
            received += test::ScriptedPeer::readUntilClosed(ssl).size();
        });
        RuntimeHost host(testRuntimeThreads());
        LoopbackSystem system(host.runtime(), peer.port());
        HeadlessFrontEnd frontEnd(host.runtime());
        auto sender = FolderSender::create(host.runtime(), system, frontEnd, quick());
        sender->launch({ "--local-network", (sandbox / "Library").string() });
        // Taken once, outside the polling condition, because a promise gives out its future only a
        // single time.
        auto inBook = midBook.get_future();
        // A wait of zero only polls, so the condition never blocks. A failed send ends the wait as
        // well, and its text is then reported below.
        ASSERT_TRUE(host.runUntil(
            [&] { return inBook.wait_for(0s) == std::future_status::ready || sender->step().is<Step::failed>(); },
            30s));
        ASSERT_FALSE(sender->step().is<Step::failed>()) << sender->detail();
        sender->stop();
        // The peer is still not reading here, so the work has to end without the pending bytes
        // being taken. The result is kept and not asserted yet, because the peer must be released
        // first.
        const bool ended = host.runUntil([&] { return sender->work()->isDone(); }, 10s);
        // Comes before the assertion, so that the peer's script can run to its end even if the
        // stop did not take effect in time.
        stopped.set_value();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(sender->step().is<Step::finished>());
        EXPECT_EQ(sender->detail(), "Transfer stopped. You can try again.");
        // Progress stays below the size of the first book, so it was not counted as sent in full.
        EXPECT_LT(sender->transferredBytes(), 64 << 20);
        ASSERT_TRUE(peer.join()) << peer.failure();
        // Counts what the peer read before the stop and all that still arrived after it. Being
        // less than the book shows that the stream really ended inside it.
        EXPECT_LT(received, std::size_t(64) << 20);
    }

} // namespace
} // namespace vellisto::testing
