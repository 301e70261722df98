/*
 * Carries out file operations through Win32 calls, with extra care for files and folders that only
 * the current user may open. New private items get their access list at creation from an OwnerOnly
 * object, so they never exist with the parent's wider permissions. Existing items are tightened
 * afterwards, and only when the user owns them and they are not links. Failures are reported in
 * different ways: some functions throw, while others return false, an empty value or a status, so
 * callers have to check each result.
 */
#include "platform/fileops.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/windows/random_tag.hpp"
#include "platform/windows/wide.hpp"

namespace fs = std::filesystem;

namespace tessal::platform::files {

std::string utf8(const fs::path& p) { return windows::narrow(p.wstring()); }

// Binary mode keeps line ends as written, and append mode creates the file when it is missing.
std::FILE* open_private_append(const fs::path& p) { return ::_wfopen(p.c_str(), L"ab"); }

void copy_mode_and_times(const fs::path& src, const fs::path& dest) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(src.c_str(), GetFileExInfoStandard, &a))
        throw fs::filesystem_error("stat", src,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    // FILE_WRITE_ATTRIBUTES is all SetFileTime needs, and the backup flag lets dest be a folder
    // too.
    HANDLE h = CreateFileW(dest.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw fs::filesystem_error("open", dest,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    BOOL ok = SetFileTime(h, &a.ftCreationTime, &a.ftLastAccessTime, &a.ftLastWriteTime);
    CloseHandle(h);
    if (!ok)
        throw fs::filesystem_error("times", dest,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    // The one mode bit Windows keeps is read-only.
    SetFileAttributesW(dest.c_str(), a.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
}

bool remove_file(const fs::path& p) { return DeleteFileW(p.c_str()) != 0; }

// Makes a single read of at most buf.size() bytes. No value means the file could not be opened, -1
// that the read failed, and 0 that the file is empty. Sharing includes deletion, so others can
// still rename or remove the file meanwhile.
std::optional<std::ptrdiff_t> read_private_file(const fs::path& p, std::span<unsigned char> buf) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    DWORD n = 0;
    const BOOL ok = ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
    CloseHandle(h);
    return ok ? static_cast<std::ptrdiff_t>(n) : -1;
}

// Returns 0 or an errno value, with EIO when the failed open left errno at 0. The bytes are added
// after whatever content already holds.
int read_whole_file(const fs::path& p, std::string& content) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return errno ? errno : EIO;
    content.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return 0;
}

// CREATE_NEW refuses a name already taken, so an existing file is never overwritten. A partial
// result leaves the incomplete file on disk for the caller to deal with.
NewFile write_new_file_synced(const fs::path& p, std::span<const unsigned char> bytes) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return NewFile::not_created;
    DWORD w = 0;
    // Only a full write followed by a successful flush to disk counts as written.
    const bool written = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &w, nullptr) &&
                         w == bytes.size() && FlushFileBuffers(h);
    CloseHandle(h);
    return written ? NewFile::written : NewFile::partial;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
    // Write-through makes the call wait until the move has reached the disk. Without
    // MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of turning into a copy.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
}

// Gives no value for a missing path or a folder. The time is in seconds since 1970:
// 116444736000000000 ticks are 11644473600 seconds after 1601, which gives 0.
std::optional<FileStat> regular_file(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &a) || (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    // The two halves are copied one by one because a FILETIME need not be aligned as a 64-bit
    // integer.
    ULARGE_INTEGER t;
    t.LowPart = a.ftLastWriteTime.dwLowDateTime;
    t.HighPart = a.ftLastWriteTime.dwHighDateTime;
    // 100 ns ticks since 1601-01-01.
    double mtime = static_cast<double>(t.QuadPart) / 1e7 - 11644473600.0;
    // The high half counts units of 4 GiB: high 1 and low 5 give 4294967301 bytes.
    std::int64_t size = (static_cast<std::int64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
    return FileStat{size, mtime};
}

// A variable that is set but empty counts as unset.
std::optional<fs::path> env_dir(const char* name) {
    const wchar_t* v = _wgetenv(platform::windows::widen(name).c_str());
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
}

// USERPROFILE wins when it is set and not empty; the shell's profile folder is the fallback.
fs::path home_dir() {
    if (const wchar_t* h = _wgetenv(L"USERPROFILE"); h && *h) return h;
    wchar_t* found = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &found) == S_OK) {
        fs::path p = found;
        // The shell allocated this string, so it is freed here, after the path has taken its copy.
        CoTaskMemFree(found);
        return p;
    }
    throw std::runtime_error("home folder cannot be determined");
}

