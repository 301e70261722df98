// A real Chromium app window on the second monitor of a private Xvfb, closed
// when the station process exits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/process.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace fs = std::filesystem;
namespace proc = tessal::core::process;
using nlohmann::json;

// POSIX leaves it to the program to declare this variable; posix_spawn needs it to pass the test's
// own environment on to Xvfb.
extern char** environ;

namespace {

// Xvfb on a display number it picks itself, so that other test runs never collide.
struct PrivateXvfb {
    // Stays -1 when nothing was started. The constructor reports failure through these two fields,
    // so the caller must check that display is not empty.
    pid_t pid = -1;
    std::string display;

    explicit PrivateXvfb(const std::string& screen) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The write end of the pipe becomes descriptor 3 in the child, matching the "-displayfd 3"
        // argument through which Xvfb tells its display number.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3",  "-screen", "0",
                                         screen,          "-nolisten",  "tcp"};
        // The pointers lead into the strings of args, so args must be complete before this loop
        // and must live until the spawn is done.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // The number is read byte by byte up to the newline, so 99 becomes the display :99. Each
        // byte may take up to 10 seconds. The parent has closed its own write end, so a server
        // that dies early ends the loop by end of file instead of by the time-out.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (pid > 0 && ::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
    ~PrivateXvfb() {
        if (pid > 0) proc::terminate(pid);
    }
};

// Splits the wide screen into a primary left monitor and a second one on its
// right. The server drops the monitors with the connection that made them, so
// the connection stays open until the test ends.
bool split_into_two_monitors(Display* d) {
    // A failed XOpenDisplay arrives here as null.
    if (!d) return false;
    Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    if (!res || res->noutput < 1) return false;
    RROutput out = res->outputs[0];
    XRRSetOutputPrimary(d, root, out);
    // LEFT takes the output found above and RIGHT is made with none. Their widths of 1920 add up
    // to the 3840 of the screen, with RIGHT starting at x 1920.
    XRRMonitorInfo* left = XRRAllocateMonitor(d, 1);
    left->name = XInternAtom(d, "LEFT", False);
    left->primary = True;
    left->x = 0;
    left->y = 0;
    left->width = 1920;
    left->height = 1080;
    left->mwidth = 508;
    left->mheight = 286;
    left->outputs[0] = out;
    XRRSetMonitor(d, root, left);
    XRRMonitorInfo* right = XRRAllocateMonitor(d, 0);
    right->name = XInternAtom(d, "RIGHT", False);
    right->x = 1920;
    right->y = 0;
    right->width = 1920;
    right->height = 1080;
    right->mwidth = 508;
    right->mheight = 286;
    XRRSetMonitor(d, root, right);
    // XRRSetMonitor returns no status, so the list is read back from the server and its count
    // tells whether both monitors exist.
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(d, root, False, &n);
    XRRFreeMonitors(list);
    XFree(left);
    XFree(right);
    XRRFreeScreenResources(res);
    return n == 2;
}

void write_exec(const fs::path& p, const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all);
}

// Home, configuration, cache and runtime directories all point below the test's own directory,
// which keeps the browser away from the user's profile and lets one removal clean up.
std::map<std::string, std::optional<std::string>> x_env(const std::string& display, const fs::path& dir) {
    return {{"DISPLAY", display},
            {"HOME", dir.string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"NO_AT_BRIDGE", "1"},
            {"WAYLAND_DISPLAY", std::nullopt}};
}

