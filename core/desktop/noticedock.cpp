/*
 * Keeps the application reachable through a tray icon while its window is out of sight, and falls
 * back to plain minimizing where no tray can appear. The back end is loaded once per process; each
 * dock then creates its icon on demand and runs the icon's loop on a detached thread. Dock and
 * thread share one state block, whose lock decides which icon is current. Menu actions are handed
 * to page threads, where they show, hide or quit. The parked flag links hiding and closing: a
 * close request while parked means quit.
 */
#include "core/desktop/noticedock.hpp"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/system.hpp"
#include "platform/host.hpp"
#include "platform/tray_dbus.hpp"
#include "services/patronscreen.hpp"
#include "services/printing/dotimage.hpp"

namespace tessal::core::noticedock {

namespace fs = std::filesystem;
namespace tray = platform::tray;

const std::string GNOME_SNI_HINT =
    "Debian/GNOME 还需: sudo apt install gnome-shell-extension-appindicator 然后启用扩展 "
    "ubuntu-appindicators@ubuntu.com 或 appindicatorsupport@rgcjonas.gmail.com 并注销重登";

namespace {

constexpr logging::ModuleLogger log{"core.noticedock"};

bool on_linux() { return platform::system_name() == "Linux"; }

// Guards libs, which holds the result of the load, a failed one included.
std::mutex libs_mu;
std::optional<TrayLibs> libs;
std::atomic<bool> tray_warn_once{false};
// Guards both overrides below.
std::mutex override_mu;
std::optional<bool> sni_override;
std::function<void()> close_screens_override;

// The function is copied out and called without the lock, so it may itself change the override.
void close_screens() {
    std::function<void()> fn;
    {
        std::lock_guard lk(override_mu);
        fn = close_screens_override;
    }
    if (fn) fn();
    else services::patronscreen::close_patronscreens();
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

// ---- module machinery ------------------------------------------------------

std::optional<std::string> linux_appindicator_ns() { return tray::appindicator_namespace(); }

bool linux_appindicator_ready() { return linux_appindicator_ns().has_value(); }

// Tells whether a tray icon would have a host to appear in. Systems other than Linux answer true
// before any override is read. The probe may wait up to 500 ms for each name, so keep it off the
// UI loop.
bool linux_sni_watcher_present() {
    if (!on_linux()) return true;
    {
        std::lock_guard lk(override_mu);
        if (sni_override) return *sni_override;
    }
    for (const char* name : SNI_WATCHER_NAMES) {
        try {
            if (platform::tray_dbus::name_has_owner(name, std::chrono::milliseconds(500))) return true;
        } catch (const std::exception&) {
            // A bus error ends the search at once, so a failing bus is not asked again for the
            // remaining names.
            return false;
        }
    }
    return false;
}

// Builds a diagnostic line for the log. It runs the watcher probe again and can therefore wait on
// the bus.
std::string linux_tray_env() {
    const auto ns = linux_appindicator_ns();
    return "desktop=" + env_or_empty("XDG_CURRENT_DESKTOP") + " session=" + env_or_empty("XDG_SESSION_TYPE") +
           " gir=" + ns.value_or("none") + " sni_watcher=" + (linux_sni_watcher_present() ? "True" : "False") + " " +
           tray::BACKEND_ENV + "=" + env_or_empty(tray::BACKEND_ENV);
}

void warn_tray_unavailable(const std::string& extra) {
    // The exchange lets exactly one caller through, even when several threads report the problem
    // together.
    if (tray_warn_once.exchange(true)) return;
    if (on_linux()) {
        log().warning("Linux 系统托盘不可用（缺 AppIndicator GIR）。%s；关窗将改为最小化。%s", LINUX_TRAY_HINT,
                      extra.empty() ? "" : " " + extra);
    } else {
        log().warning(
            "未安装 libayatana-appindicator3/libvips，无法使用系统托盘（sudo apt install libayatana-appindicator3-1 "
            "libvips42）%s",
            extra.empty() ? "" : "；" + extra);
    }
}

TrayLibs detail::import_tray_libs() {
    // Set before the back end loads; the final 0 keeps a value the user has already chosen.
    if (on_linux() && linux_appindicator_ready()) ::setenv(tray::BACKEND_ENV, "appindicator", 0);
    try {
        auto backend = tray::backend();
        if (!backend) throw std::runtime_error("no tray back end was handed over");
        backend->load();
        // The image facility is the station's own decoder, linked in: always there.
        return {.tray = std::move(backend), .image = true, .ok = true};
    } catch (const std::exception& e) {
        log().warning("无法加载系统托盘库: %s", e.what());
        return {};
    }
}

// Loads on the first call and returns a copy of the cached result afterwards. A failed load is
// cached too, so later calls do not try again.
TrayLibs tray_libs() {
    bool fresh = false;
    TrayLibs out;
    {
        std::lock_guard lk(libs_mu);
        if (!libs) {
            libs = detail::import_tray_libs();
            fresh = true;
        }
        out = *libs;
    }
    // Warns after libs_mu is released, and only in the call that did the loading.
    if (fresh && on_linux() && !out.ok) warn_tray_unavailable();
    return out;
}

bool tray_ok() { return tray_libs().ok; }

// Clears the one-time warning along with the cache, so the next test sees a first load again.
void detail::reset_for_tests() {
    std::lock_guard lk(libs_mu);
    libs.reset();
    tray_warn_once = false;
}

// An empty optional brings the real bus probe back.
void detail::set_sni_watcher_override(std::optional<bool> present) {
    std::lock_guard lk(override_mu);
    sni_override = present;
}

void detail::set_close_patronscreens_override(std::function<void()> fn) {
    std::lock_guard lk(override_mu);
    close_screens_override = std::move(fn);
}

// The order is the priority: source root, its parent, the working directory, then the install
// directory.
std::vector<fs::path> candidate_icon_paths() {
    const fs::path s = paths::app_src_root();
    const fs::path r = s.parent_path();
    const fs::path x = paths::install_dir();
    std::error_code ec;
    const fs::path w = fs::current_path(ec);
    return {s / "assets" / "icon.png", s / "assets" / "icon.ico", r / "assets" / "icon.png", w / "assets" / "icon.png",
            x / "data" / "app_icon.png"};
}

namespace {

std::string list_text(const std::vector<fs::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ", '" : "'") + paths[i].string() + "'";
    return out + "]";
}

// The decoder's image as 8-bit RGBA, opaque where it has no alpha.
tray::Image to_rgba(const services::printing::dotimage::Image& img) {
    using services::printing::dotimage::Mode;
    tray::Image out{.width = img.width, .height = img.height, .rgba = {}};
    // Widened before multiplying, so the pixel count is not computed in int.
    const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
    out.rgba.resize(n * 4);
    const int ch = img.channels();
    for (std::size_t i = 0; i < n; ++i) {
        // Source pixels are ch bytes apart and target pixels four: in an RGB image pixel 2 is read
        // at offset 6 and written at offset 8.
        const std::uint8_t* p = img.pixels.data() + i * ch;
        std::uint8_t* q = out.rgba.data() + i * 4;
        switch (img.mode) {
            case Mode::one:
                // Bilevel pixels take a whole byte each here; any nonzero value becomes 255.
                q[0] = q[1] = q[2] = p[0] ? 255 : 0;
                q[3] = 255;
                break;
            case Mode::l:
                q[0] = q[1] = q[2] = p[0];
                q[3] = 255;
                break;
            case Mode::la:
                q[0] = q[1] = q[2] = p[0];
                q[3] = p[1];
                break;
            case Mode::rgb:
                q[0] = p[0];
                q[1] = p[1];
                q[2] = p[2];
                q[3] = 255;
                break;
            case Mode::rgba:
                std::copy(p, p + 4, q);
                break;
        }
    }
    return out;
}

}  // namespace

// Returns the first candidate that decodes. A file that cannot be decoded is logged and the next
// one tried, so one broken icon does not cost the tray; with none left, a plain square is drawn.
tray::Image load_tray_image() {
    if (!tray_libs().image) throw Error(_("Tray library not loaded"));
    for (const auto& path : candidate_icon_paths()) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        try {
            std::ifstream f(path, std::ios::binary);
            const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
            auto img = to_rgba(services::printing::dotimage::decode_image_once(bytes));
            log().info("托盘图标文件 %s", path.string());
            return img;
        } catch (const std::exception& e) {
            log().warning("托盘图标无法打开 %s: %s", path.string(), text::trim(e.what()));
        }
    }
    log().warning("未找到托盘图标文件，使用纯色占位 candidates=%s", list_text(candidate_icon_paths()));
    tray::Image square{.width = 64, .height = 64, .rgba = {}};
    square.rgba.reserve(64 * 64 * 4);
    // Adds one opaque pixel per turn, 64 * 64 * 4 = 16384 bytes in all.
    for (int i = 0; i < 64 * 64; ++i) square.rgba.insert(square.rgba.end(), {113, 75, 103, 255});
    return square;
}

// ensure_started picks these by index and relabel passes the whole list, so the order must match
// the menu items there.
std::vector<std::string> menu_labels() { return {_("Show / Hide"), _("Show"), _("Hide"), _("Quit"), _("About")}; }

// ---- NoticeDock --------------------------------------------------------------

struct NoticeDock::Shared {
    std::mutex lock;  // guards icon and the tray thread's end mark
    std::shared_ptr<tray::Icon> icon;
    std::atomic<bool> failed{false};
    std::condition_variable thread_cv;
    int thread_generation = 0;  // starts made
    int thread_ended = 0;       // the generation of the latest thread that ended
};

NoticeDock::NoticeDock(ui::Page& p, NoticeDockOptions options)
    : page(p),
      on_show_cb_(std::move(options.on_show)),
      on_about_cb_(std::move(options.on_about)),
      on_quit_cb_(std::move(options.on_quit)),
      shared_(std::make_shared<Shared>()) {
    tray_libs();  // the libraries load with the module, once
}

// Stops the icon but does not wait for its thread, which holds its own references to the icon and
// the shared state.
NoticeDock::~NoticeDock() { stop(); }

bool NoticeDock::is_linux() const { return on_linux(); }

bool NoticeDock::failed() const { return shared_->failed.load(); }

bool NoticeDock::available() const { return tray_ok() && !shared_->failed.load(); }

// Returns true when an icon exists or was just created. A failure while creating it, or in the
// running loop of the current icon, sets the failed flag, and later calls then return false
// without a new attempt.
bool NoticeDock::ensure_started() {
    const TrayLibs libs_now = tray_libs();
    if (!libs_now.ok) {
        warn_tray_unavailable();
        return false;
    }
    if (shared_->failed.load()) return false;
    // Held until the thread has been started, so two callers cannot both find no icon and create
    // one each.
    std::lock_guard lk(shared_->lock);
    if (shared_->icon) return true;
    if (!libs_now.tray) {
        warn_tray_unavailable();
        return false;
    }
    try {
        auto image = load_tray_image();
        const auto labels = menu_labels();
        // The first item is invisible but marked as default, so it carries the icon's own
        // activation, a toggle. The actions capture this, so the dock must outlive any call to
        // them.
        std::vector<tray::MenuItem> menu = {
            {.label = labels[0], .action = [this] { on_toggle_item(); }, .is_default = true, .visible = false},
            {.label = labels[1], .action = [this] { on_show_item(); }},
            {.label = labels[2], .action = [this] { on_hide_item(); }},
            {.label = labels[3], .action = [this] { on_quit_item(); }},
            {.label = labels[4], .action = [this] { on_about_item(); }},
        };
        shared_->icon = libs_now.tray->create_icon("tessal", image, "Dazo", std::move(menu));
    } catch (const std::exception& e) {
        log().warning("创建系统托盘失败: %s；关窗将改为最小化", e.what());
        shared_->icon.reset();
        shared_->failed = true;
        return false;
    }
    const int generation = ++shared_->thread_generation;
    // The thread captures the shared state and the icon, not the dock, because nothing joins it.
    std::thread([shared = shared_, icon = shared_->icon, generation] {
        platform::host::name_this_thread("dazo-tray");
        try {
            icon->run();
        } catch (...) {
            log().log(logging::WARNING, "系统托盘退出（桌面可能不支持 StatusNotifier/AppIndicator）",
                      logging::Logger::describe_current_exception());
            std::lock_guard lk(shared->lock);
            // A stopped icon whose loop fails late leaves a newer icon alone.
            if (shared->icon == icon) {
                shared->icon.reset();
                shared->failed = true;
            }
        }
        std::lock_guard lk(shared->lock);
        // Threads can end out of order: if generation 2 ends before 1, the mark stays at 2.
        shared->thread_ended = std::max(shared->thread_ended, generation);
        shared->thread_cv.notify_all();
    }).detach();
    log().info("系统托盘线程已启动 %s", is_linux() ? linux_tray_env() : "");
    return true;
}

// Waits for the latest started thread and returns false on timeout. If none was ever started, both
// counters are 0 and it returns true at once.
bool NoticeDock::wait_tray_thread_ended(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(shared_->lock);
    return shared_->thread_cv.wait_for(lk, timeout,
                                       [this] { return shared_->thread_ended == shared_->thread_generation; });
}

// Sends window changes to the client, with the whole page as second choice. Failures of both are
// swallowed, so callers can go on with their state changes.
void NoticeDock::push_win(ui::Window& win) {
    try {
        win.update();
    } catch (...) {
        try {
            page.update();
        } catch (...) {}
    }
}

// Handles a close request by parking the window in the best way available. Without a tray host on
// Linux it minimizes and keeps the task bar entry, the only way back for the user; without a
// usable icon it just minimizes; otherwise the window leaves the task bar too. Each of these paths
// sets parked_.
void NoticeDock::hide_window() {
    // The tray-host probe and the notification may wait for the bus: keep
    // them off the UI loop.
    if (page.on_loop()) {
        page.run_thread([this] { hide_window(); });
        return;
    }
    auto& win = page.window();
    // A second close while parked quits. hide_from_menu tests the flag first, so that choosing
    // Hide twice does not end the program.
    if (parked_.load()) {
        log().info("窗口已隐藏，再次关闭则退出");
        request_quit();
        return;
    }
    const bool host = is_linux() ? linux_sni_watcher_present() : true;
    if (is_linux()) log().info("关窗托盘探测 %s", linux_tray_env());
    if (is_linux() && !host) {
        log().warning("无 StatusNotifierWatcher，托盘图标不会出现。%s；本次改为最小化并保留任务栏/Dash 图标。",
                      GNOME_SNI_HINT);
        win.set_minimized(true).set_skip_task_bar(false);
        parked_ = true;
        push_win(win);
        osnotice::show_system_notification(
            "Dazo", _("Minimized. GNOME has no tray icon; click the Dock icon to restore."), this);
        return;
    }
    // The flag is read again because the new tray thread may already have failed.
    const bool usable = ensure_started() && !shared_->failed.load();
    if (!usable) {
        log().warning("托盘不可用，关窗改为最小化");
        win.set_minimized(true);
        parked_ = true;
        push_win(win);
        return;
    }
    if (is_linux()) {
        // Linux minimizes and drops the task bar entry instead of making the window invisible as
        // elsewhere.
        win.set_minimized(true).set_skip_task_bar(true);
        log().info("关窗已 skip_task_bar，托盘图标应出现在面板 Status Area");
    } else {
        win.set_visible(false).set_skip_task_bar(true);
    }
    parked_ = true;
    push_win(win);
}

void NoticeDock::show_window() {
    auto& win = page.window();
    win.set_skip_task_bar(false).set_visible(true).set_minimized(false);
    // Cleared so that the next close parks the window again instead of quitting.
    parked_ = false;
    push_win(win);
    try {
        // Raising the window is a task of its own, started after the new state has been pushed; if
        // it cannot be started, the window is still restored.
        page.run_task([&win]() -> asio::awaitable<void> {
            win.to_front();
            co_return;
        });
    } catch (...) {}
    if (on_show_cb_) {
        try {
            on_show_cb_();
        } catch (...) {
            log().log(logging::WARNING, "托盘唤出后回调失败", logging::Logger::describe_current_exception());
        }
    }
}

// Covers a window the user minimized directly as well as a parked one. A "visible" value that is
// missing or not a boolean counts as visible, and an error reading the window means no restore.
bool NoticeDock::window_needs_restore() {
    if (parked_.load()) return true;
    try {
        auto& win = page.window();
        if (win.minimized().value_or(false)) return true;
        const auto visible = win.get("visible");
        return visible.is_boolean() && !visible.get<bool>();
    } catch (...) {
        return false;
    }
}

// Closes the screens, stops the tray, then destroys the window. Exceptions from the first and last
// step are logged, so a screen that fails to close does not keep the program running.
void NoticeDock::request_quit() {
    try {
        close_screens();
    } catch (...) {
        log().exception("退出时关闭客显失败");
    }
    prepare_quit();
    try {
        page.run_task([this]() -> asio::awaitable<void> { co_await page.window().destroy(); });
    } catch (...) {
        log().exception("退出时销毁窗体失败");
    }
}

// The tray goes first, then the close guard is lifted so that the window can really close.
void NoticeDock::prepare_quit() {
    stop();
    page.window().set_prevent_close(false);
    parked_ = false;
}

// Takes the icon out under the lock and stops it after release, because the tray thread needs the
// same lock to finish. With the shared pointer already empty, a late loop error does not set the
// failed flag, and ensure_started can make a new icon. A repeated call finds nothing to do.
void NoticeDock::stop() {
    std::shared_ptr<tray::Icon> icon;
    {
        std::lock_guard lk(shared_->lock);
        icon = std::move(shared_->icon);
        shared_->icon.reset();
    }
    if (icon) {
        try {
            icon->stop();
        } catch (...) {}
    }
}

// Renames the items of a live icon, for instance after a language change. Without one nothing is
// needed, since ensure_started fetches the labels anew.
void NoticeDock::relabel() {
    std::lock_guard lk(shared_->lock);
    if (!shared_->icon) return;
    try {
        shared_->icon->set_labels(menu_labels());
    } catch (const std::exception& e) {
        log().warning("托盘菜单重命名失败: %s", e.what());
    }
}

// Returns false without an icon or when the call throws, so the caller can choose another way to
// notify. The copied pointer keeps the icon alive if stop runs meanwhile.
bool NoticeDock::notify_user(const std::string& title, const std::string& message) {
    std::shared_ptr<tray::Icon> icon;
    {
        std::lock_guard lk(shared_->lock);
        icon = shared_->icon;
    }
    if (!icon) return false;
    try {
        icon->notify(message, title.empty() ? "Dazo" : title);
        return true;
    } catch (const std::exception& e) {
        log().warning("托盘通知失败: %s", e.what());
        return false;
    }
}

// This and the other menu handlers only pass work on, so the tray's callback does not have to wait
// for bus probes or for the icon to stop.
void NoticeDock::on_show_item() {
    page.run_thread([this] { show_window(); });
}
void NoticeDock::on_toggle_item() {
    page.run_thread([this] { toggle_from_icon(); });
}
void NoticeDock::on_hide_item() {
    page.run_thread([this] { hide_from_menu(); });
}
void NoticeDock::on_quit_item() {
    page.run_thread([this] { quit_from_menu(); });
}
void NoticeDock::on_about_item() {
    page.run_thread([this] { open_about_from_menu(); });
}

void NoticeDock::toggle_from_icon() {
    if (window_needs_restore()) show_window();
    else hide_from_menu();
}

void NoticeDock::hide_from_menu() {
    if (!parked_.load()) hide_window();
}

// Restores the window first, so that a question asked by the quit callback can be seen. Without a
// callback, or if it throws, the program quits directly and the menu item still works.
void NoticeDock::quit_from_menu() {
    if (window_needs_restore()) show_window();
    if (!on_quit_cb_) {
        request_quit();
        return;
    }
    try {
        on_quit_cb_();
    } catch (...) {
        log().log(logging::WARNING, "托盘退出确认失败，改为直接退出", logging::Logger::describe_current_exception());
        request_quit();
    }
}

void NoticeDock::open_about_from_menu() {
    // Brought back before the callback, whose output would otherwise open in a hidden window.
    if (window_needs_restore()) show_window();
    if (!on_about_cb_) return;
    try {
        on_about_cb_();
    } catch (...) {
        log().log(logging::WARNING, "托盘打开关于失败", logging::Logger::describe_current_exception());
    }
}

}  // namespace tessal::core::noticedock
