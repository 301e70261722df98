// The kept point-of-sale page across screens, drawn by the real renderer with
// WebKit: an order in progress lives in the page, so nothing but a reload the
// user asks for may load it again. The page counts its own loads and tells
// the fake server each time.
#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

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

    // own_display: for pixels read from the screen.
    explicit Till(bool own_display = false) {
        own_display ? tests::gtk::gui_env_own_display() : tests::gtk::gui_env();
        std::filesystem::create_directories(scratch.db);
        db = std::make_unique<models::storefile::LocalDb>(scratch.db);
        db->settings->set_param("js_vevivi_port", "0");  // the bridge on a port of its own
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

}  // namespace
}  // namespace tessal::controllers::app
