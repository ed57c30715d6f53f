/*
 * Plays the device, the system and the user in memory while a real controller runs against them. A
 * test sets fields of FakeServices, then acts on the sender; a browse reports endpoints, connect
 * turns an endpoint's name into a FakeReceiver, and a FakeConnection feeds the replies queued
 * there to the controller and stores what it sends. Calls answered from outside, such as a
 * chooser, a share or a drop, only keep their completion until the test has it called.
 * ControllerTest owns it all and ends the controller's jobs before it lets go of what they use.
 */
#pragma once

// Substitutes for everything the controller calls outside itself, and a fixture that runs the
// controller on a real runtime with short timings. Books are real files in a sandbox folder, so
// scans, reopening and change detection are the real ones.

#include "controller/FolderSender.h"
#include "controller/SenderServices.h"
#include "messages/FolderTransferOffer.h"
#include "messages/ReceiverReply.h"
#include "platform/TestRuntime.h"
#include "selection/SourceFolder.h"
#include "transport/NetworkError.h"
#include "transport/PeerConnection.h"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <unistd.h>

namespace vellisto::testing {

using namespace std::chrono_literals;

// A latch the test opens to let blocked work go on.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        // Set before blocking and never cleared, so someoneWaits tells that somebody has reached
        // the gate at some time, also after it opened.
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool someoneWaits()
    {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool waiting_ = false;
};

// One receiver as the controller's connections see it. Shared between the test, main, io and
// the pool, so every field is behind the mutex.
struct FakeReceiver {
    std::mutex mutex;
    // Looked at before startHangs, so with both set the start fails at once.
    bool refuses = false; // start fails as an unpaired receiver does
    bool startHangs = false; // start never completes unless cancelled
    std::deque<ReceiverReply> replies; // answered in order; when empty, receiveReply waits
    std::optional<FolderTransferOffer> offer;
    std::vector<std::uint8_t> received; // everything sent after the offer
    std::vector<std::size_t> pieces; // sizes of the sends
    std::function<void(std::size_t piece)> onPiece;
    int connections = 0;
    int started = 0;
    int cancelled = 0;

    void reply(ReceiverReply r)
    {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(r));
    }
};

inline ReceiverReply statusReply(std::string status)
{
    ReceiverReply r;
    r.status = std::move(status);
    return r;
}

inline ReceiverReply request(std::int64_t index)
{
    ReceiverReply r;
    r.index = index;
    return r;
}

inline ReceiverReply finishedReply(FolderTransferTotals totals)
{
    ReceiverReply r;
    r.status = "finished";
    r.totals = totals;
    return r;
}

class FakeConnection : public PeerConnection {
public:
    explicit FakeConnection(std::shared_ptr<FakeReceiver> receiver) : receiver_(std::move(receiver))
    {
        std::lock_guard lock(receiver_->mutex);
        ++receiver_->connections;
    }

    // The flags are copied out first, because a lock held across co_await would block every other
    // user of the receiver, and the coroutine might resume on a thread that does not own the
    // mutex.
    asio::awaitable<void> start() override
    {
        bool refuses, hangs;
        {
            std::lock_guard lock(receiver_->mutex);
            refuses = receiver_->refuses;
            hangs = receiver_->startHangs;
        }
        if (refuses)
            throw NetworkError(asio::error::make_error_code(asio::error::connection_refused));
        // waitForCancel leaves only by throwing, so a start that hangs never gets to count as
        // started.
        if (hangs)
            co_await waitForCancel();
        std::lock_guard lock(receiver_->mutex);
        ++receiver_->started;
    }

    asio::awaitable<void> sendOffer(const FolderTransferOffer& offer) override
    {
        throwIfCancelled();
        std::lock_guard lock(receiver_->mutex);
        receiver_->offer = offer;
        co_return;
    }

    asio::awaitable<ReceiverReply> receiveReply() override
    {
        // Polls, because replies may be queued from any thread at any time and nothing wakes this
        // coroutine. The cancellation is tested before the queue on every round, so a cancelled
        // connection takes no reply meant for a later one.
        for (;;) {
            throwIfCancelled();
            {
                std::lock_guard lock(receiver_->mutex);
                if (!receiver_->replies.empty()) {
                    auto r = std::move(receiver_->replies.front());
                    receiver_->replies.pop_front();
                    co_return r;
                }
            }
            co_await pause();
        }
    }

