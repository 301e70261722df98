#pragma once
// What the customer display needs of the desktop it runs on: starting and
// ending browser processes, the default browser, a private profile folder and,
// where the system has them (Windows), top-level windows and monitors.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessal::platform::display_host {

// "linux", "win32", "darwin" or another identifier of the running system.
std::string platform_id();

// Starts argv[0] (a path) with argv, no shell, the standard streams inherited
// and no other descriptor or handle of ours (no sockets of the station leak
// into the browser). `env` replaces the environment ("NAME=value" entries)
// when given. Returns the process id; throws std::system_error when the
// program cannot be started.
int start_program(const std::vector<std::string>& argv,
                  const std::optional<std::vector<std::string>>& env = std::nullopt);
// True once the process has exited (reaps our own child).
bool has_exited(int pid);
// The exit status when the process ends within `timeout`, none otherwise.
std::optional<int> wait_exit(int pid, std::chrono::milliseconds timeout);
// The polite end request (SIGTERM / process termination) and the forced one.
void request_end(int pid);
void force_end(int pid);

// Hands the URL to the system's default web browser. Throws std::system_error
// when the hand-off tool cannot start or reports a failure.
void open_default_browser(const std::string& url);

// Creates `path` and its parents (mode 0700 where modes exist) and checks that
// it is a real folder of the current user. Throws std::system_error otherwise.
void ensure_private_dir(const std::string& path);
// The numeric user id (0 where there is none).
long long user_id();

struct TopWindow {
    std::intptr_t handle = 0;
    bool visible = false;
    std::string title;  // UTF-8, at most 512 UTF-16 units read
};
struct Screen {
    int left = 0, top = 0, width = 0, height = 0;
    bool primary = false;
    std::string name;         // the monitor's description, or the adapter name when that is unknown
    std::string device = "";  // the adapter's device name ("\\.\DISPLAY1"), "" where there is none
};

// Top-level windows and monitors of a desktop that offers them by handle.
class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;
    virtual std::vector<TopWindow> top_windows() = 0;  // in enumeration order
    // Clears caption, thick frame, border and system menu, then puts the window
    // on top over the rectangle and shows it with its frame recomputed.
    virtual void cover(std::intptr_t handle, int left, int top, int width, int height) = 0;
    virtual void post_close(std::intptr_t handle) = 0;
    virtual std::vector<Screen> screens() = 0;
};

// The system's windows (Windows only), or none where the facility is missing.
DesktopWindows* system_windows();

// Tests only: answer this platform identifier and these windows instead.
void set_platform_id_override(std::optional<std::string> id);
void set_system_windows_override(DesktopWindows* windows, bool active);

}  // namespace tessal::platform::display_host
