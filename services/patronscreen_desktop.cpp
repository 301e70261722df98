// The desktop side of the customer display: monitors, the browser and its
// profile, the app window, the closing sweeps and the test page server.
#include <gdk/gdk.h>
#include <httplib.h>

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
#include "services/patronscreen.hpp"

// Lists the station's monitors, picks the one meant for the customer and runs a browser window on
// it, with sweeps that close such windows and processes again. Monitor data comes from a set
// source, from Windows, or on Linux from xrandr, then GDK, then the registered discovery
// callbacks; pick_monitor chooses from that list. open_url_external starts the browser with its
// own profile and, on Windows, waits for the window, places it and closes the earlier ones.
// test_display sends a page served on the loopback address down the same road. The discovery
// callbacks are shared state behind a mutex.
extern char** environ;

namespace tessal::services::patronscreen {

namespace host = tessal::platform::display_host;
namespace text = tessal::core::text;
namespace fs = std::filesystem;

namespace detail {
void track_process(int pid);
std::function<std::vector<Monitor>()> monitor_source();
// Must give lower-case text, since it is sought in lower-cased titles.
const char* marker();
}  // namespace detail

namespace {

core::logging::Logger& log() { return core::logging::get_logger("services.patronscreen"); }

// Matches outputs that are connected and show a picture: "HDMI-1 connected primary 1920x1080+0+0"
// gives the name, the primary mark, the size and the position. An output that is connected but
// switched off has no geometry and does not match. The multiline flag lets ^ match at each line of
// the output.
const std::regex& xrandr_conn() {
    static const std::regex re(R"(^(\S+) connected( primary)? (\d+)x(\d+)\+(\d+)\+(\d+))",
                               std::regex::ECMAScript | std::regex::multiline);
    return re;
}

// Held while discovery is replaced or copied, not while its callbacks run.
std::mutex discovery_mu;
MonitorDiscovery discovery;

// Callers work on this copy, so a slow callback does not block set_monitor_discovery.
MonitorDiscovery current_discovery() {
    std::lock_guard lock(discovery_mu);
    return discovery;
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string resolution_of(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives an empty string both for a device without extras and for an absent key.
std::string extra(const DiscoveredMonitor& d, const char* key) {
    if (!d.extras) return "";
    auto it = d.extras->find(key);
    return it == d.extras->end() ? "" : it->second;
}

// Evens out connector names that differ by a type letter: "DP-A-2" becomes "DP-2", and a name
// without such a part stays as it is.
std::string compact(std::string s) {
    s = text::replace_all(std::move(s), "-A-", "-");
    return text::replace_all(std::move(s), "-B-", "-");
}

std::string url_path(const std::string& url) {
    std::size_t pos = 0;
    auto colon = url.find(':');
    if (colon != std::string::npos) {
        bool scheme = colon > 0;
        for (std::size_t i = 0; i < colon && scheme; ++i)
            scheme = std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.';
        if (scheme) pos = colon + 1;
    }
    if (url.compare(pos, 2, "//") == 0) {
        pos = url.find_first_of("/?#", pos + 2);
        // The authority runs to the end of the URL, so there is no path to cut.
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
        if (w.title.find(needle) != std::string::npos ||
            text::lower(w.title).find(detail::marker()) != std::string::npos)
            found.push_back(w.handle);
    }
    return found;
}

// Polls for a window that matches the URL and is not in exclude, then stretches it over the
// monitor. require_existing allows one look and fails without a log line; otherwise 10 looks, each
// miss followed by 150 ms, give a starting browser about 1.5 s. Platforms other than Windows get
// false at once.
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
    // When several windows are left, the last one listed is covered.
    windows->cover(found.back(), monitor.left, monitor.top, monitor.width, monitor.height);
    log().info("客显 kiosk 已铺满 %sx%s @(%s,%s)", monitor.width, monitor.height, monitor.left, monitor.top);
    return true;
}

// Tracking follows the start, so a pid is recorded just for a program that was launched. The
// start's system_error becomes DisplayOpenError of kind not_found.
int start_tracked(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env) {
    int pid = 0;
    try {
        pid = host::start_program(argv, env);
    } catch (const std::system_error& e) {
        throw DisplayOpenError(e.what(), ErrorKind::not_found);
    }
    detail::track_process(pid);
    return pid;
}

void open_default(const std::string& url) {
    try {
        host::open_default_browser(url);
    } catch (const std::system_error& e) {
        throw DisplayOpenError(e.what(), ErrorKind::other);
    }
}

// Lets a step return its value while its system_error, or a filesystem_error derived from it,
// leaves as DisplayOpenError.
template <class F>
auto os_step(F&& f) {
    try {
        return f();
    } catch (const std::system_error& e) {
        throw DisplayOpenError(e.what(), ErrorKind::other);
    }
}

// Builds the browser's environment as "NAME=value" entries. Inherited TMPDIR, TMP and TEMP are
// left out before /tmp is added for them, so each of those names appears once.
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

void set_monitor_discovery(MonitorDiscovery d) {
    std::lock_guard lock(discovery_mu);
    discovery = std::move(d);
}

// ---- monitor choice ----

std::pair<std::string, std::string> parse_device_label(const std::string& device_name) {
    std::string raw = text::trim(device_name);
    auto bar = raw.find('|');
    if (bar != std::string::npos) return {text::trim(raw.substr(0, bar)), text::trim(raw.substr(bar + 1))};
    // Digits, optional blanks, x / X / ×, optional blanks, digits.
    static const std::regex res(R"((\d{3,5}\s*(?:[xX]|\xC3\x97)\s*\d{3,5}))", std::regex::ECMAScript);
    static const std::regex sep(R"(\s*(?:[xX]|\xC3\x97)\s*)", std::regex::ECMAScript);
    std::smatch m;
    // No size was found, so the whole trimmed text is the label and the empty resolution makes
    // pick_monitor go by name.
    if (!std::regex_search(raw, m, res)) return {raw, ""};
    std::string resolution = std::regex_replace(m.str(1), sep, "x");
    std::string label = raw.substr(0, static_cast<std::size_t>(m.position(1))) +
                        raw.substr(static_cast<std::size_t>(m.position(1) + m.length(1)));
    // Blanks, dashes and bars at the ends are what remains of a separator once the size is gone;
    // those inside the label stay.
    auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-' || c == '|'; };
    std::size_t b = 0, e = label.size();
    while (b < e && strip(label[b])) ++b;
    while (e > b && strip(label[e - 1])) --e;
    return {label.substr(b, e - b), resolution};
}

// A single match by resolution wins even when the label does not fit it. Several are told apart by
// label, and the first of them is taken if no name fits. With no match by size the label is tried
// over the whole list, and after that a monitor that is not primary is preferred.
std::optional<Monitor> pick_monitor(const std::string& device_name) {
    auto monitors = list_monitors();
    if (monitors.empty()) return std::nullopt;
    auto [label, resolution] = parse_device_label(device_name);
    std::string llabel = text::lower(label);
    // Finds an empty label in every name, which is why each use stands behind a check of the label
    // or follows one.
    auto name_has_label = [&](const Monitor& m) { return text::lower(m.name).find(llabel) != std::string::npos; };
    if (!resolution.empty()) {
        std::vector<Monitor> by_res;
        for (const auto& m : monitors)
            if (text::lower(m.resolution) == text::lower(resolution)) by_res.push_back(m);
        if (by_res.size() == 1) return by_res.front();
        if (by_res.size() > 1 && !label.empty()) {
            for (const auto& m : by_res)
                if (name_has_label(m)) return m;
            return by_res.front();
        }
    }
    if (!label.empty()) {
        std::vector<Monitor> named;
        for (const auto& m : monitors)
            if (name_has_label(m)) named.push_back(m);
        if (!named.empty()) {
            // The name may fit the operator's screen as well, so a monitor that is not primary is
            // taken first.
            for (const auto& m : named)
                if (!m.primary) return m;
            return named.front();
        }
    }
    for (const auto& m : monitors)
        if (!m.primary) return m;
    return monitors.front();
}

// ---- monitor enumeration ----

std::vector<Monitor> list_monitors() {
    // A source that is set replaces the platform's own enumeration altogether. Platforms that are
    // neither Linux nor Windows have an empty list.
    if (auto source = detail::monitor_source()) return source();
    std::string id = host::platform_id();
    if (id.rfind("linux", 0) == 0) return detail::list_linux_monitors();
    if (id != "win32") return {};
    auto* windows = host::system_windows();
    if (!windows) return {};
    std::vector<Monitor> out;
    for (const auto& s : windows->screens())
        out.push_back(Monitor{s.left, s.top, s.width, s.height, s.primary, s.name, resolution_of(s.width, s.height)});
    return out;
}

namespace detail {

// Makes one Monitor for each match of xrandr_conn in the text of xrandr --query. The primary flag
// is whether the optional second group took part in the match, and a number that cannot be
// converted counts as 0. Empty text gives an empty list, which list_linux_monitors takes as the
// sign to try GDK.
std::vector<Monitor> parse_xrandr(const std::string& out, const std::vector<std::pair<std::string, std::string>>& labels) {
    std::vector<Monitor> monitors;
    for (std::sregex_iterator it(out.begin(), out.end(), xrandr_conn()), end; it != end; ++it) {
        const auto& m = *it;
        auto num = [&](int g) { return static_cast<int>(text::to_int(m.str(g)).value_or(0)); };
        int w = num(3), h = num(4);
        monitors.push_back(Monitor{num(5), num(6), w, h, m[2].matched, match_linux_label(m.str(1), labels),
                                   resolution_of(w, h)});
    }
    return monitors;
}

// Builds the table from connector to device name. The connector is trimmed before comparing, so
// stray blanks do not make two entries; of two devices on one connector the later names it.
std::vector<std::pair<std::string, std::string>> linux_monitor_labels() {
    std::vector<std::pair<std::string, std::string>> labels;
    auto d = current_discovery();
    if (!d.list_monitor_devices) return labels;
    for (const auto& dev : d.list_monitor_devices()) {
        std::string conn = text::trim(extra(dev, "connector"));
        if (conn.empty()) continue;
        auto it = std::find_if(labels.begin(), labels.end(), [&](const auto& p) { return p.first == conn; });
        if (it != labels.end()) it->second = dev.name;
        else labels.emplace_back(conn, dev.name);
    }
    return labels;
}

// Looks for the exact connector first and for the compacted form only after the whole list has
// failed, so a near match early in the list cannot hide an exact one further down. An unknown
// connector is returned as it is, which keeps a monitor from losing its name.
std::string match_linux_label(const std::string& connector,
                              const std::vector<std::pair<std::string, std::string>>& labels) {
    for (const auto& [k, v] : labels)
        if (k == connector) return v;
    std::string c = compact(connector);
    for (const auto& [k, v] : labels)
        if (compact(k) == c) return v;
    return connector;
}

// Reads the monitors through GDK, on this thread or on the one that owns the main context. An
// empty optional means no display is open or the other thread did not answer within a second.
std::optional<std::vector<Monitor>> gdk_monitors() {
    // GDK belongs to the thread that runs its main context: call it directly only
    // when no one else holds that context, else ask that thread and wait briefly.
    struct Call {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<std::vector<Monitor>> result;
    };
    auto read = []() -> std::optional<std::vector<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        std::vector<Monitor> out;
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* mon = gdk_display_get_monitor(display, i);
            GdkRectangle r;
            gdk_monitor_get_geometry(mon, &r);
            int scale = gdk_monitor_get_scale_factor(mon);
            const char* model = gdk_monitor_get_model(mon);
            // GDK reports scaled units, so sizes and positions are multiplied back: 960x540 at
            // scale 2 becomes 1920x1080, and an x of 960 becomes 1920.
            int w = r.width * scale, h = r.height * scale;
            // The model can be null, and a std::string must not be built from a null pointer.
            out.push_back(Monitor{r.x * scale, r.y * scale, w, h, gdk_monitor_is_primary(mon) != FALSE,
                                  model ? model : "", resolution_of(w, h)});
        }
        return out;
    };
    GMainContext* ctx = g_main_context_default();
    // Succeeds when the context has no owner or this thread owns it already. Each successful
    // acquire needs its release, or other threads could not run the context afterwards.
    if (g_main_context_acquire(ctx)) {
        auto r = read();
        g_main_context_release(ctx);
        return r;
    }
    auto call = std::make_shared<Call>();
    // Carries the shared call and the reader through the single pointer a GLib callback receives.
    // read captures nothing, so it converts to a plain function pointer.
    struct Job {
        std::shared_ptr<Call> call;
        std::optional<std::vector<Monitor>> (*read)();
    };
    auto* job = new Job{call, +read};
    // Called without holding the mutex: GLib may run the callback right here if the context has
    // become free, and the callback takes the lock itself.
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            // Reading happens before the lock is taken, so the waiting thread can still time out
            // while GDK is busy.
            auto r = j->read();
            std::lock_guard lock(j->call->mu);
            j->call->result = std::move(r);
            j->call->done = true;
            j->call->cv.notify_all();
            // The job is to run once; GLib then calls the destroy function below, which frees the
            // Job.
            return G_SOURCE_REMOVE;
        },
        job, +[](gpointer data) { delete static_cast<Job*>(data); });
    std::unique_lock lock(call->mu);
    // The predicate covers both a job that finished before the wait began and a wakeup without a
    // result.
    if (!call->cv.wait_for(lock, std::chrono::seconds(1), [&] { return call->done; })) return std::nullopt;
    return call->result;
}

