#include "core/android_devices/handheld_scanner/hikvision.hpp"

#include <set>

#include "core/android_devices/product.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::core::android_devices::handheld_scanner::hikvision {

namespace {

constexpr logging::ModuleLogger log{"core.android_devices.handheld_scanner.hikvision"};

const std::set<std::string>& supported_models() {
    static const std::set<std::string> models = {product::normalize_model("MV-IDP5204"),
                                                 product::normalize_model("MV_IDP5204")};
    return models;
}

}  // namespace

android_devices::BroadcastSettings default_broadcast_parameter() {
    return {.broadcast_action = DEFAULT_BROADCAST_ACTION,
            .barcode_extra = DEFAULT_BARCODE_EXTRA,
            .ocr_extra = DEFAULT_OCR_EXTRA};
}

bool is_pdaservice_broadcast_device(const std::string& identifier, const nlohmann::json& attributes) {
    if (text::trim(identifier) == HIKVISION_PDASERVICE_ID) return true;
    if (!attributes.is_object()) return false;
    auto kind = attributes.find("kind");
    return kind != attributes.end() && kind->is_string() &&
           kind->get_ref<const std::string&>() == "pdaservice_broadcast";
}

bool HikvisionHandheldScanner::matches_model(const std::string& model) const {
    std::string key = product::normalize_model(model);
    if (key.empty()) return false;
    if (supported_models().count(key)) return true;
    return key.rfind("MV_IDP", 0) == 0;
}

DeviceEntry HikvisionHandheldScanner::ensure_device(DeviceDirectory& store) const {
    for (auto& d : store.list_devices())
        if (d.identifier == HIKVISION_PDASERVICE_ID && d.type_identifier == "scanner") return d;
    DeviceRegistration reg{
        .name = _("Hikvision Scan Service"),
        .type_identifier = "scanner",
        .connection_identifier = "software",
        .identifier = HIKVISION_PDASERVICE_ID,
        .manufacturer = "Hikvision",
        .parameter = nlohmann::json::object(),
        .attributes =
            nlohmann::ordered_json{
                {"android_package", HIKVISION_PDASERVICE_PKG}, {"kind", "pdaservice_broadcast"}, {"brand", brand_id}},
        .active = true,
    };
    DeviceEntry device = store.upsert(reg);
    log().info("已登记海康扫描逻辑设备 id=%s identifier=%s", device.id, device.identifier);
    return device;
}

}  // namespace tessal::core::android_devices::handheld_scanner::hikvision
