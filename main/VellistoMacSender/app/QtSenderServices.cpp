#include "QtSenderServices.h"

#include "selection/SourceFolder.h"

namespace vellisto {

namespace {

    // Sharing through the save panel on the window, in the controller's terms.
    class SavePanelSharing final : public SharingService {
    public:
        SavePanelSharing(PanelHost& panels, std::function<bool()> hasWindow)
            : panels_(panels)
            , saver_(panels)
            , hasWindow_(std::move(hasWindow))
        {
        }

        bool canPerform(const std::filesystem::path&) override { return hasWindow_() && !panels_.shown(); }

        void perform(const std::filesystem::path& file, Completion completion) override
        {
            auto shared = std::make_shared<Completion>(std::move(completion));
            const bool shown = saver_.share(file, [shared](SharingEnd end, std::exception_ptr error) {
                switch (end) {
                case SharingEnd::shared:
                    (*shared)(End::shared, nullptr);
                    break;
                case SharingEnd::cancelled:
                    (*shared)(End::cancelled, nullptr);
                    break;
                case SharingEnd::failed:
                    (*shared)(End::failed, error);
                    break;
                }
            });
            if (!shown) // another panel took the window meanwhile
                (*shared)(
                    End::failed, std::make_exception_ptr(std::runtime_error("the save panel could not be shown")));
        }

    private:
        PanelHost& panels_;
        SavingSharingService saver_;
        std::function<bool()> hasWindow_;
    };

} // namespace

QtSenderServices::QtSenderServices(SenderServices& system, PanelHost& panels) : system_(system), panels_(panels)
{
    sharing_ = std::make_shared<SavePanelSharing>(panels_, [this] { return hasWindow(); });
}

SourceFolder QtSenderServices::scan(const std::filesystem::path& url)
{
    return system_.scan(url);
}

SecretBytes QtSenderServices::loadOrCreatePairingKey()
{
    return system_.loadOrCreatePairingKey();
}

std::string QtSenderServices::pairingCode(std::span<const std::uint8_t> key)
{
    return system_.pairingCode(key);
}

std::vector<std::uint8_t> QtSenderServices::loadOrCreateSourceKey()
{
    return system_.loadOrCreateSourceKey();
}

PreparedPackage QtSenderServices::preparePackage(const SourceFolder& folder, std::span<const std::uint8_t> sourceKey,
    const std::function<void(std::int64_t written)>& progress, const CancellationCheck& check)
{
    return system_.preparePackage(folder, sourceKey, progress, check);
}

void QtSenderServices::removePackage(const PreparedPackage& package) noexcept
{
    system_.removePackage(package);
}

FinderActionStatus QtSenderServices::finderActionStatus()
{
    return system_.finderActionStatus();
}

void QtSenderServices::installFinderAction()
{
    system_.installFinderAction();
}

bool QtSenderServices::hasWindow()
{
    return !window_.isNull();
}

bool QtSenderServices::showsSheet()
{
    return panels_.shown();
}

void QtSenderServices::chooseItem(
    const std::string& prompt, std::function<void(std::vector<std::filesystem::path>)> completion)
{
    auto shared = std::make_shared<decltype(completion)>(std::move(completion));
    const bool shown
        = panels_.open(QString::fromStdString(prompt), [shared](std::optional<std::filesystem::path> chosen) {
              std::vector<std::filesystem::path> urls;
              if (chosen)
                  urls.push_back(std::move(*chosen));
              (*shared)(std::move(urls));
          });
    if (!shown)
        (*shared)({});
}

std::shared_ptr<SharingService> QtSenderServices::airDropService()
{
    return sharing_;
}

std::unique_ptr<DeviceBrowser> QtSenderServices::browse(DeviceBrowser::ResultsChanged resultsChanged)
{
    return system_.browse(std::move(resultsChanged));
}

std::unique_ptr<PeerConnection> QtSenderServices::connect(const Endpoint& endpoint, std::span<const std::uint8_t> key)
{
    return system_.connect(endpoint, key);
}

} // namespace vellisto