fs::path executable_path() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A result equal to the buffer size means the name was cut short, so an empty path is returned
    // rather than a wrong one.
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return buf;
}

namespace {

// Errors worded by the system (MinGW's system_category knows none of them).
class Win32Category : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override { return windows::error_text(static_cast<DWORD>(code)); }
};

std::system_error win32_error(DWORD code, const std::string& what) {
    // An error_code keeps only a pointer to its category, so the category must outlive every
    // exception made here; hence the static.
    static const Win32Category category;
    return std::system_error(static_cast<int>(code), category, what);
}

std::system_error last_error(const std::string& what) { return win32_error(GetLastError(), what); }

using windows::random_tag;

// Security attributes that give the current user alone full access, with a
// protected DACL (nothing inherited from the parent folder) whose entry new
// files and folders inside inherit: the 0700/0600 of the POSIX road.
class OwnerOnly {
public:
    // Finds the user's SID in the process token, writes it into an SDDL string and lets the system
    // turn that into a descriptor. Any failure throws before sd_ holds memory, so nothing is left
    // for a destructor that would not run.
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            throw last_error("cannot read the user's token");
        DWORD size = 0;
        // This first call only asks for the size; the buffer has at least one byte even if that
        // fails, and the second call decides the outcome.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size ? size : 1);
        const BOOL got = GetTokenInformation(token, TokenUser, user.data(), size, &size);
        CloseHandle(token);
        wchar_t* sid = nullptr;
        // The SID pointer leads into the user buffer, which must therefore live until the text
        // form is made.
        if (!got || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
            throw last_error("cannot read the user's SID");
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr))
            throw last_error("cannot build an owner-only security descriptor");
        sa_.nLength = sizeof sa_;
        sa_.lpSecurityDescriptor = sd_;
        sa_.bInheritHandle = FALSE;
    }
    ~OwnerOnly() { LocalFree(sd_); }
    // A copy would free the same descriptor twice.
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    // The pointer is valid only while this object lives, so the object has to outlast the create
    // call.
    SECURITY_ATTRIBUTES* get() { return &sa_; }
    PSECURITY_DESCRIPTOR descriptor() const { return sd_; }
    // The returned list lies inside sd_: callers must not free it or keep it longer than this
    // object.
    PACL dacl() const {
        BOOL present = FALSE, defaulted = FALSE;
        PACL acl = nullptr;
        GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted);
        return acl;
    }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES sa_{};
};

// Whether the current user owns p (an administrator's or an installer's
// folder is owned by someone else, often the Administrators group).
bool owned_by_user(const fs::path& p) {
    // This will point into sd, so the comparison has to come before LocalFree. Any failed query
    // gives false, which makes callers leave the item alone.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &sd) != ERROR_SUCCESS)
        return false;
    bool same = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size ? size : 1);
        if (GetTokenInformation(token, TokenUser, user.data(), size, &size))
            same = owner && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
        CloseHandle(token);
    }
    LocalFree(sd);
    return same;
}

// Replaces p's DACL by the user's alone, protected from what the parent grants.
// SetNamedSecurityInfoW also carries the new entry down to what a folder
// already holds (their inherited entries are recomputed); SetFileSecurityW
// then writes the descriptor itself, protected by its own control flag. The
// second is not redundant everywhere: wine's SetNamedSecurityInfoW takes
// "protected" from the object's old descriptor instead of the flag and adds
// the parent's inheritable entries back.
bool set_owner_only(const fs::path& p) {
    try {
        OwnerOnly owner;
        // SetNamedSecurityInfoW takes a non-const name, hence the local copy.
        std::wstring name = p.wstring();
        constexpr SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
        return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, nullptr, nullptr, owner.dacl(), nullptr) ==
                   ERROR_SUCCESS &&
               SetFileSecurityW(name.c_str(), DACL_SECURITY_INFORMATION, owner.descriptor());
    } catch (const std::system_error&) {
        return false;  // the user's token or SID cannot be read: left as it is
    }
}

}  // namespace

