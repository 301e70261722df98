// screens_shot: draws one of the controller's screens with a shop's worth of
// data through the GTK renderer and saves a screenshot.
//   screens_shot --screen home|services|devices|settings [--section S] [--setting key=value]...
//                [--dark 1] [--click KEY] --out x.png [--size WxH]
// The shot is taken once the window has settled (settled_shot.hpp); with
// --setting developer_mode=1 the emulator strip frames the screen and the shot
// also waits until it has sized the window.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "client/gtk/renderer.hpp"
#include "client/gtk/sample/settled_shot.hpp"
#include "controllers/station.hpp"
#include "core/theme.hpp"
#include "models/storefile.hpp"
#include "tests/models/support.hpp"
#include "ui/runtime.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/settings.hpp"

namespace {

using namespace tessal;
namespace dd = core::device_discovery::types;

// Filled by main from the command line. With no flags it asks for the light home screen in a 1280
// by 800 window.
struct Args {
    std::string screen = "home";
    bool dark = false;
    std::string out;
    std::string click;    // key of a control to click once the screen shows
    std::string section;  // of the settings screen
    // Key and value pairs in command line order. They are written to the database before the
    // controller is built, so its first screen already sees them.
    std::vector<std::pair<std::string, std::string>> settings;
    int width = 1280, height = 800;
};

// Fills the scratch database with fixed accounts, devices and services. Names and states set here
// can show up in the screens, so a change may call for new reference pictures. Devices go in
// before services because two services refer to a device by the id its upsert returned.
void seed_shop(models::storefile::LocalDb& db) {
    auto& s = *db.accounts;
    auto anna = s.upsert({.host = "https://erp.example.com",
                          .database = "shop",
                          .username = "anna@example.org",
                          .name = "Anna Berg",
                          .session_id = "s1"});
    // Uses the key of the stored record, so the account is addressed as the store knows it.
    s.touch_last_webview(anna.key());
    s.upsert({.host = "https://erp.example.com",
              .database = "shop",
              .username = "marco@example.org",
              .name = "Marco Rossi",
              .session_id = ""},
             {.make_active = false});
    s.upsert({.host = "http://192.168.1.20:8069",
              .database = "warehouse",
              .username = "admin",
              .name = "Back office",
              .session_id = "s3"},
             {.make_active = false});
    // The other two accounts are added with make_active off, and this call settles that anna is
    // the active one whatever the order of the inserts.
    s.make_active(anna.key());
    auto& d = *db.devices;
    auto receipt = d.upsert({.name = "EPSON TM-T20III",
                             .type_identifier = "printer",
                             .connection_identifier = "direct",
                             .identifier = "EPSON_TM_T20III",
                             .manufacturer = "EPSON",
                             .attributes = models::devices::Json{{"paper_width_mm", 80}, {"dpi", 203}}});
    d.upsert({.name = "Kitchen printer",
              .type_identifier = "printer",
              .connection_identifier = "network",
              .identifier = "192.168.1.60:9100"});
    auto scale = d.upsert({.name = "CAS PD-II scale",
                           .type_identifier = "scale",
                           .connection_identifier = "serial",
                           .identifier = "/dev/ttyUSB0"});
    d.upsert({.name = "Customer screen",
              .type_identifier = "display",
              .connection_identifier = "direct",
              .identifier = "HDMI-1"});
    auto& st = *db.service_store;
    st.upsert({.identifier = "printer",
               .name = "Front counter receipts",
               .default_device_id = receipt.id,
               .subtype = "printer_receipt",
               .auto_start = true});
    // Has no default device, unlike the other two services, so the screens also get a service with
    // nothing assigned.
    st.upsert({.identifier = "printer", .name = "Invoices", .subtype = "printer_invoice"});
    st.upsert({.identifier = "scale", .name = "Deli scale", .default_device_id = scale.id, .auto_start = false});
}

// Depth-first search: the control itself is tested first, then the children of each slot in turn.
// The first match wins, and a null control or a key found nowhere gives null.
ui::ControlPtr find_key(const ui::ControlPtr& c, const std::string& key) {
    if (!c) return nullptr;
    if (c->get("key") == key) return c;
    for (const auto& slot : c->slot_names())
        for (const auto& child : c->slot(slot))
            if (auto f = find_key(child, key)) return f;
    return nullptr;
}

// Handed to the controller as its device discovery, so the list does not depend on the hardware of
// the machine. Three ids equal the identifiers of seeded devices. Zebra_ZD421 is discovered but
// not seeded, while the kitchen printer is seeded but not discovered.
std::vector<dd::DiscoveredDevice> discovered() {
    return {{.id = "EPSON_TM_T20III",
             .name = "EPSON TM-T20III",
             .category = "printer",
             .type_identifiers = {"printer"},
             .connection = "direct"},
            {.id = "/dev/ttyUSB0",
             .name = "USB serial (ttyUSB0)",
             .category = "serial",
             .type_identifiers = {"scale"},
             .connection = "serial"},
            {.id = "Zebra_ZD421",
             .name = "Zebra ZD421",
             .category = "printer",
             .type_identifiers = {"printer"},
             .connection = "direct"},
            {.id = "HDMI-1",
             .name = "HDMI-1 1920x1080",
             .category = "monitor",
             .type_identifiers = {"display"},
             .connection = "direct"}};
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before the flags are read because GTK takes its own options out of argv, which would
    // otherwise upset the pairing below.
    gtk_init(&argc, &argv);
    Args a;
    // Flags are read two at a time, so each needs a value: "--screen home --dark" stays light, as
    // the last word has no partner. An unknown flag is skipped together with its value. A setting
    // is split at its first equals sign, so "a=b=c" stores "b=c" under "a".
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--screen") a.screen = v;
        else if (k == "--dark") a.dark = v == "1";
        else if (k == "--out") a.out = v;
        else if (k == "--click") a.click = v;
        else if (k == "--section") a.section = v;
        else if (k == "--setting" && v.find('=') != std::string::npos)
            a.settings.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        else if (k == "--size") std::sscanf(v.c_str(), "%dx%d", &a.width, &a.height);
    }
    // Declared before the database so that it is destroyed after it.
    models::testing::Scratch scratch;
    std::filesystem::create_directories(scratch.db);
    models::storefile::LocalDb db(scratch.db);
    seed_shop(db);
    for (const auto& [k, v] : a.settings) db.settings->set_param(k, v);

