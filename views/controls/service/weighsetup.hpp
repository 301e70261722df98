#pragma once
// The serial-port settings of a scale: the form (port, baud rate, data bits,
// stop bits, parity, flow control) and the button with its one-line summary
// that edits a scale device's settings in a dialog.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "models/devices.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class Messages;
}

namespace tessal::views::controls::service::weighsetup {

using Json = nlohmann::ordered_json;

inline constexpr const char* BAUDRATES[] = {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};
inline constexpr const char* BYTESIZES[] = {"5", "6", "7", "8"};
inline constexpr std::pair<const char*, const char*> PARITIES[] = {{"N", "None"}, {"E", "Even"}, {"O", "Odd"}};
inline constexpr const char* STOPBITS[] = {"1", "1.5", "2"};
inline constexpr int FIELD_W = 200;
// Wide enough for "Flow control" and "Baud rate" at 13 px in every shipped language.
inline constexpr int LABEL_W = 96;

struct LoadOptions {
    std::optional<Json> service_parameter = std::nullopt;
};

struct SerialForm {
    ui::ControlPtr control;
    // A new SerialSettings map read from the controls.
    std::function<Json()> get_config;
    std::function<void(const std::optional<models::devices::Device>&, LoadOptions)> load;
};

struct BuildWeighportFormOptions {
    bool show_title = true;
    int field_width = FIELD_W;
};
SerialForm build_weighport_form(controllers::app::Messages& app, BuildWeighportFormOptions options = {});

struct BuildWeighsetupOptions {
    std::function<void()> on_saved{};
};
// The button and refresh(device): the host shows one scale device through it.
std::pair<ui::ControlPtr, std::function<void(const std::optional<models::devices::Device>&)>> build_weighsetup(
    controllers::app::Messages& app, BuildWeighsetupOptions options = {});

namespace detail {
// "COM3 · 9600 8N1", "" when no port.
std::string summary(const Json& cfg);
}  // namespace detail

}  // namespace tessal::views::controls::service::weighsetup
