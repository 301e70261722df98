/*
 * Runs file and folder operations through direct POSIX calls, passing owner-only modes at creation
 * so that a new private file does not exist under a wider mode first. The functions share no
 * state. Failures reach the caller in several forms: a null or empty result, a bool, an errno
 * value or an exception, so each caller has to check the form its function uses. Descriptors
 * opened here are closed again before the return, except the one that passes into a FILE.
 */
#include "platform/fileops.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace tessal::platform::files {

std::string utf8(const fs::path& p) { return p.string(); }

// The mode 0600 counts only when this call creates the file; an existing one keeps its mode. On
// success the FILE owns the descriptor, and fclose() closes both.
std::FILE* open_private_append(const fs::path& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "ab");
    if (!f) {
        // close() may overwrite errno, and the caller should see why fdopen() failed.
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

void copy_mode_and_times(const fs::path& src, const fs::path& dest) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0)
        throw fs::filesystem_error("stat", src, std::error_code(errno, std::generic_category()));
    // The mask drops the file type bits and keeps permissions, set-id and sticky bits: 0100640
    // becomes 0640.
    fs::permissions(dest, static_cast<fs::perms>(st.st_mode & 07777), fs::perm_options::replace);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dest.c_str(), times, 0) != 0)
        throw fs::filesystem_error("utimensat", dest, std::error_code(errno, std::generic_category()));
}

bool remove_file(const fs::path& p) { return ::unlink(p.c_str()) == 0; }

// With `create`, a missing file is made empty with mode 0600 and the work is done. If the name
// exists, O_EXCL makes open() fail and the existing file is tightened below instead.
void restrict_to_owner(const fs::path& p, bool create) {
    // By name, never through a descriptor: closing any descriptor of a file
    // drops every POSIX lock this process holds on it, an open database's too.
    if (create) {
        if (int fd = ::open(p.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
            ::close(fd);
            return;
        }
    }
    struct stat st;
    // lstat() and the regular-file test leave links, folders and devices alone. Only the owner's
    // bits survive: 0644 becomes 0600, 0755 becomes 0700. A mode with no group or other bits needs
    // no call.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
        ::fchmodat(AT_FDCWD, p.c_str(), st.st_mode & 0700, AT_SYMLINK_NOFOLLOW);
}

// None means the file could not be opened, -1 that the read failed. One read fills at most
// buf.size() bytes, so a longer file yields just its beginning. Tightening the mode does not
// affect the result.
std::optional<std::ptrdiff_t> read_private_file(const fs::path& p, std::span<unsigned char> buf) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) ::fchmod(fd, 0600);
    ::close(fd);
    return static_cast<std::ptrdiff_t>(n);
}

// Returns 0 or the errno of the failure. Bytes are appended, so earlier text in `content` stays,
// and so does whatever was read before an error.
int read_whole_file(const fs::path& p, std::string& content) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    ::close(fd);
    return err;
}

// O_EXCL refuses an existing name, which is reported as not_created and leaves that file
// untouched. After a short write or a failed fsync() the new file stays on disk as partial, for
// the caller to deal with.
NewFile write_new_file_synced(const fs::path& p, std::span<const unsigned char> bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return NewFile::not_created;
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return written ? NewFile::written : NewFile::partial;
}

// link() fails when the name is taken.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
    // Between link() and unlink() both names lead to the same file, so its content has a name at
    // every moment.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

std::optional<FileStat> regular_file(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The time is in seconds with a fraction: 5 s and 500000000 ns give 5.5.
    return FileStat{static_cast<std::int64_t>(st.st_size),
                    static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

std::optional<fs::path> env_dir(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset.
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
}

fs::path home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings of `pw` lie inside this buffer, so it must outlive their use; the return copies
    // the folder into a path first.
    std::string buf(16384, '\0');
    // getpwuid_r() also returns 0 when the user has no entry; `found` is null then.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir && *pw.pw_dir)
        return pw.pw_dir;
    throw std::runtime_error("home folder cannot be determined");
}

fs::path executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

fs::path make_private_dir(const fs::path& parent, const std::string& prefix) {
    std::string templ = (parent / (prefix + "XXXXXX")).string();
    // mkdtemp() replaces the six X in place, so `templ` holds the real name afterwards. The folder
    // gets mode 0700.
    if (!::mkdtemp(templ.data())) throw std::system_error(errno, std::generic_category(), "cannot create " + templ);
    return templ;
}

void make_private_folder(const fs::path& p) {
    if (::mkdir(p.c_str(), 0700) == 0) return;
    // Saved because is_directory() may change errno before the throw needs it.
    const int err = errno;
    std::error_code ec;
    if (err == EEXIST && fs::is_directory(p, ec)) return;
    throw fs::filesystem_error("cannot create the folder", p, std::error_code(err, std::generic_category()));
}

// lstat() looks at the name itself, so a link to a folder gives false.
bool is_own_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool restrict_folder_to_owner(const fs::path&) { return true; }

fs::path write_new_private_file(const fs::path& dir, const std::string& prefix, const std::string& suffix,
                                std::string_view bytes) {
    std::string templ = (dir / (prefix + "XXXXXX" + suffix)).string();
    // The suffix length tells mkstemps() where the X end: with ".tmp" it skips the last 4
    // characters.
    const int fd = ::mkstemps(templ.data(), static_cast<int>(suffix.size()));  // O_EXCL, mode 0600
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + templ);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            // Saved before close() and unlink() can change it. The half-written file is removed,
            // so a throw leaves none behind.
            const int e = errno;
            ::close(fd);
            ::unlink(templ.c_str());
            throw std::system_error(e, std::generic_category(), "cannot write " + templ);
        }
        // write() may take fewer bytes than offered; the loop goes on after those taken.
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
    return templ;
}

void shell_open(const fs::path& p) {
    throw std::system_error(ENOSYS, std::generic_category(), "no shell open action for " + p.string());
}

}  // namespace tessal::platform::files
