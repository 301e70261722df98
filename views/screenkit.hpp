#pragma once
// Small building blocks shared by the home, services and devices screens:
// section cards, status chips and the run-off-the-loop helper for buttons.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/devices.hpp"
#include "models/stationkit.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AppState;
}

namespace tessal::views::screenkit {

// A titled card: title row (with optional trailing actions) above the body.
ui::ContainerPtr section_card(const std::string& title, std::vector<ui::ControlPtr> body,
                              std::vector<ui::ControlPtr> actions = {});
// A rounded status label: kind "ok", "idle", "error" or "info".
ui::ContainerPtr status_chip(const std::string& text, const std::string& kind);
// A muted line of help under a heading or in an empty card.
ui::TextPtr hint(const std::string& text);
// An empty-state block: icon, message, optional action button.
ui::ContainerPtr empty_state(const std::string& icon, const std::string& message, ui::ControlPtr action = nullptr);

struct RunBusyOptions {
    // Shown on the button while the work runs.
    std::string busy_text = "";
};
// Runs work on a worker thread while the button shows progress and is
// disabled; done(error) runs on the UI loop afterwards ("" on success).
void run_busy(controllers::app::AppState& app, const ui::ControlPtr& button, std::function<void()> work,
              std::function<void(const std::string& error)> done, RunBusyOptions options = {});

// The translated name of a kind of local service ("Receipt printer", "Scale" …).
std::string service_kind_label(const std::string& identifier, const std::string& subtype);

// The name of the device a service is bound to, or why there is none.
std::string device_name(const std::vector<models::devices::Device>& devices, std::optional<std::int64_t> id);

// Printers and customer displays serve every job whether or not they were
// started: starting one changes nothing about what it does, so their cards
// offer no Start or Stop.
bool serves_on_demand(const models::stationkit::LocalService& s);

// What a service card says, the same on every screen: "Off", "No device",
// "Device missing", "Ready" (printers and displays that will serve), or for
// the others "Running", "Failed to start" and "Stopped".
struct ServiceState {
    std::string text;
    std::string kind;  // of status_chip
    bool needs_device = false;
    bool can_start = false;
    std::string reason = {};  // why the automatic start failed
};
ServiceState service_state(controllers::app::AppState& app, const models::stationkit::LocalService& s);

// The message of the current exception, for a snack bar.
std::string current_error();

}  // namespace tessal::views::screenkit