// Reads xrandr --listmonitors, where " 0: +*HDMI-1 1920/527x1080/296+0+0  HDMI-1" gives a primary
// 1920x1080 monitor at 0,0 on output HDMI-1; the numbers after the slashes are skipped. The
// heading line does not match. Offsets may be negative, as in "+-1920+0".
std::vector<Monitor> parse_xrandr_monitors(const std::string& out,
                                           const std::vector<std::pair<std::string, std::string>>& labels) {
    // The blanks before the last group are spaces and tabs, not \s: a monitor without an output
    // would otherwise run over the line end and take the start of the next line as its output.
    static const std::regex line(R"(^\s*\d+: ([+*]*)(\S+) (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+)[ \t]*(\S*))",
                                 std::regex::ECMAScript | std::regex::multiline);
    std::vector<Monitor> monitors;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        const auto& m = *it;
        auto num = [&](int g) { return static_cast<int>(text::to_int(m.str(g)).value_or(0)); };
        int w = num(3), h = num(4);
        std::string output = m.str(7);
        // A monitor without an output is named by its own name in the list. When several outputs
        // follow, the first is used.
        monitors.push_back(Monitor{num(5), num(6), w, h, m.str(1).find('*') != std::string::npos,
                                   output.empty() ? m.str(2) : match_linux_label(output, labels), resolution_of(w, h)});
    }
    return monitors;
}

