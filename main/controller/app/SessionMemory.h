#pragma once

#include "FileDialogs.h"
#include "SenderModel.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWindow>

#include <filesystem>
#include <memory>
#include <optional>

class QSettings;

namespace vellisto {

// What the window remembers from one run to the next, in an INI file of the user's configuration
// (nothing secret): the route used last, the device chosen last, the last folders chosen from
// and saved to, and the window's size. Each is written as it changes; the size when the
// application ends.
class SessionMemory : public QObject {
    Q_OBJECT
public:
    // `file` empty: nothing is remembered.
    SessionMemory(SenderModel& model, FileDialogs& dialogs, std::filesystem::path file = defaultFile(),
        QObject* parent = nullptr);
    ~SessionMemory() override;

    // $XDG_CONFIG_HOME/tarnquill-sender/settings.ini, the folder read as every part of the product
    // reads it (a relative value is ignored); empty when the user has no home folder.
    static std::filesystem::path defaultFile();

    // Gives the model and the dialogs what an earlier run left, and remembers `window` for its
    // size; returns the window's size an earlier run left, if any, for the window to keep.
    std::optional<QSize> restore(QWindow* window);
    // Writes everything now, the window's size included.
    void save();

private:
    void remember();

    SenderModel& model_;
    FileDialogs& dialogs_;
    std::unique_ptr<QSettings> settings_;
    QPointer<QWindow> window_;
};

} // namespace vellisto
