#include "client/gtk/sample/settled_shot.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <webkit2/webkit2.h>

#include "client/gtk/gobject.hpp"
#include "client/gtk/renderer.hpp"

namespace tessal::client::gtk::sample {

namespace {

using Clock = std::chrono::steady_clock;

constexpr guint POLL_MS = 150;
// Polls in a row with nearly the same picture before it counts as settled.
constexpr int STEADY_POLLS = 3;
// Share of pixels that may change between two polls: a turning progress ring
// or a blinking caret, well under what the screen comparison tolerates.
constexpr double STILL_SHARE = 0.001;

struct State {
    GtkWidget* window;
    const Renderer* renderer;
    SettledShot shot;
    std::function<void(bool)> done;
    Clock::time_point start = Clock::now();
    GRef<GdkFrameClock> clock;
    gulong paint_handler = 0;
    std::uint64_t paints = 0;
    std::uint64_t applied = 0, paints_at_change = 0;
    GRef<GdkPixbuf> last;  // the picture of the last poll
    int steady = 0;
    std::string waiting_for = "the first poll";
    // Web views asked to draw a frame of their page: false while asked, true once drawn.
    std::map<WebKitWebView*, bool> web;
    std::weak_ptr<State>* self = nullptr;

    // Before the program is told it is done: it may then destroy the window,
    // and its frame clock with its handlers, while this state lives on.
    void stop_counting_paints() {
        if (clock && paint_handler) g_signal_handler_disconnect(clock.get(), paint_handler);
        paint_handler = 0;
        clock.reset();
    }
    ~State() { stop_counting_paints(); }
};

void collect_web_views(GtkWidget* w, std::vector<WebKitWebView*>& out) {
    if (WEBKIT_IS_WEB_VIEW(w)) out.push_back(WEBKIT_WEB_VIEW(w));
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(
            GTK_CONTAINER(w),
            +[](GtkWidget* c, gpointer d) { collect_web_views(c, *static_cast<std::vector<WebKitWebView*>*>(d)); },
            &out);
}

// Two animation frames of the page have run: its content has been drawn once.
constexpr const char* FRAME_DRAWN =
    "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));";

// True once every web view in the window has loaded and drawn its page.
bool web_views_drawn(const std::shared_ptr<State>& s) {
    std::vector<WebKitWebView*> views;
    collect_web_views(s->window, views);
    bool all = true;
    for (WebKitWebView* v : views) {
        if (webkit_web_view_is_loading(v) || !webkit_web_view_get_uri(v)) {
            s->web.erase(v);
            all = false;
            continue;
        }
        auto it = s->web.find(v);
        if (it != s->web.end()) {
            all = all && it->second;
            continue;
        }
        s->web[v] = false;
        all = false;
        auto* weak = new std::weak_ptr<State>(*s->self);
        webkit_web_view_call_async_javascript_function(
            v, FRAME_DRAWN, -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer d) {
                std::unique_ptr<std::weak_ptr<State>> w(static_cast<std::weak_ptr<State>*>(d));
                g_autoptr(GError) err = nullptr;
                // Only that it ran counts: the value goes at once.
                GRef<JSCValue>::adopt(
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err));
                if (auto s = w->lock()) {
                    // A page that runs no script (or failed) is taken as drawn.
                    auto it = s->web.find(WEBKIT_WEB_VIEW(src));
                    if (it != s->web.end()) it->second = true;
                }
            },
            weak);
    }
    return all;
}

double changed_share(GdkPixbuf* a, GdkPixbuf* b) {
    const int w = gdk_pixbuf_get_width(a), h = gdk_pixbuf_get_height(a);
    const int na = gdk_pixbuf_get_n_channels(a), nb = gdk_pixbuf_get_n_channels(b);
    const int ra = gdk_pixbuf_get_rowstride(a), rb = gdk_pixbuf_get_rowstride(b);
    const guchar *pa = gdk_pixbuf_read_pixels(a), *pb = gdk_pixbuf_read_pixels(b);
    long changed = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar *p = pa + y * ra + x * na, *q = pb + y * rb + x * nb;
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(p[c]) - int(q[c])) > 24) {
                    ++changed;
                    break;
                }
        }
    return double(changed) / (double(w) * h);
}