// Visible windows showing the test page: id → geometry.
std::map<std::string, std::map<std::string, int>> test_page_windows(
    const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::map<std::string, int>> out;
    auto ids = proc::run({"xdotool", "search", "--onlyvisible", "--name", "pos_patronscreen_test"}, {.env = env});
    std::istringstream in(ids.out);
    // xdotool prints one window id per line, then the geometry as KEY=value lines. X=1920 becomes
    // the entry X with 1920, while WINDOW and SCREEN are left out as they are no geometry. A
    // window that closes between the two calls prints no geometry and so gets no entry.
    for (std::string id; std::getline(in, id);) {
        if (id.empty()) continue;
        auto g = proc::run({"xdotool", "getwindowgeometry", "--shell", id}, {.env = env});
        std::istringstream gl(g.out);
        for (std::string line; std::getline(gl, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos && line.substr(0, eq) != "WINDOW" && line.substr(0, eq) != "SCREEN")
                out[id][line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
        }
    }
    return out;
}

TEST(DisplayEndToEnd, ChromiumAppWindowOpensOnTheSecondMonitorAndClosesAtExit) {
    for (const char* tool : {"Xvfb", "chromium", "xdotool", "openbox"})
        ASSERT_TRUE(proc::which(tool)) << tool << " is part of the test peers";
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tessal-display-e2e-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    for (const char* sub : {"run", "config", "cache"}) fs::create_directories(dir / sub);
    // The XDG rules require the runtime directory to be accessible to its owner alone.
    fs::permissions(dir / "run", fs::perms::owner_all);

    PrivateXvfb x("3840x1080x24");
    ASSERT_FALSE(x.display.empty());
    // Declared after the server so that it is destroyed first: the connection closes while Xvfb is
    // still running.
    std::unique_ptr<Display, int (*)(Display*)> xconn(XOpenDisplay(x.display.c_str()), XCloseDisplay);
    ASSERT_TRUE(split_into_two_monitors(xconn.get()));
    auto env = x_env(x.display, dir);
    auto wm = proc::spawn({"openbox"}, {.env = env});
    ASSERT_TRUE(wm);

    // Chromium kept off the network, in the station's display profile.
    auto browser = dir / "display-browser";
    // With exec the shell is replaced by Chromium, so the process the station started is the
    // browser itself. The quoted "$@" passes the station's own arguments on unchanged.
    write_exec(browser,
               "#!/bin/sh\nexec /usr/bin/chromium --no-sandbox --disable-gpu --disable-quic --no-first-run "
               "--disable-background-networking --disable-component-update --disable-sync \"$@\"\n");
    // Xvfb's output list shows one output whatever monitors it holds: the
    // station's xrandr reports the two monitors as two outputs.
    fs::create_directories(dir / "bin");
    // Answers the --query call and nothing else; another argument ends with status 9, so a changed
    // call in the station shows up as a failure.
    write_exec(dir / "bin" / "xrandr",
               "#!/bin/sh\n[ \"$1\" = --query ] || exit 9\n"
               "echo 'Screen 0: minimum 1 x 1, current 3840 x 1080, maximum 3840 x 1080'\n"
               "echo 'LEFT connected primary 1920x1080+0+0 (normal left inverted right) 508mm x 286mm'\n"
               "echo '   1920x1080     60.00*+'\n"
               "echo 'RIGHT connected 1920x1080+1920+0 (normal left inverted right) 508mm x 286mm'\n"
               "echo '   1920x1080     60.00*+'\n");
    // A copy, so the replaced xrandr and the browser setting reach the station while the test's
    // own xdotool calls keep the plain environment.
    auto station_env = env;
    station_env["PELMAR_PATRONSCREEN_BROWSER"] = browser.string();
    // The stub directory goes in front, so a lookup finds it before an installed xrandr.
    station_env["PATH"] = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    auto report_file = dir / "report.json";
    auto quit_file = dir / "quit";

    proc::RunResult station;
    // proc::run returns when the station has ended, so it needs its own thread while this one
    // watches the windows. The result is written there and must not be read before the join.
    std::thread run([&] {
        station = proc::run(
            {std::string(TESSAL_BINARY_DIR) + "/display_e2e_station", report_file.string(), quit_file.string()},
            {.env = station_env, .timeout = std::chrono::seconds(300)});
    });

    // Chromium's start with a window takes tens of seconds on a loaded machine.
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    // The station writes its report under a temporary name and renames it, so once the file exists
    // it is complete and can be parsed at once.
    while (!fs::exists(report_file) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    json report;
    if (fs::exists(report_file)) report = json::parse(std::ifstream(report_file));

    // The station sees both monitors and answers the test as opened.
    EXPECT_EQ(report.value("monitors", json()).size(), 2u) << report.dump();
    EXPECT_EQ(report.value("result", json()),
              (json{{"success", true}, {"displayId", 3}, {"name", "Customer display"}}));

    // The page's window shows up over the right-hand monitor.
    std::map<std::string, std::map<std::string, int>> windows;
    // The window may appear first and be moved afterwards, so the loop goes on until one is in
    // place, and windows keeps the latest reading for the checks below.
    for (deadline = Clock::now() + std::chrono::seconds(120); Clock::now() < deadline;) {
        windows = test_page_windows(env);
        bool placed = false;
        // Indexing adds a missing field as 0, which then counts as not placed. The width limit of
        // 1900 leaves 20 pixels of slack below the monitor's 1920.
        for (auto& [id, g] : windows) placed = placed || (g["X"] >= 1920 && g["WIDTH"] >= 1900);
        if (placed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(windows.empty()) << "no window with the test page";
    bool on_right = false;
    for (auto& [id, g] : windows) {
        SCOPED_TRACE(id);
        // Stricter than the loop: X must also lie left of 3840, the end of the second monitor, and
        // the height must reach 1000. A window at X 1920 measuring 1920 by 1080 passes.
        on_right = on_right || (g["X"] >= 1920 && g["X"] < 3840 && g["WIDTH"] >= 1900 && g["HEIGHT"] >= 1000);
    }
    EXPECT_TRUE(on_right) << "X of the first window: " << windows.begin()->second["X"];

    // Quitting the station closes the window and its browser.
    std::ofstream(quit_file) << "";
    run.join();
    EXPECT_EQ(station.exit_code, 0) << station.err;
    EXPECT_NE(station.err.find("客显已随主程序关闭 hwnd=0 procs=1 profile_kill=0"), std::string::npos) << station.err;
    EXPECT_NE(
        station.err.find("客显已打开 displayId=3 name=Customer display → RIGHT 1920x1080 @(1920,0) 1920x1080 via=app"),
        std::string::npos)
        << station.err;
    bool gone = false;
    for (deadline = Clock::now() + std::chrono::seconds(60); !gone && Clock::now() < deadline;) {
        // pgrep exits with 0 when it finds a process, so a non-zero code means that none is left.
        // The "--" is needed because the pattern itself starts with dashes. Both the window and
        // the processes must be gone.
        gone = test_page_windows(env).empty() &&
               proc::run({"pgrep", "-f", "--", "--user-data-dir=" + (dir / "run").string()}).exit_code != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << "the display browser outlived the station";

    // Whatever is left of this test's own browser is ended by its pid.
    auto left = proc::run({"pgrep", "-f", "--", "--user-data-dir=" + (dir / "run").string()});
    std::istringstream pids(left.out);
    for (std::string pid; std::getline(pids, pid);)
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    // The window manager is ended before its directory is removed; Xvfb follows when the test's
    // locals are destroyed.
    proc::terminate(*wm);
    fs::remove_all(dir);
}

}  // namespace
