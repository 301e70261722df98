#include "tests/gtk/gui_env.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

namespace tessal::tests::gtk {

namespace {

std::vector<pid_t> children;
bool gtk_started = false;
constexpr int OWN_WIDTH = 1600, OWN_HEIGHT = 1000;

void stop_children() {
    for (pid_t p : children)
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
}

// Starts Xvfb on a display number of its own. Numbers are taken through the
// X lock files (/tmp/.X<n>-lock), as a server started by number takes them:
// servers picking "the first free number" with -displayfd at the same moment
// can end up on one number, and two tests would then draw on one screen.
// The server reports through -displayfd once it is ready; the pipe stays
// open, and -noreset keeps the server up when its last client leaves.
std::string start_xvfb(const std::string& log = "/dev/null") {
    const std::string screen = std::to_string(OWN_WIDTH) + "x" + std::to_string(OWN_HEIGHT) + "x24";
    const int first = 100 + static_cast<int>(getpid() % 400);
    for (int n = first; n < first + 200; ++n) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string display = ":" + std::to_string(n), fd = std::to_string(fds[1]);
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            // The write end only is kept across exec.
            fcntl(fds[1], F_SETFD, 0);
            execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-noreset", "-screen", "0",
                   screen.c_str(), "-nolisten", "tcp", nullptr);
            _exit(127);
        }
        close(fds[1]);
        char buf[32] = {};
        ssize_t got = read(fds[0], buf, sizeof buf - 1);
        if (got > 0) {
            children.push_back(pid);
            return display;  // fds[0] stays open while the server runs
        }
        // Taken meanwhile (or the server failed): try the next number.
        close(fds[0]);
        waitpid(pid, nullptr, 0);
    }
    throw std::runtime_error("Xvfb did not start on any free display number");
}

std::string start_bus() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
        _exit(127);
    }
    children.push_back(pid);
    close(fds[1]);
    std::string addr;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') addr += c;
    close(fds[0]);
    return addr;
}

}  // namespace

const std::string& gui_env() {
    static const std::string home = [] {
        char tmpl[] = "/tmp/tessal-gtk-test-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        for (const char* sub : {"cache", "data", "config", "runtime"})
            std::filesystem::create_directories(dir + "/" + sub);
        std::filesystem::permissions(dir + "/runtime", std::filesystem::perms::owner_all);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_USE_PORTAL", "0", 1);
        if (!getenv("DISPLAY") || !*getenv("DISPLAY")) setenv("DISPLAY", start_xvfb().c_str(), 1);
        if (!getenv("DBUS_SESSION_BUS_ADDRESS")) setenv("DBUS_SESSION_BUS_ADDRESS", start_bus().c_str(), 1);
        std::atexit(stop_children);
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK cannot open the display");
        gtk_started = true;
        return dir;
    }();
    return home;
}

const std::string& gui_env_own_display() {
    if (!gtk_started) setenv("DISPLAY", "", 1);
    return gui_env();
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pump_for(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace tessal::tests::gtk

namespace tessal::tests::gtk {
const std::string& own_display() {
    static const std::string d = [] {
        gui_env();
        const std::string log = gui_env() + "/own-xvfb.log";
        const std::string name = start_xvfb(log);
        // Another server answering on that number (one started by number, not
        // by -displayfd) would put other windows into the pictures.
        GdkDisplay* display = gdk_display_open(name.c_str());
        if (!display) {
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            throw std::runtime_error("cannot open this test's own display " + name + ": " + text);
        }
        GdkRectangle geometry{};
        if (GdkMonitor* m = gdk_display_get_monitor(display, 0)) gdk_monitor_get_geometry(m, &geometry);
        gdk_display_close(display);
        if (geometry.width != OWN_WIDTH || geometry.height != OWN_HEIGHT)
            throw std::runtime_error("display " + name + " is " + std::to_string(geometry.width) + "x" +
                                     std::to_string(geometry.height) + ", not this test's own Xvfb");
        return name;
    }();
    return d;
}
}  // namespace tessal::tests::gtk
