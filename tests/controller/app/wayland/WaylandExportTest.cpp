// The window's handle for the portal's dialogs on Wayland, under a compositor that exports windows:
// the compositor knows the handle as the window's, each dialog's export ends the one before, and a
// window that was never shown has none.
#include "Eventually.h"
#include "PortalFileChooser.h"

#include "xdg-foreign-unstable-v2-client-protocol.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTest>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include <gtest/gtest.h>

#include <cstring>

namespace vellisto::testing {
namespace {

    // A window with something drawn, as the compositor shows only a surface with content.
    class PlainWindow final : public QRasterWindow {
    protected:
        void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), Qt::white); }
    };

    wl_display* display()
    {
        return static_cast<wl_display*>(
            QGuiApplication::platformNativeInterface()->nativeResourceForIntegration("wl_display"));
    }

    // Whether the compositor takes `handle` (without "wayland:") for a window it exports: another
    // client imports it, and an unknown handle's import is destroyed at once. On a queue of its
    // own, as the window's handle is made.
    class Importer {
    public:
        Importer()
        {
            queue_ = wl_display_create_queue(display());
            auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display()));
            wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue_);
            registry_ = wl_display_get_registry(wrapped);
            wl_proxy_wrapper_destroy(wrapped);
            static const wl_registry_listener listener {
                [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                    if (std::strcmp(interface, zxdg_importer_v2_interface.name) == 0)
                        *static_cast<zxdg_importer_v2**>(data) = static_cast<zxdg_importer_v2*>(
                            wl_registry_bind(registry, name, &zxdg_importer_v2_interface, 1));
                },
                [](void*, wl_registry*, uint32_t) {},
            };
            wl_registry_add_listener(registry_, &listener, &importer_);
            wl_display_roundtrip_queue(display(), queue_);
        }
        ~Importer()
        {
            if (importer_ != nullptr)
                zxdg_importer_v2_destroy(importer_);
            wl_registry_destroy(registry_);
            wl_event_queue_destroy(queue_);
        }
        bool offered() const { return importer_ != nullptr; }
        bool knows(const QString& handle)
        {
            auto* imported = zxdg_importer_v2_import_toplevel(importer_, handle.toUtf8().constData());
            bool destroyed = false;
            static const zxdg_imported_v2_listener listener {
                [](void* data, zxdg_imported_v2*) { *static_cast<bool*>(data) = true; },
            };
            zxdg_imported_v2_add_listener(imported, &listener, &destroyed);
            wl_display_roundtrip_queue(display(), queue_);
            zxdg_imported_v2_destroy(imported);
            return !destroyed;
        }

    private:
        wl_event_queue* queue_ = nullptr;
        wl_registry* registry_ = nullptr;
        zxdg_importer_v2* importer_ = nullptr;
    };

    QString bare(const QString& handle)
    {
        return handle.startsWith(QLatin1String("wayland:")) ? handle.mid(8) : QString();
    }

    class WaylandExport : public ::testing::Test {
    protected:
        void SetUp() override
        {
            ASSERT_EQ(QGuiApplication::platformName().toStdString(), "wayland");
            ASSERT_TRUE(importer.offered()) << "the compositor exports no windows";
            window.resize(200, 100);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, hungAfterMs));
        }

        PlainWindow window;
        Importer importer;
    };

    TEST_F(WaylandExport, TheShownWindowHasAHandleTheCompositorKnows)
    {
        const auto handle = PortalFileChooser::handleOf(&window);
        ASSERT_FALSE(bare(handle).isEmpty()) << handle.toStdString();
        EXPECT_TRUE(importer.knows(bare(handle)));
        EXPECT_FALSE(importer.knows(QStringLiteral("no-such-window")));
    }

    TEST_F(WaylandExport, EachDialogsExportEndsTheOneBefore)
    {
        const auto first = PortalFileChooser::handleOf(&window);
        const auto second = PortalFileChooser::handleOf(&window);
        ASSERT_FALSE(bare(first).isEmpty());
        ASSERT_FALSE(bare(second).isEmpty());
        EXPECT_NE(first, second);
        EXPECT_TRUE(importer.knows(bare(second)));
        EXPECT_FALSE(importer.knows(bare(first)));
    }

    TEST_F(WaylandExport, AWindowNeverShownHasNone)
    {
        PlainWindow unseen;
        EXPECT_EQ(PortalFileChooser::handleOf(&unseen), QString());
        EXPECT_EQ(PortalFileChooser::handleOf(nullptr), QString());
    }

} // namespace
} // namespace vellisto::testing
