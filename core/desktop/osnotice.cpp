#include "core/desktop/osnotice.hpp"

#include <exception>
#include <mutex>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "platform/tray_dbus.hpp"

namespace tessal::core::osnotice {

namespace {

constexpr logging::ModuleLogger log{"core.osnotice"};

std::mutex timeouts_mu;
std::optional<detail::Timeouts> timeouts_override;

detail::Timeouts timeouts() {
    std::lock_guard lk(timeouts_mu);
    return timeouts_override.value_or(detail::Timeouts{});
}

std::string strip(const std::string& s) { return text::trim(s); }

}  // namespace

void detail::set_timeouts_override(std::optional<Timeouts> t) {
    std::lock_guard lk(timeouts_mu);
    timeouts_override = t;
}

std::string xml_text(const std::string& value) {
    std::string s = text::replace_all(value, "&", "&amp;");
    s = text::replace_all(std::move(s), "<", "&lt;");
    s = text::replace_all(std::move(s), ">", "&gt;");
    return text::replace_all(std::move(s), "\"", "&quot;");
}

std::string detail::toast_xml(const std::string& title, const std::string& message) {
    return "<toast><visual><binding template=\"ToastGeneric\"><text>" + xml_text(title) + "</text><text>" +
           xml_text(message) + "</text></binding></visual></toast>";
}

std::string detail::ps_literal(const std::string& text) { return "'" + text::replace_all(text, "'", "''") + "'"; }

namespace {

// The one-line PowerShell script that shows the toast file at `path`.
std::string toast_script(const std::string& path) {
    return std::string(
               "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = "
               "WindowsRuntime] | Out-Null; "
               "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom, ContentType = WindowsRuntime] | Out-Null; "
               "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument; "
               "$xml.LoadXml([System.IO.File]::ReadAllText(") +
           detail::ps_literal(path) +
           ", [System.Text.Encoding]::UTF8)); "
           "$n = [Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('" +
           WIN_TOAST_APP_ID +
           "'); "
           "$n.Show([Windows.UI.Notifications.ToastNotification]::new($xml))";
}

}  // namespace

std::string detail::applescript_quote(const std::string& s) {
    return text::replace_all(text::replace_all(s, "\\", "\\\\"), "\"", "\\\"");
}

namespace {

bool tray_balloon(TrayBalloon* tray, const std::string& title, const std::string& message) {
    if (!tray) return false;
    try {
        return tray->notify_user(title, message);
    } catch (const std::exception& e) {
        log().warning("托盘通知失败: %s", e.what());
        return false;
    }
}

bool win_toast(const std::string& title, const std::string& message) {
    // Created outside the try: a temp folder that refuses the file
    // reaches the caller. The file goes with this object on every way out.
    TempFile file(".xml", "dazo_toast_");
    try {
        file.write(detail::toast_xml(title, message));
        const std::vector<std::string> argv = {"powershell",
                                               "-NoProfile",
                                               "-NonInteractive",
                                               "-WindowStyle",
                                               "Hidden",
                                               "-Command",
                                               toast_script(file.path().string())};
        const auto r = process::run(argv, {.timeout = timeouts().powershell, .max_output = 64 * 1024});
        if (!r.started) throw std::runtime_error(r.start_error);
        if (r.timed_out) throw std::runtime_error("powershell did not finish in time");
        if (r.exit_code == 0) return true;
        std::string why = strip(r.err).empty() ? strip(r.out) : strip(r.err);
        if (why.empty()) why = std::to_string(r.exit_code);
        log().warning("Windows Toast 失败: %s", why);
        return false;
    } catch (const std::exception& e) {
        log().warning("Windows Toast 无法启动: %s", e.what());
        return false;
    }
}

bool freedesktop_notify(const std::string& title, const std::string& message) {
    try {
        platform::tray_dbus::notify(title, message, {.app_name = "Dazo", .timeout = timeouts().bus});
        return true;
    } catch (const std::exception& e) {
        // Common where no notification service runs; notify-send comes next.
        log().debug("通知服务不可用: %s", e.what());
        return false;
    }
}

bool notify_send(const std::string& title, const std::string& message) {
    const auto path = process::which("notify-send");
    if (!path) return false;
    // notify-send hands the body to the same service, as markup.
    const auto r = process::run({*path, "-a", "Dazo", "--", title, platform::tray_dbus::body_markup(message)},
                                {.timeout = timeouts().notify_send, .max_output = 64 * 1024});
    if (!r.started) {
        log().warning("notify-send 失败: %s", r.start_error);
        return false;
    }
    if (r.timed_out) {
        log().warning("notify-send 失败: %s", "timed out");
        return false;
    }
    if (r.exit_code != 0) {
        log().warning("notify-send 退出 %s", r.exit_code);
        return false;
    }
    return true;
}

bool osascript_notify(const std::string& title, const std::string& message) {
    const std::string script = "display notification \"" + detail::applescript_quote(message) + "\" with title \"" +
                               detail::applescript_quote(title) + "\"";
    const auto r =
        process::run({"osascript", "-e", script}, {.timeout = timeouts().osascript, .max_output = 64 * 1024});
    if (!r.started) {
        log().warning("osascript 通知失败: %s", r.start_error);
        return false;
    }
    if (r.timed_out) {
        log().warning("osascript 通知失败: %s", "timed out");
        return false;
    }
    if (r.exit_code != 0) {
        log().warning("osascript 退出 %s", r.exit_code);
        return false;
    }
    return true;
}

}  // namespace

bool show_system_notification(const std::string& title_in, const std::string& message_in, TrayBalloon* tray) {
    std::string title = strip(title_in);
    if (title.empty()) title = "Dazo";
    const std::string message = strip(message_in);
    const std::string sys = platform::system_name();
    if (sys == "Windows") {
        if (win_toast(title, message)) return true;
        return tray_balloon(tray, title, message);
    }
    if (sys == "Linux") {
        if (freedesktop_notify(title, message)) return true;
        if (notify_send(title, message)) return true;
        return tray_balloon(tray, title, message);
    }
    if (sys == "Darwin") return osascript_notify(title, message);
    return tray_balloon(tray, title, message);
}

}  // namespace tessal::core::osnotice
