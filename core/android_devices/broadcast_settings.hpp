#pragma once
// The scan-service broadcast a handheld sends its codes with: the record the
// device integrations fill and the scan-broadcast listener reads.
#include <string>

#include <nlohmann/json.hpp>

namespace tessal::core::android_devices {

// The "broadcast" parameter entry of a scanner service, always complete.
struct BroadcastSettings {
    std::string broadcast_action;
    std::string barcode_extra;
    std::string ocr_extra;
    nlohmann::ordered_json to_json() const {
        return nlohmann::ordered_json{
            {"broadcast_action", broadcast_action}, {"barcode_extra", barcode_extra}, {"ocr_extra", ocr_extra}};
    }
    bool operator==(const BroadcastSettings&) const = default;
};

}  // namespace tessal::core::android_devices
