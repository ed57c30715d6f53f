/*
 * Asks for a destination in the save panel, copies the file on a pool thread, and queues the
 * outcome back to the GUI thread, where the completion is called. A dismissed panel completes
 * directly as cancelled, without a copy.
 */
#include "SavingSharingService.h"

#include "PackageSaver.h"
#include "platform/Localization.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace vellisto {

SavingSharingService::SavingSharingService(PanelHost& panels, QObject* parent) : QObject(parent), panels_(panels) { }

bool SavingSharingService::share(const std::filesystem::path& file, Completion done)
{
    const auto prompt = QString::fromStdString(localized("Save", LocalizationTable::sender));
    const auto name = QString::fromStdString(file.filename().string());
    return panels_.save(prompt, name, [this, file, done = std::move(done)](std::optional<std::filesystem::path> to) {
        if (!to) {
            done(SharingEnd::cancelled, nullptr);
            return;
        }
        // The copy may outlast the service. This pointer turns null when the service is destroyed;
        // the copy still finishes, but its completion is dropped.
        QPointer<SavingSharingService> self(this);
        QThreadPool::globalInstance()->start([self, file, to = *to, done]() {
            std::exception_ptr error;
            // An exception must not leave the pool's task, so it is stored and handed to the
            // completion.
            try {
                saveCopy(file, to);
            } catch (...) {
                error = std::current_exception();
            }
            // Back on the GUI thread; the application object outlives every service.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, done, error]() {
                    if (!self)
                        return;
                    done(error ? SharingEnd::failed : SharingEnd::shared, error);
                },
                Qt::QueuedConnection);
        });
    });
}

} // namespace vellisto
