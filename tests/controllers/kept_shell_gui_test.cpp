// The kept point-of-sale page across screens, drawn by the real renderer with
// WebKit: an order in progress lives in the page, so nothing but a reload the
// user asks for may load it again. The page counts its own loads and tells
// the fake server each time. Home's account card, clicked through the X
// server, is the way in.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "client/gtk/gobject.hpp"
#include "client/gtk/renderer.hpp"
#include "controllers/station.hpp"
#include "core/logging.hpp"
#include "core/translation/lingokit.hpp"
#include "core/theme.hpp"
#include "models/storefile.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/fixtures/gui_env.hpp"
#include "tests/models/support.hpp"
#include "ui/runtime.hpp"
#include "views/shell/page.hpp"

namespace tessal::controllers::app {
namespace {

using namespace std::chrono_literals;
using tests::gtk::pump_until;

const char* COUNTING_PAGE = R"(<!doctype html><html><body><h1>Point of Sale</h1><script>
const n = Number(sessionStorage.getItem('loads') || 0) + 1;
sessionStorage.setItem('loads', String(n));
fetch('/loaded?n=' + n, {method: 'POST'});
</script></body></html>)";

// A page of a colour of its own, neither the black nor the white of a view
// that shows nothing.
const char* COLOURED_PAGE = R"(<!doctype html><html><body style="margin:0;background:#22aa88">
<h1>Point of Sale</h1><script>fetch('/loaded', {method: 'POST'});</script></body></html>)";

void collect_web_views(GtkWidget* w, std::vector<GtkWidget*>& out) {
    if (WEBKIT_IS_WEB_VIEW(w)) out.push_back(w);
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(
            GTK_CONTAINER(w),
            +[](GtkWidget* c, gpointer d) { collect_web_views(c, *static_cast<std::vector<GtkWidget*>*>(d)); }, &out);
}

// The share of the web view's area that the display shows in the page's
// colour: what reached the screen, not what the engine could draw.
double page_share(GtkWidget* window) {
    std::vector<GtkWidget*> views;
    collect_web_views(window, views);
    if (views.size() != 1 || !gtk_widget_get_mapped(views[0])) return 0;
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(views[0], window, 0, 0, &x, &y)) return 0;
    const int w = gtk_widget_get_allocated_width(views[0]), h = gtk_widget_get_allocated_height(views[0]);
    if (w < 100 || h < 100) return 0;
    auto pb =
        client::gtk::GRef<GdkPixbuf>::adopt(gdk_pixbuf_get_from_window(gtk_widget_get_window(window), x, y, w, h));
    if (!pb) return 0;
    const int n = gdk_pixbuf_get_n_channels(pb.get()), stride = gdk_pixbuf_get_rowstride(pb.get());
    const guchar* px = gdk_pixbuf_read_pixels(pb.get());
    long hits = 0, all = 0;
    for (int j = 0; j < h; j += 4)
        for (int i = 0; i < w; i += 4, ++all) {
            const guchar* p = px + j * stride + i * n;
            hits += std::abs(p[0] - 0x22) < 12 && std::abs(p[1] - 0xaa) < 12 && std::abs(p[2] - 0x88) < 12;
        }
    return double(hits) / double(all);
}

// The texts the window shows: its mapped labels and the tooltips of its
// mapped widgets (an icon button says what it does in its tooltip).
void collect_texts(GtkWidget* w, std::set<std::string>& out) {
    if (!gtk_widget_get_mapped(w)) return;
    if (GTK_IS_LABEL(w)) out.insert(gtk_label_get_text(GTK_LABEL(w)));
    if (g_autofree gchar* tip = gtk_widget_get_tooltip_text(w)) out.insert(tip);
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(
            GTK_CONTAINER(w),
            +[](GtkWidget* c, gpointer d) { collect_texts(c, *static_cast<std::set<std::string>*>(d)); }, &out);
}

// The window's bottom left corner, chrome beside the web view, drawn dark.
bool chrome_dark(GtkWidget* window) {
    auto pb = client::gtk::GRef<GdkPixbuf>::adopt(gdk_pixbuf_get_from_window(
        gtk_widget_get_window(window), 4, gtk_widget_get_allocated_height(window) - 4, 1, 1));
    if (!pb) return false;
    const guchar* p = gdk_pixbuf_read_pixels(pb.get());
    return p[0] + p[1] + p[2] < 3 * 90;
}

