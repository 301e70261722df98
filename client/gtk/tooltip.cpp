#include "client/gtk/tooltip.hpp"

#include <algorithm>

#include "client/gtk/gobject.hpp"

namespace tessal::client::gtk {

GdkRectangle place_tooltip(const GdkRectangle& anchor, int width, int height, const GdkRectangle& bounds) {
    const int right = bounds.x + bounds.width, bottom = bounds.y + bounds.height;
    int x = anchor.x + anchor.width / 2 - width / 2;
    int y = anchor.y + anchor.height;
    if (y + height > bottom) {
        const int above = anchor.y - height;
        if (above >= bounds.y) y = above;
        else y = std::max(bounds.y, bottom - height);
    }
    x = std::max(bounds.x, std::min(x, right - width));
    return {x, y, width, height};
}

namespace {

// GTK's own measures: the anchor is the widget with this margin, or the
// pointer for a widget taller than a large icon; the tooltip's centre stays
// this close to the pointer.
constexpr int ANCHOR_PADDING = 4;
constexpr int MAX_ANCHOR_HEIGHT = 48 + 8;
constexpr int MAX_POINTER_DISTANCE = 32;

// The widget whose query-tooltip ran last: GTK asks from the widget under the
// pointer up through its parents and stops at the one that shows a tooltip,
// right before it places that tooltip.
GtkWidget* asked = nullptr;

void set_asked(GtkWidget* w) {
    if (asked == w) return;
    if (asked) g_object_remove_weak_pointer(G_OBJECT(asked), reinterpret_cast<gpointer*>(&asked));
    asked = w;
    if (asked) g_object_add_weak_pointer(G_OBJECT(asked), reinterpret_cast<gpointer*>(&asked));
}

GdkRectangle* stored_anchor(GtkWidget* tip) {
    return static_cast<GdkRectangle*>(g_object_get_data(G_OBJECT(tip), "tessal-tooltip-anchor"));
}

// The toplevel's rectangle on the screen, within its monitor's work area.
bool bounds_of(GtkWidget* tip, GdkRectangle& bounds) {
    GtkWindow* top = gtk_window_get_transient_for(GTK_WINDOW(tip));
    GdkWindow* tw = top ? gtk_widget_get_window(GTK_WIDGET(top)) : nullptr;
    if (!tw) return false;
    gdk_window_get_origin(tw, &bounds.x, &bounds.y);
    bounds.width = gdk_window_get_width(tw);
    bounds.height = gdk_window_get_height(tw);
    if (GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(tw), tw)) {
        GdkRectangle area, both;
        gdk_monitor_get_workarea(m, &area);
        if (gdk_rectangle_intersect(&bounds, &area, &both)) bounds = both;
    }
    return bounds.width > 0 && bounds.height > 0;
}

// The anchor GTK uses for the widget that shows the tooltip, in root coordinates.
bool widget_anchor(GtkWidget* tip, GdkRectangle& a) {
    GtkWindow* top = gtk_window_get_transient_for(GTK_WINDOW(tip));
    if (!asked || !top || gtk_widget_get_toplevel(asked) != GTK_WIDGET(top) || !gtk_widget_get_realized(asked))
        return false;
    GdkWindow* tw = gtk_widget_get_window(GTK_WIDGET(top));
    int ox, oy, x, y;
    gdk_window_get_origin(tw, &ox, &oy);
    if (!gtk_widget_translate_coordinates(asked, GTK_WIDGET(top), 0, 0, &x, &y)) return false;
    a = {ox + x - ANCHOR_PADDING, oy + y - ANCHOR_PADDING, gtk_widget_get_allocated_width(asked) + 2 * ANCHOR_PADDING,
         gtk_widget_get_allocated_height(asked) + 2 * ANCHOR_PADDING};
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(tw)));
    if (!pointer) return true;
    int px, py;
    gdk_window_get_device_position(tw, pointer, &px, &py, nullptr);
    px += ox, py += oy;
    GdkRectangle at{px, py, 1, 1};
    if (!gdk_rectangle_intersect(&a, &at, nullptr)) return true;  // shown from the keyboard
    if (a.height > MAX_ANCHOR_HEIGHT) {
        gint cursor = 0;
        g_object_get(gtk_widget_get_settings(tip), "gtk-cursor-theme-size", &cursor, nullptr);
        if (cursor <= 0) cursor = static_cast<gint>(gdk_display_get_default_cursor_size(gdk_window_get_display(tw)));
        a = {px - ANCHOR_PADDING, py - ANCHOR_PADDING, cursor, cursor};
    } else {
        const int centre = a.x + a.width / 2;
        if (px - centre > MAX_POINTER_DISTANCE) a.x += px - centre - MAX_POINTER_DISTANCE;
        if (centre - px > MAX_POINTER_DISTANCE) a.x -= centre - px - MAX_POINTER_DISTANCE;
    }
    return true;
}

