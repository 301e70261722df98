#pragma once
// The system-tray library as the tray logic (core/desktop/noticedock) sees it: icons
// with a menu, a run loop on the caller's thread, a stop from any thread and a
// balloon. The desktop's own back end (AppIndicator on Linux, the notification
// area on Windows) is handed over by the client host at start; tests hand over
// the fake of platform/tray_fake.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessal::platform::tray {

// An RGBA picture, rows top first, 4 bytes per pixel.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    bool operator==(const Image&) const = default;
};

struct MenuItem {
    std::string label;
    // Called by the back end on the thread that runs the icon's loop.
    std::function<void()> action;
    // Runs when the icon itself is activated (clicked).
    bool is_default = false;
    bool visible = true;
};

class Icon {
public:
    virtual ~Icon() = default;
    // Runs the icon's loop on the calling thread until stop(); the menu
    // actions run inside it. Throws when the desktop cannot show the icon.
    virtual void run() = 0;
    // Any thread; makes run() return. May throw.
    virtual void stop() = 0;
    // A balloon or notification from the icon. May throw.
    virtual void notify(const std::string& message, const std::string& title) = 0;
    // New labels for the menu's items, in the menu's order (a language
    // switch). Any thread.
    virtual void set_labels(const std::vector<std::string>& labels) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Loads what the back end needs (libraries loaded at run time). Throws
    // with the reason when the tray cannot be used at all.
    virtual void load() = 0;
    // May throw.
    virtual std::unique_ptr<Icon> create_icon(const std::string& name, const Image& image, const std::string& title,
                                              std::vector<MenuItem> menu) = 0;
};

// The back end the client host handed over, or null (no tray library).
std::shared_ptr<Backend> backend();
void set_backend(std::shared_ptr<Backend> backend);

// The environment variable that picks the tray library's back end; the Linux
// back end serves "appindicator" (and an empty or unset value).
inline constexpr const char* BACKEND_ENV = "TESSAL_TRAY_BACKEND";

// The first AppIndicator introspection namespace ("AyatanaAppIndicator3",
// then "AppIndicator3", each at version "0.1") that the introspection layer
// can load; none when neither can be loaded or the layer is missing.
std::optional<std::string> appindicator_namespace();

// Tests only: answer this instead of probing (an empty optional inside means
// "no namespace").
void set_appindicator_namespace_override(std::optional<std::optional<std::string>> ns);

}  // namespace tessal::platform::tray
