// Windows side of the display host: processes started without inherited
// handles, the default browser through the shell, windows and monitors through user32.
#include "platform/display_host.hpp"

// Monitor descriptions come from the GDI part of windows.h.
#undef NOGDI
#include <windows.h>
#include <shellapi.h>

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/windows/cmdline.hpp"
#include "platform/windows/wide.hpp"

namespace tessal::platform::display_host {

namespace {

using windows::narrow;
using windows::widen;

// Guards the map below, since processes may be started and queried from different threads.
std::mutex handles_mu;
// Process handles by process id, entered by start_program. While a handle is open, Windows does
// not give its id to another process, so a lookup cannot hit a stranger.
std::map<int, HANDLE> handles;

// Null for an id that start_program did not record. has_exited then says true, wait_exit throws
// and request_end does nothing.
HANDLE handle_of(int pid) {
    std::lock_guard lock(handles_mu);
    auto it = handles.find(pid);
    return it == handles.end() ? nullptr : it->second;
}

// Call it straight after the failing function, as another system call may replace the thread's
// error code.
std::system_error last_error(const std::string& what) {
    return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

class Win32Windows : public DesktopWindows {
public:
    std::vector<TopWindow> top_windows() override {
        std::vector<TopWindow> out;
        // The callback has to be a plain function pointer, so the lambda captures nothing and the
        // list travels through LPARAM. EnumWindows returns only after the last callback, which
        // keeps the address of out valid.
        EnumWindows(
            +[](HWND hwnd, LPARAM lp) -> BOOL {
                auto* list = reinterpret_cast<std::vector<TopWindow>*>(lp);
                wchar_t buf[512] = {};
                // The count excludes the terminator, so at most 511 units arrive. It is 0 for an
                // untitled window as well as on failure; the window is listed with an empty title
                // either way.
                int n = GetWindowTextW(hwnd, buf, 512);
                TopWindow w;
                w.handle = reinterpret_cast<std::intptr_t>(hwnd);
                w.visible = IsWindowVisible(hwnd) != 0;
                w.title = narrow({buf, n > 0 ? static_cast<std::size_t>(n) : 0});
                list->push_back(std::move(w));
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&out));
        return out;
    }
    void cover(std::intptr_t handle, int left, int top, int width, int height) override {
        HWND hwnd = reinterpret_cast<HWND>(handle);
        LONG style = GetWindowLongW(hwnd, GWL_STYLE);
        style &= ~static_cast<LONG>(WS_CAPTION | WS_THICKFRAME | WS_BORDER | WS_SYSMENU);
        SetWindowLongW(hwnd, GWL_STYLE, style);
        // Windows caches the frame, so the new style takes effect only with SWP_FRAMECHANGED.
        // HWND_TOP raises the window once and does not make it permanently topmost.
        SetWindowPos(hwnd, HWND_TOP, left, top, width, height, SWP_FRAMECHANGED | SWP_SHOWWINDOW);
    }
    // Posted rather than sent, so the call returns without waiting for the window to handle the
    // message.
    void post_close(std::intptr_t handle) override { PostMessageW(reinterpret_cast<HWND>(handle), WM_CLOSE, 0, 0); }
    std::vector<Screen> screens() override {
        std::vector<Screen> out;
        EnumDisplayMonitors(
            nullptr, nullptr,
            +[](HMONITOR hmon, HDC, LPRECT, LPARAM lp) -> BOOL {
                auto* list = reinterpret_cast<std::vector<Screen>*>(lp);
                MONITORINFOEXW info{};
                // The size tells GetMonitorInfoW that this is the extended structure; only then is
                // szDevice filled in.
                info.cbSize = sizeof(info);
                // A monitor that cannot be queried is left out, and TRUE carries on with the next
                // one.
                if (!GetMonitorInfoW(hmon, &info)) return TRUE;
                Screen s;
                s.left = info.rcMonitor.left;
                s.top = info.rcMonitor.top;
                // The right and bottom edges are exclusive, and a monitor left of the primary one
                // has negative coordinates: left -1920 and right 0 give a width of 1920.
                s.width = info.rcMonitor.right - info.rcMonitor.left;
                s.height = info.rcMonitor.bottom - info.rcMonitor.top;
                s.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
                s.device = narrow({info.szDevice, wcsnlen(info.szDevice, CCHDEVICENAME)});
                DISPLAY_DEVICEW dev{};
                dev.cb = sizeof(dev);
                // Given an adapter name, index 0 asks for the first monitor attached to it, whose
                // DeviceString is the description.
                if (!EnumDisplayDevicesW(info.szDevice, 0, &dev, 0)) {
                    s.name = s.device;
                } else {
                    std::string d = narrow({dev.DeviceString, wcsnlen(dev.DeviceString, 128)});
                    auto b = d.find_first_not_of(" \t\r\n");
                    auto e = d.find_last_not_of(" \t\r\n");
                    // Trims the blanks at both ends: "Screen A " has b = 0 and e = 7, so 8
                    // characters remain. A description of blanks alone gives an empty name, not
                    // the device name.
                    s.name = b == std::string::npos ? "" : d.substr(b, e - b + 1);
                }
                list->push_back(std::move(s));
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&out));
        return out;
    }
};

}  // namespace

DesktopWindows& win32_desktop_windows() {
    // Built on first use and kept until the process ends, so the pointer that system_windows hands
    // out stays valid.
    static Win32Windows windows;
    return windows;
}

int start_program(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env) {
    if (argv.empty()) throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), "empty command");
    // Windows passes one command line instead of an argument list, so each argument is quoted for
    // the program to split it back the same way.
    std::wstring cmd;
    for (const auto& a : argv) {
        if (!cmd.empty()) cmd.push_back(L' ');
        windows::append_quoted(cmd, widen(a));
    }
    std::wstring block;
    // Each entry ends in a null and one more null closes the block: "A=1" and "B=2" become
    // A=1\0B=2\0\0. Without env the child gets this process's environment.
    if (env) {
        for (const auto& kv : *env) {
            block += widen(kv);
            block.push_back(L'\0');
        }
        block.push_back(L'\0');
    }
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // Naming the program separately spares Windows from guessing it out of the command line. The
    // command line itself must be writable, as CreateProcessW may change it.
    std::wstring exe = widen(argv[0]);
    // No handle of the station (its listening sockets above all) goes to the browser.
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, env ? CREATE_UNICODE_ENVIRONMENT : 0,
                        env ? block.data() : nullptr, nullptr, &si, &pi))
        throw last_error(argv[0]);
    // Only the process handle is needed later, for waiting, ending and the exit code.
    CloseHandle(pi.hThread);
    int pid = static_cast<int>(pi.dwProcessId);
    std::lock_guard lock(handles_mu);
    handles[pid] = pi.hProcess;
    return pid;
}

