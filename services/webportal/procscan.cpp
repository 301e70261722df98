// The /proc scan of the port's listeners and the signalling that reclaims it.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include "core/text.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal {

namespace text = tessal::core::text;
using namespace internal;

namespace {

// Finds the processes listening on a TCP port through /proc, tells which are copies of the
// station, and ends the stale ones. Socket inodes from the kernel's TCP tables are matched with
// the socket links in each process's fd folder. A pid counts as ours by its executable path, and
// as live by an open instance lock file whose inode is locked. Ending goes from SIGTERM to
// SIGKILL, with a wait for the port between them.
std::optional<std::string> read_link(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::mutex own_mu;
std::vector<std::string> own_paths;  // empty: this process's executable

// Reads errno, so it must directly follow the failed call.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::optional<std::string> internal::exe_of(const std::string& pid_dir) {
    auto link = read_link(pid_dir + "/exe");
    if (!link) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    // "/opt/app (deleted)" has 18 characters; dropping the 10 of the suffix leaves "/opt/app",
    // which can still match an own path.
    if (link->size() > deleted.size() && link->ends_with(deleted)) link->resize(link->size() - deleted.size());
    return link;
}

// An empty result does not prove the port free: it also stands for an invalid port, an absent TCP
// table, or a holder whose fd folder cannot be read. Throws only when /proc itself cannot be
// opened.
std::vector<int> pids_listening_on_port(int port) {
    std::vector<int> out;
    auto p = parse_vevivi_port(port, {.allow_auto = false});
    if (!p) return out;
    struct stat sb {};
    if (::stat("/proc/net/tcp", &sb) != 0 || !S_ISREG(sb.st_mode)) return out;
    // The tables write ports as four upper-case hex digits, so 80 becomes "50" and then "0050",
    // and 8080 becomes "1F90".
    std::string hex = text::upper(text::fmt("%x", *p));
    while (hex.size() < 4) hex = "0" + hex;
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) continue;
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            // Field 3 is the socket state, where 0A means listening; field 1 is the local address
            // with its port, and field 9 the socket's inode.
            if (f.size() < 10 || f[3] != "0A") continue;
            auto colon = f[1].rfind(':');
            if (colon == std::string::npos) continue;
            if (text::upper(f[1].substr(colon + 1)) == hex) inodes.insert(f[9]);
        }
    }
    if (inodes.empty()) return out;
    DIR* proc = ::opendir("/proc");
    if (!proc) throw_errno("/proc");
    while (dirent* e = ::readdir(proc)) {
        std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string fd_dir = "/proc/" + name + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        // The process may have exited since readdir, or belong to another user; either way it is
        // skipped.
        if (!fds) continue;
        while (dirent* d = ::readdir(fds)) {
            if (d->d_name[0] == '.') continue;
            auto link = read_link(fd_dir + "/" + d->d_name);
            if (!link || !link->starts_with("socket:[") || link->size() < 9) continue;
            // For "socket:[12345]", 14 characters long, this takes 5 from position 8: "12345".
            if (inodes.count(link->substr(8, link->size() - 9))) {
                out.push_back(std::stoi(name));
                // One matching socket is enough, and stopping here lists each pid once even if it
                // listens on both IPv4 and IPv6.
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return out;
}

// NUL bytes become spaces because cmdline separates its arguments with them. An unreadable file
// gives an empty string, so callers can log the result as it is.
std::string proc_text(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    if (!in) return "";
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "";
    for (char& c : data)
        if (c == '\0') c = ' ';
    return text::trim(text::repair_utf8(data));
}

// An executable that cannot be read counts as not ours, which makes the reclaim leave that process
// alone.
bool pid_is_ours(int pid) {
    auto exe = exe_of("/proc/" + std::to_string(pid));
    if (!exe) return false;
    for (const auto& own : own_executables())
        if (*exe == own) return true;
    return false;
}

// Matches locks by file rather than by the pid column of the table, so a process that inherited
// the locked descriptor counts too.
bool pid_holds_instance_lock(int pid) {
    // Locks in force, as /proc/locks lists them: "N: FLOCK ADVISORY WRITE pid maj:min:ino ...".
    std::set<std::tuple<unsigned, unsigned, unsigned long>> locked;
    {
        std::ifstream in("/proc/locks");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ws(line);
            std::vector<std::string> f;
            for (std::string w; ws >> w;) f.push_back(w);
            // A waiter's line has "->" in this place, as it does not hold the lock yet.
            if (f.size() < 6 || f[1] == "->" || f[1] != "FLOCK") continue;
            unsigned maj = 0, mnr = 0;
            unsigned long ino = 0;
            // Device numbers are hex and the inode decimal: "08:01:1234" gives 8, 1 and 1234.
            if (std::sscanf(f[5].c_str(), "%x:%x:%lu", &maj, &mnr, &ino) == 3) locked.insert({maj, mnr, ino});
        }
    }
    if (locked.empty()) return false;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) return false;
    bool holds = false;
    while (dirent* d = ::readdir(fds)) {
        if (d->d_name[0] == '.') continue;
        std::string entry = fd_dir + "/" + d->d_name;
        auto link = read_link(entry);
        if (!link || link->empty() || (*link)[0] != '/') continue;
        std::string base = link->substr(link->rfind('/') + 1);
        // A lock file removed while open still carries its lock, so its changed link text is
        // accepted as well.
        if (base != INSTANCE_LOCK_NAME && base != std::string(INSTANCE_LOCK_NAME) + " (deleted)") continue;
        struct stat sb {};
        // Goes through the fd entry, which reaches the open file even when its path is gone or
        // names a new file.
        if (::stat(entry.c_str(), &sb) != 0) continue;
        {
            // While we hold the lock ourselves nobody else can.
            if (internal::is_own_lock(sb.st_dev, sb.st_ino)) continue;
        }
        if (locked.count({major(sb.st_dev), minor(sb.st_dev), static_cast<unsigned long>(sb.st_ino)})) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

namespace {

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sends a signal; a process that has gone is fine, a missing right is logged.
void signal_pid(int pid, int pidfd, int sig) {
    // A pidfd stays bound to the process it was opened for; without one, the signal goes by pid
    // number.
    int rc = pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)) : ::kill(pid, sig);
    if (rc == 0 || errno == ESRCH) return;
    if (errno == EPERM) {
        log().warning("无权限结束 PID %s sig=%s", pid, sig);
        return;
    }
    throw_errno("kill");
}

}  // namespace

