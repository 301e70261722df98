#pragma once
// Driving a real web view from a bench's GTK thread: the loop run until
// something happened, the view found in a window, a script's text value.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tessal::bench {

// Runs the GTK loop until done(); a 1 ms tick notices what other threads did.
inline bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const guint tick = g_timeout_add(
        1, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

inline WebKitWebView* find_view(GtkWidget* w) {
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k && !found; k = k->next) found = find_view(GTK_WIDGET(k->data));
    g_list_free(kids);
    return found;
}

// Runs a script in the view and waits for its value as text.
inline std::optional<std::string> evaluate(WebKitWebView* view, const std::string& js,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    struct Out {
        bool done = false;
        std::optional<std::string> text;
    } out;
    webkit_web_view_evaluate_javascript(
        view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer d) {
            auto* o = static_cast<Out*>(d);
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            if (v && jsc_value_is_string(v)) {
                g_autofree char* t = jsc_value_to_string(v);
                o->text = t;
            }
            if (v) g_object_unref(v);
            o->done = true;
        },
        &out);
    pump([&] { return out.done; }, timeout);
    return out.text;
}

}  // namespace tessal::bench