void place(GtkWidget* tip, int width, int height) {
    GdkRectangle* anchor = stored_anchor(tip);
    GdkWindow* gw = gtk_widget_get_window(tip);
    GdkRectangle bounds;
    if (!anchor || !gw || width <= 0 || height <= 0 || !bounds_of(tip, bounds)) return;
    GdkRectangle r = place_tooltip(*anchor, width, height, bounds);
    int x, y;
    gdk_window_get_position(gw, &x, &y);
    if (x != r.x || y != r.y) gdk_window_move(gw, r.x, r.y);
}

// GTK has placed the tooltip, for the size its window had before the new
// text: take the anchor and place it for the size it is about to get.
void moved_to_rect(GdkWindow*, GdkRectangle* flipped, GdkRectangle*, gboolean, gboolean flipped_y, gpointer tip_ptr) {
    auto* tip = GTK_WIDGET(tip_ptr);
    GdkRectangle a;
    if (!widget_anchor(tip, a)) {
        // Only GTK's answer is known: the centre and the side of the anchor it touches.
        const int cx = flipped->x + flipped->width / 2;
        a = {cx, flipped_y ? flipped->y + flipped->height : flipped->y, 0, 0};
    }
    g_object_set_data_full(G_OBJECT(tip), "tessal-tooltip-anchor", g_memdup2(&a, sizeof a), g_free);
    GtkRequisition natural;
    gtk_widget_get_preferred_size(tip, nullptr, &natural);
    place(tip, natural.width, natural.height);
}

gboolean on_realize(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
    if (n < 1) return TRUE;
    auto* w = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
    if (!GTK_IS_WINDOW(w) || gtk_window_get_type_hint(GTK_WINDOW(w)) != GDK_WINDOW_TYPE_HINT_TOOLTIP) return TRUE;
    // "realize" runs its class handler first: the GDK window is there, a new one each time.
    if (GdkWindow* gw = gtk_widget_get_window(w))
        g_signal_connect_object(gw, "moved-to-rect", G_CALLBACK(moved_to_rect), w, GConnectFlags{});
    if (!g_object_get_data(G_OBJECT(w), "tessal-tooltip-kept")) {
        g_object_set_data(G_OBJECT(w), "tessal-tooltip-kept", GINT_TO_POINTER(1));
        g_signal_connect_after(
            w, "size-allocate",
            callback(+[](GtkWidget* tip, GdkRectangle* a, gpointer) { place(tip, a->width, a->height); }), nullptr);
    }
    return TRUE;
}

gboolean on_query_tooltip(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
    if (n >= 1) set_asked(static_cast<GtkWidget*>(g_value_get_object(&values[0])));
    return TRUE;
}

}  // namespace

void keep_tooltips_inside_windows() {
    static const bool installed = [] {
        g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
        g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, on_realize, nullptr, nullptr);
        g_signal_add_emission_hook(g_signal_lookup("query-tooltip", GTK_TYPE_WIDGET), 0, on_query_tooltip, nullptr,
                                   nullptr);
        return true;
    }();
    (void)installed;
}

}  // namespace tessal::client::gtk