// Asking does not use up the exit status: the handle stays in the map, so wait_exit can still read
// the code afterwards.
bool has_exited(int pid) {
    HANDLE h = handle_of(pid);
    if (!h) return true;
    return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

std::optional<int> wait_exit(int pid, std::chrono::milliseconds timeout) {
    HANDLE h = handle_of(pid);
    if (!h) throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(), "wait");
    DWORD rc = WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
    if (rc == WAIT_TIMEOUT) return std::nullopt;
    if (rc != WAIT_OBJECT_0) throw last_error("wait");
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    // The unsigned code is reinterpreted as signed: 0xFFFFFFFF comes back as -1.
    return static_cast<int>(code);
}

void request_end(int pid) {
    HANDLE h = handle_of(pid);
    // TerminateProcess ends the program at once, without letting it clean up, and 1 becomes its
    // exit code.
    if (h && !TerminateProcess(h, 1)) throw last_error("terminate");
}

void force_end(int pid) { request_end(pid); }

void open_default_browser(const std::string& url) {
    // The result is no real handle, just a number: above 32 means success, anything else is an
    // error code.
    auto rc =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) throw std::system_error(static_cast<int>(rc), std::system_category(), "ShellExecuteW");
}

void ensure_private_dir(const std::string& path) {
    // For "C:\a\b" the loop tries "C:" and "C:\a" before the whole path is created below. Failures
    // along the way are ignored, since a parent that is really missing makes the last call fail.
    std::wstring w = widen(path);
    // Parents first, then the folder itself; an existing folder is fine.
    for (std::size_t i = 1; i < w.size(); ++i)
        if (w[i] == L'\\' || w[i] == L'/') CreateDirectoryW(w.substr(0, i).c_str(), nullptr);
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) throw last_error(path);
    // ERROR_ALREADY_EXISTS is also reported when a file has this name, so the attributes must
    // confirm a folder.
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
        throw std::system_error(ERROR_DIRECTORY, std::system_category(), path);
}

long long user_id() { return 0; }

}  // namespace tessal::platform::display_host
