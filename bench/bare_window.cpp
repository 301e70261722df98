// The bare reference of the station's memory bench: one GTK window with one
// WebKitGTK view showing a page, and nothing else. It links GTK and WebKitGTK
// only, so its memory is what any program showing that page pays.
//
// usage: bare_window URL
// The view has the settings the station gives its own (developer extras on,
// no back-forward cache) and, from the rendering workaround's environment the
// bench hands over, the same hardware acceleration.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_window URL\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_window_maximize(GTK_WINDOW(window));
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"); v && std::strcmp(v, "0") != 0)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
