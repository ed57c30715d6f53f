#include "QtSenderServices.h"

#include "PackageSaver.h"
#include "VellistoMacSender/system/SavingSharingService.h"
#include "platform/Localization.h"

namespace vellisto {

QtSenderServices::QtSenderServices(Runtime runtime, PanelHost& panels) : panels_(panels)
{
    // The package is saved where the user chooses in a save panel on the window, the package's
    // file name suggested; the user agreed to replace a file that is already there.
    SavingSharingService::Destination savePanel {
        .available = [this](const std::filesystem::path&) { return hasWindow() && !panels_.shown(); },
        .ask =
            [this](const std::string& name, SavingSharingService::Answer answer) {
                const auto prompt = QString::fromStdString(localized("Save", LocalizationTable::sender));
                return panels_.save(prompt, QString::fromStdString(name), std::move(answer));
            },
    };
    sharing_ = SavingSharingService::create(std::move(runtime), std::move(savePanel), saveCopy);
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

} // namespace vellisto