    asio::awaitable<void> send(std::span<const std::uint8_t> bytes) override
    {
        throwIfCancelled();
        std::function<void(std::size_t)> onPiece;
        std::size_t piece;
        {
            std::lock_guard lock(receiver_->mutex);
            receiver_->received.insert(receiver_->received.end(), bytes.begin(), bytes.end());
            receiver_->pieces.push_back(bytes.size());
            // Zero-based: after the third send there are three sizes and piece is 2.
            piece = receiver_->pieces.size() - 1;
            onPiece = receiver_->onPiece;
        }
        // A handler that queues a reply locks the same mutex, which is not recursive; calling it
        // inside the block above would deadlock.
        if (onPiece)
            onPiece(piece);
        co_return;
    }

    void cancel() noexcept override
    {
        // The exchange lets only the first call count, so repeated cancels leave cancelled at one
        // for each connection.
        if (!cancelled_.exchange(true)) {
            std::lock_guard lock(receiver_->mutex);
            ++receiver_->cancelled;
        }
    }

private:
    void throwIfCancelled() const
    {
        if (cancelled_)
            throw CancellationError();
    }
    static asio::awaitable<void> pause()
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    asio::awaitable<void> waitForCancel()
    {
        while (!cancelled_)
            co_await pause();
        throw CancellationError();
    }

    std::shared_ptr<FakeReceiver> receiver_;
    std::atomic<bool> cancelled_ = false;
};

class FakeSharing : public SharingService {
public:
    bool performs = true;
    std::optional<std::filesystem::path> performed;
    Completion completion;
    int stops = 0;
    void stop() override { ++stops; }

    bool canPerform(const std::filesystem::path&) override { return performs; }
    void perform(const std::filesystem::path& file, Completion c) override
    {
        performed = file;
        completion = std::move(c);
    }
    // Needs a perform before it, as calling an empty completion throws. The completion is taken
    // out and cleared first, so one that starts another share from inside the call stores its own
    // without having it wiped afterwards.
    void end(End e, std::exception_ptr error = {})
    {
        auto c = std::move(completion);
        completion = nullptr;
        c(e, error);
    }
};

class FakeDrop : public DropItem {
public:
    explicit FakeDrop(std::optional<std::string> url, bool hasURL = true) : url_(std::move(url)), hasURL_(hasURL) { }
    bool hasFileURL() const override { return hasURL_; }
    void loadFileURL(Completion completion) override { completion_ = std::move(completion); }
    // Delivers the data from another thread, as the platform does.
    void deliver()
    {
        // The join makes deliver return only after the completion has run, yet on a thread other
        // than the test's, so the controller has to bring the result over itself.
        std::thread([c = std::move(completion_), url = url_] { c(url); }).join();
    }
    bool loading() const { return static_cast<bool>(completion_); }

private:
    std::optional<std::string> url_;
    bool hasURL_;
    Completion completion_;
};

class FakeBrowser : public DeviceBrowser {
public:
    FakeBrowser(std::function<void()> stopped, std::function<std::exception_ptr()> failure)
        : stopped_(std::move(stopped))
        , failure_(std::move(failure))
    {
    }
    // The object's lifetime is the browse: FakeServices counts it as running until this runs. It
    // calls back into the services, so it must go before they do.
    ~FakeBrowser() override { stopped_(); }
    std::exception_ptr failure() const override { return failure_(); }

private:
    std::function<void()> stopped_;
    std::function<std::exception_ptr()> failure_;
};

// Both parts of the controller's services: the system's and a front end's.
class FakeServices : public SenderSystem, public SenderFrontEnd {
public:
    explicit FakeServices(std::filesystem::path temporary) : temporary_(std::move(temporary)) { }

