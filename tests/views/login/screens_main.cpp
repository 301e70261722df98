// login_screens: the login view and the account list drawn by the GTK
// renderer, for the reviewed screenshots.
//   login_screens --screen login|login-dbs|login-error|user-add-error|accounts [--mode light|dark]
//                 [--screenshot out.png] [--settle ms] [--size WxH]
#include <chrono>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "client/gtk/sample/screen_host.hpp"
#include "controllers/app.hpp"
#include "models/store.hpp"
#include "services/rpc/avatar.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "ui/page.hpp"
#include "views/controls/account/accountnew.hpp"
#include "views/controls/account/accountroll.hpp"
#include "views/login/form.hpp"

namespace {

using namespace tessal;

// A round picture for the account with an avatar, made here so no file is needed.
std::string avatar_data_url() {
    // Eight bits a sample and no alpha: three bytes a pixel, which the x * 3 below relies on.
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
    // A row may be padded beyond its 64 * 3 = 192 bytes, so rows are stepped by the stride.
    int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            guchar* p = px + y * stride + x * 3;
            // The head is a circle of radius 12 (144 = 12 * 12) around (32, 24). The body has
            // radius 26 around (32, 64), just below the last row, so only its upper part shows.
            // Pixel (32, 40) is outside the head (256) but inside the body (576 < 676).
            bool head = (x - 32) * (x - 32) + (y - 24) * (y - 24) < 144;
            bool body = (x - 32) * (x - 32) + (y - 64) * (y - 64) < 676;
            // The background 40, 130, 120 is the colour screens_test.cpp probes for in the account
            // list, so the two change together.
            p[0] = head || body ? 250 : 40;
            p[1] = head || body ? 220 : 130;
            p[2] = head || body ? 180 : 120;
        }
    gchar* buf = nullptr;
    gsize len = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
    g_object_unref(pb);
    // The PNG is copied because buf belongs to GLib and has to go back through g_free.
    std::vector<std::uint8_t> bytes(buf, buf + len);
    g_free(buf);
    return services::rpc::avatar::bytes_to_avatar_b64(bytes);
}

}  // namespace

// Picks the screen, then hands the whole command line to run_screen_sample with a builder for the
// view.
int main(int argc, char** argv) {
    std::string screen = "login";
    // Stops one short of the end so that argv[i + 1] exists: a trailing --screen without a value
    // leaves "login", and of several the last wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--screen") screen = argv[i + 1];
    // Lives in main so that it outlasts the run; only login-dbs talks to it.
    tests::FakeDazo dazo({.databases = {"demo", "shop", "archive"}});
    const std::string dazo_address = "127.0.0.1:" + std::to_string(dazo.port());

    return client::gtk::sample::run_screen_sample(
        argc, argv, [&](controllers::app::AppController& app) -> ui::ControlPtr {
            if (screen == "accounts") {
                auto& store = app.store;
                // Three accounts that differ in what they fill in: one with name, session and
                // picture, one active without name or picture, and one with a very long host and
                // name and no session.
                store.upsert({.host = "https://erp.example.com",
                              .database = "prod",
                              .username = "anna.berg",
                              .name = "Anna Berg",
                              .uid = 7,
                              .session_id = "s1",
                              .avatar = avatar_data_url()},
                             {.make_active = false});
                store.upsert({.host = "http://192.168.1.20:8069",
                              .database = "shop",
                              .username = "cashier2",
                              .uid = 9,
                              .session_id = "s2"},
                             {.make_active = true});
                store.upsert({.host = "https://a-very-long-subdomain-of-the-company.eu-west.example-hosting.com",
                              .database = "archive",
                              .username = "bookkeeping",
                              .name = "Bookkeeping and year-end closing department account",
                              .uid = 12},
                             {.make_active = false});
                return views::controls::account::accountroll::build(app);
            }
            // Stored before the view is built, so the add-account form opens with an active
            // account already there.
            if (screen == "user-add-error")
                app.store.upsert(
                    {.host = "https://erp.example.com", .database = "prod", .username = "anna.berg", .uid = 7},
                    {.make_active = true});
            auto view = screen == "user-add-error" ? views::controls::account::accountnew::build(app)
                                                   : views::login::build(app);
            // Both views are driven through the same LoginScreen, so the steps below serve either.
            auto s = views::login::form::LoginScreen::of(view);
            if (screen == "login-dbs" || screen == "login-error" || screen == "user-add-error") {
                // The error screens need a port where nothing listens, so that the database
                // request fails.
                const std::string address = screen == "login-dbs" ? dazo_address : std::string("127.0.0.1:1");
                const bool pick = screen == "login-dbs";
                // Once the view is on the page, as a user leaving the address field.
                app.page.run_task([s, address, pick]() -> asio::awaitable<void> {
                    s->server.host->set_value(address);
                    s->refresh_databases();
                    if (!pick) co_return;
                    // Waits for the database row at most 200 times 10 ms, about two seconds, and
                    // then goes on regardless. A visibility that was never set counts as hidden.
                    for (int i = 0; i < 200 && !s->auth.database_row->visible().value_or(false); ++i)
                        co_await ui::sleep(std::chrono::milliseconds(10));
                    // The value is set first and the select handler called by hand after it,
                    // standing in for a user's choice.
                    s->auth.database->set_value("demo");
                    s->on_database_select();
                    s->auth.username->set_value("anna.berg");
                    s->auth.password->set_value("secret");
                    s->app.page.update();
                });
            }
            return view;
        });
}
