#pragma once
// The GTK renderer: a UI-protocol client that draws the logic's control tree
// with GTK 3 (and WebKitGTK for web views). It applies add/patch/remove/page/
// invoke messages to a widget tree and sends ready, events, page events and
// results back; it keeps no state the logic does not know.
//
//   Renderer r(endpoint, {.window = host_window});
//   gtk_container_add(content_slot, r.root());
//   r.on_first_frame([] { hide_boot_overlay(); });
//   r.start();
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "ui/client_tree.hpp"
#include "ui/transport.hpp"

namespace tessal::client::gtk {

struct RendererOptions {
    std::string platform = "linux";
    std::string route = "/";
    // Base folder of relative font and image paths (default: the working folder).
    std::string assets_dir = {};
    // The window that the page's window properties and window methods act on
    // (default: the root widget's toplevel once it is mounted).
    GtkWindow* window = nullptr;
    // "window_destroy": the default destroys the window.
    std::function<void()> on_window_destroy = {};
};

class Renderer {
public:
    explicit Renderer(std::shared_ptr<ui::transport::Endpoint> endpoint, RendererOptions options = {});
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // The widget to mount into the host's content slot (a GtkOverlay: page
    // content below, dialogs, snack bars and menus above it).
    GtkWidget* root() const;
    // Sends "ready" with the page facts and starts applying messages.
    void start();
    // Runs once, after the first frame that shows a view has been drawn.
    void on_first_frame(std::function<void()> fn);
    // Runs when the logic's end of the connection is gone.
    void on_disconnect(std::function<void()> fn);

    // Looking at what is drawn (tests, the sample program).
    GtkWidget* widget_of(int id) const;
    const ui::ClientTree& tree() const;
    // Messages of the logic applied so far, and whether more wait: a picture
    // is final only once nothing waits and a frame was drawn after the last.
    std::uint64_t messages_applied() const;
    bool messages_waiting() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tessal::client::gtk
