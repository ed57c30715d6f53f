#pragma once

#include "FileDialogs.h"
#include "SaveReport.h"
#include "controller/SenderServices.h"
#include "platform/Runtime.h"

#include <QPointer>
#include <QWindow>

#include <memory>

namespace vellisto {

// The app's own part of the controller's services: the window, its file dialogs, and sharing by
// saving where the save dialog says, with the save's progress and result in `saves`. Everything
// else comes from the system's services.
class QtSenderServices final : public SenderFrontEnd {
public:
    QtSenderServices(Runtime runtime, FileDialogs& dialogs, SaveReport& saves);

    void setWindow(QWindow* window) { window_ = window; }

    bool hasWindow() override;
    bool showsSheet() override;
    void chooseItem(
        const std::string& prompt, std::function<void(std::vector<std::filesystem::path>)> completion) override;
    std::shared_ptr<SharingService> sharingService() override;

private:
    FileDialogs& dialogs_;
    SaveReport& saves_;
    QPointer<QWindow> window_;
    std::shared_ptr<SharingService> sharing_;
};

} // namespace vellisto
