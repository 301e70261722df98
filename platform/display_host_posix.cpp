// POSIX side of the display host (Linux, macOS).
#include "platform/display_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace tessal::platform::display_host {

namespace {
// The pointers lead into the strings of v, so v must stay alive and unchanged while the result is
// used. The closing null marks the end of the list for posix_spawn.
std::vector<char*> c_array(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}
}  // namespace

int start_program(const std::vector<std::string>& argv_in, const std::optional<std::vector<std::string>>& env_in) {
    if (argv_in.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    std::vector<std::string> argv = argv_in;
    std::vector<std::string> env;
    if (env_in) {
        env = *env_in;
    } else {
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only the standard streams reach the browser.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A spawned program inherits blocked and ignored signals. Emptying the mask and restoring the
    // default actions lets the SIGTERM of request_end reach the browser whatever this process has
    // blocked or ignored.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    auto cargv = c_array(argv);
    auto cenv = c_array(env);
    pid_t pid = 0;
    // posix_spawn returns its error code instead of setting errno, and takes argv[0] as a path
    // without searching PATH.
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
    return pid;
}

bool has_exited(int pid) {
    // Zero and negative ids address process groups in waitpid and kill, so they must not get that
    // far.
    if (pid <= 0) return true;
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    // This reaps the child and drops its status: a later wait_exit for the same id throws, as
    // waitpid no longer knows it.
    if (w == pid) return true;
    if (w == 0) return false;
    // Not our child (or already reaped): ask the system whether it is there.
    return !(::kill(pid, 0) == 0 || errno == EPERM);
}

// Polls every 10 ms. The child is checked before the deadline, so a zero timeout still gets one
// look. A normal exit gives its status, death by a signal the negated signal number: SIGKILL gives
// -9.
std::optional<int> wait_exit(int pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return -WTERMSIG(status);
            return -1;
        }
        if (w < 0) throw std::system_error(errno, std::generic_category(), "waitpid");
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void request_end(int pid) {
    // ESRCH means the process is already gone, which is what the caller wanted.
    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) throw std::system_error(errno, std::generic_category(), "kill");
}

// The reaping after the kill does not wait, so the child may still be ending at that point;
// has_exited or wait_exit then collects it later.
void force_end(int pid) {
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) throw std::system_error(errno, std::generic_category(), "kill");
    ::waitpid(pid, nullptr, WNOHANG);
}

void open_default_browser(const std::string& url) {
#if defined(__APPLE__)
    const char* tool = "/usr/bin/open";
#else
    const char* tool = "xdg-open";
#endif
    std::string exe = tool;
    // start_program does not search PATH, so a bare tool name is resolved here first.
    if (exe.find('/') == std::string::npos) {
        std::string found;
        const char* path = std::getenv("PATH");
        std::string p = path ? path : "/usr/bin:/bin";
        std::size_t start = 0;
        // Running up to and including p.size() lets a trailing colon count as a last, empty entry.
        while (start <= p.size()) {
            auto end = p.find(':', start);
            std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // An empty entry stands for the current folder: "/usr/bin::/bin" tries "./xdg-open"
            // second.
            std::string full = (dir.empty() ? "." : dir) + "/" + exe;
            if (::access(full.c_str(), X_OK) == 0) {
                found = full;
                break;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (found.empty()) throw std::system_error(ENOENT, std::generic_category(), exe);
        exe = found;
    }
    int pid = start_program({exe, url});
    // An early failure shows within a moment; a tool still running then has
    // taken the URL (or is the browser itself) and is reaped in the background,
    // so the caller never waits on it and it never stays a zombie.
    auto status = wait_exit(pid, std::chrono::seconds(1));
    if (!status) {
        // The thread holds its own copy of the id and blocks until the tool ends, however long
        // that takes.
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        return;
    }
    // A tool killed by a signal has a negative status and so counts as a failure too.
    if (*status != 0)
        throw std::system_error(ECHILD, std::generic_category(), exe + " exit status " + std::to_string(*status));
}

void ensure_private_dir(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p(path);
    // Errors with the parents are dropped because mkdir fails in turn and reports the reason.
    // Parents made here get default permissions; 0700 applies to the last folder.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), path);
    struct stat st {};
    // EEXIST lets through whatever already has this name, so the checks from here on decide. lstat
    // looks at a link itself, where stat would describe its target.
    if (::lstat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), path);
    // Compared with the effective user, the one that owns folders this process creates; user_id
    // reports the real user instead.
    if (st.st_uid != ::geteuid()) throw std::system_error(EPERM, std::generic_category(), path);
}

long long user_id() { return static_cast<long long>(::getuid()); }

}  // namespace tessal::platform::display_host
