// The bare reference of the station's memory and opening benches: one GTK
// window with one WebKitGTK view showing a page, and nothing else. It links
// GTK and WebKitGTK only and gives the view WebKit's own defaults, so its
// memory and its time are what any program showing that page pays.
//
// usage: bare_window URL
//        bare_window --on-signal URL
// With URL alone the view loads at once. SIGUSR1 hides the view and takes it
// out of the window (kept, as a station keeps a page it will show again);
// SIGUSR2 puts it back and shows it. Each prints a line when done.
// With --on-signal the window starts empty and prints "ready" once mapped;
// the first SIGUSR1 makes the view and loads URL, as a program opening a page
// on a click would.
// The only setting it takes from the bench is the rendering workaround's
// environment, which asks the engine for no hardware acceleration.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

GtkWidget* window = nullptr;
GtkWidget* view = nullptr;
std::string url;

void say(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

void make_view() {
    WebKitSettings* settings = webkit_settings_new();
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"); v && std::strcmp(v, "0") != 0)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    g_object_ref_sink(view);  // outlives its times out of the window
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show(view);
}

gboolean take_out(gpointer) {
    if (!view) {
        make_view();
        return G_SOURCE_CONTINUE;
    }
    gtk_widget_hide(view);
    if (gtk_widget_get_parent(view)) gtk_container_remove(GTK_CONTAINER(window), view);
    say("out");
    return G_SOURCE_CONTINUE;
}

gboolean put_back(gpointer) {
    if (!view) return G_SOURCE_CONTINUE;
    if (!gtk_widget_get_parent(view)) gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    say("back");
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    const bool on_signal = argc == 3 && std::strcmp(argv[1], "--on-signal") == 0;
    if (argc != 2 && !on_signal) {
        std::fprintf(stderr, "usage: bare_window [--on-signal] URL\n");
        return 2;
    }
    url = argv[argc - 1];
    gtk_init(nullptr, nullptr);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_window_maximize(GTK_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (on_signal)
        g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                             say("ready");
                             return FALSE;
                         }),
                         nullptr);
    else make_view();
    gtk_widget_show_all(window);
    g_unix_signal_add(SIGUSR1, take_out, nullptr);
    g_unix_signal_add(SIGUSR2, put_back, nullptr);
    gtk_main();
    return 0;
}