// With create set, it first tries to make a new, empty file that is private from the start. If
// that fails, for instance because the name is taken, it goes on to tighten what is there. Failure
// is not reported to the caller.
void restrict_to_owner(const fs::path& p, bool create) {
    if (create) {
        try {
            OwnerOnly owner;
            HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   owner.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
                return;
            }
        } catch (const std::system_error&) {
            // As below: what is there is tightened when it can be.
        }
    }
    // By name, as on POSIX; a link or junction is never followed.
    const DWORD a = GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) return;
    if (owned_by_user(p)) set_owner_only(p);
}

// True only when p is a real folder, the user owns it and both access list calls succeeded.
bool restrict_folder_to_owner(const fs::path& p) {
    if (!is_own_folder(p) || !owned_by_user(p)) return false;
    return set_owner_only(p);
}

// Tries up to 100 random names. Only a name collision leads to another try; any other error throws
// at once.
fs::path make_private_dir(const fs::path& parent, const std::string& prefix) {
    OwnerOnly owner;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = parent / utf8_path(prefix + random_tag());
        if (CreateDirectoryW(p.c_str(), owner.get())) return p;
        if (GetLastError() != ERROR_ALREADY_EXISTS) throw last_error("cannot create " + utf8(p));
    }
    throw win32_error(ERROR_ALREADY_EXISTS, "no free name in " + utf8(parent));
}

void make_private_folder(const fs::path& p) {
    OwnerOnly owner;
    if (CreateDirectoryW(p.c_str(), owner.get())) return;
    // Saved now because the is_directory check below can replace the thread's last error. A folder
    // that already exists is accepted with the permissions it has.
    const DWORD err = GetLastError();
    std::error_code ec;
    if (err == ERROR_ALREADY_EXISTS && fs::is_directory(p, ec)) return;
    throw fs::filesystem_error("cannot create the folder", p,
                               std::error_code(static_cast<int>(err), std::system_category()));
}

// The attributes are those of the path itself, not of a link's target, so a junction or symbolic
// link to a folder gives false.
bool is_own_folder(const fs::path& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Returns the path of a complete file or throws; after a failed write the file is deleted again.
// The data is not flushed to disk, unlike in write_new_file_synced.
fs::path write_new_private_file(const fs::path& dir, const std::string& prefix, const std::string& suffix,
                                std::string_view bytes) {
    OwnerOnly owner;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = dir / utf8_path(prefix + random_tag() + suffix);
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, owner.get(), CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // CreateFileW reports a taken name with this code, where CreateDirectoryW uses
            // ERROR_ALREADY_EXISTS.
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            throw last_error("cannot create " + utf8(p));
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            DWORD w = 0;
            // WriteFile takes a 32-bit length, so the data goes out in pieces of at most 16 MiB:
            // 40 MiB takes 16, 16 and 8.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 24));
            if (!WriteFile(h, bytes.data() + done, chunk, &w, nullptr)) {
                // The error is captured before closing and deleting, since both calls can replace
                // the last error code.
                auto e = last_error("cannot write " + utf8(p));
                CloseHandle(h);
                DeleteFileW(p.c_str());
                throw e;
            }
            done += w;
        }
        CloseHandle(h);
        return p;
    }
    throw win32_error(ERROR_FILE_EXISTS, "no free name in " + utf8(dir));
}

void shell_open(const fs::path& p) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No dialog of the shell's own on failure: the caller reports it.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    // info only borrows this string, so it must stay alive until ShellExecuteExW returns.
    const std::wstring file = p.wstring();
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) throw last_error(utf8(p));
}

}  // namespace tessal::platform::files
