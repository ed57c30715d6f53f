/*
 * Shows file dialogs through the desktop portal on D-Bus and reports how they ended. A request
 * first probes the portal for its file chooser, then subscribes to the answer's signal, and then
 * makes the call that opens the dialog. A PortalRequest object stands for each open dialog: it
 * owns the completion, hears the Response and deletes itself after passing the result on.
 * Everything runs asynchronously, and failures along the way end as "unavailable", apart from a
 * dialog that was dismissed or gave no usable file, which ends as "cancelled".
 */
#include "PortalFileChooser.h"

#include "WaylandExport.h"

#include "platform/Localization.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QUrl>
#include <QVariantMap>
#include <QWindow>

#include <memory>

namespace vellisto {

namespace {

    const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    const QString objectPath = QStringLiteral("/org/freedesktop/portal/desktop");
    const QString chooserInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
    const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

    // One pattern of a filter: 0 a glob, 1 a MIME type; a filter is a name and its patterns.
    struct Pattern {
        uint type = 0;
        QString pattern;
    };
    struct Filter {
        QString name;
        QList<Pattern> patterns;
    };

} // namespace

} // namespace vellisto

// The macro specializes a Qt template and so must stand at global scope, which is why the
// namespace closes above and opens again below. It has to come before the types are registered or
// put in a QVariant.
Q_DECLARE_METATYPE(vellisto::Pattern)
Q_DECLARE_METATYPE(vellisto::Filter)

namespace vellisto {

namespace {

    // The order of the fields is the wire format: a number and a string, "(us)" in D-Bus terms.
    // Reading must follow the same order.
    QDBusArgument& operator<<(QDBusArgument& out, const Pattern& pattern)
    {
        out.beginStructure();
        out << pattern.type << pattern.pattern;
        out.endStructure();
        return out;
    }
    const QDBusArgument& operator>>(const QDBusArgument& in, Pattern& pattern)
    {
        in.beginStructure();
        in >> pattern.type >> pattern.pattern;
        in.endStructure();
        return in;
    }
    // Goes out as "(sa(us))", the nested list being written by the operator for Pattern.
    QDBusArgument& operator<<(QDBusArgument& out, const Filter& filter)
    {
        out.beginStructure();
        out << filter.name << filter.patterns;
        out.endStructure();
        return out;
    }
    const QDBusArgument& operator>>(const QDBusArgument& in, Filter& filter)
    {
        in.beginStructure();
        in >> filter.name >> filter.patterns;
        in.endStructure();
        return in;
    }

    void registerTypes()
    {
        // The static's initializer runs once per process, however many choosers are made. The list
        // types need their own registration, since a Filter holds one and the "filters" option
        // sends the other.
        static const bool registered = [] {
            qDBusRegisterMetaType<Pattern>();
            qDBusRegisterMetaType<QList<Pattern>>();
            qDBusRegisterMetaType<Filter>();
            qDBusRegisterMetaType<QList<Filter>>();
            return true;
        }();
        (void)registered;
    }

    // The portal's folders are NUL-terminated byte strings.
    QByteArray folderBytes(const std::filesystem::path& folder)
    {
        // The appended NUL becomes part of the contents, so "/tmp" is sent as five bytes.
        QByteArray bytes(folder.c_str());
        bytes.append('\0');
        return bytes;
    }