    // Behaviour.
    std::exception_ptr scanError;
    Gate* scanGate = nullptr;
    std::exception_ptr keyError;
    std::exception_ptr sourceKeyError;
    std::exception_ptr prepareError;
    std::vector<std::int64_t> progressSteps { 100 };
    Gate* prepareGate = nullptr; // waited on after the first progress step
    std::atomic<int> prepareStarted = 0;
    EntriesStatus actionStatus = EntriesStatus::notInstalled;
    std::exception_ptr installError;
    bool window = true;
    bool sheet = false;
    std::function<void(std::vector<std::filesystem::path>)> chooserCompletion;
    std::string chooserPrompt;
    std::shared_ptr<FakeSharing> sharing = std::make_shared<FakeSharing>();
    std::exception_ptr browseError;
    std::exception_ptr browseFailure; // the running browser ends with it (under `mutex`)
    std::vector<ServiceEndpoint> visible; // reported as soon as a browse starts
    std::map<std::string, std::shared_ptr<FakeReceiver>> receivers;
    const SecretBytes pairingKey = SecretBytes(32, 0x11);
    // Its bytes differ from the pairing key's, so the checks in connect and preparePackage notice
    // if the two are swapped.
    const std::vector<std::uint8_t> sourceKey = std::vector<std::uint8_t>(32, 0x22);

    // What happened.
    int pairingKeyLoads = 0;
    std::atomic<int> sourceKeyLoads = 0;
    std::atomic<int> browsing = 0;
    int browses = 0;
    int installs = 0;
    int uninstalls = 0;
    // Guards receivers, scanned, prepared, removed, browseFailure and resultsChanged; the plain
    // fields have to be set before the call that reads them starts, or on the same thread.
    std::mutex mutex;
    std::vector<std::filesystem::path> scanned; // every selection scanned, in order
    std::vector<PreparedPackage> prepared;
    std::vector<PreparedPackage> removed;
    DeviceBrowser::ResultsChanged resultsChanged;

    // Creates the receiver on first request, so the test may queue replies before any connection
    // exists and connect later finds the same object.
    std::shared_ptr<FakeReceiver> receiver(const std::string& name)
    {
        std::lock_guard lock(mutex);
        auto& r = receivers[name];
        if (!r)
            r = std::make_shared<FakeReceiver>();
        return r;
    }

    // Reports a new complete result set, from another thread as a browser does.
    void publish(std::vector<ServiceEndpoint> results)
    {
        // Copied under the lock and called outside it: a handler that leads to the browser's
        // destruction would lock the mutex again. Without a running browser the results are
        // dropped.
        DeviceBrowser::ResultsChanged handler;
        {
            std::lock_guard lock(mutex);
            handler = resultsChanged;
        }
        if (handler)
            std::thread([handler, results] { handler(results); }).join();
    }

    // The selection scanned last, if any.
    std::optional<std::filesystem::path> lastScan()
    {
        std::lock_guard lock(mutex);
        if (scanned.empty())
            return std::nullopt;
        return scanned.back();
    }
    std::size_t scans()
    {
        std::lock_guard lock(mutex);
        return scanned.size();
    }

