#pragma once
// Device discovery for the devices screen and the customer display: the
// platform's backend (factory::get_backend) with its findings kept until
// clear_cache.
#include <optional>
#include <string>
#include <vector>

#include "core/device_discovery/factory.hpp"
#include "core/device_discovery/types.hpp"

namespace tessal::core::device_discovery {

using types::DeviceCategory;
using types::DiscoveredDevice;

struct ListDevicesOptions {
    std::optional<factory::PlatformValue> vexl_platform = std::nullopt;
};
// Every category when none is given ("printer", "serial", "monitor" on Linux).
std::vector<DiscoveredDevice> list_devices(const std::optional<std::string>& category = std::nullopt,
                                           ListDevicesOptions options = {});

struct ClearCacheOptions {
    std::optional<factory::PlatformValue> vexl_platform = std::nullopt;
};
// Drops what discovery keeps for that platform: the next listing enumerates afresh.
void clear_cache(ClearCacheOptions options = {});

}  // namespace tessal::core::device_discovery
