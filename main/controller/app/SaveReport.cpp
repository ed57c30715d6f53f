/*
 * Holds the state of one package save for the window and shows the saved file in the desktop's
 * file manager. A copying thread uses the post methods, which queue began, progressed and ended on
 * the report's own thread, where the state changes and changed is emitted. After began, progress
 * and an end count only until ended or clear closes the save.
 */
#include "SaveReport.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QMetaObject>
#include <QStringList>

namespace vellisto {

namespace {

    QString text(const std::filesystem::path& path)
    {
        return QString::fromStdString(path.string());
    }

} // namespace

DesktopFileManager::DesktopFileManager(QDBusConnection bus, OpenFolder openFolder, QObject* parent)
    : QObject(parent)
    , bus_(std::move(bus))
    , openFolder_(std::move(openFolder))
{
    if (!openFolder_)
        openFolder_ = [](const QUrl& folder) { return QDesktopServices::openUrl(folder); };
}

void DesktopFileManager::showItem(const std::filesystem::path& file)
{
    const auto folder = QUrl::fromLocalFile(text(file.parent_path()));
    if (!bus_.isConnected()) {
        openFolder_(folder);
        return;
    }
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("ShowItems"));
    call << QStringList { QUrl::fromLocalFile(text(file)).toString(QUrl::FullyEncoded) } << QString();
    // The watcher is a child of this object, so if this object is destroyed before the reply, no
    // fallback runs.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, folder](QDBusPendingCallWatcher* reply) {
        reply->deleteLater();
        if (reply->isError())
            openFolder_(folder);
    });
}

SaveReport::SaveReport(FileManager* fileManager, QObject* parent) : QObject(parent), fileManager_(fileManager) { }

void SaveReport::clear()
{
    if (!saving_ && !saved_ && file_.empty())
        return;
    file_.clear();
    copied_ = total_ = 0;
    saving_ = saved_ = false;
    emit changed();
}

void SaveReport::began(const std::filesystem::path& to, std::int64_t total)
{
    file_ = to;
    copied_ = 0;
    total_ = total;
    saving_ = true;
    saved_ = false;
    emit changed();
}

void SaveReport::progressed(std::int64_t copied)
{
    // Progress still queued when clear has run is dropped here, and a repeated count emits
    // nothing.
    if (!saving_ || copied == copied_)
        return;
    copied_ = copied;
    emit changed();
}

void SaveReport::ended(bool saved)
{
    if (!saving_)
        return;
    saving_ = false;
    saved_ = saved;
    // The last progress may fall short of the total: 90 of 100 becomes 100 on success, while a
    // failure leaves 90.
    if (saved)
        copied_ = total_;
    emit changed();
}

void SaveReport::postBegan(const std::filesystem::path& to, std::int64_t total)
{
    // Queued even when called on the report's own thread, so one thread's calls arrive in order;
    // the path is copied for the later call.
    QMetaObject::invokeMethod(
        this, [this, to, total] { began(to, total); }, Qt::QueuedConnection);
}

void SaveReport::postProgressed(std::int64_t copied)
{
    QMetaObject::invokeMethod(
        this, [this, copied] { progressed(copied); }, Qt::QueuedConnection);
}

void SaveReport::postEnded(bool saved)
{
    QMetaObject::invokeMethod(
        this, [this, saved] { ended(saved); }, Qt::QueuedConnection);
}

QString SaveReport::fileName() const
{
    return text(file_.filename());
}

QString SaveReport::folder() const
{
    return text(file_.parent_path());
}

void SaveReport::showInFileManager()
{
    // A failed save leaves its path in file_, so saved_ decides whether there is a file to show.
    if (saved_ && fileManager_ != nullptr)
        fileManager_->showItem(file_);
}

} // namespace vellisto