// Asks its sources in order and returns the first that has monitors: xrandr, GDK, then the scan
// callback. The labels are read once at the start and serve both xrandr lists and the GDK names.
std::vector<Monitor> list_linux_monitors() {
    auto labels = linux_monitor_labels();
    // Gives empty text when xrandr does not start, runs over 5 s or exits with an error, so a
    // failure looks like a list without monitors.
    auto xrandr = [](const char* what) {
        auto r = core::process::run({"xrandr", what}, {.timeout = std::chrono::seconds(5)});
        return (r.started && !r.timed_out && r.exit_code == 0) ? r.out : std::string();
    };
    auto monitors = parse_xrandr(xrandr("--query"), labels);
    // One output may be split into several monitors (xrandr --setmonitor), which
    // only the monitor list shows: it wins when it holds more screens.
    if (!monitors.empty()) {
        auto split = parse_xrandr_monitors(xrandr("--listmonitors"), labels);
        // One output split in two gives 1 in the query and 2 in the list, so the list is returned.
        // Equal counts, or a failed second call with 0, keep the query's result.
        if (split.size() > monitors.size()) return split;
        return monitors;
    }
    // Without xrandr, the toolkit's view when the station's UI has a display open.
    if (auto seen = gdk_monitors(); seen && !seen->empty()) {
        for (auto& m : *seen) m.name = match_linux_label(m.name, labels);
        return *seen;
    }

    auto d = current_discovery();
    if (!d.scan_monitors) return {};
    std::vector<Monitor> fallback;
    int i = 0;
    // The scan knows no positions: its monitors are put at 0,0 and the first is marked primary. A
    // size is taken from "1280x800 @60" as 1280 and 800, because only the first word after the x
    // is read. Where either part is not purely digits, width and height stay 0 while the text is
    // kept.
    for (const auto& dev : d.scan_monitors()) {
        std::string res = extra(dev, "resolution");
        int w = 0, h = 0;
        auto x = res.find('x');
        if (x != std::string::npos) {
            std::string head = res.substr(0, x);
            std::istringstream tail(res.substr(x + 1));
            std::string word;
            if (all_digits(head) && (tail >> word) && all_digits(word)) {
                w = static_cast<int>(text::to_int(head).value_or(0));
                h = static_cast<int>(text::to_int(word).value_or(0));
            }
        }
        fallback.push_back(Monitor{0, 0, w, h, i == 0, dev.name, res});
        ++i;
    }
    return fallback;
}