// The shell page behind a shell view (its body carries it).
std::shared_ptr<views::shell::page::ShellPage> shell_page_in(const ui::ControlPtr& c) {
    if (!c) return nullptr;
    if (auto p = views::shell::page::shell_page_of(c)) return p;
    for (const auto& name : c->slot_names())
        for (const auto& child : c->slot(name))
            if (auto p = shell_page_in(child)) return p;
    return nullptr;
}

struct Till {
    models::testing::Scratch scratch;
    std::unique_ptr<models::storefile::LocalDb> db;
    std::shared_ptr<models::testing::CaptureHandler> log = std::make_shared<models::testing::CaptureHandler>();
    std::unique_ptr<ui::Runtime> rt;
    std::thread logic;
    std::unique_ptr<StationController> app;
    ui::Page* page = nullptr;
    GtkWidget* window = nullptr;
    std::unique_ptr<client::gtk::Renderer> renderer;

    // own_display: for pixels read from the screen and pointer clicks;
    // seed: what the database holds when the station starts.
    explicit Till(bool own_display = false, const std::function<void(models::storefile::LocalDb&)>& seed = {}) {
        own_display ? tests::gtk::gui_env_own_display() : tests::gtk::gui_env();
        std::filesystem::create_directories(scratch.db);
        db = std::make_unique<models::storefile::LocalDb>(scratch.db);
        db->settings->set_param("js_vevivi_port", "0");  // the bridge on a port of its own
        if (seed) seed(*db);
        auto& lg = core::logging::get_logger("controllers.app");
        lg.set_level(core::logging::DEBUG);
        lg.add_handler(log);
        auto [logic_end, client_end] = ui::transport::make_channel();
        rt = std::make_unique<ui::Runtime>(logic_end);
        rt->start([this](ui::Page& p) {
            page = &p;
            app = std::make_unique<StationController>(p, *db, StationControllerOptions{.desktop_window = false});
            app->boot();
        });
        logic = std::thread([this] { rt->run(); });
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
        renderer = std::make_unique<client::gtk::Renderer>(client_end,
                                                           client::gtk::RendererOptions{.window = GTK_WINDOW(window)});
        gtk_container_add(GTK_CONTAINER(window), renderer->root());
        gtk_widget_show(window);
        renderer->start();
    }
    ~Till() {
        core::logging::get_logger("controllers.app").remove_handler(log);
        rt->stop();
        logic.join();
        renderer.reset();
        gtk_widget_destroy(window);
        rt.reset();
        app.reset();
        db->close();
    }
    // Runs fn on the UI loop and waits for it, pumping GTK meanwhile. A loop
    // that does not get to it ends the test instead of waiting for ever.
    template <class F>
    auto on_loop(F fn) {
        auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
        auto done = task->get_future();
        asio::post(rt->loop(), [task] { (*task)(); });
        if (!pump_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s))
            throw std::runtime_error("the UI loop did not run a task within 60 s");
        return done.get();
    }
    bool logged(const std::string& part) {
        for (auto& m : log->messages(core::logging::INFO))
            if (m.find(part) != std::string::npos) return true;
        return false;
    }
    std::size_t count(const std::string& part) {
        std::size_t n = 0;
        for (auto& m : log->messages(core::logging::INFO)) n += m.find(part) != std::string::npos;
        return n;
    }
    std::string top_route() {
        return on_loop([this] {
            auto v = page->top_view();
            return v ? v->get_or<std::string>("route", "") : std::string();
        });
    }
    bool settle_on(const std::string& route) {
        return pump_until(
            [&] {
                if (top_route() != route) return false;
                return on_loop([this] { return !app->nav_splash() || app->nav_splash()->get("visible") != true; });
            },
            30s);
    }
};

std::vector<std::string> loads(const tests::FakeDazo& dazo) {
    std::vector<std::string> out;
    for (const auto& r : dazo.requests_to("/loaded")) out.push_back(r.query.count("n") ? r.query.at("n") : "?");
    return out;
}

