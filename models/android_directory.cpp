/*
 * Adapts the device store to the directory interface that the Android integrations work against.
 * Both methods turn the store's devices into entries through entry_of, and the free function lends
 * the core registration a directory that lives only for that call.
 */
#include "models/android_directory.hpp"

namespace tessal::models::devices {

namespace {

// Absent attributes become an explicit JSON null, so they stay distinct from an empty object.
core::android_devices::DeviceEntry entry_of(const Device& d) {
    return {.id = d.id,
            .name = d.name,
            .identifier = d.identifier,
            .type_identifier = d.type_identifier,
            .attributes = d.attributes ? nlohmann::json(*d.attributes) : nlohmann::json(nullptr),
            .active = d.active};
}

}  // namespace

std::vector<core::android_devices::DeviceEntry> AndroidDeviceDirectory::list_devices() {
    std::vector<core::android_devices::DeviceEntry> out;
    // Inactive devices are listed too; the active field of each entry tells them apart.
    for (const auto& d : store_.list_devices({.active_only = false})) out.push_back(entry_of(d));
    return out;
}

core::android_devices::DeviceEntry AndroidDeviceDirectory::upsert(
    const core::android_devices::handheld_scanner::hikvision::DeviceRegistration& r) {
    // The entry is built from the device the store returns, not from the registration, so its id
    // is the store's.
    return entry_of(store_.upsert({.name = r.name,
                                   .type_identifier = r.type_identifier,
                                   .connection_identifier = r.connection_identifier,
                                   .identifier = r.identifier,
                                   .manufacturer = r.manufacturer,
                                   .parameter = Json(r.parameter),
                                   .attributes = r.attributes,
                                   .active = r.active}));
}

std::vector<core::android_devices::DeviceEntry> register_matched_android_devices(DeviceStore& store) {
    AndroidDeviceDirectory directory(store);
    return core::android_devices::register_matched_android_devices(directory);
}

}  // namespace tessal::models::devices
