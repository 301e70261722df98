#pragma once
// Discovery on Windows: the spooler's print queues (EnumPrintersW level 2 and
// each queue's default DEVMODE), the COM ports the system names and the
// monitors user32 reports. Every listing asks the system afresh.
//   WindowsBackend().list_devices("printer")  // one record per queue
#include <functional>
#include <string>
#include <vector>

#include "core/device_discovery/backend.hpp"

namespace tessal::core::device_discovery::platform::windows {

struct WindowsBackendOptions {
    // COM port names to report; empty: the system's DOS devices and the
    // registry's serial map.
    std::function<std::vector<std::string>()> serial_ports = {};
};

class WindowsBackend : public PlatformBackend {
public:
    WindowsBackend() = default;
    explicit WindowsBackend(WindowsBackendOptions options) : options_(std::move(options)) {}

    // "printer", "serial" and "monitor". A category whose listing fails is
    // logged at debug level and reports nothing; the others still come.
    std::vector<types::DeviceCategory> list_categories() override;
    std::vector<types::DiscoveredDevice> list_devices(
        const std::optional<std::string>& category_id = std::nullopt) override;
    std::vector<types::DiscoveredDevice> devices_for_app_type(const std::string& type_identifier) override;

    // Queue name as id and name; extras "port" and "driver"; PrinterAttributes
    // from the default DEVMODE. Throws std::system_error when the spooler fails.
    std::vector<types::DiscoveredDevice> scan_printers();
    // "COM7" as id, name and extras "port".
    std::vector<types::DiscoveredDevice> scan_serial_ports();
    // The adapter device name ("\\.\DISPLAY1") as id and name; extras
    // "resolution" ("WxH"), "left", "top", "primary" and, when known, "description".
    std::vector<types::DiscoveredDevice> scan_monitors();

private:
    WindowsBackendOptions options_;
};

}  // namespace tessal::core::device_discovery::platform::windows