// ---- browser and profiles ----

}  // namespace detail

// Tries the configured browser, then the names on the search path, then on Windows the usual
// install folders. A configured path that is not a file does not end the search. The first hit
// wins, so the order of the names is the order of preference.
std::optional<std::string> find_chromium() {
    std::string over = text::trim(env_text("PELMAR_PATRONSCREEN_BROWSER"));
    std::error_code ec;
    if (!over.empty() && fs::is_regular_file(over, ec)) return over;
    for (const char* name : {"msedge", "chrome", "google-chrome", "chromium", "chromium-browser"})
        if (auto p = core::process::which(name)) return p;
    if (host::platform_id() != "win32") return std::nullopt;
    auto base = [](const char* var, const char* dflt) {
        const char* v = std::getenv(var);
        return fs::path(v ? v : dflt);
    };
    const fs::path candidates[] = {
        base("PROGRAMFILES", "C:\\Program Files") / "Microsoft" / "Edge" / "Application" / "msedge.exe",
        base("PROGRAMFILES(X86)", "C:\\Program Files (x86)") / "Microsoft" / "Edge" / "Application" / "msedge.exe",
        base("PROGRAMFILES", "C:\\Program Files") / "Google" / "Chrome" / "Application" / "chrome.exe",
        base("LOCALAPPDATA", "") / "Google" / "Chrome" / "Application" / "chrome.exe",
    };
    for (const auto& c : candidates)
        if (fs::is_regular_file(c, ec)) return c.string();
    return std::nullopt;
}

