#pragma once
// One short system notification, a title and a message, through the
// desktop's own notification service, with the tray icon's balloon as the
// fallback. Every call blocks its thread until its child process or bus call
// ends or its time-out runs out: never call it on the UI loop.
#include <chrono>
#include <optional>
#include <string>

namespace tessal::core::osnotice {

// The application user model id the Windows toast is raised under.
inline constexpr const char* WIN_TOAST_APP_ID =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";

// What the fallback needs of a tray: the icon's balloon (NoticeDock offers it).
class TrayBalloon {
public:
    virtual ~TrayBalloon() = default;
    // True when the balloon was handed to the icon; may throw.
    virtual bool notify_user(const std::string& title, const std::string& message) = 0;
};

// True when the notification was handed to the platform's notification
// service or to the tray. `tray` may be null.
bool show_system_notification(const std::string& title, const std::string& message, TrayBalloon* tray = nullptr);

// `value` escaped as XML element content (& < > and the double quote).
std::string xml_text(const std::string& value);

namespace detail {
// The toast document for a title and a message.
std::string toast_xml(const std::string& title, const std::string& message);
// A text as a PowerShell single-quoted literal.
std::string ps_literal(const std::string& text);
// An AppleScript string literal's content.
std::string applescript_quote(const std::string& s);

struct Timeouts {
    std::chrono::milliseconds powershell{20000};
    std::chrono::milliseconds notify_send{10000};
    std::chrono::milliseconds osascript{10000};
    std::chrono::milliseconds bus{10000};
};
// Tests: shorter waits.
void set_timeouts_override(std::optional<Timeouts> t);
}  // namespace detail

}  // namespace tessal::core::osnotice
