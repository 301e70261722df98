/*
 * Gives the desktop tests processes, files and logs of their own in place of the user's session.
 * Child starts a program and reads its output by line, which PrivateBus uses to learn the bus
 * address and BusPeer to wait for "ready". The peer is not told the address, so the bus must be
 * set up first and outlive it. Fake programs and the peer report back through files, which the
 * tests read afterwards. Destructors stop the processes, restore the environment and delete the
 * folders, so the order in which a test declares these objects matters.
 */
#pragma once
// Peers of the desktop tests: a private session bus, the bus peer program
// (StatusNotifier watcher, notification daemon), a folder of recording fake
// programs that stands in for PATH, and a log capture.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "tests/fixtures/env_var.hpp"

// POSIX leaves it to the program to declare environ; Child passes it on so that the child sees
// variables set by EnvVar.
extern char** environ;

namespace tessal::tests::desktop {

namespace fs = std::filesystem;

// A missing file reads as empty text, so a caller that must tell the two apart has to check for
// the file first.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

using tessal::tests::EnvVar;

class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp writes the chosen letters over the X's in place, so it needs a writable string
        // and the result is read from that same string.
        std::string t = (fs::temp_directory_path() / "tessal-desktop-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        path_ = t;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A child whose standard output we read line by line.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy made on descriptor 1 does
        // not inherit that flag, so standard output stays open.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // posix_spawnp returns its error instead of setting errno. The parent then closes its
        // write end, or reading would not see the end of output when the child exits.
        const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            // Gives the child up to 100 times 10 milliseconds, about a second, to end after
            // SIGTERM before SIGKILL follows.
            for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // A copy would stop the same process and close the same descriptor a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next output line, or none after the time-out or at the end.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The deadline is fixed once, so output that arrives in small pieces cannot stretch the
        // time-out.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // One read may bring several lines: after "a\nb\n" this call returns "a", and the next
            // returns "b" from the buffer without polling.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A time-out or an interrupted poll goes back to the deadline check, which decides
            // whether to go on.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            // At the end of output, an unfinished last line stays in the buffer and is not
            // returned.
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

// A session bus of the test's own; DBUS_SESSION_BUS_ADDRESS points at it
// while the object lives.
class PrivateBus {
public:
    // Without --nofork the daemon would leave the process that Child watches and stops. The
    // address goes to descriptor 1, which is the pipe.
    PrivateBus() : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
        auto addr = daemon_.read_line();
        if (!addr || addr->empty()) throw std::runtime_error("dbus-daemon gave no address");
        address_ = *addr;
        env_ = std::make_unique<EnvVar>("DBUS_SESSION_BUS_ADDRESS", address_);
    }
    const std::string& address() const { return address_; }

private:
    // Members are destroyed in reverse order, so the variable is restored before the daemon is
    // stopped.
    Child daemon_;
    std::string address_;
    std::unique_ptr<EnvVar> env_;
};

inline fs::path peer_program() { return fs::path(TESSAL_BINARY_DIR) / "desktop_bus_peer"; }

// The bus peer program on the current session bus, ready when constructed.
class BusPeer {
public:
    BusPeer(const fs::path& record, std::vector<std::string> args) : record_(record) {
        std::vector<std::string> argv = {peer_program().string(), "--record", record.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<Child>(argv);
        // No line at all, after a time-out or an early exit, also differs from "ready" and throws.
        if (child_->read_line() != "ready") throw std::runtime_error("bus peer did not get ready");
    }
    std::vector<std::string> records() const { return lines_of(record_); }

private:
    fs::path record_;
    std::unique_ptr<Child> child_;
};

// Tests name the fields in their initialisers, and C++ wants those in declaration order, so
// reordering the fields breaks such callers.
struct FakeBehaviour {
    int exit_code = 0;
    std::string out = {};
    std::string err = {};
    double sleep_seconds = 0;
    // Shell text run before exiting (e.g. reading the file it was given).
    std::string extra = {};
};

// A folder of fake programs; each call records its arguments, NUL separated.
class ProgramDir {
public:
    explicit ProgramDir(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_ / "calls"); }
    const fs::path& dir() const { return dir_; }
    // Writes a shell script that raises its own counter and saves its arguments under the new
    // number before doing anything else, so even a killed call is recorded. It sticks to shell
    // built-ins, because PATH may hold only the fakes. The texts are put between single quotes and
    // must not contain one. Adding a name again replaces the script but goes on with the old
    // count.
    void add(const std::string& name, const FakeBehaviour& b = {}) const {
        const fs::path p = dir_ / name;
        const std::string calls = (dir_ / "calls").string();
        std::ofstream f(p);
        f << "#!/bin/sh\n"
          << "n=0; [ -f '" << calls << "/" << name << ".count' ] && read n < '" << calls << "/" << name << ".count'\n"
          << "n=$((n+1)); echo $n > '" << calls << "/" << name << ".count'\n"
          << "printf '%s\\0' \"$@\" > '" << calls << "/" << name << ".'$n'.args'\n"
          << b.extra << "\n";
        // exec puts sleep in the shell's place, so killing the program ends the sleep too. The
        // lines after it are not reached.
        if (b.sleep_seconds > 0) f << "exec /bin/sleep " << b.sleep_seconds << "\n";
        if (!b.out.empty()) f << "printf '%s' '" << b.out << "'\n";
        if (!b.err.empty()) f << "printf '%s' '" << b.err << "' >&2\n";
        f << "exit " << b.exit_code << "\n";
        // Closed before use, since Linux refuses to run a file that is still open for writing.
        f.close();
        ::chmod(p.c_str(), 0755);
    }
    std::vector<std::vector<std::string>> calls(const std::string& name) const {
        std::vector<std::vector<std::string>> out;
        // Numbers start at 1 and the first gap ends the list.
        for (int n = 1;; ++n) {
            const fs::path p = dir_ / "calls" / (name + "." + std::to_string(n) + ".args");
            if (!fs::exists(p)) break;
            const std::string all = slurp(p);
            std::vector<std::string> args;
            std::size_t start = 0;
            // A NUL ends each argument, so spaces and line breaks survive: "a\0b c\0" gives "a"
            // and "b c". A call without arguments reads as one empty argument, because printf
            // still uses its format once.
            for (std::size_t i = 0; i < all.size(); ++i)
                if (all[i] == '\0') args.push_back(all.substr(start, i - start)), start = i + 1;
            out.push_back(args);
        }
        return out;
    }

private:
    fs::path dir_;
};

// The records of one logger while it lives.
class LogCapture : public core::logging::Handler {
public:
    static std::shared_ptr<LogCapture> on(const std::string& name) {
        auto cap = std::make_shared<LogCapture>();
        cap->name_ = name;
        auto& lg = core::logging::get_logger(name);
        // Lowered to DEBUG so that the logger itself does not hold back the records that has()
        // searches.
        lg.set_level(core::logging::DEBUG);
        lg.add_handler(cap);
        return cap;
    }
    void detach(const std::shared_ptr<LogCapture>& self) { core::logging::get_logger(name_).remove_handler(self); }
    std::vector<std::string> messages(int min_level = core::logging::INFO) {
        // Guards the lists against a record arriving from another thread while they are being
        // copied.
        std::lock_guard l(mu_);
        std::vector<std::string> out;
        for (const auto& [lvl, m] : records_)
            if (lvl >= min_level) out.push_back(m);
        return out;
    }
    std::vector<std::string> warnings() { return messages(core::logging::WARNING); }
    bool has(const std::string& prefix) {
        // messages() takes the lock itself. Taking it here as well would deadlock, since
        // std::mutex is not recursive.
        for (const auto& m : messages(core::logging::DEBUG))
            if (m.starts_with(prefix)) return true;
        return false;
    }
    std::vector<std::string> failures() {
        std::lock_guard l(mu_);
        return failures_;
    }

protected:
    void emit(const core::logging::Record& r) override {
        std::lock_guard l(mu_);
        records_.emplace_back(r.level, r.message);
        // Only records with a failure add an entry, so positions in the two lists do not match.
        if (r.failure) failures_.push_back(*r.failure);
    }

private:
    std::mutex mu_;
    std::string name_;
    std::vector<std::pair<int, std::string>> records_;
    std::vector<std::string> failures_;
};

}  // namespace tessal::tests::desktop
