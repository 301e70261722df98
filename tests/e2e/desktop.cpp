/*
 * Gives end-to-end tests an X display of their own and the means to act on it. Desktop starts
 * Xvfb, learns the display number through a pipe, starts openbox there and then sends input with
 * xdotool and reads pixels with import. Short commands go through run_capture, which waits for
 * their output; lasting processes are held by Child, which puts each in its own process group so
 * that stop() also reaches its descendants. Anything that needs time to appear is polled with
 * wait_for.
 */
#include "tests/e2e/desktop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tessal::tests::e2e {

namespace {

// The pointers refer to the strings in argv, which must stay alive and unchanged until exec. The
// closing null pointer is how execvp finds the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Only called in a forked child before exec.
void apply_env(const std::map<std::string, std::string>& env) {
    // An empty value removes the variable, so this map cannot set one to the empty string.
    // Variables it does not name are inherited.
    for (const auto& [k, v] : env) {
        if (v.empty()) ::unsetenv(k.c_str());
        else ::setenv(k.c_str(), v.c_str(), 1);
    }
}

}  // namespace

// Runs a command to its end and returns its standard output; the error output is dropped. A failed
// command gives an empty string, so a caller cannot tell it from one that succeeded without
// printing.
std::string run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe(fds) != 0) return "";
    auto args = c_argv(argv);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(fds[0]);
        // The environment is set before execvp, so a PATH given in env also decides where the
        // program is looked up.
        apply_env(env);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end by now. Otherwise read would never report
    // the end of the output, and the loop would not finish.
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fds[0]);
    int status = 0;
    // The child is awaited after the pipe has been drained; in the other order a child blocked on
    // a full pipe would never exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

// Returns as soon as the process is forked. A program that cannot be executed raises no error
// here: it shows as a child that ends at once with status 127.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& out, const std::filesystem::path& err) {
    auto args = c_argv(argv);
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);  // its own group: stop() ends WebKit's processes with it
        // The log files are opened in the child, so the parent has no descriptors to close. A
        // relative path or an old log is fine: the file is created or emptied.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        apply_env(env);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The call below repeats the setpgid of the child. Whichever process runs first, the group
    // exists before stop() can signal it.
    if (pid_ < 0) throw std::runtime_error("fork failed");
    ::setpgid(pid_, pid_);
}

Child::~Child() { stop(); }

bool Child::running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    // Zero means that the child is still running. The first call after its exit also collects it,
    // and later calls then get an error, which reads as not running too.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void Child::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    // Any result but zero ends the wait: the child was collected just now, or running() had
    // collected it before. The group has five seconds to end by itself before it is killed.
    bool gone = wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(5));
    if (!gone) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    ::kill(-pid_, SIGKILL);  // anything of the group still left
    // Marks the child as finished, so that the destructor after an explicit stop() does nothing.
    pid_ = -1;
}

// Returns with both the server and the window manager ready for use, or throws. On a throw the
// members already filled are destroyed, and the destructor of Child ends their processes.
Desktop::Desktop(int width, int height, const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch);
    // Xvfb names its display on the descriptor it is given, once it accepts clients.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // The read end is closed on exec, but the write end has to stay open in Xvfb, which gets its
    // number through -displayfd. A size of 800 by 600 gives "800x600x24", the last part being the
    // colour depth.
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                           "-nolisten", "tcp", "-noreset"},
                  std::map<std::string, std::string>{}, scratch / "xvfb.out", scratch / "xvfb.err");
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto until = Clock::now() + std::chrono::seconds(20);
    // The number may arrive in pieces and is complete with its line feed. Polling in steps of 200
    // ms lets the loop see its 20 second limit.
    while (Clock::now() < until && number.find('\n') == std::string::npos) {
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        // The parent has closed its write end, so an Xvfb that dies early shows here as end of
        // file and the full time is not spent waiting.
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
    // The text "99" with its line feed becomes the display ":99".
    display_ = ":" + number.substr(0, number.find('\n'));
    wm_.emplace(std::vector<std::string>{"openbox"}, std::map<std::string, std::string>{{"DISPLAY", display_}},
                scratch / "openbox.out", scratch / "openbox.err");
    // openbox is up once it owns the window manager selection of screen 0.
    bool up = wait_for(
        [&] {
            // A failed call gives an empty string and counts as not ready, so the question is
            // repeated.
            return !run_capture({"xdotool", "get_num_desktops"}, {{"DISPLAY", display_}}).empty();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    if (!up) throw std::runtime_error("openbox did not start");
}

Desktop::~Desktop() {
    // The window manager is a client of the server, so it is ended while its display still exists.
    wm_.reset();
    xvfb_.reset();
}

std::string Desktop::xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, {{"DISPLAY", display_}});
}

std::string Desktop::find_window(const std::string& name_regex) const {
    std::string out = xdotool({"search", "--onlyvisible", "--name", name_regex});
    // Of several matches the first one printed is taken. Without a match the result is empty, as
    // find then gives npos and substr returns the whole empty text.
    return out.substr(0, out.find('\n'));
}

void Desktop::click(int x, int y) const {
    // With --sync xdotool waits until the pointer has moved, so the click does not land at the old
    // place.
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    xdotool({"click", "1"});
}

void Desktop::type(const std::string& text) const { xdotool({"type", "--delay", "20", text}); }

