#pragma once

#include "PanelHost.h"
#include "VellistoMacSender/SenderServices.h"
#include "platform/Runtime.h"

#include <QPointer>
#include <QWindow>

#include <memory>

namespace vellisto {

// The app's own part of the controller's services: the window, its open panel, and sharing by
// saving through its save panel. Everything else comes from the system's services.
class QtSenderServices final : public SenderFrontEnd {
public:
    QtSenderServices(Runtime runtime, PanelHost& panels);

    void setWindow(QWindow* window) { window_ = window; }

    bool hasWindow() override;
    bool showsSheet() override;
    void chooseItem(
        const std::string& prompt, std::function<void(std::vector<std::filesystem::path>)> completion) override;
    std::shared_ptr<SharingService> airDropService() override;

private:
    PanelHost& panels_;
    QPointer<QWindow> window_;
    std::shared_ptr<SharingService> sharing_;
};

} // namespace vellisto