void finish(const std::shared_ptr<State>& s, bool settled) {
    bool ok = settled;
    g_autoptr(GError) err = nullptr;
    if (!s->last || !gdk_pixbuf_save(s->last.get(), s->shot.path.c_str(), "png", &err, nullptr)) {
        std::fprintf(stderr, "screenshot: could not save %s: %s\n", s->shot.path.c_str(),
                     err ? err->message : "no picture");
        ok = false;
    }
    if (!settled)
        std::fprintf(stderr, "screenshot: the window did not settle in %lld ms (waiting for %s)\n",
                     static_cast<long long>(s->shot.deadline.count()), s->waiting_for.c_str());
    s->stop_counting_paints();
    auto done = std::move(s->done);
    done(ok);
}

// One poll; false when finished.
bool poll(const std::shared_ptr<State>& s) {
    const auto elapsed = Clock::now() - s->start;
    auto not_yet = [&](const char* what) {
        s->waiting_for = what;
        s->steady = 0;
        if (elapsed < s->shot.deadline) return true;
        finish(s, false);
        return false;
    };
    GdkWindow* gw = gtk_widget_get_window(s->window);
    if (!gw) return not_yet("the window to be shown");
    // The picture of this poll, kept for the next one.
    auto shot = GRef<GdkPixbuf>::adopt(
        gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw)));
    if (!shot) return not_yet("a picture of the window");
    const GRef<GdkPixbuf> before = std::exchange(s->last, shot);
    GdkPixbuf* now = shot.get();

    if (s->renderer->messages_applied() != s->applied || s->renderer->messages_waiting()) {
        // Not every message changes what is drawn: ask for a frame after it.
        s->applied = s->renderer->messages_applied();
        s->paints_at_change = s->paints;
        gtk_widget_queue_draw(s->window);
        return not_yet("the logic's messages");
    }
    if (s->paints <= s->paints_at_change) return not_yet("a frame drawn after the last message");
    if (s->shot.ready && !s->shot.ready()) return not_yet("the program's own condition");
    if (!web_views_drawn(s)) return not_yet("the web views to load and draw");
    if (elapsed < s->shot.at_least) return not_yet("the least time given");
    if (!before || gdk_pixbuf_get_width(before.get()) != gdk_pixbuf_get_width(now) ||
        gdk_pixbuf_get_height(before.get()) != gdk_pixbuf_get_height(now) ||
        changed_share(before.get(), now) > STILL_SHARE)
        return not_yet("the picture to stay the same");
    if (++s->steady < STEADY_POLLS) return true;
    finish(s, true);
    return false;
}

}  // namespace

void save_when_settled(GtkWidget* window, const Renderer& renderer, SettledShot shot, std::function<void(bool)> done) {
    auto s = std::make_shared<State>();
    s->window = window;
    s->renderer = &renderer;
    s->shot = std::move(shot);
    s->done = std::move(done);
    s->self = new std::weak_ptr<State>(s);
    s->applied = renderer.messages_applied();
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window)) {
        s->clock = GRef<GdkFrameClock>::take(clock);
        s->paint_handler = g_signal_connect(
            clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer d) { ++static_cast<State*>(d)->paints; }),
            s.get());
    }
    gtk_widget_queue_draw(window);
    // The timer owns the state; it ends with the last poll.
    auto* owner = new std::shared_ptr<State>(s);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, POLL_MS,
        +[](gpointer d) -> gboolean {
            return poll(*static_cast<std::shared_ptr<State>*>(d)) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        owner,
        +[](gpointer d) {
            auto* p = static_cast<std::shared_ptr<State>*>(d);
            delete (*p)->self;
            (*p)->self = nullptr;
            delete p;
        });
}

}  // namespace tessal::client::gtk::sample
