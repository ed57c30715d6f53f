/*
 * Wires the sender's controller to a Qt Quick window and runs it over three kinds of thread: the
 * GUI thread, one thread for the asio context and a small pool for blocking work. The constructor
 * builds the object graph, start() loads the window and launches the controller last, and the
 * destructor takes things down in a fixed order. Changes in the model or in a save come back
 * through reportOutside(), which passes them to the desktop. The window's height follows its
 * content until userSized_ is set, by a resize seen in eventFilter() or by keepUserGeometry().
 */
#include "SenderApplication.h"

#include "AccessibleProgress.h"
#include "Appearance.h"
#include "IconProvider.h"
#include "QrImageProvider.h"
#include "WindowFit.h"
#include "controller/SenderText.h"
#include "controller/system/SystemServices.h"
#include <QDBusConnection>

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>

namespace vellisto {

namespace {

    // A user's resize of the window counts as live for this long after its last step: the window
    // system does not tell a client when the user lets go of the edge.
    constexpr qint64 liveResizeMilliseconds = 400;

} // namespace

void addImageProviders(QQmlEngine& engine)
{
    engine.addImageProvider(QStringLiteral("qr"), new QrImageProvider);
    engine.addImageProvider(QStringLiteral("icon"), new IconProvider);
}

SenderApplication::SenderApplication(const SystemFactory& makeSystem, QObject* parent, QDBusConnection desktopBus,
    DesktopNotifier::Channel notifications)
    : QObject(parent)
{
    // The work guard must exist before the thread starts: without it, run() would return at once
    // because the context has no work yet.
    ioWork_.emplace(io_.get_executor());
    ioThread_ = std::thread([this] { io_.run(); });
    const Runtime runtime { .main = QtExecutor(&mainReceiver_, io_), .io = io_, .pool = pool_ };
    system_ = makeSystem(runtime);
    // The lambda reads window_ at the time of the call, since the window exists only after
    // start().
    portal_ = std::make_unique<PortalFileChooser>(desktopBus, [this] { return PortalFileChooser::handleOf(window_); });
    dialogs_ = std::make_unique<FileDialogs>(
        std::vector<DialogBackend*> { portal_.get(), &nativeDialogs_, &panelDialog_ }, places::Environment::current());
    fileManager_ = std::make_unique<DesktopFileManager>(desktopBus);
    saves_.setFileManager(fileManager_.get());
    notifier_ = std::make_unique<DesktopNotifier>(
        desktopBus, QStringLiteral("com.quenmoor.vellisto.TarnquillSender"), fileManager_.get(), notifications);
    services_ = std::make_unique<QtSenderServices>(runtime, *dialogs_, saves_);
    transfer_ = FolderSender::create(runtime, *system_, *services_);
    // The binding needs the controller and the model needs the binding, so the link back to the
    // model is made afterwards, with attach().
    binding_ = std::make_unique<ControllerBinding>(transfer_);
    model_ = std::make_unique<SenderModel>(*binding_, QString::fromStdString(entriesTitle()));
    binding_->attach(*model_);
    memory_ = std::make_unique<SessionMemory>(*model_, *dialogs_);
    connect(model_.get(), &SenderModel::changed, this, &SenderApplication::reportOutside);
    connect(&saves_, &SaveReport::changed, this, &SenderApplication::reportOutside);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &SenderApplication::shutDown);
}

SenderApplication::~SenderApplication()
{
    // Does nothing if aboutToQuit has already run it; otherwise the controller is terminated here,
    // while the threads it uses still run.
    shutDown();
    // Blocking work stops at its next cancellation check; then nothing posts to the GUI thread any
    // more, and the reactor can stop.
    pool_.join();
    ioWork_.reset();
    io_.stop();
    if (ioThread_.joinable())
        ioThread_.join();
    // Work still queued for the GUI thread goes now, while everything it refers to exists.
    QCoreApplication::removePostedEvents(&mainReceiver_);
    if (window_)
        window_->removeEventFilter(this);
    // The engine goes first because its QML objects refer to the model and the dialogs. The
    // controller was created with references to the services and the system, so its reference is
    // dropped before they are destroyed.
    engine_.reset();
    binding_.reset();
    transfer_.reset();
    services_.reset();
    system_.reset();
}

