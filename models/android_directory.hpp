#pragma once
// The device store as the Android device integrations see it, so that the
// recognised handheld's logical devices land in the station's own register.
#include <vector>

#include "core/android_devices.hpp"
#include "models/devices.hpp"

namespace tessal::models::devices {

class AndroidDeviceDirectory : public core::android_devices::DeviceDirectory {
public:
    explicit AndroidDeviceDirectory(DeviceStore& store) : store_(store) {}
    std::vector<core::android_devices::DeviceEntry> list_devices() override;
    core::android_devices::DeviceEntry upsert(
        const core::android_devices::handheld_scanner::hikvision::DeviceRegistration& registration) override;

private:
    DeviceStore& store_;
};

// Registers the devices of the handheld the station runs on in the store.
std::vector<core::android_devices::DeviceEntry> register_matched_android_devices(DeviceStore& store);

}  // namespace tessal::models::devices