// Anna's account on the fake server, her point of sale (the counting page) opened once.
void open_counting_shell(Till& t, tests::FakeDazo& dazo, DazoUser& user) {
    dazo.set_reply("/web", tests::FakeReply::html(COUNTING_PAGE));
    user = t.db->accounts->upsert({.host = dazo.base_url(),
                                   .database = "demo",
                                   .username = "anna",
                                   .name = "Anna",
                                   .session_id = dazo.open_session(2)});
    ASSERT_TRUE(t.settle_on("/home"));
    t.on_loop([&] { t.app->show_shell(user); });
    ASSERT_TRUE(pump_until([&] { return loads(dazo).size() == 1; }, 60s)) << "the point of sale loaded";
    ASSERT_TRUE(t.settle_on("/shell"));
}

TEST(KeptShell, OnlyTheUsersOwnReloadLoadsThePointOfSaleAgain) {
    tests::FakeDazo dazo;
    Till t;
    DazoUser user;
    ASSERT_NO_FATAL_FAILURE(open_counting_shell(t, dazo, user));

    // Light and dark, then another colour: the page's theme changes, every control is restyled.
    t.on_loop([&] {
        t.page->set_theme_mode(ui::theme_mode::DARK);
        t.page->update();
    });
    t.on_loop([&] {
        core::theme::apply_page_theme(*t.page, {.theme_mode = "dark", .theme_seed = "green"});
        t.page->update();
    });
    t.on_loop([&] {
        t.page->set_theme_mode(ui::theme_mode::LIGHT);
        t.page->update();
    });
    // A change of language rebuilds the chrome around the same web view.
    t.on_loop([&] { t.app->refresh_current_view(); });
    ASSERT_TRUE(pump_until([&] { return t.count("重挂壳导航") == 1; }));
    ASSERT_TRUE(t.settle_on("/shell"));
    // A narrower window: the layout changes and the chrome is rebuilt again.
    gtk_window_resize(GTK_WINDOW(t.window), 700, 640);
    ASSERT_TRUE(pump_until([&] { return t.on_loop([&] { return t.page->width() < 800; }); }));
    t.on_loop([&] { t.app->refresh_view_after_viewport_change(); });
    ASSERT_TRUE(pump_until([&] { return t.count("重挂壳导航") == 2; }));
    ASSERT_TRUE(t.settle_on("/shell"));
    // To another screen and back to the kept one.
    t.on_loop([&] { t.app->show_home(); });
    ASSERT_TRUE(t.settle_on("/home"));
    t.on_loop([&] { t.app->show_shell(user); });
    ASSERT_TRUE(pump_until([&] { return t.logged("复用壳 WebView user="); }, 30s));
    ASSERT_TRUE(t.settle_on("/shell"));

    // The address bar's reload, of an address the server can tell apart: every
    // load the changes above caused reached the server before it.
    ASSERT_TRUE(t.on_loop([&] {
        auto p = shell_page_in(t.app->shell_kept_view());
        if (!p) return false;
        p->set_address(dazo.base_url() + "/web?mark=reload");
        p->reload_web();
        return true;
    }));
    auto marked = [&] {
        for (const auto& r : dazo.requests_to("/web"))
            if (r.query.count("mark")) return true;
        return false;
    };
    ASSERT_TRUE(pump_until(marked, 30s));
    auto gets = dazo.requests_to("/web");
    ASSERT_EQ(gets.size(), 2u) << "the point of sale was loaded again before the reload";
    EXPECT_TRUE(gets[1].query.count("mark"));
    ASSERT_TRUE(pump_until([&] { return loads(dazo).size() >= 2; }, 30s));
    EXPECT_EQ(loads(dazo), (std::vector<std::string>{"1", "2"})) << "the reload is the page's second load";
}

