/*
 * Carries a few choices between runs by moving them between an INI file and the live model and
 * dialogs. restore() reads the file into them, and remember() goes the other way whenever one of
 * the connected signals fires. save() does the same once more, adds the window's size and flushes.
 * Without a settings_ object nothing is read or written.
 */
#include "SessionMemory.h"

#include "platform/UserFolders.h"

#include <QFile>
#include <QSettings>
#include <QSize>

namespace vellisto {

namespace {

    const QString routeKey = QStringLiteral("route");
    const QString deviceKey = QStringLiteral("device");
    const QString chosenKey = QStringLiteral("folders/chosen");
    const QString savedKey = QStringLiteral("folders/saved");
    const QString sizeKey = QStringLiteral("window/size");

    // Goes through Qt's file name encoding, as path() below does in reverse, so a stored folder
    // reads back as the same path.
    QString text(const std::filesystem::path& path)
    {
        return QFile::decodeName(QByteArray::fromStdString(path.native()));
    }
    std::filesystem::path path(const QString& text)
    {
        return std::filesystem::path(QFile::encodeName(text).toStdString());
    }

} // namespace

SessionMemory::SessionMemory(SenderModel& model, FileDialogs& dialogs, std::filesystem::path file, QObject* parent)
    : QObject(parent)
    , model_(model)
    , dialogs_(dialogs)
{
    if (!file.empty())
        settings_ = std::make_unique<QSettings>(text(file), QSettings::IniFormat);
    connect(&model_, &SenderModel::changed, this, &SessionMemory::remember);
    connect(&model_, &SenderModel::lastRouteChanged, this, &SessionMemory::remember);
    // A dialog that closes may have moved the last folders.
    connect(&dialogs_, &FileDialogs::shownChanged, this, [this] {
        // shownChanged also fires when a dialog opens, and nothing has been chosen by then.
        if (!dialogs_.shown())
            remember();
    });
}

// Defined here because the header only declares QSettings, and unique_ptr needs the complete type
// to delete it.
SessionMemory::~SessionMemory() = default;

std::filesystem::path SessionMemory::defaultFile()
{
    try {
        return user_folders::configHome() / "tarnquill-sender" / "settings.ini";
    } catch (const std::exception&) {
        // The constructor takes an empty path as "remember nothing", so a missing home folder does
        // not stop the application.
        return {};
    }
}

std::optional<QSize> SessionMemory::restore(QWindow* window)
{
    window_ = window;
    if (!settings_)
        return std::nullopt;
    // An unknown or missing value leaves the model's route as it is.
    const auto route = settings_->value(routeKey).toString();
    if (route == QLatin1String("packageFile"))
        model_.setLastRoute(SenderModel::RoutePackageFile);
    else if (route == QLatin1String("localNetwork"))
        model_.setLastRoute(SenderModel::RouteLocalNetwork);
    model_.setLastDevice(settings_->value(deviceKey).toString());
    dialogs_.setLastFolders(path(settings_->value(chosenKey).toString()), path(settings_->value(savedKey).toString()));
    const auto size = settings_->value(sizeKey).toSize();
    // A missing key reads as an invalid size, while 0 by 0 counts as valid, so both tests are
    // made.
    if (!size.isValid() || size.isEmpty())
        return std::nullopt;
    return size;
}

void SessionMemory::remember()
{
    if (!settings_)
        return;
    // The route of a send that started; a send's device once one was asked to confirm.
    const auto& state = model_.state();
    // A changed route emits lastRouteChanged and so runs remember() again inside this call. The
    // inner run finds the route equal and goes on to write; the outer one then finds little left
    // to do.
    if (model_.working())
        model_.setLastRoute(static_cast<SenderModel::Route>(state.route));
    if (state.deviceName)
        model_.setLastDevice(QString::fromStdString(*state.deviceName));
    const auto route = model_.lastRoute() == SenderModel::RoutePackageFile ? QStringLiteral("packageFile")
                                                                           : QStringLiteral("localNetwork");
    if (settings_->value(routeKey).toString() != route)
        settings_->setValue(routeKey, route);
    // Empty values are skipped because restore() can trigger this method by setting the route,
    // before the device and folders are loaded. Writing them then would wipe what the file holds.
    if (!model_.lastDevice().isEmpty() && settings_->value(deviceKey).toString() != model_.lastDevice())
        settings_->setValue(deviceKey, model_.lastDevice());
    if (!dialogs_.lastChosen().empty() && settings_->value(chosenKey).toString() != text(dialogs_.lastChosen()))
        settings_->setValue(chosenKey, text(dialogs_.lastChosen()));
    if (!dialogs_.lastSaved().empty() && settings_->value(savedKey).toString() != text(dialogs_.lastSaved()))
        settings_->setValue(savedKey, text(dialogs_.lastSaved()));
}

void SessionMemory::save()
{
    if (!settings_)
        return;
    remember();
    if (window_)
        settings_->setValue(sizeKey, window_->size());
    // QSettings may hold changes back for a while; sync() writes them out now.
    settings_->sync();
}

} // namespace vellisto
