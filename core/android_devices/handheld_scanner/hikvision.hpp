#pragma once
// Hikvision Android handhelds: the scan-service broadcast defaults, the
// supported models, and the scan service registered as one scanner device.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/android_devices/broadcast_settings.hpp"

namespace tessal::core::android_devices::handheld_scanner::hikvision {

inline constexpr const char* HIKVISION_PDASERVICE_ID = "hikvision-pdaservice";
inline constexpr const char* HIKVISION_PDASERVICE_PKG = "com.hikrobotics.pdaservice";
inline constexpr const char* DEFAULT_BROADCAST_ACTION = "com.service.scanner.data";
inline constexpr const char* DEFAULT_BARCODE_EXTRA = "ScanCode";
inline constexpr const char* DEFAULT_OCR_EXTRA = "ScanOcrPhone";

android_devices::BroadcastSettings default_broadcast_parameter();

// A device record as this module reads it.
struct DeviceEntry {
    std::int64_t id = 0;
    std::string name = "";
    std::string identifier = "";
    std::string type_identifier = "";
    nlohmann::json attributes = nullptr;
    bool active = true;
};

// What ensure_device asks of the device store: all devices in id order, and an
// upsert with these named values (no device id: a new record).
struct DeviceRegistration {
    std::string name;
    std::string type_identifier;
    std::string connection_identifier;
    std::string identifier;
    std::string manufacturer;
    nlohmann::json parameter;
    nlohmann::ordered_json attributes;
    bool active = true;
};

class DeviceDirectory {
public:
    virtual ~DeviceDirectory() = default;
    virtual std::vector<DeviceEntry> list_devices() = 0;
    virtual DeviceEntry upsert(const DeviceRegistration& registration) = 0;
};

bool is_pdaservice_broadcast_device(const std::string& identifier, const nlohmann::json& attributes);
inline bool is_pdaservice_broadcast_device(const DeviceEntry* device) {
    return device && is_pdaservice_broadcast_device(device->identifier, device->attributes);
}

class HikvisionHandheldScanner {
public:
    static constexpr const char* brand_id = "hikvision";
    bool matches_model(const std::string& model) const;
    DeviceEntry ensure_device(DeviceDirectory& store) const;
};

}  // namespace tessal::core::android_devices::handheld_scanner::hikvision