    SourceFolder scan(const std::filesystem::path& url) override
    {
        {
            // Recorded before the gate, so lastScan and scans already tell of a scan that is being
            // held. The lock is released first, since the gate may block for long and those two
            // need the mutex.
            std::lock_guard lock(mutex);
            scanned.push_back(url);
        }
        if (scanGate)
            scanGate->wait();
        if (scanError)
            std::rethrow_exception(scanError);
        return SourceFolder(url);
    }
    SecretBytes loadOrCreatePairingKey() override
    {
        ++pairingKeyLoads;
        if (keyError)
            std::rethrow_exception(keyError);
        return pairingKey;
    }
    std::string pairingCode(std::span<const std::uint8_t> key) override { return "code-" + std::to_string(key.size()); }
    std::vector<std::uint8_t> loadOrCreateSourceKey() override
    {
        ++sourceKeyLoads;
        if (sourceKeyError)
            std::rethrow_exception(sourceKeyError);
        return sourceKey;
    }
    // Writes a tiny real package in a folder of its own, so that a test can look at what is left
    // on disk. The folder's number comes from an atomic counter: the first call makes
    // VellistoAirDrop-1, and concurrent calls never share a folder. The caller gets a whole
    // package or none, as an exception from the steps removes the folder before it goes on.
    PreparedPackage preparePackage(const SourceFolder&, std::span<const std::uint8_t> key,
        const std::function<void(std::int64_t)>& progress, const CancellationCheck& check) override
    {
        EXPECT_TRUE(std::equal(key.begin(), key.end(), sourceKey.begin(), sourceKey.end()));
        int number = ++prepareStarted;
        PreparedPackage package;
        package.folder = temporary_ / ("VellistoAirDrop-" + std::to_string(number));
        package.url = package.folder / "Library.vellistotransfer";
        std::filesystem::create_directories(package.folder);
        std::ofstream(package.url) << "package";
        try {
            for (std::size_t i = 0; i < progressSteps.size(); ++i) {
                checkCancellation(check);
                progress(progressSteps[i]);
                // Holds the job after its first report. With the default single step no
                // cancellation check follows, so a cancel made meanwhile is not noticed here and
                // the package is still returned; a second step would notice it.
                if (i == 0 && prepareGate)
                    prepareGate->wait();
            }
            if (prepareError)
                std::rethrow_exception(prepareError);
        } catch (...) {
            std::filesystem::remove_all(package.folder);
            throw;
        }
        std::lock_guard lock(mutex);
        prepared.push_back(package);
        return package;
    }
    void removePackage(const PreparedPackage& package) noexcept override
    {
        // The error code overload keeps a folder that can't be removed from throwing out of a
        // noexcept function, which would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(package.folder, ignored);
        std::lock_guard lock(mutex);
        removed.push_back(package);
    }
    EntriesStatus entriesStatus() override { return actionStatus; }
    void installEntries() override
    {
        ++installs;
        if (installError)
            std::rethrow_exception(installError);
        actionStatus = EntriesStatus::current;
    }
    void uninstallEntries() override
    {
        ++uninstalls;
        if (installError)
            std::rethrow_exception(installError);
        actionStatus = EntriesStatus::notInstalled;
    }
    bool hasWindow() override { return window; }
    bool showsSheet() override { return sheet; }
    void chooseItem(
        const std::string& prompt, std::function<void(std::vector<std::filesystem::path>)> completion) override
    {
        chooserPrompt = prompt;
        chooserCompletion = std::move(completion);
    }
    std::shared_ptr<SharingService> sharingService() override { return sharing; }
    std::unique_ptr<DeviceBrowser> browse(DeviceBrowser::ResultsChanged handler) override
    {
        if (browseError)
            std::rethrow_exception(browseError);
        ++browses;
        ++browsing;
        {
            // The handler has to be stored before publish, which reads it from there. With visible
            // filled, the controller gets its results before browse has returned.
            std::lock_guard lock(mutex);
            resultsChanged = handler;
        }
        if (!visible.empty())
            publish(visible);
        return std::make_unique<FakeBrowser>(
            [this] {
                --browsing;
                std::lock_guard lock(mutex);
                resultsChanged = nullptr;
            },
            [this] {
                std::lock_guard lock(mutex);
                return browseFailure;
            });
    }
    std::unique_ptr<PeerConnection> connect(const Endpoint& endpoint, std::span<const std::uint8_t> key) override
    {
        EXPECT_TRUE(std::equal(key.begin(), key.end(), pairingKey.begin(), pairingKey.end()));
        // Every call makes a new connection, but all to one device name share one receiver and its
        // queue, also after a retry.
        return std::make_unique<FakeConnection>(receiver(deviceName(endpoint)));
    }
    // The history, in memory: every record in order.
    std::vector<TransferRecord> history;
    void recordTransfer(const TransferRecord& record) noexcept override { history.push_back(record); }
    std::vector<TransferRecord> recentTransfers(std::size_t count) noexcept override
    {
        // The newest count records, oldest first: of five with a count of two, it starts at index
        // 3. With count at or above the size it gives them all, so the iterator never goes before
        // the beginning.
        auto first = history.size() > count ? history.end() - static_cast<std::ptrdiff_t>(count) : history.begin();
        return { first, history.end() };
    }

private:
    std::filesystem::path temporary_;
};