// A language and the dark mode picked on Settings while the point of sale
// waits under Home: reopened, its rail, header and address bar speak the new
// language and the theme button offers the light mode, around the page as it
// was loaded.
TEST(KeptShell, ReopenedAfterALanguageAndThemeSwitchElsewhereItsChromeFollows) {
    namespace lk = core::translation::lingokit;
    struct LanguageBack {
        std::string was = lk::get_lang();
        ~LanguageBack() { lk::init_lingokit(was); }
    } language_back;
    lk::init_lingokit("en");
    tests::FakeDazo dazo;
    Till t;
    DazoUser user;
    ASSERT_NO_FATAL_FAILURE(open_counting_shell(t, dazo, user));
    t.on_loop([&] { t.app->show_home(); });
    ASSERT_TRUE(t.settle_on("/home"));
    t.on_loop([&] { t.app->show_settings(); });
    ASSERT_TRUE(t.settle_on("/settings"));
    // As the settings' pickers do it: the language, which rebuilds the screen, and the mode.
    t.on_loop([&] {
        lk::init_lingokit("zh_CN");
        t.app->refresh_current_view();
        t.page->set_theme_mode(ui::theme_mode::DARK);
        t.page->update();
    });
    ASSERT_TRUE(pump_until([&] { return t.count("视口切换，重建页面 route=/settings") == 1; }));
    ASSERT_TRUE(t.settle_on("/settings"));
    t.on_loop([&] { t.app->show_home(); });
    ASSERT_TRUE(t.settle_on("/home"));

    t.on_loop([&] { t.app->show_shell(user); });
    ASSERT_TRUE(pump_until([&] { return t.count("重挂壳导航") == 1 || t.logged("复用壳 WebView"); }, 30s));
    ASSERT_TRUE(t.settle_on("/shell"));
    // The header shows again once the splash has gone on the client's side too.
    const std::vector<std::string> wanted = {"服务", "设备", "设置", "切换到浅色模式", "刷新"};
    std::set<std::string> texts;
    ASSERT_TRUE(pump_until([&] {
        texts.clear();
        collect_texts(t.window, texts);
        return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return texts.count(w) > 0; });
    })) << "the rail, header and address bar in Chinese, the theme button offering the light mode";
    for (const char* gone : {"Services", "Devices", "Switch to dark mode", "切换到深色模式", "Refresh"})
        EXPECT_EQ(texts.count(gone), 0u) << gone;
    std::vector<GtkWidget*> views;
    collect_web_views(t.window, views);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_TRUE(gtk_widget_get_mapped(views[0])) << "the page is shown";
    EXPECT_EQ(dazo.requests_to("/web").size(), 1u) << "the point of sale was loaded again";
    EXPECT_EQ(loads(dazo), (std::vector<std::string>{"1"}));
}

// However the kept page came back (opened, Home, opened again; the chrome
// rebuilt around it), a restyle leaves it drawn on the screen.
TEST(KeptShell, ThePointOfSaleStaysDrawnThroughRestylesOfTheKeptView) {
    tests::FakeDazo dazo;
    dazo.set_reply("/web", tests::FakeReply::html(COLOURED_PAGE));
    Till t(true);
    auto user = t.db->accounts->upsert({.host = dazo.base_url(),
                                        .database = "demo",
                                        .username = "anna",
                                        .name = "Anna",
                                        .session_id = dazo.open_session(2)});
    ASSERT_TRUE(t.settle_on("/home"));
    auto drawn = [&] { return page_share(t.window) > 0.8; };
    auto restyle = [&](const std::string& when) {
        for (const char* mode : {ui::theme_mode::DARK, ui::theme_mode::LIGHT}) {
            t.on_loop([&] {
                t.page->set_theme_mode(mode);
                t.page->update();
            });
            const bool dark = std::string(mode) == ui::theme_mode::DARK;
            ASSERT_TRUE(pump_until([&] { return chrome_dark(t.window) == dark; }, 30s)) << when << ": " << mode;
            // Drawn once the restyle is on the screen: a lost picture stays lost.
            EXPECT_TRUE(pump_until(drawn, 15s)) << when << ", then " << mode << ": " << page_share(t.window);
        }
    };

    t.on_loop([&] { t.app->show_shell(user); });
    ASSERT_TRUE(pump_until([&] { return !dazo.requests_to("/loaded").empty(); }, 60s));
    ASSERT_TRUE(t.settle_on("/shell"));
    ASSERT_TRUE(pump_until(drawn, 30s)) << "opened: " << page_share(t.window);
    restyle("opened");

    t.on_loop([&] { t.app->show_home(); });
    ASSERT_TRUE(t.settle_on("/home"));
    t.on_loop([&] { t.app->show_shell(user); });
    ASSERT_TRUE(pump_until([&] { return t.logged("复用壳 WebView user="); }, 30s));
    ASSERT_TRUE(t.settle_on("/shell"));
    ASSERT_TRUE(pump_until(drawn, 30s)) << "put back: " << page_share(t.window);
    restyle("put back");

    // A change of language rebuilds the chrome around the same web view.
    t.on_loop([&] { t.app->refresh_current_view(); });
    ASSERT_TRUE(pump_until([&] { return t.count("重挂壳导航") == 1; }));
    ASSERT_TRUE(t.settle_on("/shell"));
    ASSERT_TRUE(pump_until(drawn, 30s)) << "chrome rebuilt: " << page_share(t.window);
    restyle("chrome rebuilt");
    EXPECT_EQ(dazo.requests_to("/web").size(), 1u) << "the page was loaded again";
}

