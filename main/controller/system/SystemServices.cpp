/*
 * Connects the controller's system interface to the modules that do the work: scanning, keys,
 * packages, file-manager entries, discovery, connections and history. Most methods forward one
 * call and add the choice between a configured option and the default. The two local classes do
 * more: they bridge threads, one by guarding an error reported from the browser's thread, the
 * other by moving connection operations onto the connection's executor. The free functions offer
 * part of the same work to programs without a SystemServices object.
 */
#include "controller/system/SystemServices.h"

#include "desktop/FileManagerEntries.h"
#include "discovery/AvahiBrowser.h"
#include "discovery/AvahiResolver.h"
#include "history/TransferHistory.h"
#include "package/PackageFile.h"
#include "package/SourceKey.h"
#include "pairing/PairingKey.h"
#include "platform/UserFolders.h"
#include "selection/SourceFolder.h"
#include "transport/LocalConnection.h"
#include "transport/LocalTransferProtocol.h"
#include "transport/PeerConnection.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

namespace vellisto {

namespace {

    // Discovery begins in the constructor and ends in the destructor. Results go straight to the
    // caller's callback on the browser's thread; only the failure is kept here, for failure to
    // read from another thread.
    class AvahiDeviceBrowser final : public DeviceBrowser {
    public:
        explicit AvahiDeviceBrowser(ResultsChanged resultsChanged)
        {
            browser_.start(std::string(LocalTransferProtocol::service), std::move(resultsChanged),
                [this](std::exception_ptr error) {
                    std::lock_guard lock(mutex_);
                    failure_ = error;
                });
        }
        ~AvahiDeviceBrowser() override { browser_.stop(); }

        std::exception_ptr failure() const override
        {
            std::lock_guard lock(mutex_);
            return failure_;
        }

    private:
        // The mutex and the failure are declared before browser_, so they exist before it can
        // report and are destroyed after it.
        mutable std::mutex mutex_;
        std::exception_ptr failure_; // set on the browser's thread when the daemon goes away
        AvahiBrowser browser_; // reports on its own thread; none after stop() returned
    };

    // A LocalConnection whose operations may be awaited from any thread: each runs on the
    // connection's own executor, directly when awaited there (as the books are streamed) and
    // through a hop otherwise. Stopping reaches it through cancel(), which the connection allows
    // from anywhere, rather than through a cancellation slot that would cross threads.
    class LocalPeerConnection final : public PeerConnection {
    public:
        LocalPeerConnection(asio::io_context::executor_type executor, const Endpoint& endpoint,
            std::span<const std::uint8_t> key, std::shared_ptr<ServiceResolver> resolver,
            LocalConnectionDeadlines deadlines)
            : executor_(executor)
            , key_(key.begin(), key.end())
        {
            // Checked before the connection is built, because the key view below is given keyBytes
            // as its length whatever key_ really holds.
            if (key_.size() != LocalTransferProtocol::keyBytes)
                throw std::invalid_argument("pairing key of the wrong size");
            connection_ = std::make_unique<LocalConnection>(executor, endpoint,
                LocalConnection::Key(key_.data(), LocalTransferProtocol::keyBytes), std::move(resolver), deadlines);
        }

        ~LocalPeerConnection() override { connection_->cancel(); }

        asio::awaitable<void> start() override
        {
            auto operation = there(connection_->start());
            co_await std::move(operation);
        }
        // The offer is held by reference across the suspension, so the caller must keep it alive
        // until the await ends; the same goes for the bytes of send and the buffer of
        // sendPrepared.
        asio::awaitable<void> sendOffer(const FolderTransferOffer& offer) override
        {
            auto operation = there(connection_->sendOffer(offer));
            co_await std::move(operation);
        }
        asio::awaitable<ReceiverReply> receiveReply() override
        {
            auto operation = there(connection_->receiveReply());
            co_return co_await std::move(operation);
        }
        asio::awaitable<void> send(std::span<const std::uint8_t> bytes) override
        {
            auto operation = there(connection_->send(bytes));
            co_await std::move(operation);
        }
        // Sealing runs wherever it is called: on the pool, beside the send of the piece before.
        void prepare(std::span<const std::uint8_t> bytes, PreparedBytes& into) override
        {
            connection_->prepare(bytes, into.bytes);
        }
        asio::awaitable<void> sendPrepared(PreparedBytes& prepared) override
        {
            auto operation = there(connection_->sendPrepared(prepared.bytes));
            co_await std::move(operation);
        }
        void cancel() noexcept override { connection_->cancel(); }

