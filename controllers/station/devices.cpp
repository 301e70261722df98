// Device reconciliation: the devices screen prunes what discovery no longer
// sees, and the Android handheld registration.
#include "controllers/station.hpp"

#include <set>

#include "controllers/station/internal.hpp"
#include "core/android_devices.hpp"
#include "core/device_discovery.hpp"
#include "models/storefile.hpp"
#include "views/devices.hpp"

namespace tessal::controllers::app {

using namespace internal;

namespace {

namespace hik = core::android_devices::handheld_scanner::hikvision;

// The device store as the Android handheld registration reads it.
class DeviceDirectoryOf final : public hik::DeviceDirectory {
public:
    explicit DeviceDirectoryOf(models::devices::DeviceStore& store) : store_(store) {}
    // Returns copies: changing an entry does not change the store, only upsert does.
    std::vector<hik::DeviceEntry> list_devices() override {
        std::vector<hik::DeviceEntry> out;
        for (const auto& d : store_.list_devices()) out.push_back(entry(d));
        return out;
    }
    hik::DeviceEntry upsert(const hik::DeviceRegistration& r) override {
        return entry(store_.upsert({.name = r.name,
                                    .type_identifier = r.type_identifier,
                                    .connection_identifier = r.connection_identifier,
                                    .identifier = r.identifier,
                                    .manufacturer = r.manufacturer,
                                    .parameter = models::devices::Json(r.parameter),
                                    .attributes = r.attributes,
                                    .active = r.active}));
    }

private:
    // The attributes pass through text, from the store's JSON type to nlohmann::json. A device
    // without attributes gets a JSON null, not an empty object.
    static hik::DeviceEntry entry(const models::devices::Device& d) {
        return {.id = d.id,
                .name = d.name,
                .identifier = d.identifier,
                .type_identifier = d.type_identifier,
                .attributes = d.attributes ? nlohmann::json::parse(d.attributes->dump()) : nlohmann::json(),
                .active = d.active};
    }
    models::devices::DeviceStore& store_;
};

}  // namespace

namespace internal {

void register_android_devices(models::storefile::LocalDb& db) {
    // The adapter lives only for this call and borrows the store, so the database must outlive the
    // call.
    DeviceDirectoryOf dir(*db.devices);
    core::android_devices::register_matched_android_devices(dir);
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Devices screen and reconciliation

asio::awaitable<ui::ControlPtr> StationController::build_devices_view() {
    show_nav_splash({.status_text = _("Scanning system devices…")});
    // Enumeration and pruning are slow device and database work: off the UI loop.
    struct Outcome {
        std::set<std::string> present;
        bool failed = false;
    };
    // Named before the wait: g++ 12 destroys a lambda temporary of a co_await twice.
    auto enumerate = [this]() {
        Outcome out;
        try {
            for (const auto& d : discover_devices()) {
                // Trimmed here and again on the stored side, so " A1 " and "A1" match. A device
                // without an id yields an empty string and is left out.
                std::string id = core::text::trim(d.id.value_or(""));
                if (!id.empty()) out.present.insert(id);
            }
        } catch (...) {
            log().exception("打开设备页时平台枚举失败，跳过对账清理");
            // A partly filled set would make the devices not yet reached look missing, so it is
            // emptied and the prune below is skipped.
            out.present.clear();
        }
        return out;
    };
    Outcome found = co_await ui::to_thread(std::move(enumerate));
    if (!found.present.empty()) {
        show_nav_splash({.status_text = _("Removing unavailable devices…")});
        // Works on its own copy of the set, mutable because the loop adds the devices that must
        // stay. With A1 discovered and A1, B2 and C3 stored, where discovery can see B2's kind but
        // not C3's, B2 is unbound and prune_missing receives A1 and C3.
        auto prune = [this, present = found.present]() mutable {
            for (const auto& d : db.devices->list_devices()) {
                std::string ident = core::text::trim(d.identifier);
                // A device without an identifier cannot be compared with the discovered ones, and
                // one that is present needs no unbinding.
                if (ident.empty() || present.count(ident)) continue;
                // Software devices have no hardware whose absence could be noticed, so they are
                // not unbound here.
                if (core::text::trim(d.connection_identifier) == "software") continue;
                if (!discovery_sees(d)) {
                    present.insert(ident);  // kept: discovery cannot tell whether it is there
                    continue;
                }
                // Unbinding comes before the prune, while the device's id still names a stored
                // record.
                db.stationkit->unbind_device(d.id);
            }
            return db.devices->prune_missing(present);
        };
        auto removed = co_await ui::to_thread(std::move(prune));
        if (!removed.empty()) {
            std::string list;
            for (const auto& d : removed)
                list += (list.empty() ? "" : ", ") + d.name + "(" + std::to_string(d.id) + ")";
            log().info("设备对账已移除 %s 台: %s", removed.size(), list);
        }
    } else {
        log().warning("平台发现结果为空，跳过登记设备清理（避免误删）");
    }
    // Runs after the prune and also when discovery found nothing, so the handheld's logical
    // devices are registered again before the screen is built. A failure is logged and the screen
    // still opens.
    if (page.platform() == PagePlatform::ANDROID) {
        try {
            register_android_devices(db);
        } catch (...) {
            log().exception("打开设备页时登记 Android 逻辑设备失败");
        }
    }
    show_nav_splash({.status_text = _("Loading devices…")});
    co_return views::devices::build(*this);
}

std::vector<core::device_discovery::types::DiscoveredDevice> StationController::discover_devices() {
    // A supplied function replaces the whole enumeration, including the cache clearing below.
    if (options_.discover_devices) return options_.discover_devices();
    std::string platform(ui::platform_value(page.platform()));
    // Cleared for the same platform value that is listed next; otherwise the list could come from
    // an earlier enumeration and the reconciliation would prune against old results.
    core::device_discovery::clear_cache({.vexl_platform = platform});
    return core::device_discovery::list_devices(std::nullopt, {.vexl_platform = platform});
}

}  // namespace tessal::controllers::app