// Takes the first base folder that is not empty: LOCALAPPDATA, then TMP, then the current folder.
// kill_profile_browsers recognises browsers by "patronscreen_profile" in their command line, so
// the folder's name must not change alone. A failure to create it throws filesystem_error.
std::string patronscreen_profile() {
    std::string base = env_text("LOCALAPPDATA");
    if (base.empty()) base = env_text("TMP");
    if (base.empty()) base = ".";
    fs::path folder = fs::path(base) / "Pelmar" / "patronscreen_profile";
    fs::create_directories(folder);
    return folder.string();
}

// Prefers the user's runtime folder and falls back to /tmp when that is not set or the path is too
// long. The check counts the 16 bytes of "/SingletonSocket" and refuses a length equal to
// POSIX_SOCK_MAX. The user id in the name matters in /tmp, which users share.
std::string linux_patronscreen_profile() {
    std::string runtime = text::trim(env_text("XDG_RUNTIME_DIR"));
    std::string name = "dazo-cd-" + std::to_string(host::user_id());
    std::string folder = (fs::path(runtime.empty() ? "/tmp" : runtime) / name).string();
    // The browser's singleton socket must fit a Unix socket address.
    if ((folder + "/SingletonSocket").size() >= POSIX_SOCK_MAX) folder = (fs::path("/tmp") / name).string();
    host::ensure_private_dir(folder);
    return folder;
}

