/*
 * Answers which platform the display runs on and which window facility it offers. Both getters
 * look for an override under the shared mutex first, and fall back to the choice compiled into
 * this build once the lock is released.
 */
#include "platform/display_host.hpp"

#include <mutex>

namespace tessal::platform::display_host {

#if defined(_WIN32)
DesktopWindows& win32_desktop_windows();  // display_host_win32.cpp
#endif

namespace {
std::mutex override_mu;
std::optional<std::string> platform_override;
// Kept apart from the pointer so that null can itself be the override: active with null imitates a
// desktop without window access, even on Windows.
bool windows_override_active = false;
DesktopWindows* windows_override = nullptr;

DesktopWindows* native_windows();
}  // namespace

std::string platform_id() {
    {
        std::lock_guard lock(override_mu);
        if (platform_override) return *platform_override;
    }
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

DesktopWindows* system_windows() {
    {
        std::lock_guard lock(override_mu);
        if (windows_override_active) return windows_override;
    }
    return native_windows();
}

void set_platform_id_override(std::optional<std::string> id) {
    std::lock_guard lock(override_mu);
    platform_override = std::move(id);
}

void set_system_windows_override(DesktopWindows* windows, bool active) {
    std::lock_guard lock(override_mu);
    // Only the pointer is stored, so the caller keeps the object alive while the override is
    // active.
    windows_override = windows;
    windows_override_active = active;
}

namespace {
#if defined(_WIN32)
DesktopWindows* native_windows() { return &win32_desktop_windows(); }
#else
DesktopWindows* native_windows() { return nullptr; }
#endif
}  // namespace

}  // namespace tessal::platform::display_host
