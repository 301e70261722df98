#include "launcher/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "client/host.hpp"
#include "client/native_runtime.hpp"
#include "controllers/station.hpp"
#include "core/device_discovery.hpp"
#include "core/device_discovery/platform/linux.hpp"
#include "core/error.hpp"
#include "core/journalkit.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/theme.hpp"
#include "core/translation/lingokit.hpp"
#include "launcher/instance.hpp"
#include "models/base.hpp"
#include "models/storefile.hpp"
#include "services/patronscreen.hpp"
#include "ui/controls.hpp"
#include "ui/runtime.hpp"
#include "views/controls/language/tonguepicker.hpp"

namespace tessal::launcher::entry {

namespace {

constexpr core::logging::ModuleLogger log{"launcher.entry"};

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

// Start-up ends on the boot screen with the reason and the database's path
// (a damaged file, a read-only or full disk all surface here).
int boot_failed(const std::string& reason, const std::filesystem::path& db_path) {
    std::string text = core::text::fmt(_("The station could not start: %s"), reason);
    if (!db_path.empty()) {
        // SQLite's own words say little about the folder itself (read-only, gone).
        if (::access(db_path.parent_path().c_str(), W_OK) != 0)
            text += "\n" + core::text::fmt(_("The data folder cannot be written: %s"), std::strerror(errno));
        text += "\n\n" + core::text::fmt(_("Database: %s"), db_path.string());
    }
    log().error("启动失败 %s db=%s", reason, db_path.string());
    client::host::report_boot_failure(text);
    return client::host::EXIT_CODE_SHOW_CONSOLE;
}

}  // namespace

void page_main(ui::Page& page, models::storefile::LocalDb& db,
               std::function<void(const std::string&)> on_boot_failure) {
    page.set_title("Tessal");
    core::theme::register_page_fonts(page);
    core::theme::apply_page_theme(page, {.theme_mode = db.settings->get_param("theme_mode", "light"),
                                         .theme_seed = db.settings->get_param("theme_seed")});
    auto& app = app_controller();
    app = std::make_unique<controllers::app::StationController>(
        page, db, controllers::app::StationControllerOptions{.on_boot_failure = std::move(on_boot_failure)});
    app->boot();
}

int main(const std::vector<std::string>& argv) {
    (void)argv;
    namespace journalkit = core::journalkit;
    std::filesystem::path data, db_path;
    auto& db = local_db();
    try {
        data = core::paths::data_dir();
        db_path = data / models::base::DB_NAME;
        data = core::paths::ensure_data_dir();
        journalkit::init_logger();
        db = std::make_unique<models::storefile::LocalDb>(data);
        journalkit::init_logger(
            journalkit::resolve_log_level({.settings_value = db->settings->get_param("log_level")}));
        // Daily files are optional: a folder that cannot be written leaves the console.
        if (db->settings->get_bool("enable_logging")) {
            journalkit::start_file_logging(
                journalkit::resolve_log_retention_days(db->settings->get_param("log_retention_days", "")));
        }
        // The language picked in the menu outlives the run; the environment
        // decides only while none is stored.
        core::translation::lingokit::init_lingokit(
            views::controls::language::tonguepicker::start_lang(*db->languages, *db->settings));
    } catch (const std::exception& e) {
        return boot_failed(e.what(), db_path);
    }
    wire_monitor_discovery();
    // The Linux web-view workaround runs in launcher/main.cpp, before GTK starts its threads.

    ui::Runtime rt(client::native_runtime::connect_logic(protocol_port()));
    // Another start on this data folder asks for the window instead of running.
    instance::ShowRequestWatch show_requests(rt.loop(), data, [] {
        if (auto& app = app_controller()) app->show_window_on_request();
    });
    rt.start([&db, &rt](ui::Page& page) {
        page_main(page, *db, [&rt](const std::string& reason) { rt.fail(std::make_exception_ptr(Error(reason))); });
    });
    rt.run();
    auto failure = rt.failure();
    // A session check or a lookup still on a worker reaches through the
    // controller: it ends before the controller goes.
    rt.stop_workers();
    app_controller().reset();
    if (failure) return boot_failed(what_of(failure, "unknown failure"), db_path);
    return 0;
}

}  // namespace tessal::launcher::entry
