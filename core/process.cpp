/*
 * Runs programs through posix_spawn and looks after them until they end. Both run and spawn build
 * the child's environment first, look the program up on that environment's PATH, then start it
 * through spawn_with. From there run goes through start_child, exchange and reap in that order,
 * with one RunResult filled in along the way and one deadline covering the last two. A child from
 * spawn is left to itself; alive and terminate are what later collect its exit status.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tessal::core::process {

namespace {

// Goes through a map so that an override replaces the inherited entry instead of standing beside
// it. Each entry is split at its first "=", so "A=b=c" gives A the value "b=c"; an entry without
// "=" is dropped. A variable given as none is erased, which also works when it was never there.
std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& extra, bool clear) {
    std::map<std::string, std::string> env;
    if (!clear) {
        for (char** e = environ; e && *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : extra) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The pointers lead into the strings of v, so v must stay alive and unchanged until the spawn call
// has returned. The closing null is how exec finds the end of the list.
std::vector<char*> c_array(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A name with a "/" is returned unchecked, and a bad one shows up only when the spawn fails.
// Otherwise the PATH searched is the child's, so an override in the options also decides which
// program is found; the fixed list serves when env has no PATH.
std::optional<std::string> resolve(const std::string& program, const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return program;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& kv : env)
        if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);
    std::size_t start = 0;
    // With <= rather than <, a trailing ":" still yields its last, empty entry. Empty entries mean
    // the current directory: "/bin::/opt" tries /bin, then ".", then /opt.
    while (start <= path.size()) {
        auto end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + program;
        struct stat st {};
        // Directories also pass the X_OK test, so the regular file check is needed to skip a
        // folder that has the program's name.
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Starts the program with a clean signal mask and default handlers (our own
// threads may block or catch signals the child must see).
int spawn_with(const std::string& exe, const std::vector<std::string>& argv_in, std::vector<std::string>& env,
               const posix_spawn_file_actions_t& fa, short extra_flags, pid_t& pid) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
    // lets kill_group reach it as -pid.
    if (extra_flags & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // posix_spawn wants non-const char pointers, so the arguments are copied; argv must outlive
    // cargv.
    std::vector<std::string> argv = argv_in;
    auto cargv = c_array(argv);
    auto cenv = c_array(env);
    // posix_spawn returns the error number itself and pid is meaningful only when that is 0, so
    // callers must test the result rather than errno.
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    return rc;
}

// A negative pid signals the whole group; when that fails, the signal goes to the single process.
void kill_group(pid_t pid, int sig) {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

}  // namespace

std::optional<std::string> which(const std::string& program) { return resolve(program, build_env({}, false)); }

namespace {

// The parent's ends of the child's three standard streams; -1 once closed.
struct ChildPipes {
    int in = -1, out = -1, err = -1;
};

// Starts the child in a process group of its own (so that a time-out can end
// its children too) with its standard streams on pipes; its pid, or the
// reason in start_error.
std::optional<pid_t> start_child(const std::string& exe, const std::vector<std::string>& argv,
                                 std::vector<std::string>& env, const RunOptions& options, ChildPipes& pipes,
                                 RunResult& result) {
    // The -1 values mark ends not opened yet, so a failure at the second or third pipe closes just
    // those that exist.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        // The message is taken before the closes below, which could change errno.
        result.start_error = std::strerror(errno);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The pipes are close-on-exec, and dup2 gives the child copies without that flag. It therefore
    // keeps only its own three ends and no stray copy that would hold a pipe open.
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    if (options.capture_output) {
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    } else {
        // The output pipes still exist here but the child gets no end of them, so exchange reads
        // end of file at once and both results stay empty.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
    pid_t pid = 0;
    int rc = spawn_with(exe, argv, env, fa, POSIX_SPAWN_SETPGROUP, pid);
    // The parent must drop its copies of the child's ends whether or not the spawn worked: while
    // it held a write end, reading would never reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        result.start_error = std::strerror(rc);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::nullopt;
    }
    pipes = {in_pipe[1], out_pipe[0], err_pipe[0]};
    return pid;
}

// Setting -1 makes a second close harmless and tells the loop in exchange that the stream is done.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Feeds the input and collects the output until every stream has closed or
// the deadline has passed (then timed_out is set); closes the pipes.
void exchange(ChildPipes& p, const std::string& input, const RunOptions& options,
              std::chrono::steady_clock::time_point deadline, RunResult& result) {
    std::size_t written = 0;
    // Without input the child reads end of file straight away. With input the pipe is made
    // non-blocking: a blocking write of a large input could stall while the child itself waits for
    // its output to be read.
    if (input.empty()) close_fd(p.in);
    else ::fcntl(p.in, F_SETFL, O_NONBLOCK);
    char buf[65536];
    while (p.out >= 0 || p.err >= 0 || p.in >= 0) {
        pollfd fds[3];
        int n = 0;
        if (p.out >= 0) fds[n++] = {p.out, POLLIN, 0};
        if (p.err >= 0) fds[n++] = {p.err, POLLIN, 0};
        if (p.in >= 0) fds[n++] = {p.in, POLLOUT, 0};
        // -1 waits without limit, used when the time-out is 0. Otherwise one wait lasts at most
        // 1000 ms, which also keeps a very long time-out within an int; the remaining time is
        // worked out again on each pass.
        int wait_ms = -1;
        if (options.timeout.count() > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        int pr = ::poll(fds, n, wait_ms);
        // An interrupted poll leaves revents at the 0 set above, so the loop below skips every
        // entry and the next pass polls again.
        if (pr < 0 && errno != EINTR) break;
        for (int k = 0; k < n; ++k) {
            // Hang-ups and errors set revents too, so a stream closed by the other side also gets
            // here and is found out by the read or write.
            if (!fds[k].revents) continue;
            if (fds[k].fd == p.in) {
                ssize_t w = ::write(p.in, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A full pipe (EAGAIN) is tried again later. After another error the rest of the
                // input is given up by counting it as written, so the next line closes the pipe.
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written >= input.size()) close_fd(p.in);
                continue;
            }
            ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
            if (r > 0) {
                std::string& dst = fds[k].fd == p.out ? result.out : result.err;
                // With a limit of 10 and 8 bytes held, a read of 5 adds 2. Reading goes on past
                // the limit, because a child facing a full pipe would block.
                std::size_t room = options.max_output > dst.size() ? options.max_output - dst.size() : 0;
                dst.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(r)));
            } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
                close_fd(fds[k].fd == p.out ? p.out : p.err);
            }
        }
    }
    close_fd(p.in);
    close_fd(p.out);
    close_fd(p.err);
}

// Waits for the child to end (killing its group at the deadline) and gives
// its exit code, or minus the signal that ended it.
void reap(pid_t pid, const RunOptions& options, std::chrono::steady_clock::time_point deadline, RunResult& result) {
    int status = 0;
    if (result.timed_out) {
        // The child may have ended already while one of its own children kept a stream open; the
        // group kill ends those as well.
        kill_group(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else {
        // Output closed; the child may still be running (it closed its streams).
        while (true) {
            // With a time-out the wait must not block, so the child is polled every 5 ms; without
            // one, waitpid simply sleeps until it ends.
            pid_t w = ::waitpid(pid, &status, options.timeout.count() > 0 ? WNOHANG : 0);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) break;
            if (options.timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
                result.timed_out = true;
                kill_group(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exit_code = -WTERMSIG(status);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv_in, const RunOptions& options) {
    RunResult result;
    if (argv_in.empty()) {
        result.start_error = "empty command";
        return result;
    }
    auto env = build_env(options.env, options.clear_env);
    auto exe = resolve(argv_in[0], env);
    if (!exe) {
        result.start_error = "program not found: " + argv_in[0];
        return result;
    }
    ChildPipes pipes;
    auto pid = start_child(*exe, argv_in, env, options, pipes, result);
    if (!pid) return result;
    result.started = true;
    // The clock starts once the child runs. Streams are drained before waiting, since a child
    // blocked on a full pipe would never exit.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    exchange(pipes, options.input.value_or(""), options, deadline, result);
    reap(*pid, options, deadline, result);
    return result;
}

std::optional<int> spawn(const std::vector<std::string>& argv_in, const SpawnOptions& options) {
    if (argv_in.empty()) return std::nullopt;
    auto env = build_env(options.env, false);
    auto exe = resolve(argv_in[0], env);
    if (!exe) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.quiet) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
    pid_t pid = 0;
    int rc = spawn_with(*exe, argv_in, env, fa, options.new_session ? POSIX_SPAWN_SETSID : 0, pid);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    return pid;
}

bool alive(int pid) {
    // For kill and waitpid, 0 and negative numbers mean groups or all processes, so they must not
    // get through.
    if (pid <= 0) return false;
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return false;  // our child, just exited
    // Signal 0 only tests for existence; EPERM means that the process exists but belongs to
    // someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

void terminate(int pid, std::chrono::milliseconds grace) {
    // alive collects an exited child, here and in the loop below, so no signal is sent to a pid
    // already given back to the system. The last waitpid collects a child of ours after SIGKILL.
    if (pid <= 0 || !alive(pid)) return;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alive(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace tessal::core::process