bool SenderApplication::start(const std::vector<std::string>& arguments)
{
    installAccessibleProgress();
    colorScheme_ = std::make_unique<ColorScheme>();
    engine_ = std::make_unique<QQmlApplicationEngine>();
    addImageProviders(*engine_);
    // Initial properties reach the root object as it is created, so they must be set before
    // load(). The dark value is only a snapshot; the darkChanged connection below keeps it
    // current.
    engine_->setInitialProperties({
        { QStringLiteral("sender"), QVariant::fromValue(model_.get()) },
        { QStringLiteral("panels"), QVariant::fromValue(&panels_) },
        { QStringLiteral("nativeDialogs"), QVariant::fromValue(&nativeDialogs_) },
        { QStringLiteral("fileDialogs"), QVariant::fromValue(dialogs_.get()) },
        { QStringLiteral("saves"), QVariant::fromValue(&saves_) },
        { QStringLiteral("darkAppearance"), colorScheme_->dark() },
    });
    engine_->load(QUrl(QStringLiteral("qrc:/TarnquillSender/Main.qml")));
    const auto roots = engine_->rootObjects();
    window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!window_)
        return false;

    window_->setMinimumSize(QSize(minimumContentWidth, minimumContentHeight));
    // Recorded so that a resize event reporting this starting height is not mistaken for the
    // user's.
    ownHeights_.push_back(contentHeight);
    window_->resize(contentWidth, contentHeight);
    // The size the user left last time is kept, not refitted to the content.
    if (const auto size = memory_->restore(window_))
        keepUserGeometry(*size);
    // The window's content reports the height it needs through the window's fitRequested signal.
    QObject::connect(window_, SIGNAL(fitRequested(double)), this, SLOT(fitWindow(double)));
    window_->installEventFilter(this);
    // The desktop's light or dark preference, followed while the window is open.
    connect(colorScheme_.get(), &ColorScheme::darkChanged, window_,
        [window = window_.data()](bool dark) { window->setProperty("darkAppearance", dark); });

    // Centres the window in the area free of panels: at 532 x 296 in a 1920 x 1080 area at the
    // origin, it lands at (694, 392).
    if (auto* screen = window_->screen()) {
        const auto area = screen->availableGeometry();
        window_->setPosition(
            area.x() + (area.width() - window_->width()) / 2, area.y() + (area.height() - window_->height()) / 2);
    }
    window_->show();
    window_->raise();
    window_->requestActivate();

    // The window is handed over before launch(), so work started by the arguments finds it already
    // set.
    services_->setWindow(window_);
    model_->setWindow(window_);
    // Closing the window ends the application, whatever panel is still open.
    connect(window_, &QWindow::visibleChanged, qApp, [](bool visible) {
        if (!visible)
            QCoreApplication::quit();
    });
    transfer_->launch(arguments);
    return true;
}

void SenderApplication::shutDown()
{
    if (terminated_)
        return;
    terminated_ = true;
    memory_->save();
    transfer_->terminate();
}

