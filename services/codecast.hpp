#pragma once
// Scanned codes: the process-wide queue that the web page drains, and the
// Android scan-broadcast listener that fills it.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/android_devices/broadcast_settings.hpp"
#include "platform/android/services.hpp"

namespace tessal::services::codecast {

// ---- the queue ----

void push_code(const std::string& code);
// The oldest code, or "" at once when none is queued.
std::string pop_code();
void clear_codes();
// The oldest code, waiting up to max(timeout, 0.1) seconds for one.
std::optional<std::string> wait_code(double timeout = 15.0);
bool is_listening();

// ---- the broadcast listener ----

using core::android_devices::BroadcastSettings;

BroadcastSettings broadcast_cfg_from_service_parameter(const nlohmann::json& parameter);

void bind_page(std::shared_ptr<platform::android::PageHost> page);

struct StartListenOptions {
    std::optional<std::string> action = std::nullopt;
    std::optional<std::string> barcode_extra = std::nullopt;
    std::optional<std::string> ocr_extra = std::nullopt;
    nlohmann::json parameter = nullptr;  // a resolved BroadcastSettings or a service parameter
    bool wait_ready = false;
    double ready_timeout = 5.0;
};
// Blocks while the UI loop mounts and starts the listener: never call it on the UI loop.
void start_listen(const StartListenOptions& options = {});
// Schedules the stop and returns at once.
void stop_listen();

namespace detail {
inline constexpr std::size_t MAX_QUEUE = 64;
void on_broadcast(const platform::android::BroadcastEvent& event);
std::string listen_action();
bool native_armed();
// Back to the state of a fresh process (tests only).
void reset();
}  // namespace detail

}  // namespace tessal::services::codecast
