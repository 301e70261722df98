#pragma once
// The driver package as the local services reach it.
#include "services/device_drivers/registry.hpp"

namespace tessal::services::device_drivers {
using registry::filter_supported;
using registry::match_driver;
}  // namespace tessal::services::device_drivers