bool internal::end_stale_copies(int port, const std::vector<int>& ours) {
    // Pin each process before signalling, and check again that it is still the
    // one we judged, so a reused pid is never hit.
    std::vector<std::pair<int, int>> targets;
    for (int pid : ours) {
        int fd = pidfd_open(pid);
        // ESRCH means the process is already gone. Other failures, such as a kernel without
        // pidfd_open, keep the target with fd -1.
        if (fd < 0 && errno == ESRCH) continue;
        if (fd >= 0 && (!pid_is_ours(pid) || pid_holds_instance_lock(pid))) {
            ::close(fd);
            continue;
        }
        targets.emplace_back(pid, fd);
    }
    // Closes the pidfds on every way out, including an exception from signal_pid.
    struct Closer {
        std::vector<std::pair<int, int>>& t;
        ~Closer() {
            for (auto& [pid, fd] : t)
                if (fd >= 0) ::close(fd);
        }
    } closer{targets};
    for (auto& [pid, fd] : targets) signal_pid(pid, fd, SIGTERM);
    // Gives the processes up to a second to exit by themselves before they are killed.
    if (port_freed_within(port, std::chrono::milliseconds(1000))) return true;
    // Targets that have exited meanwhile answer ESRCH, which signal_pid ignores.
    for (auto& [pid, fd] : targets) signal_pid(pid, fd, SIGKILL);
    // A killed holder's socket closes once the kernel has torn it down.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !local_port_in_use(port);
}

namespace detail {

// Resolves symlinks because the /proc exe link names the real file; a path that cannot be resolved
// is kept as given. An empty list brings back the default.
void set_own_executables(std::vector<std::string> paths) {
    std::lock_guard lock(own_mu);
    own_paths.clear();
    for (auto& p : paths) {
        char real[PATH_MAX];
        own_paths.push_back(::realpath(p.c_str(), real) ? std::string(real) : p);
    }
}

}  // namespace detail

std::vector<std::string> internal::own_executables() {
    std::lock_guard lock(own_mu);
    if (!own_paths.empty()) return own_paths;
    auto self = exe_of("/proc/self");
    // Without a readable own path the list is empty, so no process counts as ours and none is
    // ended.
    return self ? std::vector<std::string>{*self} : std::vector<std::string>{};
}

int internal::own_pid() { return static_cast<int>(::getpid()); }

}  // namespace tessal::services::webportal