namespace detail {

// Chooses what place_window seeks in titles. A path that holds the marker is more exact than the
// marker alone, so it is used without its outer slashes and cut by a limit of 48. A path without
// the marker, or an exception on the way, leaves the marker.
std::string window_needle(const std::string& url) {
    std::string needle = marker();
    try {
        std::string path = url_path(url);
        if (path.find(marker()) != std::string::npos) {
            auto b = path.find_first_not_of('/');
            auto e = path.find_last_not_of('/');
            // e is the index of the last character kept, hence the + 1; the check of b covers a
            // path with nothing but slashes.
            std::string cut = b == std::string::npos ? "" : text::first_chars(path.substr(b, e - b + 1), 48);
            if (!cut.empty()) needle = cut;
        }
    } catch (...) {
    }
    return needle;
}

// The URL is part of --app, so the page opens in a window without tabs or an address bar. Position
// and size are added only for a known monitor: one of 1024x768 to the left of the main screen
// gives --window-position=-1024,0 and --window-size=1024,768.
std::vector<std::string> browser_argv(const std::string& browser, const std::string& url, const std::string& profile,
                                      const std::optional<Monitor>& monitor) {
    std::vector<std::string> argv = {browser, "--app=" + url, "--start-fullscreen", "--user-data-dir=" + profile};
    if (monitor) {
        argv.push_back("--window-position=" + std::to_string(monitor->left) + "," + std::to_string(monitor->top));
        argv.push_back("--window-size=" + std::to_string(monitor->width) + "," + std::to_string(monitor->height));
    }
    return argv;
}

// Has no windows to exclude, so it can also move one that was open before the call.
bool kiosk_place_customer_window(const std::string& url, const Monitor& monitor, bool require_existing) {
    return place_window(url, monitor, require_existing, {});
}

// Starts the display browser, or hands the URL to the default browser, whose window is neither
// placed nor tracked. On Linux it returns once the process is started, since place_window works on
// Windows only. With a monitor on Windows it returns after the window is placed, and throws if
// none appears.
void open_url_external(const std::string& url, const std::optional<Monitor>& monitor) {
    std::string id = host::platform_id();
    if (id.rfind("linux", 0) == 0) {
        auto browser = find_chromium();
        if (!browser) return open_default(url);
        std::string profile = os_step([] { return linux_patronscreen_profile(); });
        start_tracked(browser_argv(*browser, url, profile, monitor), environment_with_private_tmp());
        return;
    }
    // Display windows already open are replaced, not left showing their old page:
    // the running display browser takes the new URL, its window is placed, then
    // the old ones close.
    std::vector<std::intptr_t> old;
    auto* windows = id == "win32" ? host::system_windows() : nullptr;
    // Taken before the start so that the new window is not in the list. The marker matches here
    // too, so display windows showing another address count as old as well.
    if (monitor && windows) old = matching_windows(*windows, window_needle(url));
    auto browser = find_chromium();
    if (!browser) return open_default(url);
    std::string profile;
    // patronscreen_profile reports a folder it cannot create as filesystem_error; callers are to
    // see DisplayOpenError, as from the other steps.
    try {
        profile = patronscreen_profile();
    } catch (const fs::filesystem_error& e) {
        throw DisplayOpenError(e.what(), ErrorKind::other);
    }
    start_tracked(browser_argv(*browser, url, profile, monitor), std::nullopt);
    if (!monitor || id != "win32") return;
    // Throwing here comes before the closing step, so the old windows stay open when the new one
    // is not seen. The browser just started has been tracked and can still be ended by closing.
    if (!place_window(url, *monitor, false, old))
        throw DisplayOpenError(_("The customer display window did not appear on its monitor"), ErrorKind::timeout);
    if (!old.empty()) {
        // Handles get into old only through windows, so it is not null in this loop.
        for (auto h : old) windows->post_close(h);
        log().info("客显 kiosk：已换开新地址，关闭旧窗 %s 个", static_cast<long long>(old.size()));
    }
}

// ---- closing sweeps ----

int close_patronscreen_hwnds() {
    if (host::platform_id() != "win32") return 0;
    auto* windows = host::system_windows();
    if (!windows) return 0;
    std::vector<std::intptr_t> found;
    for (const auto& w : windows->top_windows())
        if (w.visible && text::lower(w.title).find(marker()) != std::string::npos) found.push_back(w.handle);
    for (auto h : found) windows->post_close(h);
    return static_cast<int>(found.size());
}

// Picks the numbers out of wmic's list format, where "ProcessId=812" gives 812. Blank lines and
// other keys are skipped, and trimming comes first because a carriage return at the end would
// spoil the digit check.
std::vector<int> parse_wmic_pids(const std::string& output) {
    std::vector<int> pids;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        line = text::trim(line);
        if (line.rfind("ProcessId=", 0) != 0) continue;
        std::string v = line.substr(line.find('=') + 1);
        if (!all_digits(v)) continue;
        if (auto n = text::to_int(v)) pids.push_back(static_cast<int>(*n));
    }
    return pids;
}

