#pragma once

#include "controller/SenderServices.h"
#include "platform/Runtime.h"
#include "transport/LocalConnectionDeadlines.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vellisto {

class ServiceResolver;

// What this system provides the controller, for every front end: the real scan, keyring, source
// key, package writer, file-manager action, Avahi discovery and TLS connections. A front end adds
// only its own part (SenderFrontEnd).
class SystemServices : public SenderSystem {
public:
    struct Options {
        std::string applicationIdentifier; // the keyring item's service; empty: the default
        std::filesystem::path temporaryFolder; // where packages are written; empty: the user's
        LocalConnectionDeadlines deadlines; // of every connection
        std::shared_ptr<ServiceResolver> resolver; // none: Avahi
        std::filesystem::path historyFile; // the history of transfers; empty: the user's
    };

    explicit SystemServices(Runtime runtime);
    SystemServices(Runtime runtime, Options options);
    ~SystemServices() override;

    SourceFolder scan(const std::filesystem::path& url) override;
    SecretBytes loadOrCreatePairingKey() override;
    std::string pairingCode(std::span<const std::uint8_t> key) override;
    std::vector<std::uint8_t> loadOrCreateSourceKey() override;
    PreparedPackage preparePackage(const SourceFolder& folder, std::span<const std::uint8_t> sourceKey,
        const std::function<void(std::int64_t written)>& progress, const CancellationCheck& check) override;
    void removePackage(const PreparedPackage& package) noexcept override;
    EntriesStatus entriesStatus() override;
    void installEntries() override;
    void uninstallEntries() override;
    std::unique_ptr<DeviceBrowser> browse(DeviceBrowser::ResultsChanged resultsChanged) override;
    std::unique_ptr<PeerConnection> connect(const Endpoint& endpoint, std::span<const std::uint8_t> key) override;
    void recordTransfer(const TransferRecord& record) noexcept override;
    std::vector<TransferRecord> recentTransfers(std::size_t count) noexcept override;

private:
    Runtime runtime_;
    Options options_;
};

// What every program of the product, the window and the command-line tools alike, does on this
// system beside its controller: the same work SystemServices does for the controller.

// At the start of the program, before anything else: removes what programs of this user that
// ended without cleaning up left behind, and records this process's own temporaries from now on.
// Never fails.
void adoptTemporaries() noexcept;

// The title of the file managers' entries, in the user's language.
std::string entriesTitle();

// Installs the file managers' entries for the running program, and removes them again, returning
// whether there was anything to remove: for the command-line options that do only that. Throw
// what SystemServices::installEntries and uninstallEntries throw.
void installEntries();
bool uninstallEntries();

} // namespace vellisto