inline ServiceEndpoint service(std::string name, int interfaceIndex = 2)
{
    return ServiceEndpoint { std::move(name), "_vellisto-books._tcp", "local", interfaceIndex, IPProtocol::ipv4 };
}

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() : host(testRuntimeThreads())
    {
        char pattern[] = "/tmp/controller-test-XXXXXX";
        sandbox = mkdtemp(pattern);
        std::filesystem::create_directories(sandbox / "tmp");
        services = std::make_unique<FakeServices>(sandbox / "tmp");
        FolderSenderTimings timings;
        timings.discoveryInterval = 5ms;
        timings.discoverySettle = 10ms;
        timings.maximumLooks = 8;
        timings.clock = [now = clockMilliseconds] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
        };
        // One object serves as both the system and the front end, and is taken by reference here,
        // so it has to outlive the sender.
        sender = FolderSender::create(host.runtime(), *services, *services, timings);
        // Every reported change is noted in order, so a test can check steps that passed between
        // two of its looks.
        sender->addObserver([this](FolderSender::Field field) {
            if (field == FolderSender::Field::transferredBytes)
                transferred.push_back(sender->transferredBytes());
            if (field == FolderSender::Field::step)
                steps.push_back(sender->step().kind());
        });
    }

    ~ControllerTest() override
    {
        // The order matters: ending the jobs first keeps them from using the services after they
        // are gone or writing into the sandbox while it is removed. A job that does not end is
        // waited for at most five seconds.
        sender->terminate();
        // Let cancelled jobs unwind before the runtime goes.
        host.runUntil([this] { return !sender->work() || sender->work()->isDone(); }, 5s);
        sender.reset();
        std::error_code ignored;
        std::filesystem::remove_all(sandbox, ignored);
    }

    // A file of `size` bytes (a repeating pattern), with its folders.
    std::filesystem::path book(const std::filesystem::path& relative, std::size_t size = 1000)
    {
        auto path = sandbox / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        // Repeats every 23 bytes, a to w, then a again at byte 23. Since no power of two is a
        // multiple of 23, data shifted by such a distance does not match.
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>('a' + i % 23));
        return path;
    }

    // A folder "Library" with books of the given sizes.
    std::filesystem::path library(std::vector<std::size_t> sizes)
    {
        // Sizes of 10 and 20 give Book 1.epub with 10 bytes and Book 2.epub with 20. An empty list
        // creates no folder at all, though the path is returned.
        for (std::size_t i = 0; i < sizes.size(); ++i)
            book(std::filesystem::path("Library") / ("Book " + std::to_string(i + 1) + ".epub"), sizes[i]);
        return sandbox / "Library";
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = 10s)
    {
        return host.runUntil(done, limit);
    }

    bool runUntilStep(Step::Kind kind, std::chrono::steady_clock::duration limit = 10s)
    {
        bool reached = runUntil([&] { return sender->step().kind() == kind; }, limit);
        if (!reached)
            ADD_FAILURE() << "step is " << stepName(sender->step().kind()) << ", expected " << stepName(kind)
                          << "; detail: " << sender->detail();
        return reached;
    }

    // Lets every job end.
    void settle()
    {
        // Having no job counts as ended. The extra 20 ms let the runtime handle what a job posted
        // as it ended.
        runUntil([this] { return !sender->work() || sender->work()->isDone(); });
        host.runFor(20ms);
    }

    // The controller's clock; it stands still unless a test moves it.
    std::shared_ptr<std::atomic<std::int64_t>> clockMilliseconds = std::make_shared<std::atomic<std::int64_t>>(0);
    // Declared before services and sender, so it is destroyed after them.
    TestRuntimeHost host;
    std::filesystem::path sandbox;
    std::unique_ptr<FakeServices> services;
    std::shared_ptr<FolderSender> sender;
    std::vector<std::int64_t> transferred;
    std::vector<Step::Kind> steps;
};

} // namespace vellisto::testing
