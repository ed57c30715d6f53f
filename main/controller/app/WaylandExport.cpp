/*
 * Asks the Wayland compositor for a handle by which another process can refer to one of this
 * application's windows, for instance as the parent of a dialog. The exchange runs on an event
 * queue of its own: find the exporter, export the surface, wait for the handle. The export then
 * stays alive in a static object until a later call replaces it. Where any of this is unavailable,
 * the result is an empty string.
 */
#include "WaylandExport.h"

#include <QGuiApplication>
#include <QWindow>

#ifdef VELLISTO_WAYLAND_EXPORT
#include <qpa/qplatformnativeinterface.h>

#include "xdg-foreign-unstable-v2-client-protocol.h"

#include <wayland-client.h>

#include <cstring>
#endif

namespace vellisto {

#ifdef VELLISTO_WAYLAND_EXPORT

namespace {

    // What one export holds: the compositor keeps the handle for as long as the exported object
    // lives, and the object's events arrive on its own queue.
    struct Export {
        wl_event_queue* queue = nullptr;
        zxdg_exported_v2* exported = nullptr;
        QString handle;

        void end()
        {
            // The exported object is attached to the queue, so it has to go first.
            if (exported != nullptr)
                zxdg_exported_v2_destroy(exported);
            if (queue != nullptr)
                wl_event_queue_destroy(queue);
            *this = {};
        }
    };

    void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t /*version*/)
    {
        // Called once per global the compositor announces. `data` points to the caller's exporter,
        // which stays null when this interface is not among them.
        if (std::strcmp(interface, zxdg_exporter_v2_interface.name) == 0)
            *static_cast<zxdg_exporter_v2**>(data)
                = static_cast<zxdg_exporter_v2*>(wl_registry_bind(registry, name, &zxdg_exporter_v2_interface, 1));
    }
    void onGlobalRemoved(void*, wl_registry*, uint32_t) { }
    const wl_registry_listener registryListener { onGlobal, onGlobalRemoved };

    void onHandle(void* data, zxdg_exported_v2*, const char* handle)
    {
        *static_cast<QString*>(data) = QString::fromUtf8(handle);
    }
    const zxdg_exported_v2_listener exportedListener { onHandle };

} // namespace

QString exportedWaylandHandle(QWindow* window)
{
    // One export at a time, for the one dialog there is at a time. Never destroyed: at exit the
    // display may already be gone.
    static auto* current = new Export;
    if (window == nullptr || QGuiApplication::platformName() != QLatin1String("wayland"))
        return {};
    auto* native = QGuiApplication::platformNativeInterface();
    if (native == nullptr)
        return {};
    auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
    auto* surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
    if (display == nullptr || surface == nullptr)
        return {};
    // This ends the previous export, so a handle returned earlier is no longer valid from here on.
    current->end();

    current->queue = wl_display_create_queue(display);
    // The registry takes its queue from the wrapper at creation. Its events therefore never land
    // on Qt's queue, and the display itself keeps its own.
    auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), current->queue);
    auto* registry = wl_display_get_registry(wrapped);
    wl_proxy_wrapper_destroy(wrapped);
    zxdg_exporter_v2* exporter = nullptr;
    wl_registry_add_listener(registry, &registryListener, &exporter);
    // The first round trip brings the globals, the second, after the export, brings the handle.
    if (wl_display_roundtrip_queue(display, current->queue) >= 0 && exporter != nullptr) {
        current->exported = zxdg_exporter_v2_export_toplevel(exporter, surface);
        zxdg_exported_v2_add_listener(current->exported, &exportedListener, &current->handle);
        (void)wl_display_roundtrip_queue(display, current->queue);
        // Surfaces already exported outlive the exporter.
        zxdg_exporter_v2_destroy(exporter);
    }
    wl_registry_destroy(registry);
    if (current->handle.isEmpty()) {
        current->end();
        return {};
    }
    return QStringLiteral("wayland:") + current->handle;
}

#else

QString exportedWaylandHandle(QWindow*)
{
    return {};
}

#endif

} // namespace vellisto
