#pragma once
// The Android device integrations as the rest of the station uses them.
#include <vector>

#include "core/android_devices/handheld_scanner/hikvision.hpp"

namespace tessal::core::android_devices {

using handheld_scanner::hikvision::default_broadcast_parameter;
using handheld_scanner::hikvision::DeviceDirectory;
using handheld_scanner::hikvision::DeviceEntry;
using handheld_scanner::hikvision::is_pdaservice_broadcast_device;

// Registers the logical devices of the handheld the station runs on (read
// from its product model); returns the devices found or registered.
std::vector<DeviceEntry> register_matched_android_devices(DeviceDirectory& store);

}  // namespace tessal::core::android_devices