// Ends browsers that outlived their recorded pid, by finding the profile folder's name in command
// lines. A query that fails to start or exceeds 8 s is logged at debug level and gives 0, so
// closing can go on.
int kill_profile_browsers() {
    if (host::platform_id() != "win32") return 0;
    auto r = core::process::run(
        {"wmic", "process", "where", "CommandLine like '%patronscreen_profile%'", "get", "ProcessId", "/format:list"},
        {.timeout = std::chrono::seconds(8)});
    if (!r.started || r.timed_out) {
        log().debug("wmic 查客显进程失败: %s", r.timed_out ? std::string("timeout") : r.start_error);
        return 0;
    }
    int killed = 0;
    for (int pid : parse_wmic_pids(r.out)) {
        // The browser has child processes, which /T ends with it; /F does not wait for their
        // consent. Each call may take up to 5 s, one pid after another.
        auto k = core::process::run({"taskkill", "/PID", std::to_string(pid), "/T", "/F"},
                                    {.timeout = std::chrono::seconds(5)});
        // Counts commands that ran to their end, whatever their exit code.
        if (k.started && !k.timed_out) ++killed;
    }
    return killed;
}

// ---- the test page ----

const std::string TEST_PAGE =
    "<!DOCTYPE html><html><head><meta charset='utf-8'/><title>pos_patronscreen_test</title><style>html,body{margin:0;"
    "height:100%;background:#1a1a1a;color:#fff;display:flex;align-items:center;justify-content:center;font:clamp(24px,"
    "4vw,48px) sans-serif}</style></head><body>Customer Display Test<br/>\xE5\xAE\xA2\xE6\x98\xBE\xE6\xB5\x8B\xE8\xAF"
    "\x95</body></html>";

// The threads hold shares of this, so it is freed when the last of them and the TestPageServer
// have let go.
struct TestPageServer::Impl {
    httplib::Server server;
    std::thread serve;
    int port = -1;
};

// Binds in the calling thread and only listens in the new one, so a failed bind can be thrown to
// the caller and the port is known on return. Port 0 or below counts as failure.
TestPageServer::TestPageServer() : impl_(std::make_shared<Impl>()) {
    auto& srv = impl_->server;
    // Refuses methods other than GET with 501 before a route is looked up; Unhandled passes a GET
    // on to the handler below.
    srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
        res.status = 501;
        res.set_content("Unsupported method", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    // The pattern matches any path, so the address from url() and a request for an icon get the
    // same page.
    srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(TEST_PAGE, "text/html; charset=utf-8");
    });
    impl_->port = srv.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw Error(_("Could not start the display test page server"), ErrorKind::refused);
    // A copy of the pointer, not this: the TestPageServer may be destroyed while the thread still
    // listens.
    auto impl = impl_;
    impl_->serve = std::thread([impl] { impl->server.listen_after_bind(); });
    // Without this, the destructor of a joinable std::thread in Impl would terminate the program.
    impl_->serve.detach();
}

// Does not end the listening; the thread's share keeps the server up until stop_later has taken
// effect.
TestPageServer::~TestPageServer() = default;

int TestPageServer::port() const { return impl_->port; }

std::string TestPageServer::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/pos_patronscreen_test";
}

// Does not block the caller. The sleeping thread owns a share of Impl, so the server still exists
// when the time is up, even if the TestPageServer is long gone. Stopping makes listen_after_bind
// return, which releases the other thread's share.
void TestPageServer::stop_later(int linger_ms) {
    auto impl = impl_;
    std::thread([impl, linger_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
        try {
            impl->server.stop();
        } catch (...) {
        }
    }).detach();
}

}  // namespace detail

// Shows the test page by the ordinary path, so the test covers browser and placement too. The
// server must outlast the call, because the browser loads the page on its own time; both the
// normal and the failing path therefore stop it with a delay, and an exception goes on to the
// caller.
DisplayResult test_display(DisplayFacade& facade, long long device_id) {
    detail::TestPageServer server;
    try {
        auto result = show_display_and_go_to_url(facade, {.url = server.url(), .display_id = device_id});
        server.stop_later();
        return result;
    } catch (...) {
        server.stop_later();
        throw;
    }
}

}  // namespace tessal::services::patronscreen
