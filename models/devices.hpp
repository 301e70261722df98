#pragma once
// The register of hardware: seeded device types and connection types, the
// registered devices with their JSON settings (parameter) and capabilities
// (attributes), and the store that creates, upgrades, seeds and changes them.
// The store hands out value records only; every call is one unit of work.
//
// `delete` is a C++ keyword: the store's deletion is `DeviceStore::remove_device`.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "models/base.hpp"

namespace tessal::models::devices {

using Json = nlohmann::ordered_json;
// The ten keys handed to driver matching, in their fixed order.
using DriverInfo = nlohmann::ordered_json;

struct DeviceType {
    std::int64_t id;
    std::string name;
    std::string identifier;
    bool operator==(const DeviceType&) const = default;
};

struct DeviceConnectionType {
    std::int64_t id;
    std::string name;
    std::string identifier;
    bool operator==(const DeviceConnectionType&) const = default;
};

struct Device {
    std::int64_t id;
    std::string name;
    std::string identifier;
    std::int64_t type_id;
    std::int64_t connection_type_id;
    std::string default_device = "";
    std::optional<Json> parameter = std::nullopt;
    std::optional<Json> attributes = std::nullopt;
    std::string manufacturer = "";
    std::string subtype = "";
    std::string type_identifier = "";
    std::string connection_identifier = "";
    bool active = true;

    DriverInfo to_driver_info() const;
    bool operator==(const Device&) const = default;
};

// Subtype identifier -> display label, in table order.
inline constexpr std::pair<const char*, const char*> DEVICE_SUBTYPES[] = {
    {"printer_receipt", "Receipt Printer"},
    {"printer_invoice", "Invoice Printer"},
    {"printer_label", "Label Printer"},
    {"printer_office", "Office Printer"},
};

std::vector<std::string> subtypes_for_type(std::string_view type_identifier);
bool device_register_needs_subtype(std::string_view type_identifier);

// Rows as stored (NULL cells are empty optionals).
struct DeviceTypeRow {
    std::int64_t id;
    std::string name;
    std::string identifier;
};
using DeviceConnectionTypeRow = DeviceTypeRow;

struct DeviceRow {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> identifier = std::nullopt;
    std::int64_t type_id = 0;
    std::int64_t connection_type_id = 0;
    std::optional<std::string> default_device = std::nullopt;
    std::optional<std::string> parameter = std::nullopt;
    std::optional<std::string> attributes = std::nullopt;
    std::optional<std::string> manufacturer = std::nullopt;
    std::optional<std::string> subtype = std::nullopt;
    std::optional<bool> active = std::nullopt;
};

struct ListDevicesOptions {
    bool active_only = false;
};

struct UpsertOptions {
    std::string name;
    std::string type_identifier;
    std::string connection_identifier;
    std::string identifier = "";
    std::string manufacturer = "";
    std::string subtype = "";
    std::optional<Json> parameter = std::nullopt;
    std::optional<Json> attributes = std::nullopt;
    bool active = true;
    std::optional<std::int64_t> device_id = std::nullopt;
};

class DeviceStore {
public:
    // Creates missing tables, adds the columns older local_devices tables
    // lack, then seeds types and connections from the data folder. Catches
    // nothing: a missing seed file fails the construction.
    explicit DeviceStore(std::shared_ptr<base::Engine> engine);

    // "" for types without subtypes; the stored spelling for known ones;
    // tessal::Error (invalid) "Unknown subtype: %s (type %s)" otherwise.
    static std::string normalize_subtype(std::string_view type_identifier, const std::optional<std::string>& subtype);
    void seed();

    std::vector<DeviceType> list_types();
    std::vector<DeviceConnectionType> list_connections();
    std::optional<DeviceType> type_by_identifier(std::string_view identifier);
    // Trimmed and alias-mapped ("usb" -> "direct") before the lookup.
    std::optional<DeviceConnectionType> connection_by_identifier(std::string_view identifier);
    std::vector<Device> list_devices(ListDevicesOptions options = {});

    // Updates the device of device_id when it exists, else registers a new one.
    // An absent parameter/attributes leaves the stored text of an existing
    // device as it is. Errors (invalid): "Unknown type or connection: %s/%s",
    // "Unknown subtype: %s (type %s)".
    Device upsert(const UpsertOptions& options);
    // An unknown id changes nothing.
    void set_active(std::int64_t device_id, bool active);
    // tessal::Error (invalid) "Device does not exist" for an unknown id.
    void set_parameter(std::int64_t device_id, const Json& parameter);
    // Unbinds every service bound to the device and deletes it, in one commit;
    // an unknown id changes nothing.
    void remove_device(std::int64_t device_id);
    // Deletes the devices whose trimmed identifier is not present (blank
    // identifiers and "software" connections stay); returns them as listed
    // before the deletion. An empty set removes nothing.
    std::vector<Device> prune_missing(const std::set<std::string>& present_identifiers);

    const std::shared_ptr<base::Engine>& engine() const { return engine_; }

private:
    void ensure_schema();

    std::shared_ptr<base::Engine> engine_;
};

const base::TableDef& device_types_table();
const base::TableDef& device_connection_types_table();
const base::TableDef& local_devices_table();
void register_tables();

// The object kept in a JSON text column; anything else reads as {}.
Json parse_json_object(const std::optional<std::string>& raw);

// Whether device discovery can see a registered device by its kind: a network
// printer typed by address, a Bluetooth device or a software one is never
// enumerated, so its absence from discovery says nothing.
bool discovery_sees(const Device& device);

namespace detail {
inline constexpr std::pair<const char*, const char*> SUBTYPE_ALIASES[] = {
    {"receipt_printer", "printer_receipt"},
    {"invoice_printer", "printer_invoice"},
    {"label_printer", "printer_label"},
    {"office_printer", "printer_office"},
};
inline constexpr std::pair<const char*, const char*> CONN_ALIASES[] = {{"usb", "direct"}};

inline Json parse_parameter(const std::optional<std::string>& raw) { return parse_json_object(raw); }
Device device_from_row(const DeviceRow& row, const std::optional<DeviceTypeRow>& t,
                       const std::optional<DeviceConnectionTypeRow>& c);
}  // namespace detail

}  // namespace tessal::models::devices
