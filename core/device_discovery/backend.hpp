#pragma once
// The one interface of every discovery backend.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/device_discovery/types.hpp"

namespace tessal::core::device_discovery {

class PlatformBackend {
public:
    virtual ~PlatformBackend() = default;
    virtual std::vector<types::DeviceCategory> list_categories() = 0;
    // Every category when none is given.
    virtual std::vector<types::DiscoveredDevice> list_devices(
        const std::optional<std::string>& category_id = std::nullopt) = 0;
    virtual std::vector<types::DiscoveredDevice> devices_for_app_type(const std::string& type_identifier) = 0;
};

// The devices of a listing that serve a device type.
inline std::vector<types::DiscoveredDevice> serving_type(std::vector<types::DiscoveredDevice> devices,
                                                         const std::string& type_identifier) {
    std::erase_if(devices, [&](const types::DiscoveredDevice& d) {
        return std::find(d.type_identifiers.begin(), d.type_identifiers.end(), type_identifier) ==
               d.type_identifiers.end();
    });
    return devices;
}

}  // namespace tessal::core::device_discovery