// The first control under `id` in the client's tree (itself included) that
// matches, or -1.
int find_node(const ui::ClientTree& tree, int id, const std::function<bool(const ui::ClientNode&)>& match,
              int depth = 0) {
    const ui::ClientNode* n = tree.node(id);
    if (!n || depth > 200) return -1;
    if (match(*n)) return id;
    for (const auto& [slot, ids] : n->slots)
        for (int child : ids)
            if (int found = find_node(tree, child, match, depth + 1); found >= 0) return found;
    return -1;
}

// Home as the window shows it and the clicks made on it, read on the GTK
// thread as each frame is painted and each event is handed to GTK.
struct HomeWatch {
    client::gtk::Renderer* renderer = nullptr;
    GtkWidget* window = nullptr;
    std::string card_key;
    // The first frame with the card on the screen and no overlay over it:
    // the card's middle in it, and the frames painted since with no message waiting.
    bool shown = false;
    int shown_x = 0, shown_y = 0;
    int frames_after = 0;
    // The pointer's arrival where it was sent, and what the last release went to.
    int pointer_x = -1, pointer_y = -1;
    bool pointer_arrived = false;
    int releases = 0;
    int released_id = 0;
    std::string released_on;

    int card_id() const {
        return find_node(renderer->tree(), 0,
                         [&](const ui::ClientNode& n) { return n.props.value("key", "") == card_key; });
    }
    // The middle of a control's widget on the screen, if it is shown.
    std::optional<std::pair<int, int>> middle(int id) const {
        GtkWidget* w = id >= 0 ? renderer->widget_of(id) : nullptr;
        int ox = 0, oy = 0, x = 0, y = 0;
        if (!w || !gtk_widget_get_mapped(w) || gtk_widget_get_allocated_width(w) <= 1 ||
            !gtk_widget_translate_coordinates(w, window, gtk_widget_get_allocated_width(w) / 2,
                                              gtk_widget_get_allocated_height(w) / 2, &x, &y))
            return std::nullopt;
        gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
        return std::pair{ox + x, oy + y};
    }
    bool covered() const {
        const auto& slots = renderer->tree().page().slots;
        auto it = slots.find("overlay");
        if (it == slots.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(), [&](int id) {
            GtkWidget* w = renderer->widget_of(id);
            return w && gtk_widget_get_mapped(w);
        });
    }
    void painted() {
        if (shown) {
            frames_after += !renderer->messages_waiting();
            return;
        }
        auto at = covered() ? std::nullopt : middle(card_id());
        if (!at) return;
        std::tie(shown_x, shown_y) = *at;
        shown = true;
    }
    void event(GdkEvent* e) {
        double rx = 0, ry = 0;
        if ((e->type == GDK_MOTION_NOTIFY || e->type == GDK_ENTER_NOTIFY) && gdk_event_get_root_coords(e, &rx, &ry) &&
            int(rx) == pointer_x && int(ry) == pointer_y)
            pointer_arrived = true;
        if (e->type != GDK_BUTTON_RELEASE) return;
        GtkWidget* w = gtk_get_event_widget(e);
        const int id = w ? GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "tessal-id")) : 0;
        const ui::ClientNode* n = id ? renderer->tree().node(id) : nullptr;
        released_id = id;
        released_on = n ? n->type + " " + n->props.dump() : w ? G_OBJECT_TYPE_NAME(w) : "nothing";
        ++releases;
    }
    // Whether the last release went to the card or to something on it.
    bool released_on_card() const {
        const int card = card_id();
        return card >= 0 && released_id != 0 &&
               find_node(renderer->tree(), card, [&](const ui::ClientNode& n) { return n.id == released_id; }) >= 0;
    }
    // A pointer click through the X server at (x, y), made once GTK has seen
    // the pointer arrive there; true once GTK has handled its release.
    bool click(int x, int y) {
        pointer_x = x, pointer_y = y;
        pointer_arrived = false;
        // From beside the place, so that arriving there is a motion even when the pointer already was.
        const std::string move = "xdotool mousemove " + std::to_string(x + 3) + " " + std::to_string(y) +
                                 " mousemove " + std::to_string(x) + " " + std::to_string(y);
        if (std::system(move.c_str()) != 0 || !pump_until([&] { return pointer_arrived; }, 60s)) return false;
        const int before = releases;
        return std::system("xdotool click 1") == 0 && pump_until([&] { return releases > before; }, 60s);
    }
};

