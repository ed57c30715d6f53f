/*
 * Gives the sender its window state, its item dialog and a sharing service that saves a package to
 * a chosen path. The constructor builds that service from callbacks that tell whether a dialog can
 * be shown, ask for the path and run the copy. The copy announces its start, progress and end
 * through the SaveReport's post calls. While the shared dialogs object reports one shown, saving
 * counts as unavailable.
 */
#include "QtSenderServices.h"

#include "PackageSaver.h"
#include "controller/system/SavingSharingService.h"
#include "platform/Localization.h"

namespace vellisto {

// The service's callbacks keep pointing at this object and at `saves`, so both must outlive every
// use of the service.
QtSenderServices::QtSenderServices(Runtime runtime, FileDialogs& dialogs, SaveReport& saves)
    : dialogs_(dialogs)
    , saves_(saves)
{
    // The package is saved where the user chooses in the save dialog, the package's file name
    // suggested; the user agreed to replace a file that is already there.
    SavingSharingService::Destination saveDialog {
        .available = [this](const std::filesystem::path&) { return hasWindow() && !dialogs_.shown(); },
        .ask =
            [this](const std::string& name, SavingSharingService::Answer answer) {
                const auto prompt = QString::fromStdString(localized("Save", LocalizationTable::sender));
                saves_.clear();
                return dialogs_.save(prompt, QString::fromStdString(name), std::move(answer));
            },
    };
    // The copy reports to the window as it goes; a large package takes a while.
    auto save
        = [&saves](const std::filesystem::path& from, const std::filesystem::path& to, const CancellationCheck& check) {
              // Set on the first progress call, so a failure before it posts no end for a save
              // that was never announced.
              bool began = false;
              try {
                  savePackage(
                      from, to,
                      [&](std::int64_t copied, std::int64_t total) {
                          if (!began) {
                              saves.postBegan(to, total);
                              began = true;
                          }
                          saves.postProgressed(copied);
                      },
                      check);
              } catch (...) {
                  if (began)
                      saves.postEnded(false);
                  throw;
              }
              saves.postEnded(true);
          };
    sharing_ = SavingSharingService::create(
        std::move(runtime), std::move(saveDialog), SavingSharingService::StoppableSave(std::move(save)));
}

bool QtSenderServices::hasWindow()
{
    return !window_.isNull();
}

bool QtSenderServices::showsSheet()
{
    return dialogs_.shown();
}

void QtSenderServices::chooseItem(
    const std::string& prompt, std::function<void(std::vector<std::filesystem::path>)> completion)
{
    // Shared because both the dialog's callback and the fallback below need the completion; moved
    // into the callback alone, it would be gone for the fallback.
    auto shared = std::make_shared<decltype(completion)>(std::move(completion));
    const bool shown
        = dialogs_.choose(QString::fromStdString(prompt), [shared](std::optional<std::filesystem::path> chosen) {
              std::vector<std::filesystem::path> urls;
              if (chosen)
                  urls.push_back(std::move(*chosen));
              (*shared)(std::move(urls));
          });
    // With no dialog, the caller gets the same empty list as when nothing was chosen.
    if (!shown)
        (*shared)({});
}

std::shared_ptr<SharingService> QtSenderServices::sharingService()
{
    return sharing_;
}

} // namespace vellisto
