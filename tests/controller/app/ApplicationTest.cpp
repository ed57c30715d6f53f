// The application delegate over the real controller, with substitute services behind it: how a
// launch path becomes a package, how the save panel ends the sharing, and what termination
// leaves behind.

#include "Eventually.h"
#include "SenderApplication.h"
#include "controller/ControllerFixture.h"

#include <QElapsedTimer>
#include <QMimeData>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <fstream>

namespace vellisto::testing {
namespace {

    class ApplicationTest : public ::testing::Test {
    protected:
        ApplicationTest()
        {
            char pattern[] = "/tmp/tarnquill-app-XXXXXX";
            sandbox = mkdtemp(pattern);
            std::filesystem::create_directories(sandbox / "tmp");
            std::filesystem::create_directories(sandbox / "Library");
            std::ofstream(sandbox / "Library" / "Book.epub") << std::string(1000, 'b');
            std::filesystem::create_directories(sandbox / "Saved");
            // The window's settings stay in the sandbox.
            ::setenv("XDG_CONFIG_HOME", (sandbox / "config").c_str(), 1);
        }
        ~ApplicationTest() override
        {
            delegate.reset();
            std::error_code ignored;
            std::filesystem::remove_all(sandbox, ignored);
        }

        void launch(std::vector<std::string> arguments)
        {
            // No desktop bus: whatever portal runs on this machine stays out of it, and the
            // window's own panel is what the test drives.
            delegate = std::make_unique<SenderApplication>(
                [this](Runtime) {
                    auto made = std::make_unique<FakeServices>(sandbox / "tmp");
                    services = made.get();
                    return made;
                },
                nullptr, QDBusConnection(QStringLiteral("no-desktop-bus")));
            ASSERT_TRUE(delegate->start(arguments));
        }

        // Runs the event loop until `done` or a bound that turns a hang into a failure.
        bool runUntil(const std::function<bool()>& done)
        {
            QElapsedTimer clock;
            clock.start();
            while (!done() && clock.elapsed() < hungAfterMs)
                QTest::qWait(10);
            return done();
        }

        // A launch with the library's path, up to the open save panel.
        void launchIntoSavePanel()
        {
            launch({ (sandbox / "Library").string() });
            ASSERT_TRUE(runUntil([&] { return delegate->panels().shown(); }));
            EXPECT_TRUE(delegate->transfer().step().is<Step::sharing>());
            EXPECT_EQ(delegate->panels().mode(), PanelHost::SaveFile);
            EXPECT_EQ(delegate->panels().suggestedName().toStdString(), "Library.vellistotransfer");
            ASSERT_EQ(services->prepared.size(), 1U);
            package = services->prepared.front();
            EXPECT_TRUE(std::filesystem::exists(package.url));
        }

        std::filesystem::path sandbox;
        std::unique_ptr<SenderApplication> delegate;
        FakeServices* services = nullptr;
        PreparedPackage package;
    };

    TEST_F(ApplicationTest, TheSavePanelsThreeEnds)
    {
        struct Case {
            std::string_view name;
            std::optional<std::string> saveAs; // relative to the sandbox; none: the panel is dismissed
            bool finished;
            std::string detail;
            bool saved;
        };
        const Case cases[] = {
            { .name = "saved",
                .saveAs = "Saved/Library.vellistotransfer",
                .finished = true,
                .detail = "The package file is saved. Copy it to your iPhone or iPad and open it in Tarnquill.",
                .saved = true },
            // Dismissing the panel is no transfer to report: the start screen again.
            { .name = "dismissed", .saveAs = std::nullopt, .finished = false, .detail = {}, .saved = false },
            { .name = "the folder is gone",
                .saveAs = "Missing/Library.vellistotransfer",
                .finished = false,
                .detail = "Couldn’t save the package file. Choose another place and try again.",
                .saved = false },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            launchIntoSavePanel();
            if (c.saveAs)
                delegate->panels().finish(QUrl::fromLocalFile(QString::fromStdString((sandbox / *c.saveAs).string())));
            else
                delegate->panels().cancel();
            ASSERT_TRUE(runUntil([&] {
                const auto& step = delegate->transfer().step();
                return step.is<Step::finished>() || step.is<Step::failed>() || step.is<Step::setup>();
            }));
            EXPECT_EQ(delegate->transfer().step().is<Step::finished>(), c.finished);
            EXPECT_EQ(delegate->transfer().step().is<Step::setup>(), !c.saveAs.has_value());
            if (!c.detail.empty()) {
                EXPECT_EQ(delegate->transfer().detail(), c.detail);
            }
            EXPECT_FALSE(std::filesystem::exists(package.folder)) << "the package outlived the sharing";
            const auto saved = sandbox / "Saved" / "Library.vellistotransfer";
            EXPECT_EQ(std::filesystem::exists(saved), c.saved);
            // What the window shows of it: the saved file, once the copy is over.
            EXPECT_FALSE(delegate->saves().saving());
            EXPECT_EQ(delegate->saves().saved(), c.saved);
            if (c.saved) {
                EXPECT_EQ(delegate->saves().file(), saved);
                std::ifstream in(saved);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "package");
                std::filesystem::remove(saved);
            }
            // Nothing half-written is left beside the destination.
            EXPECT_TRUE(std::filesystem::is_empty(sandbox / "Saved"));
            delegate.reset();
        }
    }

