// login_screens: the login view and the account list drawn by the GTK
// renderer, for the reviewed screenshots.
//   login_screens --screen login|login-dbs|login-error|accounts [--mode light|dark]
//                 [--screenshot out.png] [--settle ms] [--size WxH]
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "client/gtk/renderer.hpp"
#include "controllers/app.hpp"
#include "core/theme.hpp"
#include "models/storefile.hpp"
#include "services/rpc/avatar.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/models/support.hpp"
#include "ui/runtime.hpp"
#include "views/controls/account/accountroll.hpp"
#include "views/login/form.hpp"

namespace {

using namespace tessal;
using models::users::DazoUser;

// Only what the two screens reach of the controller.
class ShotApp : public controllers::app::AppController {
public:
    ShotApp(ui::Page& p, models::storefile::LocalDb& d) : AppController(p, d, *d.accounts, *d.settings) {}
    void show_login(controllers::app::ShowLoginOptions) override {}
    void show_accounts() override {}
    void show_accountroll() override {}
    void show_accountnew() override {}
    void show_home() override {}
    void show_services() override {}
    void show_devices() override {}
    void show_settings() override {}
    void show_shell(std::optional<DazoUser>) override {}
    void check_for_updates_manual() override {}
    void refresh_current_view() override {}
    void refresh_tonguepicker() override {}
    bool snack(const std::string&) override { return true; }
    void show_nav_splash(controllers::app::ShowNavSplashOptions) override {}
    void hide_nav_splash() override {}
    void bind_shell_nav_body(ui::ControlPtr) override {}
    void note_shell_chrome_desktop(bool) override {}
    void bind_shell_webview(ui::ControlPtr) override {}
    void discard_shell_cache() override {}
    void bind_address_bar_lingokit(std::function<void()>) override {}
    void refresh_address_bar_lingokit() override {}
    void remember_shell_url(const std::string&, const std::string&) override {}
    std::string shell_start_url(const DazoUser& u) override { return u.web_url(); }
    void clear_shell_url() override {}
    bool handle_shell_web_login(DazoUser&, const std::string&) override { return false; }
    std::vector<core::device_discovery::types::DiscoveredDevice> discover_devices() override { return {}; }
    void notify_vevivi_port_busy(int) override {}
    bool webview_supported() const override { return true; }
    bool linux_webview_covers_zendra() const override { return false; }
    bool suspend_linux_webview_overlay() override { return false; }
    void resume_linux_webview_overlay() override {}
    void set_shell_webview_visible(bool) override {}
    ui::ControlPtr bind_linux_popup_overlay(ui::ControlPtr menu) override { return menu; }
};

struct Args {
    std::string screen = "login";
    std::string mode = "light";
    std::string screenshot;
    int settle_ms = 1500;
    int width = 1280, height = 720;
};

// A round picture for the account with an avatar, made here so no file is needed.
std::string avatar_data_url() {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
    int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            guchar* p = px + y * stride + x * 3;
            bool head = (x - 32) * (x - 32) + (y - 24) * (y - 24) < 144;
            bool body = (x - 32) * (x - 32) + (y - 64) * (y - 64) < 676;
            p[0] = head || body ? 250 : 40;
            p[1] = head || body ? 220 : 130;
            p[2] = head || body ? 180 : 120;
        }
    gchar* buf = nullptr;
    gsize len = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
    g_object_unref(pb);
    std::vector<std::uint8_t> bytes(buf, buf + len);
    g_free(buf);
    return services::rpc::avatar::bytes_to_avatar_b64(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--screen") a.screen = v;
        else if (k == "--mode") a.mode = v;
        else if (k == "--screenshot") a.screenshot = v;
        else if (k == "--settle") a.settle_ms = std::stoi(v);
        else if (k == "--size") std::sscanf(v.c_str(), "%dx%d", &a.width, &a.height);
    }

