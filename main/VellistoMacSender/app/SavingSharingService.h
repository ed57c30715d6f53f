#pragma once

#include "PanelHost.h"

#include <QObject>
#include <QPointer>

#include <exception>
#include <filesystem>
#include <functional>

namespace vellisto {

// How a sharing ends: exactly one of these, once.
enum class SharingEnd { shared, cancelled, failed };

// Sharing on this desktop: the package is saved where the user chooses. A save panel opens on the
// window with the package's file name suggested; a completed save is `shared`, a dismissed panel
// `cancelled`, and a save that fails `failed` with its error. The copy runs off the GUI thread.
class SavingSharingService : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void(SharingEnd, std::exception_ptr)>;

    explicit SavingSharingService(PanelHost& panels, QObject* parent = nullptr);

    // False, with `done` never called, when the panel cannot be shown (another panel is open).
    bool share(const std::filesystem::path& file, Completion done);

private:
    PanelHost& panels_;
};

} // namespace vellisto
