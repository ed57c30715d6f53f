#pragma once

#include "PanelHost.h"
#include "SavingSharingService.h"
#include "VellistoMacSender/SenderServices.h"

#include <QPointer>
#include <QWindow>

#include <memory>

namespace vellisto {

// The controller's services in the app: the window's own (the window, its panel, sharing by
// saving) here, everything else from the system's services.
class QtSenderServices final : public SenderServices {
public:
    QtSenderServices(SenderServices& system, PanelHost& panels);

    void setWindow(QWindow* window) { window_ = window; }

    SourceFolder scan(const std::filesystem::path& url) override;
    SecretBytes loadOrCreatePairingKey() override;
    std::string pairingCode(std::span<const std::uint8_t> key) override;
    std::vector<std::uint8_t> loadOrCreateSourceKey() override;
    PreparedPackage preparePackage(const SourceFolder& folder, std::span<const std::uint8_t> sourceKey,
        const std::function<void(std::int64_t written)>& progress, const CancellationCheck& check) override;
    void removePackage(const PreparedPackage& package) noexcept override;
    FinderActionStatus finderActionStatus() override;
    void installFinderAction() override;
    bool hasWindow() override;
    bool showsSheet() override;
    void chooseItem(
        const std::string& prompt, std::function<void(std::vector<std::filesystem::path>)> completion) override;
    std::shared_ptr<SharingService> airDropService() override;
    std::unique_ptr<DeviceBrowser> browse(DeviceBrowser::ResultsChanged resultsChanged) override;
    std::unique_ptr<PeerConnection> connect(const Endpoint& endpoint, std::span<const std::uint8_t> key) override;

private:
    SenderServices& system_;
    PanelHost& panels_;
    QPointer<QWindow> window_;
    std::shared_ptr<SharingService> sharing_;
};

} // namespace vellisto
