/*
 * Gives a test a fresh folder and a known environment, with small helpers for whole-file reads and
 * writes, file times and the running program's path. Constructing a ScratchEnv saves and clears a
 * fixed list of variables, then points HOME into the folder; its destructor undoes both. The
 * environment belongs to the whole process, so instances must not overlap in threads, and nested
 * ones must end in reverse order.
 */
#pragma once
// A scratch folder plus the environment variables of the folder rules, put
// back as they were when the test ends; file times and the test program's own
// file, written once for POSIX and Windows.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace tessal::testing {

class ScratchEnv {
public:
    ScratchEnv() {
        // mkdtemp writes the chosen name over the six X's, so it needs a buffer of our own, which
        // then holds the folder's real path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tessal-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir_ = tmpl;
        for (const char* name : {"PELMAR_APP_ROOT", "PELMAR_INSTALL_DIR", "PELMAR_DB_DIR", "PELMAR_USE_VEXL_STORAGE",
                                 "VEXL_APP_STORAGE_DATA", "HOME", "LOG_LEVEL"}) {
            const char* v = std::getenv(name);
            // An empty optional means the name was unset, which the destructor must tell from a
            // variable set to an empty value.
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
            ::unsetenv(name);
        }
        set("HOME", (dir_ / "home").string());
    }
    ~ScratchEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        // A test may have taken rights away from the folder, so the owner's are given back before
        // its entries are removed. The error code keeps a failure here from throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchEnv(const ScratchEnv&) = delete;
    ScratchEnv& operator=(const ScratchEnv&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // An empty optional unsets the name. Names outside the constructor's list are not restored
    // afterwards.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }

private:
    std::filesystem::path dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    // A file that cannot be opened reads as empty text, with no error.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#ifdef _WIN32
namespace detail {
// FILETIME counts 100 ns ticks since 1601-01-01.
inline FILETIME to_filetime(std::int64_t ns) {
    // The constant is the ticks from 1601 to 1970: one second after the epoch is 10000000 ticks
    // more, 116444736010000000. A negative time wraps in the unsigned cast and the addition wraps
    // it back.
    const std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100) + 116444736000000000ull;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}
}  // namespace detail
#endif

// Sets access and modification times, in nanoseconds since the epoch; Windows
// keeps them to 100 ns.
inline bool set_file_times(const std::filesystem::path& p, std::int64_t atime_ns, std::int64_t mtime_ns) {
#ifdef _WIN32
    // Without the backup flag CreateFileW opens no folders, and tests may set a folder's times
    // too.
    HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const FILETIME a = detail::to_filetime(atime_ns), m = detail::to_filetime(mtime_ns);
    const bool ok = SetFileTime(h, nullptr, &a, &m) != 0;
    CloseHandle(h);
    return ok;
#else
    const struct timespec times[2] = {{atime_ns / 1000000000, atime_ns % 1000000000},
                                      {mtime_ns / 1000000000, mtime_ns % 1000000000}};
    return ::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0;
#endif
}

// The modification time in nanoseconds since the epoch; -1 when unreadable.
inline std::int64_t file_mtime_ns(const std::filesystem::path& p) {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &a)) return -1;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(a.ftLastWriteTime.dwHighDateTime) << 32) | a.ftLastWriteTime.dwLowDateTime;
    return static_cast<std::int64_t>(ticks - 116444736000000000ull) * 100;
#else
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
}

// The running test program's own file, found the system's way.
inline std::filesystem::path own_executable() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A result as long as the buffer means the path was cut, and 0 means failure; both become an
    // empty path rather than a wrong one.
    buf.resize(n < buf.size() ? n : 0);
    return std::filesystem::canonical(buf);
#else
    return std::filesystem::canonical("/proc/self/exe");
#endif
}

}  // namespace tessal::testing
