#include "platform/fileops.hpp"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/windows/wide.hpp"

namespace fs = std::filesystem;

namespace tessal::platform::files {

std::string utf8(const fs::path& p) { return windows::narrow(p.wstring()); }

std::FILE* open_private_append(const fs::path& p) { return ::_wfopen(p.c_str(), L"ab"); }

void copy_mode_and_times(const fs::path& src, const fs::path& dest) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(src.c_str(), GetFileExInfoStandard, &a))
        throw fs::filesystem_error("stat", src, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    HANDLE h = CreateFileW(dest.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw fs::filesystem_error("open", dest, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    BOOL ok = SetFileTime(h, &a.ftCreationTime, &a.ftLastAccessTime, &a.ftLastWriteTime);
    CloseHandle(h);
    if (!ok)
        throw fs::filesystem_error("times", dest, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    // The one mode bit Windows keeps is read-only.
    SetFileAttributesW(dest.c_str(), a.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
}

bool remove_file(const fs::path& p) { return DeleteFileW(p.c_str()) != 0; }

std::optional<FileStat> regular_file(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &a) || (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    ULARGE_INTEGER t;
    t.LowPart = a.ftLastWriteTime.dwLowDateTime;
    t.HighPart = a.ftLastWriteTime.dwHighDateTime;
    // 100 ns ticks since 1601-01-01.
    double mtime = static_cast<double>(t.QuadPart) / 1e7 - 11644473600.0;
    std::int64_t size = (static_cast<std::int64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    return FileStat{size, mtime};
}

fs::path home_dir() {
    if (const wchar_t* h = _wgetenv(L"USERPROFILE"); h && *h) return h;
    wchar_t* found = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &found) == S_OK) {
        fs::path p = found;
        CoTaskMemFree(found);
        return p;
    }
    throw std::runtime_error("home folder cannot be determined");
}

fs::path executable_path() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return buf;
}

}  // namespace tessal::platform::files
