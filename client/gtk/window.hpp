#pragma once
// The GTK main window of the station: "Tessal" at (10, 10), 1280 x 720 logical
// pixels, a GtkOverlay whose base child is the content slot, and the boot
// overlay above it (spinner, or the error box with "Copy").
//
// The renderer mounts its root widget with set_content() (or packs it into
// content_slot()) and keeps status() current: ready once the app has loaded,
// a message while it has an application error. The boot overlay goes away at
// the first ready status and never comes back.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/boot_status.hpp"

namespace tessal::client::gtk {

struct HostWindowOptions {
    std::string title = "Tessal";
    int x = 10;
    int y = 10;
    int width = 1280;
    int height = 720;
    // None: hidden when VEXL_HIDE_WINDOW_ON_START is present (any value).
    std::optional<bool> hide_on_start = std::nullopt;
};

class HostWindow {
public:
    // Needs gtk_init_check() done. Null when the window cannot be opened.
    static std::unique_ptr<HostWindow> open(BootStatusNotifier& status, HostWindowOptions options = {});
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    GtkWindow* window() const;
    GtkOverlay* overlay() const;
    // A GtkBox filling the window under the boot overlay.
    GtkWidget* content_slot() const;
    // Puts the renderer's root widget into the content slot (replacing any).
    void set_content(GtkWidget* root);

    BootStatusNotifier& status() const;
    // Shorthand for the renderer: the app has drawn its first frame.
    void mark_ready();
    // Whether the boot overlay still covers the content.
    bool boot_overlay_shown() const;
    // The text of the error box, empty while the spinner shows.
    std::string boot_error_text() const;

    // Called once when the window is destroyed (closing it).
    std::function<void()> on_destroyed;

    struct Impl;

private:
    explicit HostWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessal::client::gtk
