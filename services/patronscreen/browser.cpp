// The customer display's browser: discovery, profiles, launch and window placement.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/display_host.hpp"
#include "platform/fileops.hpp"
#include "services/patronscreen.hpp"
#include "services/patronscreen/internal.hpp"

// Shows a URL on the customer's screen through a Chromium-family browser in app mode, or through
// the default browser when none is found. Control runs from open_url_external: it finds a browser,
// prepares a profile folder, starts the process and records its pid with track_process. On
// Windows, given a monitor, it notes the matching windows before the start, so that place_window
// can tell the new one from them and the old ones can be closed afterwards. On Linux the monitor
// is passed as command-line flags alone. System errors from these steps reach the caller as
// DisplayOpenError.
extern char** environ;

namespace tessal::services::patronscreen {

namespace fs = std::filesystem;
using namespace internal;

namespace {

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string url_path(const std::string& url) {
    std::size_t pos = 0;
    auto colon = url.find(':');
    if (colon != std::string::npos) {
        bool scheme = colon > 0;
        for (std::size_t i = 0; i < colon && scheme; ++i)
            scheme =
                std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.';
        if (scheme) pos = colon + 1;
    }
    if (url.compare(pos, 2, "//") == 0) {
        pos = url.find_first_of("/?#", pos + 2);
        if (pos == std::string::npos) return "";
    }
    auto end = url.find_first_of("?#", pos);
    return url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// Matching windows of the desktop: the needle with exact case, or the marker in any case.
std::vector<std::intptr_t> matching_windows(host::DesktopWindows& windows, const std::string& needle) {
    std::vector<std::intptr_t> found;
    for (const auto& w : windows.top_windows()) {
        if (!w.visible) continue;
        if (w.title.find(needle) != std::string::npos || text::lower(w.title).find(marker()) != std::string::npos)
            found.push_back(w.handle);
    }
    return found;
}

bool place_window(const std::string& url, const Monitor& monitor, bool require_existing,
                  const std::vector<std::intptr_t>& exclude) {
    if (host::platform_id() != "win32") return false;
    auto* windows = host::system_windows();
    if (!windows) return false;
    std::string needle = detail::window_needle(url);
    std::vector<std::intptr_t> found;
    int attempts = require_existing ? 1 : 10;
    for (int i = 0; i < attempts; ++i) {
        found.clear();
        for (auto h : matching_windows(*windows, needle))
            if (std::find(exclude.begin(), exclude.end(), h) == exclude.end()) found.push_back(h);
        if (!found.empty()) break;
        if (require_existing) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    if (found.empty()) {
        if (!require_existing) log().info("客显 kiosk：未找到匹配窗 title~=%s", needle);
        return false;
    }
    // Of several matches, the last in the order of top_windows is taken.
    windows->cover(found.back(), monitor.left, monitor.top, monitor.width, monitor.height);
    log().info("客显 kiosk 已铺满 %sx%s @(%s,%s)", monitor.width, monitor.height, monitor.left, monitor.top);
    return true;
}

// The pid is recorded after the start has succeeded, so a failed launch leaves nothing for closing
// to end.
int start_tracked(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env) {
    int pid = 0;
    try {
        pid = host::start_program(argv, env);
    } catch (const std::system_error& e) {
        throw DisplayOpenError(e.what(), ErrorKind::not_found);
    }
    track_process(pid);
    return pid;
}

void open_default(const std::string& url) {
    try {
        host::open_default_browser(url);
    } catch (const std::system_error& e) {
        throw DisplayOpenError(e.what(), ErrorKind::other);
    }
}

// Runs a step and turns its system_error into DisplayOpenError; fs::filesystem_error derives from
// system_error and is turned as well.
template <class F>
auto os_step(F&& f) {
    try {
        return f();
    } catch (const std::system_error& e) {
        throw DisplayOpenError(e.what(), ErrorKind::other);
    }
}

// Copies the environment without the three temp variables, then adds them again as /tmp. Dropping
// the inherited entries keeps a name from standing twice with two values.
std::vector<std::string> environment_with_private_tmp() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        auto name = kv.substr(0, kv.find('='));
        if (name == "TMPDIR" || name == "TMP" || name == "TEMP") continue;
        env.push_back(std::move(kv));
    }
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.push_back(std::string(name) + "=/tmp");
    return env;
}

}  // namespace

// ---- browser and profiles ----

std::optional<std::string> find_chromium() {
    // Read wide on Windows, as the folders below.
    const auto set = platform::files::env_dir("PELMAR_PATRONSCREEN_BROWSER");
    const std::string over = set ? text::trim(platform::files::utf8(*set)) : std::string();
    std::error_code ec;
    // An override that is not a regular file is passed over and the search goes on; the error_code
    // form keeps is_regular_file from throwing.
    if (!over.empty() && fs::is_regular_file(platform::files::utf8_path(over), ec)) return over;
    for (const char* name : {"msedge", "chrome", "google-chrome", "chromium", "chromium-browser"})
        if (auto p = core::process::which(name)) return p;
    if (host::platform_id() != "win32") return std::nullopt;
    // Read wide on Windows: a user name in Chinese is lost in the ANSI copy.
    auto base = [](const char* var, const char* dflt) {
        return platform::files::env_dir(var).value_or(fs::path(dflt));
    };
    const fs::path candidates[] = {
        base("PROGRAMFILES", "C:\\Program Files") / "Microsoft" / "Edge" / "Application" / "msedge.exe",
        base("PROGRAMFILES(X86)", "C:\\Program Files (x86)") / "Microsoft" / "Edge" / "Application" / "msedge.exe",
        base("PROGRAMFILES", "C:\\Program Files") / "Google" / "Chrome" / "Application" / "chrome.exe",
        base("LOCALAPPDATA", "") / "Google" / "Chrome" / "Application" / "chrome.exe",
    };
    for (const auto& c : candidates)
        if (fs::is_regular_file(c, ec)) return platform::files::utf8(c);
    return std::nullopt;
}

// The last folder name is also what kill_profile_browsers looks for in command lines, so the two
// must change together. create_directories accepts folders that exist and throws on failure, which
// open_url_external turns into DisplayOpenError.
std::string patronscreen_profile() {
    fs::path base = platform::files::env_dir("LOCALAPPDATA").value_or(platform::files::env_dir("TMP").value_or("."));
    fs::path folder = base / "Pelmar" / "patronscreen_profile";
    fs::create_directories(folder);
    return platform::files::utf8(folder);
}

// The user id in the name keeps users apart under a shared /tmp. The socket name adds 16 bytes:
// "/run/user/1000/dazo-cd-1000" has 27, so 43 are held against POSIX_SOCK_MAX. The folder is
// settled before ensure_private_dir, which must act on the one returned.
std::string linux_patronscreen_profile() {
    std::string runtime = text::trim(env_text("XDG_RUNTIME_DIR"));
    std::string name = "dazo-cd-" + std::to_string(host::user_id());
    std::string folder = (fs::path(runtime.empty() ? "/tmp" : runtime) / name).string();
    // The browser's singleton socket must fit a Unix socket address.
    if ((folder + "/SingletonSocket").size() >= POSIX_SOCK_MAX) folder = (fs::path("/tmp") / name).string();
    host::ensure_private_dir(folder);
    return folder;
}

namespace {

// With a profile folder of its own the browser runs apart from the user's; a later start on the
// same folder hands its URL to the browser already running there. A 1280x720 monitor at 1920,0
// adds --window-position=1920,0 and --window-size=1280,720.
std::vector<std::string> browser_argv(const std::string& browser, const std::string& url, const std::string& profile,
                                      const std::optional<Monitor>& monitor) {
    std::vector<std::string> argv = {browser, "--app=" + url, "--start-fullscreen", "--user-data-dir=" + profile};
    if (monitor) {
        argv.push_back("--window-position=" + std::to_string(monitor->left) + "," + std::to_string(monitor->top));
        argv.push_back("--window-size=" + std::to_string(monitor->width) + "," + std::to_string(monitor->height));
    }
    return argv;
}

}  // namespace

namespace internal {

// True when a browser process of ours was started for it (false: the default browser took it).
bool open_url_external(const std::string& url, const std::optional<Monitor>& monitor) {
    std::string id = host::platform_id();
    if (id.rfind("linux", 0) == 0) {
        auto browser = find_chromium();
        if (!browser) {
            open_default(url);
            return false;
        }
        std::string profile = os_step([] { return linux_patronscreen_profile(); });
        start_tracked(browser_argv(*browser, url, profile, monitor), environment_with_private_tmp());
        return true;
    }
    // Display windows already open are replaced, not left showing their old page:
    // the running display browser takes the new URL, its window is placed, then
    // the old ones close.
    std::vector<std::intptr_t> old;
    auto* windows = id == "win32" ? host::system_windows() : nullptr;
    // Must be read before the browser starts, or the new window would count as old and be closed.
    // Without a monitor the list stays empty and no window is closed.
    if (monitor && windows) old = matching_windows(*windows, detail::window_needle(url));
    auto browser = find_chromium();
    if (!browser) {
        open_default(url);
        return false;
    }
    std::string profile;
    try {
        profile = patronscreen_profile();
    } catch (const fs::filesystem_error& e) {
        throw DisplayOpenError(e.what(), ErrorKind::other);
    }
    start_tracked(browser_argv(*browser, url, profile, monitor), std::nullopt);
    if (!monitor || id != "win32") return true;
    // A window not seen in time is logged and the show still counts as done:
    // the browser runs where it opened, and answering failure would make the
    // page retry and start a second one. The old windows stay: they may be
    // all the customer sees.
    if (!place_window(url, *monitor, false, old)) return true;
    if (!old.empty()) {
        // old can hold handles only if windows was set, so the pointer is not null here.
        for (auto h : old) windows->post_close(h);
        log().info("客显 kiosk：已换开新地址，关闭旧窗 %s 个", static_cast<long long>(old.size()));
    }
    return true;
}

}  // namespace internal

namespace detail {

// Gives the text to seek in window titles: the URL's path without outer slashes, cut by a limit of
// 48, when it holds the marker, else the marker itself. needle is assigned last, so an exception
// on the way leaves the marker in place.
std::string window_needle(const std::string& url) {
    std::string needle = marker();
    try {
        std::string path = url_path(url);
        if (path.find(marker()) != std::string::npos) {
            auto b = path.find_first_not_of('/');
            auto e = path.find_last_not_of('/');
            std::string cut = b == std::string::npos ? "" : text::utf8_prefix(path.substr(b, e - b + 1), 48);
            if (!cut.empty()) needle = cut;
        }
    } catch (...) {}
    return needle;
}

// Excludes nothing, so a window that was already open may be the one moved.
bool kiosk_place_customer_window(const std::string& url, const Monitor& monitor, bool require_existing) {
    return place_window(url, monitor, require_existing, {});
}

}  // namespace detail

}  // namespace tessal::services::patronscreen
