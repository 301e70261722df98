/*
 * Builds a top-level window whose content slot sits under a boot screen, and keeps that screen up
 * until the boot status says ready. Status values drive it: a listener and one direct call both
 * end in the same handler, which shows the spinner, shows the error page or removes the overlay
 * for good. The GTK pointers double as state: they go back to null when their widgets are
 * destroyed, so later calls test them first. Teardown can start from GTK or from the C++ object,
 * and both ways pass through the window's "destroy" handler, which drops the timers and the
 * listener.
 */
#include "client/gtk/window.hpp"

#include <cmath>
#include <cstdlib>

#include "client/gtk/gobject.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::client::gtk {

namespace {

// The boot screen's look: light theme, #6b3e66 background, white spinner and
// text.
constexpr const char* BOOT_CSS =
    ".tessal-boot { background-color: #6b3e66; }"
    ".tessal-boot label, .tessal-boot .tessal-boot-spinner { color: #FFFFFF; }"
    ".tessal-boot .tessal-boot-title { font-weight: bold; font-size: 16pt; }"
    // An outlined light button: GTK's default button face is white under white text.
    ".tessal-boot button { background-image: none; background-color: transparent; border: 1px solid "
    "rgba(255,255,255,0.7); border-radius: 20px; box-shadow: none; padding: 8px 20px; min-height: 24px; }"
    ".tessal-boot button:hover { background-color: rgba(255,255,255,0.12); }"
    ".tessal-boot button label { color: #FFFFFF; }";

constexpr int SPINNER_SIZE = 36;
constexpr double SPINNER_STROKE = 3;
constexpr double SPINNER_TURN_US = 1.4e6;   // one turn
constexpr double SPINNER_ARC = 1.5 * M_PI;  // the ring's drawn part

// The boot spinner: a ring in the widget's colour with a gap that turns. GTK's
// own spinner is an SVG icon of the theme, and drawing that would map the SVG
// library (about 6.5 MB resident) for the boot screen alone.
gboolean draw_spinner(GtkWidget* w, cairo_t* cr) {
    GdkRGBA colour;
    gtk_style_context_get_color(gtk_widget_get_style_context(w), gtk_widget_get_state_flags(w), &colour);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(w);
    const double turned =
        clock ? std::fmod(static_cast<double>(gdk_frame_clock_get_frame_time(clock)), SPINNER_TURN_US) / SPINNER_TURN_US
              : 0.0;
    // Cairo measures angles from three o'clock, so a quarter turn is taken off to begin at the
    // top.
    const double start = turned * 2 * M_PI - M_PI / 2;
    const double cx = gtk_widget_get_allocated_width(w) / 2.0, cy = gtk_widget_get_allocated_height(w) / 2.0;
    gdk_cairo_set_source_rgba(cr, &colour);
    cairo_set_line_width(cr, SPINNER_STROKE);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Half the stroke falls outside the path, so the radius is (36 - 3) / 2 = 16.5 and the ring's
    // outer edge at 18 just fits the widget.
    cairo_arc(cr, cx, cy, (SPINNER_SIZE - SPINNER_STROKE) / 2, start, start + SPINNER_ARC);
    cairo_stroke(cr);
    return TRUE;
}
// Applied through label widths in characters: 600 / 16 gives 37 for the title and 600 / 8 gives 75
// for the message.
constexpr int ERROR_BOX_MAX_WIDTH = 600;
constexpr unsigned COPIED_NOTE_MS = 4000;

// Only the variable's presence counts, so an empty value hides the window too.
bool hide_from_environment() { return std::getenv("VEXL_HIDE_WINDOW_ON_START") != nullptr; }

}  // namespace

struct HostWindow::Impl {
    // Not owned: the notifier has to outlive this object, which unlistens from it when the window
    // is destroyed.
    BootStatusNotifier* status = nullptr;
    HostWindowOptions options;
    GtkWidget* window = nullptr;
    GtkWidget* overlay = nullptr;
    GtkWidget* slot = nullptr;
    GtkWidget* boot = nullptr;  // null once removed
    GtkWidget* stack = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* message = nullptr;
    GtkWidget* copied = nullptr;
    // Source ids, 0 when nothing is pending. Each callback zeroes its own id before it ends, so
    // teardown never removes a source that has already finished.
    guint show_source = 0;
    guint copied_source = 0;
    int listener = 0;
    // Set when ready arrives and never cleared, so later statuses are ignored.
    bool fading = false;
    // Set only after build() has succeeded and cleared by the destructor; while it is null,
    // on_destroyed is not called.
    HostWindow* owner = nullptr;

    void build() {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
        gtk_window_move(GTK_WINDOW(window), options.x, options.y);
        g_signal_connect(window, "destroy",
                         callback(+[](GtkWidget*, gpointer d) { static_cast<Impl*>(d)->destroyed(); }), this);

        overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(window), overlay);
        slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_hexpand(slot, TRUE);
        gtk_widget_set_vexpand(slot, TRUE);
        gtk_container_add(GTK_CONTAINER(overlay), slot);

