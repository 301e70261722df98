#include "core/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/logging.hpp"

#ifndef TESSAL_SOURCE_ROOT
#error "TESSAL_SOURCE_ROOT must name the source tree"
#endif

namespace fs = std::filesystem;

namespace tessal::core::paths {

namespace {

auto& log() {
    static auto& l = logging::get_logger("core.paths");
    return l;
}

// Unset and empty are the same thing for every variable read here.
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
    if (fn)
        fn(from, to);
    else
        fs::rename(from, to);
}

// Copies contents, permission bits and timestamps; fails when dest exists.
void copy_with_metadata(const fs::path& src, const fs::path& dest) {
    fs::copy_file(src, dest, fs::copy_options::none);
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0)
        throw fs::filesystem_error("stat", src, std::error_code(errno, std::generic_category()));
    fs::permissions(dest, static_cast<fs::perms>(st.st_mode & 07777), fs::perm_options::replace);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dest.c_str(), times, 0) != 0)
        throw fs::filesystem_error("utimensat", dest, std::error_code(errno, std::generic_category()));
}

fs::path home_dir() {
    if (auto h = env("HOME")) return *h;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir && *pw.pw_dir)
        return pw.pw_dir;
    throw std::runtime_error("home folder cannot be determined");
}

bool exists_any(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

namespace detail {

fs::path module_file() {
    fs::path here = fs::path(TESSAL_SOURCE_ROOT) / "core" / "paths.cpp";
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(here), ec);
    return ec ? here : resolved;
}

std::vector<std::string> module_search_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    fs::path dir = exe.parent_path();
    return {dir.string(), (dir / ".." / "share" / "tessal").lexically_normal().string()};
}

fs::path app_src_root_from(const fs::path& here, const std::vector<std::string>& search_path) {
    fs::path folder = here.parent_path();
    if (folder.filename() == "core") {
        fs::path root = folder.parent_path();
        std::error_code ec;
        if (fs::is_directory(root / "lingokit", ec)) return root;
        if (fs::is_regular_file(root / "main.corvel", ec)) return root;
    }
    for (const auto& entry : search_path) {
        fs::path candidate = entry.empty() ? fs::path(".") : fs::path(entry);
        std::error_code ec1, ec2;
        bool lingokit = fs::is_directory(candidate / "lingokit", ec1);
        bool data = fs::is_directory(candidate / "data", ec2);
        if (lingokit && data) return candidate;
    }
    return folder.parent_path();
}

void set_rename_hook(RenameFn fn) {
    std::lock_guard lock(hook_mu);
    rename_hook = std::move(fn);
}

}  // namespace detail

fs::path app_src_root() {
    if (auto v = env("PELMAR_APP_ROOT")) return *v;
    return detail::app_src_root_from(detail::module_file(), detail::module_search_path());
}

fs::path install_dir() {
    if (auto v = env("PELMAR_INSTALL_DIR")) return *v;
    return fs::canonical("/proc/self/exe").parent_path();
}

fs::path thirdparty_dir() { return install_dir() / "thirdparty"; }

fs::path data_dir() {
    if (auto v = env("PELMAR_DB_DIR")) return *v;
    auto storage = env("VEXL_APP_STORAGE_DATA");
    auto use_storage = env("PELMAR_USE_VEXL_STORAGE");
    if (use_storage && *use_storage == "1" && storage) return *storage;
    fs::path local = app_src_root() / "database";
    if (storage && !exists_any(local / ".gitkeep")) return *storage;
    return local;
}

fs::path ensure_data_dir() {
    fs::path root = data_dir();
    fs::create_directories(root);
    fs::path dest = root / "mobile.db";
    fs::path legacy = root / "dazo_accounts.db";

    if (!exists_any(dest) && exists_any(legacy)) {
        try {
            rename_file(legacy, dest);
            log().info("SQLite 已重命名 dazo_accounts.db → %s", dest.string());
        } catch (const fs::filesystem_error&) {
            // Typically the old file is still held open elsewhere: keep it, work on a copy.
            if (!exists_any(dest)) {
                copy_with_metadata(legacy, dest);
                log().info("SQLite 已拷贝 dazo_accounts.db → %s（原文件仍被占用）", dest.string());
            }
        }
    }

    fs::path old_dir = home_dir() / ".pelmar_app";
    fs::path old_local = old_dir / "mobile.db";
    fs::path legacy_old = old_dir / "dazo_accounts.db";
    if (!exists_any(dest) && exists_any(old_local)) {
        copy_with_metadata(old_local, dest);
        log().info("已从旧目录拷贝 SQLite → %s", dest.string());
    } else if (!exists_any(dest) && exists_any(legacy_old)) {
        copy_with_metadata(legacy_old, dest);
        log().info("已从旧目录拷贝 dazo_accounts.db → %s", dest.string());
    }
    return root;
}

}  // namespace tessal::core::paths
