#pragma once
// The two session-bus calls of the desktop integration: whether a well-known
// name has an owner (the tray host probe) and a freedesktop notification.
// Each call opens its own connection to the session bus named by the
// environment at that moment and closes it again, so a probe never keeps a
// bus alive and tests may point the process at a private bus.
#include <chrono>
#include <string>
#include <string_view>

namespace tessal::platform::tray_dbus {

// org.freedesktop.DBus.NameHasOwner(name), waiting at most `timeout` for the
// connection and for the reply. Throws std::runtime_error with the reason (no
// session bus, an error reply, the time-out, no D-Bus on this system).
bool name_has_owner(const std::string& name, std::chrono::milliseconds timeout);

struct NotifyOptions {
    std::string app_name = "Dazo";
    std::chrono::milliseconds timeout{10000};  // connection and reply together
};
// org.freedesktop.Notifications.Notify(app_name, 0, "", summary, body, [], {}, -1),
// the body escaped with body_markup (the summary is plain text). Returns the notification id; throws std::runtime_error with the reason when
// no notification service answers.
unsigned notify(const std::string& summary, const std::string& body, const NotifyOptions& options = {});

// The text as notification-body markup that shows it literally: "&", "<"
// and ">" as entities, so a page's text can make no link, image or style.
std::string body_markup(std::string_view text);

}  // namespace tessal::platform::tray_dbus