void Desktop::key(const std::string& keys) const { xdotool({"key", keys}); }

bool Desktop::screenshot(const std::filesystem::path& png) const {
    run_capture({"import", "-window", "root", png.string()}, {{"DISPLAY", display_}});
    std::error_code ec;
    // For a missing file file_size returns the largest possible number, which is above zero, so
    // the error code has to be checked too.
    return std::filesystem::file_size(png, ec) > 0 && !ec;
}

long Desktop::pixel(int x, int y) const {
    std::string geometry = "1x1+" + std::to_string(x) + "+" + std::to_string(y);
    std::string out =
        run_capture({"import", "-window", "root", "-crop", geometry, "-depth", "8", "txt:-"}, {{"DISPLAY", display_}});
    // "0,0: (107,62,102)  #6B3E66  srgb(...)"
    auto hash = out.find('#', out.find('\n'));
    // The search began behind the first line, because the header of this format starts with a #
    // itself. The six digits 6B3E66 give 7028326, that is 107, 62 and 102 packed into one number;
    // -1 means that no pixel was read.
    if (hash == std::string::npos || hash + 7 > out.size()) return -1;
    return std::strtol(out.substr(hash + 1, 6).c_str(), nullptr, 16);
}

std::vector<long> Desktop::area(int x, int y, int w, int h) const {
    w = std::max(0, w);
    h = std::max(0, h);
    std::string geometry =
        std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
    std::string out =
        run_capture({"import", "-window", "root", "-crop", geometry, "-depth", "8", "txt:-"}, {{"DISPLAY", display_}});
    // Pixels are stored row by row. Those that import does not report, such as places off the
    // screen, keep the value -1, so the vector has w times h items whatever happens.
    std::vector<long> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), -1);
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        // "3,12: (107,62,102)  #6B3E66  srgb(...)"
        auto comma = line.find(','), colon = line.find(':'), hash = line.find('#');
        if (comma == std::string::npos || colon == std::string::npos || hash == std::string::npos || comma > colon ||
            hash + 7 > line.size())
            continue;
        long col = std::strtol(line.substr(0, comma).c_str(), nullptr, 10);
        long row = std::strtol(line.substr(comma + 1, colon - comma - 1).c_str(), nullptr, 10);
        // Coordinates are relative to the cropped area. With a width of 10 the pixel "3,12" goes
        // to index 12 * 10 + 3 = 123; one outside the requested size is dropped rather than
        // written past the vector.
        if (col >= 0 && col < w && row >= 0 && row < h)
            px[static_cast<std::size_t>(row) * static_cast<std::size_t>(w) + static_cast<std::size_t>(col)] =
                std::strtol(line.substr(hash + 1, 6).c_str(), nullptr, 16);
    }
    return px;
}

std::vector<long> Desktop::column(int x, int y, int height) const { return area(x, y, 1, height); }

std::vector<long> Desktop::row(int x, int y, int width) const { return area(x, y, width, 1); }

bool is_brand_fill(long rgb) {
    if (rgb < 0) return false;
    int r = int(rgb >> 16) & 255, g = int(rgb >> 8) & 255, b = int(rgb) & 255;
    // Green has to lie more than 20 below both red and blue, and neither of those may be bright.
    // The colour 6B3E66 passes: 107 and 102 are below 150, and 62 + 20 = 82 is less than either.
    return r < 150 && b < 150 && g + 20 < r && g + 20 < b;
}

bool is_light(long rgb) {
    // The sign has to be checked first: the -1 of an unread pixel has all its bits set and would
    // otherwise count as pure white.
    return rgb >= 0 && ((rgb >> 16) & 255) > 200 && ((rgb >> 8) & 255) > 200 && (rgb & 255) > 200;
}

// The condition is tested before the clock, so it is tried at least once even with a timeout of
// zero, and once more after the last sleep. The wait can therefore exceed the timeout by one step
// and the time done() takes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    auto until = Clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
}

std::map<std::string, long> resident_tree_kb(pid_t root) {
    // Parents of every process, from /proc/<pid>/stat (the name is in parentheses).
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            // Entries of /proc that are not plain numbers, such as self, are no processes.
            if (!end || *end || pid <= 0) continue;
            std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            if (!std::getline(f, line)) continue;
            // A process name may hold blanks and parentheses, so it runs to the last closing one:
            // "7 (a) b) S 1" has the name "a) b". The state and the parent's id start two
            // characters after it.
            auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parent[static_cast<pid_t>(pid)] = ppid;
            name[static_cast<pid_t>(pid)] = line.substr(open + 1, close - open - 1);
        }
        ::closedir(d);
    }
    // Memory is added up by process name, in kB, so several processes of one name share an entry.
    std::map<std::string, long> out;
    for (const auto& [pid, _] : parent) {
        pid_t p = pid;
        // Climbs from the process to its ancestors until it meets root, which itself matches at
        // once. An unknown parent ends the climb with 0. The limit of 64 steps guards against a
        // loop, as the table was read while processes came and went.
        int depth = 0;
        while (p > 1 && p != root && depth++ < 64) p = parent.count(p) ? parent[p] : 0;
        if (p != root) continue;
        // A process that has ended since the first pass has no readable file here and adds
        // nothing.
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) out[name[pid]] += std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return out;
}

}  // namespace tessal::tests::e2e