    TEST_F(ApplicationTest, QuittingWithTheSavePanelOpenRemovesThePackage)
    {
        launchIntoSavePanel();
        delegate->shutDown();
        EXPECT_FALSE(std::filesystem::exists(package.url));
        EXPECT_FALSE(std::filesystem::exists(package.folder));
    }

    // The window's model holds a copy of the controller's whole state, taken at every change.
    TEST_F(ApplicationTest, TheModelHoldsTheControllersWholeState)
    {
        launch({ (sandbox / "Library").string() });
        int changes = 0;
        bool whole = true;
        QObject::connect(&delegate->model(), &SenderModel::changed, [&] {
            ++changes;
            whole = whole && delegate->model().state() == delegate->transfer().state();
        });
        ASSERT_TRUE(runUntil([&] { return delegate->panels().shown(); }));
        EXPECT_GT(changes, 0);
        EXPECT_TRUE(whole);
        EXPECT_EQ(delegate->model().state(), delegate->transfer().state());
        EXPECT_EQ(delegate->model().step(), SenderModel::Sharing);
        EXPECT_EQ(delegate->model().route(), SenderModel::RoutePackageFile);
    }

    TEST_F(ApplicationTest, SeveralPathsOpenTheWindowOnTheFailure)
    {
        launch({ "--install-finder-action", (sandbox / "Library").string() });
        EXPECT_NE(delegate->window(), nullptr);
        EXPECT_TRUE(delegate->window()->isVisible());
        EXPECT_TRUE(delegate->transfer().step().is<Step::failed>());
        EXPECT_EQ(delegate->transfer().detail(), "Choose one folder or one EPUB or PDF file.");
        EXPECT_EQ(delegate->model().step(), SenderModel::Failed);
    }

    TEST_F(ApplicationTest, TheWindowFollowsItsContentWithinTheScreen)
    {
        launch({});
        auto* window = delegate->window();
        EXPECT_EQ(window->title().toStdString(), "Tarnquill Sender");
        EXPECT_EQ(window->minimumSize(), QSize(420, 190));
        const auto screen = window->screen()->availableGeometry();
        // The content reports its height once it is laid out, and again whenever that changes:
        // until a pass of layout and events brings no new report, so none comes between the fits.
        QSignalSpy reported(window, SIGNAL(fitRequested(double)));
        ASSERT_TRUE(eventually([&] {
            const auto before = reported.count();
            (void)window->grabWindow();
            QCoreApplication::processEvents();
            return before > 0 && reported.count() == before;
        }));
        const auto top = window->y();
        const auto fit = [&](double height) {
            delegate->fitWindow(height);
            QTest::qWait(20);
        };

        fit(100.2);
        EXPECT_EQ(window->height(), 190);
        fit(250.2);
        EXPECT_EQ(window->height(), 251);
        EXPECT_EQ(window->y(), top) << "the top edge stays";
        fit(screen.height() * 3.0);
        EXPECT_EQ(window->frameGeometry().height(), screen.height());
        EXPECT_GE(window->frameGeometry().top(), screen.top());
        EXPECT_LE(window->frameGeometry().bottom(), screen.bottom());

        // Once the user sizes the window, it keeps that size whatever its content asks for; a
        // size kept from before is the user's too.
        fit(250.2);
        window->resize(600, 420);
        ASSERT_TRUE(eventually([&] { return delegate->keepsUserSize(); })) << "the resize was not seen";
        fit(300.2);
        fit(190);
        EXPECT_EQ(window->size(), QSize(600, 420));
        delegate->keepUserGeometry(QSize(500, 350));
        fit(250.2);
        EXPECT_EQ(window->size(), QSize(500, 350));
    }

    TEST_F(ApplicationTest, ADroppedFolderIsSentByItsOwnPath)
    {
        const auto folder = sandbox / "Мои книги #1";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "Книга.epub") << std::string(500, 'k');
        launch({});
        ASSERT_TRUE(delegate->transfer().step().is<Step::setup>());
        // A drop goes by the route used last: here the package file.
        delegate->model().setLastRoute(SenderModel::RoutePackageFile);

        QMimeData data;
        data.setUrls({ QUrl::fromLocalFile(QString::fromStdString(folder.string())) });
        auto* window = delegate->window();
        const QPoint at(window->width() / 2, window->height() / 2);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &move);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &drop);
        EXPECT_TRUE(drop.isAccepted());

        ASSERT_TRUE(runUntil([&] { return delegate->panels().shown(); }));
        EXPECT_EQ(services->lastScan(), folder);
        EXPECT_EQ(delegate->transfer().folderName(), "Мои книги #1");
        EXPECT_EQ(delegate->transfer().route(), Route::packageFile);
    }

    TEST_F(ApplicationTest, ClosingTheWindowQuits)
    {
        launch({});
        bool quit = false;
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&quit] { quit = true; });
        QTimer::singleShot(0, delegate->window(), [this] { delegate->window()->close(); });
        QTimer::singleShot(hungAfterMs, qApp, [] { QCoreApplication::exit(1); });
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_TRUE(quit);
    }

} // namespace
} // namespace vellisto::testing
