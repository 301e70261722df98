// The bare reference of the station's memory bench: one GTK window with one
// WebKitGTK view showing a page, and nothing else. It links GTK and WebKitGTK
// only, so its memory is what any program showing that page pays.
//
// usage: bare_window URL
// SIGUSR1 hides the view and takes it out of the window (kept, as a station
// keeps a page it will show again); SIGUSR2 puts it back and shows it. Each
// prints a line when done.
// The view has the settings the station gives its own (developer extras on,
// no back-forward cache) and, from the rendering workaround's environment the
// bench hands over, the same hardware acceleration.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

GtkWidget* window = nullptr;
GtkWidget* view = nullptr;

gboolean take_out(gpointer) {
    gtk_widget_hide(view);
    if (gtk_widget_get_parent(view)) gtk_container_remove(GTK_CONTAINER(window), view);
    std::printf("out\n");
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
}

gboolean put_back(gpointer) {
    if (!gtk_widget_get_parent(view)) gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    std::printf("back\n");
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_window URL\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_window_maximize(GTK_WINDOW(window));
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"); v && std::strcmp(v, "0") != 0)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    g_object_ref_sink(view);  // outlives its times out of the window
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    g_unix_signal_add(SIGUSR1, take_out, nullptr);
    g_unix_signal_add(SIGUSR2, put_back, nullptr);
    gtk_main();
    return 0;
}
