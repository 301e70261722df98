#include "tests/gtk/gui_env.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

void stop_children() {
    for (pid_t p : children)
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
}

// Starts Xvfb on a free display number it reports through -displayfd.
std::string start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr);
        _exit(127);
    }
    children.push_back(pid);
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) throw std::runtime_error("Xvfb did not start");
    std::string num(buf, static_cast<std::size_t>(n));
    while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
    return ":" + num;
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
        for (const char* sub : {"cache", "data", "config", "runtime"}) std::filesystem::create_directories(dir + "/" + sub);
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
        return dir;
    }();
    return home;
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
        return start_xvfb();
    }();
    return d;
}
}  // namespace tessal::tests::gtk
