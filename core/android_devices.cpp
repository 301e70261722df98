#include "core/android_devices.hpp"

#include "core/android_devices/product.hpp"

namespace tessal::core::android_devices {

std::vector<DeviceEntry> register_matched_android_devices(DeviceDirectory& store) {
    std::string model = product::read_product_model();
    std::vector<DeviceEntry> devices;
    const handheld_scanner::hikvision::HikvisionHandheldScanner integrations[] = {{}};
    for (const auto& integration : integrations)
        if (integration.matches_model(model)) devices.push_back(integration.ensure_device(store));
    return devices;
}

}  // namespace tessal::core::android_devices