// One click on the account's card opens its point of sale, wherever on the
// card it lands: the first right after Home shows (on a busy machine Home's
// columns settle a frame after it is first drawn, which put the card's
// "Active" chip under the pointer), and one on that chip later. The chip
// took the click and kept it from the card.
TEST(HomeCard, OneClickAnywhereOnTheCardOpensThePointOfSale) {
    tests::FakeDazo dazo;
    dazo.set_reply("/web", tests::FakeReply::html(COUNTING_PAGE));
    DazoUser user;
    Till t(true, [&](models::storefile::LocalDb& db) {
        user = db.accounts->upsert({.host = dazo.base_url(),
                                    .database = "demo",
                                    .username = "anna",
                                    .name = "Anna",
                                    .session_id = dazo.open_session(2)});
    });
    HomeWatch watch;
    watch.renderer = t.renderer.get();
    watch.window = t.window;
    watch.card_key = "account:" + user.key();
    GdkFrameClock* clock = gtk_widget_get_frame_clock(t.window);
    ASSERT_NE(clock, nullptr);
    struct Hooks {
        GdkFrameClock* clock;
        gulong painted;
        ~Hooks() {
            g_signal_handler_disconnect(clock, painted);
            gdk_event_handler_set(
                +[](GdkEvent* e, gpointer) { gtk_main_do_event(e); }, nullptr, nullptr);
        }
    } hooks{clock,
            g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](HomeWatch* w) { w->painted(); }), &watch)};
    gdk_event_handler_set(
        +[](GdkEvent* e, gpointer w) {
            static_cast<HomeWatch*>(w)->event(e);
            gtk_main_do_event(e);
        },
        &watch, nullptr);

    ASSERT_TRUE(pump_until([&] { return watch.shown; }, 60s)) << "Home drawn with the card";
    // The hand comes a moment after the eye: once what the client has got is drawn.
    ASSERT_TRUE(pump_until([&] { return watch.frames_after >= 2; }, 60s));
    ASSERT_TRUE(watch.click(watch.shown_x, watch.shown_y));
    EXPECT_TRUE(pump_until([&] { return loads(dazo).size() == 1; }, 60s))
        << "the click where the card was first drawn opened nothing; it went to " << watch.released_on;

    t.on_loop([&] { t.app->show_home(); });
    ASSERT_TRUE(t.settle_on("/home"));
    // On a loaded machine Home's columns may still reflow after the chip's
    // place was read (noticed apart); a click that this carried off the card
    // altogether is aimed again. One that lands on the card must open it.
    for (int aimed = 0; aimed < 4; ++aimed) {
        std::optional<std::pair<int, int>> chip;
        const int frames = watch.frames_after;
        ASSERT_TRUE(pump_until([&] {
            if (watch.frames_after < frames + 2) return false;
            const int card = watch.card_id();
            chip = watch.middle(card < 0 ? -1 : find_node(t.renderer->tree(), card, [&](const ui::ClientNode& n) {
                return n.type == "Container" && n.id != card;
            }));
            return chip && !watch.covered();
        })) << "the card's chip shown";
        ASSERT_TRUE(watch.click(chip->first, chip->second));
        if (watch.released_on_card()) break;
    }
    ASSERT_TRUE(watch.released_on_card()) << "every click missed the card; the last went to " << watch.released_on;
    EXPECT_TRUE(pump_until([&] { return t.logged("复用壳 WebView user="); }, 60s))
        << "the click on the card's chip opened nothing; it went to " << watch.released_on;
    ASSERT_TRUE(t.settle_on("/shell"));
    EXPECT_EQ(loads(dazo).size(), 1u) << "the kept point of sale was loaded again";
}

}  // namespace
}  // namespace tessal::controllers::app