void SenderApplication::reportOutside()
{
    const auto step = model_->step();
    const auto route = model_->route();
    std::optional<double> fraction;
    // A running save takes precedence over the model's own progress. With no known total, the
    // fraction stays empty; for the model, 50 of 200 bytes gives 0.25.
    if (saves_.saving() && saves_.totalBytes() > 0)
        fraction = saves_.copiedBytes() / saves_.totalBytes();
    else if ((step == SenderModel::Packaging || step == SenderModel::Sending) && model_->progressDeterminate())
        fraction = model_->transferredBytes() / std::max(1.0, model_->totalBytes());
    notifier_->showProgress(fraction);

    // The changed signals can repeat within one step, so only the move into an end step counts.
    // lastStep_ is updated before the check for an active window, so an end reached while the user
    // was looking is not announced later.
    const bool ended = (step == SenderModel::Finished || step == SenderModel::Failed) && step != lastStep_;
    lastStep_ = step;
    if (!ended || (window_ && window_->isActive()))
        return;
    const bool package = route == SenderModel::RoutePackageFile;
    const bool done = step == SenderModel::Finished;
    const auto title = done ? (package ? senderText("Package file saved") : senderText("Books sent"))
                            : (package ? senderText("Couldn’t make the package file") : senderText("Sending failed"));
    std::optional<std::filesystem::path> saved;
    if (done && package && saves_.saved())
        saved = saves_.file();
    notifier_->notify(QString::fromStdString(title), model_->detail(), saved);
}

bool SenderApplication::inLiveResize() const
{
    return userResize_.isValid() && userResize_.elapsed() < liveResizeMilliseconds;
}

bool SenderApplication::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize && watched == window_.data()) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        const auto height = resize->size().height();
        const bool ours = std::find(ownHeights_.begin(), ownHeights_.end(), height) != ownHeights_.end();
        // An invalid old size marks the window's first sizing, which is no user action. A drag
        // from 532 x 296 to 532 x 500 counts unless 500 is among the recorded heights.
        if (!ours && (height != resize->oldSize().height() || resize->size().width() != resize->oldSize().width())
            && resize->oldSize().isValid()) {
            // The user's size is kept: the window no longer follows its content.
            userResize_.start();
            userSized_ = true;
        }
    }
    // The event is only observed; the window still handles it.
    return QObject::eventFilter(watched, event);
}

void SenderApplication::keepUserGeometry(QSize size, std::optional<QPoint> position)
{
    userSized_ = true;
    if (!window_)
        return;
    // Each dimension is raised to the minimum separately: a stored 300 x 600 becomes 420 x 600.
    window_->resize(size.expandedTo(window_->minimumSize()));
    if (position)
        window_->setPosition(*position);
}

void SenderApplication::fitWindow(double height)
{
    if (!window_ || window_->screen() == nullptr || userSized_)
        return;
    const auto frame = window_->frameGeometry();
    const auto area = window_->screen()->availableGeometry();
    const FitInput input {
        .contentHeight = height,
        .minimumContentHeight = static_cast<double>(window_->minimumHeight()),
        .frame = { static_cast<double>(frame.x()), static_cast<double>(frame.y()), static_cast<double>(frame.width()),
            static_cast<double>(frame.height()) },
        .frameExtraHeight = static_cast<double>(frame.height() - window_->height()),
        .visibleScreen = { static_cast<double>(area.x()), static_cast<double>(area.y()),
            static_cast<double>(area.width()), static_cast<double>(area.height()) },
        .liveResize = inLiveResize(),
    };
    // No result means the window stays as it is.
    const auto fitted = fittedFrame(input);
    if (!fitted)
        return;
    const auto margins = window_->frameMargins();
    // fittedFrame() works with the outer frame, while setGeometry() takes the area inside it. A
    // fitted height of 400 with margins of 37 and 0 leaves 363, and the position moves by the left
    // and top margins.
    const QSize size(window_->width(), static_cast<int>(fitted->height) - margins.top() - margins.bottom());
    // Must come before setGeometry(), which can deliver the resize event during the call;
    // eventFilter() would then see an unknown height and stop the fitting. Keeping the last eight
    // also covers events that arrive late for earlier fits.
    ownHeights_.push_back(size.height());
    if (ownHeights_.size() > 8)
        ownHeights_.erase(ownHeights_.begin());
    window_->setGeometry(static_cast<int>(fitted->x) + margins.left(), static_cast<int>(fitted->y) + margins.top(),
        size.width(), size.height());
}

} // namespace vellisto
