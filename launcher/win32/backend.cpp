#include "launcher/win32/backend.hpp"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/error.hpp"
#include "core/journalkit.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/base.hpp"
#include "models/languages.hpp"
#include "models/settings.hpp"
#include "platform/fileops.hpp"

namespace tessal::launcher::win32 {

namespace wp = services::webportal;
namespace journalkit = core::journalkit;

namespace {

constexpr core::logging::ModuleLogger log{"launcher.backend"};

// The language picked in the menu while it names an active language, as the
// language menu decides it on Linux; else the environment decides.
std::optional<std::string> start_lang(models::languages::LanguageStore& langs,
                                      models::settings::SettingsStore& settings) {
    std::string stored = core::text::trim(settings.get_param("default_lang", ""));
    if (stored.empty()) return std::nullopt;
    auto lang = langs.find(stored);
    if (!lang || !lang->active) return std::nullopt;
    return lang->code;
}

// The boot's check of the fixed port: a stale copy of ours is ended; a busy
// port makes the bridge take one the system assigns.
void check_vevivi_port(int port) {
    if (port <= 0 || port > 65535 || !wp::local_port_in_use(port)) return;
    if (wp::reclaim_our_vevivi_port(port)) {
        log().info("已回收本应用残留的 JS 桥端口 port=%s", port);
        return;
    }
    log().warning("启动时 JS 桥固定端口已被占用 port=%s", port);
}

// The station's per-user folder: %LOCALAPPDATA%\Tessal, the known folder
// when the variable is missing. Never the program's folder, which the user
// may not write to.
std::filesystem::path application_support() {
    if (auto v = platform::files::env_dir("LOCALAPPDATA")) return *v / "Tessal";
    wchar_t* found = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &found) != S_OK)
        throw std::runtime_error("the local application data folder cannot be found");
    std::filesystem::path p = found;
    CoTaskMemFree(found);
    return p / "Tessal";
}

// Loads the language's catalogue; one that cannot be read leaves the source
// texts and a notice for the cashier.
void load_catalogue(const std::optional<std::string>& lang, std::vector<std::string>& notices) {
    try {
        core::translation::lingokit::init_lingokit(lang);
    } catch (const std::exception& e) {
        log().warning("翻译无法加载，界面回落为英文 msgid error=%s", e.what());
        std::string notice =
            core::text::fmt(_("The translations cannot be read (%s). The texts are shown in English."), e.what());
        if (std::find(notices.begin(), notices.end(), notice) == notices.end()) notices.push_back(std::move(notice));
    }
}

// The folders beside the program: without data the store cannot be made; without
// lingokit the station goes on in the source texts.
void check_resources(std::vector<std::string>& notices) {
    namespace fs = std::filesystem;
    const fs::path root = core::translation::lingokit::SRC_ROOT();
    std::vector<fs::path> looked = core::paths::app_root_search_path();
    if (std::find(looked.begin(), looked.end(), root) == looked.end()) looked.insert(looked.begin(), root);
    auto where = [&](const char* name) {
        std::string list;
        for (const auto& dir : looked) list += (list.empty() ? "" : ", ") + platform::files::utf8(dir / name);
        return list;
    };
    std::error_code ec;
    if (!fs::is_directory(root / "lingokit", ec)) {
        log().warning("未找到 lingokit 目录 looked=%s", where("lingokit"));
        notices.push_back(core::text::fmt(
            _("The folder lingokit with the translations is missing (looked for: %s). The texts are shown in English."),
            where("lingokit")));
    }
    if (!fs::is_directory(root / "data", ec))
        throw Error(core::text::fmt(_("The folder data with the station's seed files is missing (looked for: %s)."),
                                    where("data")),
                    ErrorKind::not_found);
}

}  // namespace

void use_storage_folder() {
    if (platform::files::env_dir("VEXL_APP_STORAGE_DATA")) return;
    const std::filesystem::path data = application_support() / "data";
    if (_wputenv_s(L"VEXL_APP_STORAGE_DATA", data.c_str()) != 0)
        throw std::runtime_error("VEXL_APP_STORAGE_DATA cannot be set");
}

BackEndStart start_back_end() {
    BackEndStart out;
    auto be = std::make_unique<BackEnd>();
    try {
        // The install ships no database folder: the data folder is the
        // user's own. One station per data folder, decided before the
        // database is opened.
        use_storage_folder();
        // This start's own messages in the environment's language; the
        // language stored in the database takes over once it is open.
        load_catalogue(std::nullopt, out.notices);
        check_resources(out.notices);
        be->data_dir = core::paths::ensure_data_dir();
        be->lock = wp::acquire_instance_lock(platform::files::utf8(be->data_dir));
        if (!be->lock) {
            out.held_elsewhere = true;
            return out;
        }
        journalkit::init_logger();
        be->db = std::make_unique<models::storefile::LocalDb>(be->data_dir);
        auto& settings = *be->db->settings;
        journalkit::init_logger(journalkit::resolve_log_level({.settings_value = settings.get_param("log_level")}));
        if (settings.get_bool("enable_logging"))
            journalkit::start_file_logging(
                journalkit::resolve_log_retention_days(settings.get_param("log_retention_days", "")));
        load_catalogue(start_lang(*be->db->languages, settings), out.notices);

        const auto port = settings.get_int("js_vevivi_port", wp::DEFAULT_JS_VEVIVI_PORT);
        check_vevivi_port(static_cast<int>(port));
        // No page is there to take a call: every call is refused before it
        // reaches this handler (no page holds the run's token); were one let
        // through, it is logged and refused, so a client never counts it as
        // done.
        auto [server, busy] = wp::start_webportal(
            [](const std::string& method, const nlohmann::json&, const std::optional<nlohmann::json>&) {
                log().warning("JS 桥调用无页面处理 method=%s", method);
                throw Error("no page takes bridge calls in this build", ErrorKind::other);
            },
            {.port = port});
        if (busy) log().warning("JS 桥端口 %s 不可用，改用 %s", *busy, server->port());
        be->bridge = server;
        log().info("后端已启动 data=%s db=%s bridge=%s", platform::files::utf8(be->data_dir),
                   platform::files::utf8(be->data_dir / models::base::DB_NAME), server->port());
    } catch (const std::exception& e) {
        log().error("启动失败 %s", e.what());
        out.error = e.what();
        return out;
    }
    out.back_end = std::move(be);
    return out;
}

}  // namespace tessal::launcher::win32
