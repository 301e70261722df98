#include "launcher/entry.hpp"

#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>

#include "client/native_runtime.hpp"
#include "controllers/station.hpp"
#include "core/device_discovery.hpp"
#include "core/device_discovery/platform/linux.hpp"
#include "core/error.hpp"
#include "core/journalkit.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/theme.hpp"
#include "core/translation/lingokit.hpp"
#include "launcher/instance.hpp"
#include "models/storefile.hpp"
#include "services/patronscreen.hpp"
#include "ui/controls.hpp"
#include "ui/runtime.hpp"

namespace tessal::launcher::entry {

namespace {

// Owned for the life of the process, as every screen reads it.
std::unique_ptr<models::storefile::LocalDb>& local_db() {
    static std::unique_ptr<models::storefile::LocalDb> db;
    return db;
}

// The application object lives as long as the page it serves.
std::unique_ptr<controllers::app::StationController>& app_controller() {
    static std::unique_ptr<controllers::app::StationController> app;
    return app;
}

std::int64_t protocol_port() {
    const char* v = std::getenv("VEXL_OVRIN_VEVIVI_PORT");
    std::string_view s = v ? v : "";
    std::int64_t port = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        throw Error("VEXL_OVRIN_VEVIVI_PORT is not a port number", ErrorKind::invalid);
    return port;
}

std::vector<services::patronscreen::DiscoveredMonitor> as_monitors(
    const std::vector<core::device_discovery::DiscoveredDevice>& devices) {
    std::vector<services::patronscreen::DiscoveredMonitor> out;
    for (const auto& d : devices) {
        std::map<std::string, std::string> extras;
        for (auto it = d.extras.begin(); it != d.extras.end(); ++it) extras[it.key()] = core::text::text_of(it.value());
        out.push_back({.name = d.name, .extras = std::move(extras)});
    }
    return out;
}

// The customer display names its monitors after what device discovery found.
void wire_monitor_discovery() {
    services::patronscreen::set_monitor_discovery({
        .list_monitor_devices = [] { return as_monitors(core::device_discovery::list_devices("monitor")); },
        .scan_monitors = [] { return as_monitors(core::device_discovery::platform::linux_::scan_monitors()); },
    });
}

}  // namespace

void page_main(ui::Page& page, models::storefile::LocalDb& db) {
    page.set_title("Tessal");
    core::theme::register_page_fonts(page);
    core::theme::apply_page_theme(page, {.theme_mode = db.settings->get_param("theme_mode", "light"),
                                         .theme_seed = db.settings->get_param("theme_seed")});
    auto& app = app_controller();
    app = std::make_unique<controllers::app::StationController>(page, db);
    app->boot();
}

int main(const std::vector<std::string>& argv) {
    (void)argv;
    namespace journalkit = core::journalkit;
    auto data = core::paths::ensure_data_dir();
    journalkit::init_logger();
    auto& db = local_db();
    db = std::make_unique<models::storefile::LocalDb>(data);
    journalkit::init_logger(journalkit::resolve_log_level({.settings_value = db->settings->get_param("log_level")}));
    if (db->settings->get_bool("enable_logging")) {
        journalkit::setup_file_logging(
            journalkit::resolve_log_retention_days(db->settings->get_param("log_retention_days", "")));
    }
    core::translation::lingokit::init_lingokit();
    wire_monitor_discovery();
    // The Linux web-view workaround runs in launcher/main.cpp, before GTK starts its threads.

    ui::Runtime rt(client::native_runtime::connect_logic(protocol_port()));
    // Another start on this data folder asks for the window instead of running.
    instance::ShowRequestWatch show_requests(rt.loop(), data, [] {
        if (auto& app = app_controller()) app->show_window_on_request();
    });
    rt.start([&db](ui::Page& page) { page_main(page, *db); });
    rt.run();
    app_controller().reset();
    return 0;
}

}  // namespace tessal::launcher::entry