    private:
        // Awaited on a thread running the executor, the operation is handed back as it is and
        // continues in place. Awaited from a pool thread, it is spawned on executor_, and the
        // caller's coroutine resumes on its own executor with the result or the exception.
        template<class T> asio::awaitable<T> there(asio::awaitable<T> operation)
        {
            if (executor_.running_in_this_thread())
                return operation;
            // The empty slot is bound explicitly so that the spawned operation does not take up
            // the awaiting coroutine's slot.
            return asio::co_spawn(executor_, std::move(operation),
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        }

        asio::io_context::executor_type executor_;
        // Declared before connection_ and so destroyed after it, since the connection is built
        // from a pointer into these bytes.
        SecretBytes key_;
        std::unique_ptr<LocalConnection> connection_;
    };

} // namespace

SystemServices::SystemServices(Runtime runtime) : SystemServices(std::move(runtime), Options()) { }

SystemServices::SystemServices(Runtime runtime, Options options)
    : runtime_(std::move(runtime))
    , options_(std::move(options))
{
    // Filled in once, so the connections made by this object share one resolver.
    if (!options_.resolver)
        options_.resolver = std::make_shared<AvahiResolver>();
}

SystemServices::~SystemServices() = default;

SourceFolder SystemServices::scan(const std::filesystem::path& url)
{
    return SourceFolder(url);
}

SecretBytes SystemServices::loadOrCreatePairingKey()
{
    return PairingKey::loadOrCreate(options_.applicationIdentifier);
}

std::string SystemServices::pairingCode(std::span<const std::uint8_t> key)
{
    return PairingKey::code(key);
}

std::vector<std::uint8_t> SystemServices::loadOrCreateSourceKey()
{
    auto key = SourceKey::loadOrCreate();
    return std::vector<std::uint8_t>(key.begin(), key.end());
}

PreparedPackage SystemServices::preparePackage(const SourceFolder& folder, std::span<const std::uint8_t> sourceKey,
    const std::function<void(std::int64_t)>& progress, const CancellationCheck& check)
{
    // With no folder configured the argument is left out altogether, and the package writer's own
    // default applies; an empty path is never passed on.
    PackageFile package = options_.temporaryFolder.empty()
        ? PackageFile::prepare(folder, sourceKey, progress, check)
        : PackageFile::prepare(folder, sourceKey, progress, check, options_.temporaryFolder);
    // Only the two paths leave this method; removePackage builds a PackageFile from them again to
    // delete the package.
    return PreparedPackage { package.url, package.directory };
}

void SystemServices::removePackage(const PreparedPackage& package) noexcept
{
    PackageFile { package.url, package.folder }.remove();
}

EntriesStatus SystemServices::entriesStatus()
{
    return FileManagerEntries::status();
}

void SystemServices::installEntries()
{
    // The qualification matters: a plain installEntries() would find this member and recurse
    // without end.
    vellisto::installEntries();
}

void SystemServices::uninstallEntries()
{
    // Whether anything was removed is dropped here; callers that need to know use the free
    // function.
    vellisto::uninstallEntries();
}

std::unique_ptr<DeviceBrowser> SystemServices::browse(DeviceBrowser::ResultsChanged resultsChanged)
{
    return std::make_unique<AvahiDeviceBrowser>(std::move(resultsChanged));
}

std::unique_ptr<PeerConnection> SystemServices::connect(const Endpoint& endpoint, std::span<const std::uint8_t> key)
{
    return std::make_unique<LocalPeerConnection>(
        runtime_.io.get_executor(), endpoint, key, options_.resolver, options_.deadlines);
}

void adoptTemporaries() noexcept
{
    user_folders::adoptTemporaries();
}

std::string entriesTitle()
{
    return FileManagerEntries::localizedTitle();
}

void installEntries()
{
    FileManagerEntries::install();
}

bool uninstallEntries()
{
    return FileManagerEntries::uninstall();
}

void SystemServices::recordTransfer(const TransferRecord& record) noexcept
{
    // The default file is looked up inside the try as well, since an exception leaving a noexcept
    // method would end the program.
    try {
        auto file = options_.historyFile.empty() ? TransferHistory::defaultFile() : options_.historyFile;
        TransferHistory(std::move(file)).append(record);
    } catch (...) {
        // The transfer's end stands without its record.
    }
}

std::vector<TransferRecord> SystemServices::recentTransfers(std::size_t count) noexcept
{
    try {
        auto file = options_.historyFile.empty() ? TransferHistory::defaultFile() : options_.historyFile;
        return TransferHistory(std::move(file)).read(count);
    } catch (...) {
        // An unreadable history looks the same to the caller as an empty one.
        return {};
    }
}

} // namespace vellisto