    // The runtime takes one end of the channel and the GTK renderer the other, which lets the
    // screen logic and the window run on separate threads.
    auto [logic_end, client_end] = ui::transport::make_channel();
    ui::Runtime rt(logic_end);
    std::unique_ptr<controllers::app::StationController> app;
    // Atomic because page tasks set them while the window's side reads them. With no key to click,
    // clicked starts out true and the shot waits for settled alone.
    std::atomic<bool> settled{false}, clicked{a.click.empty()};
    rt.start([&](ui::Page& page) {
        core::theme::register_page_fonts(page);
        core::theme::apply_page_theme(page, {.theme_mode = a.dark ? "dark" : "light"});
        app = std::make_unique<controllers::app::StationController>(
            page, db,
            controllers::app::StationControllerOptions{.discover_devices = discovered, .desktop_window = false});
        // Any name not matched here, including a misspelt one, falls through to the services
        // screen.
        if (a.screen == "home") app->show_home();
        else if (a.screen == "devices") app->show_devices();
        else if (a.screen == "settings" && a.section.empty()) app->show_settings();
        else if (a.screen == "settings")
            app->navigate([&app, section = a.section] { return views::settings::build_at(*app, section); });
        else app->show_services();
        if (!a.click.empty())
            page.run_task([&page, &clicked, key = a.click]() -> asio::awaitable<void> {
                // Once the screen has built the control (bounded: a missing key ends as a failed shot).
                for (int i = 0; i < 600 && !clicked; ++i) {
                    // Looks through all views again on each try, up to 600 tries 100 ms apart, so
                    // about a minute. If the key never appears, clicked stays false and the shot
                    // never becomes ready.
                    for (const auto& v : page.views())
                        if (auto c = find_key(v, key); c && !clicked) {
                            ui::Event e{};
                            e.control = c;
                            if (auto h = c->handler("click")) h(e);
                            // Set only after the handler has returned, so the shot cannot be
                            // released before the click was handled. It also keeps a second view
                            // with the same key from being clicked.
                            clicked = true;
                        }
                    if (!clicked) co_await ui::sleep(std::chrono::milliseconds(100));
                }
            });
        // The emulator sizes the window once the host is ready: wait for its pass.
        page.run_task([&app, &settled]() -> asio::awaitable<void> {
            // Null when there is no emulator, in which case the loop below is skipped and settled
            // is set at once. Otherwise the host must be ready and a sizing pass, if there is one,
            // must be done. The pass is fetched anew on each check.
            auto* emu = app->emulator;
            auto sized = [emu] {
                auto pass = emu->sizing_pass();
                return emu->linux_host_ready() && (!pass || pass->done());
            };
            while (emu && !sized()) co_await ui::sleep(std::chrono::milliseconds(100));
            settled = true;
        });
    });
    // The runtime gets its own thread because gtk_main holds this one until the window is gone.
    std::thread logic([&rt] { rt.run(); });

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), a.width, a.height);
    // Destroying the window is what ends gtk_main, and the save callback below relies on it.
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    client::gtk::RendererOptions ro;
    ro.window = GTK_WINDOW(win);
    ro.assets_dir = std::string(TESSAL_SOURCE_ROOT) + "/assets";
    client::gtk::Renderer renderer(client_end, ro);
    gtk_container_add(GTK_CONTAINER(win), renderer.root());
    gtk_widget_show(win);
    renderer.start();
    int rc = 0;
    renderer.on_first_frame([&] {
        client::gtk::sample::save_when_settled(
            win, renderer, {.path = a.out, .ready = [&] { return settled.load() && clicked.load(); }},
            [&rc, win](bool ok) {
                // The result becomes the exit code, which is how a calling test learns that the
                // save failed. It must be set before the window is destroyed, since that leads to
                // the return from main.
                rc = ok ? 0 : 1;
                gtk_widget_destroy(win);
            });
    });
    gtk_main();
    // The order matters: stop the runtime, wait for its thread, and only then destroy the
    // controller. The page tasks hold a reference to app and could still be using it until the
    // join returns.
    rt.stop();
    logic.join();
    app.reset();
    return rc;
}