        // The provider applies to the whole screen, not just this window, which is why its
        // selectors all hang on the tessal-boot class. The screen keeps its own reference after
        // this local one goes.
        auto css = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(css.get(), BOOT_CSS, -1, nullptr);
        gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(css.get()),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

        boot = gtk_event_box_new();
        gtk_style_context_add_class(gtk_widget_get_style_context(boot), "tessal-boot");
        gtk_widget_set_halign(boot, GTK_ALIGN_FILL);
        gtk_widget_set_valign(boot, GTK_ALIGN_FILL);
        stack = gtk_stack_new();
        gtk_container_add(GTK_CONTAINER(boot), stack);

        auto* spinner = gtk_drawing_area_new();
        gtk_style_context_add_class(gtk_widget_get_style_context(spinner), "tessal-boot-spinner");
        gtk_widget_set_size_request(spinner, SPINNER_SIZE, SPINNER_SIZE);
        gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
        g_signal_connect(spinner, "draw",
                         callback(+[](GtkWidget* w, cairo_t* cr, gpointer) { return draw_spinner(w, cr); }), nullptr);
        // Ticks run only while the spinner is mapped; it goes with the boot screen.
        gtk_widget_add_tick_callback(
            spinner,
            +[](GtkWidget* w, GdkFrameClock*, gpointer) -> gboolean {
                gtk_widget_queue_draw(w);
                return G_SOURCE_CONTINUE;
            },
            nullptr, nullptr);
        gtk_stack_add_named(GTK_STACK(stack), spinner, "spinner");

        auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
        // At most ERROR_BOX_MAX_WIDTH wide: the texts wrap within it and narrower windows.
        gtk_widget_set_margin_start(box, 24);
        gtk_widget_set_margin_end(box, 24);
        title = gtk_label_new("");
        gtk_label_set_line_wrap(GTK_LABEL(title), TRUE);
        gtk_label_set_xalign(GTK_LABEL(title), 0);
        gtk_label_set_max_width_chars(GTK_LABEL(title), ERROR_BOX_MAX_WIDTH / 16);
        gtk_style_context_add_class(gtk_widget_get_style_context(title), "tessal-boot-title");
        gtk_box_pack_start(GTK_BOX(box), title, FALSE, TRUE, 0);
        auto* scroll = gtk_scrolled_window_new(nullptr, nullptr);
        // With the natural height passed on, a short message gets a box of its own size; beyond
        // 400 pixels it scrolls.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), 400);
        gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
        message = gtk_label_new("");
        gtk_label_set_selectable(GTK_LABEL(message), TRUE);
        gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(message), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_xalign(GTK_LABEL(message), 0);
        gtk_label_set_max_width_chars(GTK_LABEL(message), ERROR_BOX_MAX_WIDTH / 8);
        gtk_container_add(GTK_CONTAINER(scroll), message);
        gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
        auto* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        auto* copy = gtk_button_new_with_label(tessal::_("Copy").c_str());
        g_signal_connect(copy, "clicked", callback(+[](GtkButton*, gpointer d) { static_cast<Impl*>(d)->copy(); }),
                         this);
        gtk_box_pack_start(GTK_BOX(row), copy, FALSE, TRUE, 0);
        copied = gtk_label_new(tessal::_("Copied to clipboard").c_str());
        // Keeps the note hidden through the gtk_widget_show_all below; copy() shows it explicitly.
        gtk_widget_set_no_show_all(copied, TRUE);
        gtk_box_pack_start(GTK_BOX(row), copied, FALSE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(box), row, FALSE, TRUE, 0);
        gtk_stack_add_named(GTK_STACK(stack), box, "error");

        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), boot);
        // Has to come before the first on_status, because a GtkStack switches only to a child that
        // is itself visible. The window stays hidden, since only its contents are shown here.
        gtk_widget_show_all(overlay);

        listener = status->listen([this](const BootStatus& s) { on_status(s); });
        // Takes in the status set before the listener existed. If that is already ready, the boot
        // screen is gone before the window first appears.
        on_status(status->value());

        // Creates the native window without showing it; open() checks for this to tell whether the
        // build worked.
        gtk_widget_realize(window);
        // An explicit option wins, true or false; the environment decides only when the option is
        // unset.
        bool hide = options.hide_on_start.value_or(hide_from_environment());
        if (!hide) {
            // The window appears with its first frame: the boot screen, once
            // the loop is running.
            show_source = g_idle_add(
                +[](gpointer d) -> gboolean {
                    auto* self = static_cast<Impl*>(d);
                    self->show_source = 0;
                    if (self->window) gtk_widget_show(self->window);
                    return G_SOURCE_REMOVE;
                },
                this);
        }
    }

    // Ready takes precedence over a message in the same status. Without a message the spinner
    // returns, so an error page can be left again while the boot screen is up.
    void on_status(const BootStatus& s) {
        if (!boot || fading) return;
        if (s.ready) {
            // No fade-out duration is configured: the overlay goes at once.
            fading = true;
            remove_boot();
            return;
        }
        if (s.message) {
            gtk_label_set_text(GTK_LABEL(title), s.stage == BootStage::preparing
                                                     ? tessal::_("Error starting app").c_str()
                                                     : tessal::_("Error running app").c_str());
            gtk_label_set_text(GTK_LABEL(message), s.message->c_str());
            gtk_stack_set_visible_child_name(GTK_STACK(stack), "error");
        } else {
            gtk_stack_set_visible_child_name(GTK_STACK(stack), "spinner");
        }
    }

    void remove_boot() {
        if (!boot) return;
        // The timer would otherwise outlive the label it hides.
        if (copied_source) g_source_remove(copied_source);
        copied_source = 0;
        gtk_widget_destroy(boot);
        // Destroying boot destroys everything inside it, so these pointers are cleared together.
        boot = stack = title = message = copied = nullptr;
        // The area under a removed overlay child is not repainted otherwise.
        gtk_widget_queue_draw(slot);
    }

    void copy() {
        if (!message) return;
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gtk_label_get_text(GTK_LABEL(message)), -1);
        gtk_widget_show(copied);
        // Another click restarts the wait: clicks at 0 and 3 seconds hide the note at 7, not at 4.
        if (copied_source) g_source_remove(copied_source);
        copied_source = g_timeout_add(
            COPIED_NOTE_MS,
            +[](gpointer d) -> gboolean {
                auto* self = static_cast<Impl*>(d);
                self->copied_source = 0;
                if (self->copied) gtk_widget_hide(self->copied);
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void destroyed() {
        if (show_source) g_source_remove(show_source);
        if (copied_source) g_source_remove(copied_source);
        show_source = copied_source = 0;
        window = overlay = slot = boot = stack = title = message = copied = nullptr;
        if (listener) status->unlisten(listener);
        listener = 0;
        if (owner && owner->on_destroyed) {
            // Moved to a local first because the callback may delete the HostWindow, and this Impl
            // with it. Nothing may touch members after the call.
            auto fn = std::move(owner->on_destroyed);
            fn();
        }
    }
};

// Returns null when there is no display or the window could not be realized.
std::unique_ptr<HostWindow> HostWindow::open(BootStatusNotifier& status, HostWindowOptions options) {
    if (!gdk_display_get_default()) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->status = &status;
    impl->options = std::move(options);
    impl->build();
    if (!impl->window || !gtk_widget_get_realized(impl->window)) return nullptr;
    std::unique_ptr<HostWindow> w(new HostWindow(std::move(impl)));
    w->impl_->owner = w.get();
    return w;
}

HostWindow::HostWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostWindow::~HostWindow() {
    // Destroying the window runs destroyed() at once, while impl_ is still alive. With owner
    // cleared first, on_destroyed reports only a window that went away by itself.
    impl_->owner = nullptr;
    if (impl_->window) gtk_widget_destroy(impl_->window);
}

// These accessors return null once the window is destroyed, which can happen while the HostWindow
// still exists.
GtkWindow* HostWindow::window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
GtkOverlay* HostWindow::overlay() const { return impl_->overlay ? GTK_OVERLAY(impl_->overlay) : nullptr; }
GtkWidget* HostWindow::content_slot() const { return impl_->slot; }

// Replaces whatever the slot holds; null just empties it. A removed widget survives only if
// someone else holds a reference.
void HostWindow::set_content(GtkWidget* root) {
    if (!impl_->slot) return;
    // The list is a copy, so removing children while walking it is fine; only the list itself is
    // freed at the end.
    g_autoptr(GList) kids = gtk_container_get_children(GTK_CONTAINER(impl_->slot));
    for (GList* k = kids; k; k = k->next) gtk_container_remove(GTK_CONTAINER(impl_->slot), GTK_WIDGET(k->data));
    if (!root) return;
    gtk_widget_set_hexpand(root, TRUE);
    gtk_widget_set_vexpand(root, TRUE);
    gtk_box_pack_start(GTK_BOX(impl_->slot), root, TRUE, TRUE, 0);
    // Shows root alone, so its children keep the visibility the caller gave them.
    gtk_widget_show(root);
}

BootStatusNotifier& HostWindow::status() const { return *impl_->status; }

// Keeps the stage and drops any message. It goes through the notifier, so other listeners can
// learn of it too.
void HostWindow::mark_ready() {
    auto s = impl_->status->value();
    impl_->status->set({s.stage, std::nullopt, true});
}

bool HostWindow::boot_overlay_shown() const { return impl_->boot != nullptr; }

// Gives the message without its title, and an empty string while the spinner shows or after the
// boot screen is gone.
std::string HostWindow::boot_error_text() const {
    if (!impl_->boot || !impl_->stack) return {};
    const char* page = gtk_stack_get_visible_child_name(GTK_STACK(impl_->stack));
    if (!page || std::string_view(page) != "error") return {};
    return gtk_label_get_text(GTK_LABEL(impl_->message));
}

}  // namespace tessal::client::gtk
