#pragma once
// The desktop tray icon: closing the main window parks it in the tray (or
// minimises it where no tray icon can be shown), and the tray menu shows,
// hides, quits and opens About. The icon runs on the thread "dazo-tray"; the
// library underneath is the back end of platform/tray.hpp.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/desktop/osnotice.hpp"
#include "platform/tray.hpp"
#include "ui/page.hpp"

namespace tessal::core::noticedock {

// The back-end variable, the hint texts and the tray-host names.
inline constexpr const char* LINUX_TRAY_HINT =
    "sudo apt install gir1.2-ayatanaappindicator3-0.1 (或 gir1.2-appindicator3-0.1)";
extern const std::string GNOME_SNI_HINT;
inline constexpr const char* SNI_WATCHER_NAMES[] = {"org.kde.StatusNotifierWatcher",
                                                    "org.freedesktop.StatusNotifierWatcher"};

struct NoticeDockOptions {
    std::function<void()> on_show = {};
    std::function<void()> on_about = {};
    std::function<void()> on_quit = {};
};

class NoticeDock : public osnotice::TrayBalloon {
public:
    explicit NoticeDock(ui::Page& page, NoticeDockOptions options = {});
    ~NoticeDock() override;
    NoticeDock(const NoticeDock&) = delete;
    NoticeDock& operator=(const NoticeDock&) = delete;

    ui::Page& page;

    // The tray library loaded and the icon has not failed.
    bool available() const;
    // True when an icon exists or was just started; false when none can be shown.
    bool ensure_started();
    // The window's close button: parks the window, or quits when already parked.
    void hide_window();
    void show_window();
    // Quits without confirmation: customer displays, tray, window.
    void request_quit();
    // Stops the icon, lifts the close prevention, clears parked. The caller
    // destroys the window next.
    void prepare_quit();
    void stop();
    // The menu's labels again in the interface language now (after a switch).
    void relabel();
    // The icon's balloon; true when it was handed to the icon.
    bool notify_user(const std::string& title, const std::string& message) override;

    bool parked() const { return parked_.load(); }
    bool failed() const;

    // Menu actions, called by the tray library on the tray thread; each only
    // hands its work to the page's thread runner.
    void on_show_item();
    void on_toggle_item();
    void on_hide_item();
    void on_quit_item();
    void on_about_item();

    // Tests: waits until the tray thread of the latest start has ended.
    bool wait_tray_thread_ended(std::chrono::milliseconds timeout) const;

    struct Shared;

private:
    bool window_needs_restore();
    void push_win(ui::Window& win);
    void toggle_from_icon();
    void hide_from_menu();
    void quit_from_menu();
    void open_about_from_menu();
    bool is_linux() const;

    std::function<void()> on_show_cb_;
    std::function<void()> on_about_cb_;
    std::function<void()> on_quit_cb_;
    // The lock, the icon and the failure mark, shared with the tray thread so
    // that a thread outliving this object touches nothing freed.
    std::shared_ptr<Shared> shared_;
    std::atomic<bool> parked_{false};
};

// ---- module machinery ------------------------------------------------------

struct TrayLibs {
    std::shared_ptr<platform::tray::Backend> tray;  // null when not loaded
    bool image = false;                             // the image library loaded
    bool ok = false;                                // both loaded
};

// Loads the tray and image libraries once per process (the first call).
TrayLibs tray_libs();
// Whether both libraries loaded.
bool tray_ok();

std::optional<std::string> linux_appindicator_ns();
bool linux_appindicator_ready();
// A StatusNotifier watcher on the session bus; always true off Linux.
bool linux_sni_watcher_present();
// "desktop=… session=… gir=… sni_watcher=… TESSAL_TRAY_BACKEND=…"
std::string linux_tray_env();
// Logs the tray warning once per process.
void warn_tray_unavailable(const std::string& extra = "");
std::vector<std::filesystem::path> candidate_icon_paths();
// The first readable icon file as RGBA, else the 64 x 64 plum square.
platform::tray::Image load_tray_image();
// The tray menu's labels, in its order, in the interface language now.
std::vector<std::string> menu_labels();

namespace detail {
TrayLibs import_tray_libs();
// Tests: forget the loaded libraries and the one-time warning, as a new process would.
void reset_for_tests();
// Tests: answer this instead of asking the session bus.
void set_sni_watcher_override(std::optional<bool> present);
// Tests: replace the customer-display close of a quit.
void set_close_patronscreens_override(std::function<void()> fn);
}  // namespace detail

}  // namespace tessal::core::noticedock
