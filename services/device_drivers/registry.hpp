#pragma once
// Which driver handles a registered device, and which candidate devices any
// driver can handle. Both read the driver table afresh on every call.
#include <optional>
#include <string>
#include <vector>

#include "services/device_drivers/base.hpp"

namespace tessal::services::device_drivers::registry {

using base::Driver;
using base::DriverInfo;
using base::DRIVERS;
using base::ManualDriver;
using DriverTable = std::vector<const Driver*>;

// The supporting driver of highest priority (table order breaks ties), or null.
const Driver* match_driver(const DriverInfo& device_info, const DriverTable& drivers = DRIVERS());

// The candidates some driver supports, in input order; with a connection only
// the drivers of that connection or of none take part.
std::vector<DriverInfo> filter_supported(const std::vector<DriverInfo>& candidates,
                                         const std::optional<std::string>& connection = std::nullopt,
                                         const DriverTable& drivers = DRIVERS());

}  // namespace tessal::services::device_drivers::registry