    models::testing::Scratch scratch;
    std::filesystem::create_directories(scratch.db);
    models::storefile::LocalDb db(scratch.db);
    tests::FakeDazo dazo({.databases = {"demo", "shop", "archive"}});
    std::unique_ptr<ShotApp> app;

    auto [logic_end, client_end] = ui::transport::make_channel();
    ui::Runtime rt(logic_end);
    const std::string dazo_address = "127.0.0.1:" + std::to_string(dazo.port());
    rt.start([&](ui::Page& page) {
        core::theme::register_page_fonts(page);
        core::theme::apply_page_theme(page, {.theme_mode = a.mode});
        app = std::make_unique<ShotApp>(page, db);
        if (a.screen == "accounts") {
            auto& store = *db.accounts;
            store.upsert({.host = "https://erp.example.com", .database = "prod", .username = "anna.berg",
                          .name = "Anna Berg", .uid = 7, .session_id = "s1", .avatar = avatar_data_url()},
                         {.make_active = false});
            store.upsert({.host = "http://192.168.1.20:8069", .database = "shop", .username = "cashier2",
                          .uid = 9, .session_id = "s2"},
                         {.make_active = true});
            store.upsert({.host = "https://a-very-long-subdomain-of-the-company.eu-west.example-hosting.com",
                          .database = "archive",
                          .username = "bookkeeping",
                          .name = "Bookkeeping and year-end closing department account",
                          .uid = 12},
                         {.make_active = false});
            page.set_views({views::controls::account::accountroll::build(*app)});
            page.update();
            return;
        }
        auto view = views::login::build(*app);
        auto screen = views::login::form::LoginScreen::of(view);
        page.set_views({view});
        page.update();
        if (a.screen == "login-dbs" || a.screen == "login-error") {
            screen->server.host->set_value(a.screen == "login-dbs" ? dazo_address : std::string("127.0.0.1:1"));
            screen->refresh_databases();
        }
        if (a.screen == "login-dbs") {
            page.run_task([screen]() -> asio::awaitable<void> {
                for (int i = 0; i < 200 && !screen->auth.database_row->visible().value_or(false); ++i)
                    co_await ui::sleep(std::chrono::milliseconds(10));
                screen->auth.database->set_value("demo");
                screen->on_database_select();
                screen->auth.username->set_value("anna.berg");
                screen->auth.password->set_value("secret");
                screen->app.page.update();
            });
        }
    });
    std::thread logic([&rt] { rt.run(); });

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), a.width, a.height);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    client::gtk::RendererOptions ro;
    ro.window = GTK_WINDOW(win);
    ro.assets_dir = std::string(TESSAL_SOURCE_ROOT) + "/assets";
    client::gtk::Renderer renderer(client_end, ro);
    gtk_container_add(GTK_CONTAINER(win), renderer.root());
    gtk_widget_show(win);
    renderer.start();

    struct Shot {
        Args* args;
        GtkWidget* win;
        int rc = 0;
    } shot{&a, win};
    renderer.on_first_frame([&shot] {
        if (shot.args->screenshot.empty()) return;
        g_timeout_add(static_cast<guint>(shot.args->settle_ms), +[](gpointer d) -> gboolean {
            auto* s = static_cast<Shot*>(d);
            GdkWindow* gw = gtk_widget_get_window(s->win);
            int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
            GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
            GError* err = nullptr;
            if (!pb || !gdk_pixbuf_save(pb, s->args->screenshot.c_str(), "png", &err, nullptr)) {
                std::fprintf(stderr, "login_screens: screenshot failed: %s\n", err ? err->message : "no image");
                s->rc = 1;
            }
            if (pb) g_object_unref(pb);
            if (err) g_error_free(err);
            gtk_widget_destroy(s->win);
            return G_SOURCE_REMOVE;
        }, &shot);
    });
    gtk_main();
    rt.stop();
    logic.join();
    app.reset();
    db.close();
    return shot.rc;
}
