#pragma once
// Local service records (a configured receipt, invoice, label or office
// printer, scanner, scale or customer display bound to a registered device),
// their table stationkit and the store that migrates, reads and changes it.
// Module models.stationkit: the runtime LocalServices lives beside it in
// models/stationkit.hpp; this header holds the records and the store.
//
// The store keeps at most one default service per type and subtype after
// every call, also when a default service moves to another subtype.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "models/base.hpp"
#include "models/devices.hpp"

namespace tessal::models::stationkit {

using Json = nlohmann::ordered_json;

inline constexpr const char* TYPE_PRINTER = "printer";
inline constexpr const char* TYPE_SCANNER = "scanner";
inline constexpr const char* TYPE_SCALE = "scale";
inline constexpr const char* TYPE_DISPLAY = "display";
inline constexpr const char* SUBTYPE_RECEIPT = "printer_receipt";
inline constexpr const char* SUBTYPE_INVOICE = "printer_invoice";
inline constexpr const char* SUBTYPE_OFFICE = "printer_office";

struct LocalService {
    std::int64_t id;
    std::string name;
    std::string identifier;  // the service type
    bool active = true;
    bool auto_start = false;
    bool is_default = false;
    std::string description = "";
    std::optional<std::int64_t> default_device_id = std::nullopt;
    std::string subtype = "";
    std::optional<Json> parameter = std::nullopt;
    bool operator==(const LocalService&) const = default;
};

// A stationkit row as stored (NULL cells are empty optionals).
struct LocalServiceRow {
    std::int64_t id = 0;
    std::string name;
    std::string identifier;
    std::optional<bool> active = std::nullopt;
    std::optional<bool> auto_start = std::nullopt;
    std::optional<bool> is_default = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::int64_t> default_device_id = std::nullopt;
    std::optional<std::string> subtype = std::nullopt;
    std::optional<std::string> parameter = std::nullopt;
};

struct ListServicesOptions {
    bool active_only = false;
};
struct GetOptions {
    std::string subtype = "";
};
struct FindDefaultPeerOptions {
    std::string subtype = "";
    std::optional<std::int64_t> exclude_id = std::nullopt;
};

struct UpsertOptions {
    std::string identifier;
    std::string name;
    std::string description = "";
    std::optional<std::int64_t> default_device_id = std::nullopt;
    std::string subtype = "";
    bool active = true;
    bool auto_start = false;
    std::optional<bool> is_default = std::nullopt;
};

// Absent description or device binding keeps what is stored; to unbind pass
// `.default_device_id = NO_DEVICE`.
inline const std::optional<std::int64_t> NO_DEVICE = std::nullopt;
struct UpdateOptions {
    std::string name;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::optional<std::int64_t>> default_device_id = std::nullopt;
    std::string subtype = "";
    std::optional<bool> is_default = std::nullopt;
};

// Refusals are tessal::Error with ErrorKind::invalid and the translated text.
class LocalServiceStore {
public:
    // Creates the table when missing, migrates an older one (columns, the
    // old unique constraint on type and subtype), gives every group without
    // a default its lowest id as default, and drops one legacy
    // "unsupported" record.
    explicit LocalServiceStore(std::shared_ptr<base::Engine> engine);

    std::vector<LocalService> list_services(ListServicesOptions options = {});
    // The group's default, else its lowest id.
    std::optional<LocalService> get(std::string_view identifier, GetOptions options = {});
    std::optional<LocalService> get_by_id(std::int64_t service_id);
    std::optional<LocalService> find_default_peer(std::string_view identifier, FindDefaultPeerOptions options = {});

    // Always inserts. Without is_default the new service is the default of
    // a group that has none.
    LocalService upsert(const UpsertOptions& options);
    LocalService update(std::int64_t service_id, const UpdateOptions& options);
    LocalService set_is_default(std::int64_t service_id, bool is_default);
    // Moves its group's default to this service in one unit of work (the
    // one-default rule refuses each half of such a move on its own).
    LocalService make_default(std::int64_t service_id);
    // Deletes the record; a group left without a default gets its lowest id.
    void remove(std::int64_t service_id);
    LocalService set_parameter(std::int64_t service_id, const Json& parameter);
    // Unknown ids are ignored by these three.
    void set_active(std::int64_t service_id, bool active);
    void set_auto_start(std::int64_t service_id, bool auto_start);
    void set_default_device(std::int64_t service_id, std::optional<std::int64_t> device_id);

    void seed();
    const std::shared_ptr<base::Engine>& engine() const { return engine_; }

private:
    void ensure_schema();
    void ensure_columns();
    void drop_type_subtype_unique();
    void backfill_defaults();

    std::shared_ptr<base::Engine> engine_;
};

const base::TableDef& table();
void register_tables();

// Serial settings of a scale service: the service's "serial" map, its port
// filled from the bound device when missing, and "_source" saying how.
Json serial_cfg_from_service(const LocalService* service, const devices::Device* device = nullptr);
std::string serial_cfg_log(const Json& cfg);
std::optional<double> extract_scale_weight(const std::optional<Json>& raw, const devices::Device* device = nullptr);

namespace detail {
Json parse_parameter(const std::optional<std::string>& raw);
LocalService to_service(const LocalServiceRow& row);
// "" for types without subtypes; refuses a missing or unknown subtype.
std::string normalize_subtype(std::string_view identifier, const std::optional<std::string>& subtype);
}  // namespace detail

}  // namespace tessal::models::stationkit

namespace tessal::models::stationkit_store {
// Registers the stationkit table (and the device tables it refers to).
inline void register_tables() { stationkit::register_tables(); }
}  // namespace tessal::models::stationkit_store
