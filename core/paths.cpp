#include "core/paths.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/logging.hpp"
#include "platform/fileops.hpp"

namespace fs = std::filesystem;

namespace tessal::core::paths {

namespace {

constexpr logging::ModuleLogger log{"core.paths"};

// Unset and empty are the same thing for every variable read here. Folders
// come through platform::files::env_dir, which reads them wide on Windows.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::mutex hook_mu;
detail::RenameFn rename_hook;

void rename_file(const fs::path& from, const fs::path& to) {
    detail::RenameFn fn;
    {
        std::lock_guard lock(hook_mu);
        fn = rename_hook;
    }
    if (fn) fn(from, to);
    else fs::rename(from, to);
}

bool exists_any(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

constexpr const char* SIDE_SUFFIXES[] = {"-wal", "-journal"};

fs::path with_suffix(fs::path p, const char* suffix) { return p += suffix; }

// Rows of an unfinished write-ahead log or rollback journal live beside the
// file: a plain rename or byte copy of the main file would lose them.
bool has_side_files(const fs::path& db) {
    for (const char* suffix : SIDE_SUFFIXES)
        if (exists_any(with_suffix(db, suffix))) return true;
    return false;
}

[[noreturn]] void sqlite_failure(sqlite3* db, const char* what, const fs::path& p) {
    std::string message = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    throw fs::filesystem_error(message, p, std::make_error_code(std::errc::io_error));
}

struct SqliteHandle {
    sqlite3* db = nullptr;
    ~SqliteHandle() { sqlite3_close_v2(db); }
    void open(const fs::path& p, int flags) {
        if (sqlite3_open_v2(platform::files::utf8(p).c_str(), &db, flags, nullptr) != SQLITE_OK)
            sqlite_failure(db, "sqlite open", p);
        sqlite3_busy_timeout(db, 2000);
    }
};

// Folds the log back into the main file. Throws when another connection keeps
// it in use, so that the caller copies instead of moving a live file.
void fold_side_files(const fs::path& db_path) {
    {
        SqliteHandle h;
        h.open(db_path, SQLITE_OPEN_READWRITE);
        int log = -1, done = -1;
        // Reading the schema also rolls a hot rollback journal back.
        if (sqlite3_exec(h.db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_wal_checkpoint_v2(h.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done) != SQLITE_OK)
            sqlite_failure(h.db, "sqlite checkpoint", db_path);
    }
    if (has_side_files(db_path))
        throw fs::filesystem_error("database still in use", db_path,
                                   std::make_error_code(std::errc::device_or_resource_busy));
}

// A consistent snapshot of a database with its log, through SQLite's backup.
void backup_database(const fs::path& src, const fs::path& dest) {
    SqliteHandle from, to;
    from.open(src, SQLITE_OPEN_READONLY);
    to.open(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE);
    sqlite3_backup* b = sqlite3_backup_init(to.db, "main", from.db, "main");
    if (!b) sqlite_failure(to.db, "sqlite backup", dest);
    const int step = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (step != SQLITE_DONE) {
        std::error_code ec;
        fs::remove(dest, ec);
        sqlite_failure(to.db, "sqlite backup", dest);
    }
}

// Moves an older database file, its log folded in first.
void move_database(const fs::path& from, const fs::path& to) {
    if (has_side_files(from)) fold_side_files(from);
    rename_file(from, to);
}

// Copies contents, permission bits and timestamps; fails when dest exists.
// A database with a log beside it is copied through SQLite, log included.
void copy_with_metadata(const fs::path& src, const fs::path& dest) {
    if (exists_any(dest)) throw fs::filesystem_error("copy", src, dest, std::make_error_code(std::errc::file_exists));
    if (has_side_files(src)) backup_database(src, dest);
    else fs::copy_file(src, dest, fs::copy_options::none);
    platform::files::copy_mode_and_times(src, dest);
}

fs::path home_dir() {
    if (auto h = platform::files::env_dir("HOME")) return *h;
    return platform::files::home_dir();
}

// This module's own file (the source file in a Linux build, the program on
// Windows) and the resource folders beside the program.
fs::path module_file() {
    fs::path here = detail::module_origin();
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(here), ec);
    return ec ? here : resolved;
}

std::vector<fs::path> module_search_path() {
    fs::path exe = platform::files::executable_path();
    if (exe.empty()) return {};
    fs::path dir = exe.parent_path();
    return {dir, (dir / ".." / "share" / "tessal").lexically_normal()};
}

}  // namespace

namespace detail {

fs::path app_src_root_from(const fs::path& here, const std::vector<fs::path>& search_path) {
    fs::path folder = here.parent_path();
    if (folder.filename() == "core") {
        fs::path root = folder.parent_path();
        std::error_code ec;
        if (fs::is_directory(root / "lingokit", ec)) return root;
        if (fs::is_regular_file(root / "main.corvel", ec)) return root;
    }
    // The first entry with both folders; else the first with one of them, so
    // that what is missing is looked for there (beside the program), never in
    // a folder that holds neither.
    std::optional<fs::path> partial;
    for (const auto& entry : search_path) {
        fs::path candidate = entry.empty() ? fs::path(".") : entry;
        std::error_code ec1, ec2;
        bool lingokit = fs::is_directory(candidate / "lingokit", ec1);
        bool data = fs::is_directory(candidate / "data", ec2);
        if (lingokit && data) return candidate;
        if ((lingokit || data) && !partial) partial = candidate;
    }
    return partial ? *partial : folder.parent_path();
}

void set_rename_hook(RenameFn fn) {
    std::lock_guard lock(hook_mu);
    rename_hook = std::move(fn);
}

}  // namespace detail

std::vector<fs::path> app_root_search_path() { return module_search_path(); }

fs::path app_src_root() {
    if (auto v = platform::files::env_dir("PELMAR_APP_ROOT")) return *v;
    return detail::app_src_root_from(module_file(), module_search_path());
}

fs::path install_dir() {
    if (auto v = platform::files::env_dir("PELMAR_INSTALL_DIR")) return *v;
    fs::path exe = platform::files::executable_path();
    if (exe.empty()) throw std::runtime_error("the program's own file cannot be found");
    return fs::canonical(exe).parent_path();
}

fs::path thirdparty_dir() { return install_dir() / "thirdparty"; }

fs::path data_dir() {
    if (auto v = platform::files::env_dir("PELMAR_DB_DIR")) return *v;
    auto storage = platform::files::env_dir("VEXL_APP_STORAGE_DATA");
    auto use_storage = env("PELMAR_USE_VEXL_STORAGE");
    if (use_storage && *use_storage == "1" && storage) return *storage;
    fs::path local = app_src_root() / "database";
    if (storage && !exists_any(local / ".gitkeep")) return *storage;
    return local;
}

fs::path ensure_data_dir() {
    fs::path root = data_dir();
    // The database and the logs are the user's alone, also in a folder that
    // was there before (one of another owner is left as it is).
    platform::files::create_private_dirs(root);
    if (!platform::files::restrict_folder_to_owner(root))
        log().warning("数据目录不属于当前用户，权限未收紧 path=%s", platform::files::utf8(root));
    fs::path dest = root / "mobile.db";
    fs::path legacy = root / "dazo_accounts.db";

    if (!exists_any(dest) && exists_any(legacy)) {
        try {
            move_database(legacy, dest);
            log().info("SQLite 已重命名 dazo_accounts.db → %s", platform::files::utf8(dest));
        } catch (const fs::filesystem_error&) {
            // Typically the old file is still held open elsewhere: keep it, work on a copy.
            if (!exists_any(dest)) {
                copy_with_metadata(legacy, dest);
                log().info("SQLite 已拷贝 dazo_accounts.db → %s（原文件仍被占用）", platform::files::utf8(dest));
            }
        }
    }

    fs::path old_dir = home_dir() / ".pelmar_app";
    fs::path old_local = old_dir / "mobile.db";
    fs::path legacy_old = old_dir / "dazo_accounts.db";
    if (!exists_any(dest) && exists_any(old_local)) {
        copy_with_metadata(old_local, dest);
        log().info("已从旧目录拷贝 SQLite → %s", platform::files::utf8(dest));
    } else if (!exists_any(dest) && exists_any(legacy_old)) {
        copy_with_metadata(legacy_old, dest);
        log().info("已从旧目录拷贝 dazo_accounts.db → %s", platform::files::utf8(dest));
    }
    return root;
}

}  // namespace tessal::core::paths