    // The object path a request gets when its handle token is `token`: the portal's rule, so the
    // answer's signal is subscribed before the call is even made.
    QString requestPath(const QDBusConnection& bus, const QString& token)
    {
        // The caller's unique bus name loses its colon and has its dots replaced: ":1.42" with
        // token "t" gives "/org/freedesktop/portal/desktop/request/1_42/t".
        QString sender = bus.baseService();
        if (sender.startsWith(QLatin1Char(':')))
            sender.remove(0, 1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        return objectPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    }

    // Waits for one request's Response; ends once, then deletes itself.
    class PortalRequest final : public QObject {
        Q_OBJECT
    public:
        PortalRequest(QDBusConnection bus, DialogBackend::Done done, QObject* parent)
            : QObject(parent)
            , bus_(std::move(bus))
            , done_(std::move(done))
        {
        }
        // A dialog still open when the application goes is closed with it.
        ~PortalRequest() override
        {
            // `done_` is still set when no result has come, and the last path is the one the
            // portal named if it differed from the predicted one. The completion is not called
            // from here.
            if (done_ && !paths_.isEmpty())
                bus_.send(
                    QDBusMessage::createMethodCall(service, paths_.back(), requestInterface, QStringLiteral("Close")));
            disconnectAll();
        }

        // A path already subscribed is accepted as it is, so in the usual case, where the portal's
        // reply names the predicted path, nothing is added and the Response is not delivered
        // twice.
        bool listen(const QString& path)
        {
            if (paths_.contains(path))
                return true;
            if (!bus_.connect(service, path, requestInterface, QStringLiteral("Response"), this,
                    SLOT(response(uint, QVariantMap))))
                return false;
            paths_ << path;
            return true;
        }

        // Taking `done_` out first means that whichever comes first, Response or failed call,
        // decides the result, and later ones find nothing to do. It also tells the destructor that
        // no dialog is left to close. Deletion is deferred because this can run inside the
        // object's own slot.
        void end(DialogEnd result)
        {
            if (auto done = std::exchange(done_, nullptr)) {
                deleteLater();
                done(std::move(result));
            }
        }

    public slots:
        void response(uint code, const QVariantMap& results)
        {
            if (code != 0) { // 1: the user cancelled; 2: the dialog ended some other way
                end({ DialogEnd::How::cancelled, {} });
                return;
            }
            const auto uris = results.value(QStringLiteral("uris")).toStringList();
            // value(0) gives an empty string for an empty list, so a missing "uris" entry fails
            // the test below without a separate check.
            const QUrl url(uris.value(0));
            if (uris.size() != 1 || !url.isLocalFile()) {
                end({ DialogEnd::How::cancelled, {} });
                return;
            }
            end({ DialogEnd::How::chosen, std::filesystem::path(url.toLocalFile().toStdString()) });
        }

    private:
        void disconnectAll()
        {
            for (const auto& path : paths_)
                bus_.disconnect(service, path, requestInterface, QStringLiteral("Response"), this,
                    SLOT(response(uint, QVariantMap)));
            paths_.clear();
        }

        QDBusConnection bus_;
        // Null once the request has ended.
        DialogBackend::Done done_;
        // The predicted path, followed by the portal's own if that is another.
        QStringList paths_;
    };

} // namespace

PortalFileChooser::PortalFileChooser(QDBusConnection bus, std::function<QString()> parentWindow, QObject* parent)
    : QObject(parent)
    , bus_(std::move(bus))
    , parentWindow_(std::move(parentWindow))
{
    registerTypes();
}

// Gives the parent window in the portal's notation; an empty string means no parent. On X11 that
// is the window id in hexadecimal: 41943046 becomes "x11:2800006".
QString PortalFileChooser::handleOf(QWindow* window)
{
    if (window == nullptr)
        return {};
    if (QGuiApplication::platformName() == QLatin1String("wayland"))
        return exportedWaylandHandle(window);
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return {};
    return QStringLiteral("x11:%1").arg(window->winId(), 0, 16);
}

// Without a bus connection `done` runs before this returns; otherwise it runs later, from the
// event loop or from a failed subscription, so callers must be ready for both.
void PortalFileChooser::show(const DialogRequest& request, Done done)
{
    if (!bus_.isConnected()) {
        done({ DialogEnd::How::unavailable, {} });
        return;
    }
    // A portal without a file chooser has no such interface, and then no version to read. The
    // call also starts a portal that the bus activates on demand.
    auto get = QDBusMessage::createMethodCall(
        service, objectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << chooserInterface << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    // With the chooser as parent and context, the watcher goes when the chooser goes, and the
    // lambda can't run on a dead `this`. It is mutable so that `done` can be moved onwards.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, request, done = std::move(done)](QDBusPendingCallWatcher* call) mutable {
            call->deleteLater();
            // Whether the read succeeded is all that matters; the version number itself is not
            // used.
            if (call->isError()) {
                done({ DialogEnd::How::unavailable, {} });
                return;
            }
            ask(request, std::move(done));
        });
}

void PortalFileChooser::ask(const DialogRequest& request, Done done)
{
    // The counter keeps tokens apart within the process and the pid between processes: pid 4242
    // with `counter_` at 0 gives "tarnquill4242_1".
    const QString token = QStringLiteral("tarnquill%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter_);
    auto* pending = new PortalRequest(bus_, std::move(done), this);
    // Subscribing before the call closes the gap in which a quick Response could be missed.
    if (!pending->listen(requestPath(bus_, token))) {
        pending->end({ DialogEnd::How::unavailable, {} });
        return;
    }

    QVariantMap options {
        { QStringLiteral("handle_token"), token },
        { QStringLiteral("accept_label"), request.acceptLabel },
        { QStringLiteral("modal"), true },
        { QStringLiteral("current_folder"), folderBytes(request.folder) },
    };
    QString method;
    if (request.kind == DialogRequest::Kind::save) {
        method = QStringLiteral("SaveFile");
        options.insert(QStringLiteral("current_name"), request.suggestedName);
    } else {
        method = QStringLiteral("OpenFile");
        options.insert(QStringLiteral("multiple"), false);
        // Folder and book requests share OpenFile; this flag is what separates them.
        options.insert(QStringLiteral("directory"), request.kind == DialogRequest::Kind::folder);
        if (request.kind == DialogRequest::Kind::book) {
            const Filter books { QString::fromStdString(localized("EPUB and PDF books", LocalizationTable::sender)),
                { { 1, QStringLiteral("application/epub+zip") }, { 1, QStringLiteral("application/pdf") },
                    { 0, QStringLiteral("*.epub") }, { 0, QStringLiteral("*.pdf") } } };
            options.insert(QStringLiteral("filters"), QVariant::fromValue(QList<Filter> { books }));
            // Preselects the same filter that is the sole entry of the list above.
            options.insert(QStringLiteral("current_filter"), QVariant::fromValue(books));
        }
    }
    auto call = QDBusMessage::createMethodCall(service, objectPath, chooserInterface, method);
    // The parent handle is asked for anew at each dialog, so it fits the window as it is now. The
    // order of the arguments is the portal's: parent, title, options.
    call << (parentWindow_ ? parentWindow_() : QString()) << request.title << options;
    // The watcher belongs to the request, so if a Response ends and deletes the request before
    // this reply arrives, the lambda never touches a dead `pending`.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), pending);
    connect(watcher, &QDBusPendingCallWatcher::finished, pending, [pending](QDBusPendingCallWatcher* answer) {
        answer->deleteLater();
        // This reply just carries the request's object path; the user's choice comes later,
        // through the Response signal.
        QDBusPendingReply<QDBusObjectPath> reply = *answer;
        if (reply.isError()) { // nothing was shown
            pending->end({ DialogEnd::How::unavailable, {} });
            return;
        }
        // An older portal names the request itself.
        if (!pending->listen(reply.value().path()))
            pending->end({ DialogEnd::How::unavailable, {} });
    });
}

} // namespace vellisto

#include "PortalFileChooser.moc"
