#pragma once
// Discovery on Linux: CUPS queues (lpstat/lpoptions and the queue's PPD),
// serial ports (libserialport) and monitors (xrandr).
// The namespace is `linux_`: the compiler predefines `linux` in GNU mode.
#include <functional>
#include <string>
#include <vector>

#include "core/device_discovery/backend.hpp"

namespace tessal::core::device_discovery::platform::linux_ {

struct LinuxBackendOptions {
    // Serial port paths to look at; empty: the ports libserialport lists.
    std::function<std::vector<std::string>()> serial_ports = {};
};

class LinuxBackend : public PlatformBackend {
public:
    LinuxBackend() = default;
    explicit LinuxBackend(LinuxBackendOptions options) : options_(std::move(options)) {}

    // "printer", "serial" and "monitor".
    std::vector<types::DeviceCategory> list_categories() override;
    std::vector<types::DiscoveredDevice> list_devices(
        const std::optional<std::string>& category_id = std::nullopt) override;
    std::vector<types::DiscoveredDevice> devices_for_app_type(const std::string& type_identifier) override;

    std::vector<types::DiscoveredDevice> scan_printers();
    std::vector<types::DiscoveredDevice> scan_serial_ports();

private:
    LinuxBackendOptions options_;
};

// Connected X outputs with an active mode: id and name the connector,
// extras "connector", "resolution" ("WxH"), "left", "top", "primary".
std::vector<types::DiscoveredDevice> scan_monitors();

namespace detail {
std::vector<types::DiscoveredDevice> parse_xrandr(const std::string& text);
}  // namespace detail

}  // namespace tessal::core::device_discovery::platform::linux_
