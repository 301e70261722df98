#pragma once
// What device discovery reports: the categories a backend searches and the
// devices it finds there.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::core::device_discovery::types {

struct DeviceCategory {
    std::string id;
    std::string label;
    std::vector<std::string> type_identifiers;        // device types the category serves
    std::vector<std::string> connection_identifiers;  // connections it covers
    bool operator==(const DeviceCategory&) const = default;
};

struct DiscoveredDevice {
    // The text a registered Device of this hardware carries as its identifier
    // (a CUPS queue name, a serial port path, a monitor connector).
    std::optional<std::string> id;
    std::string name;
    std::string category;
    std::vector<std::string> type_identifiers;
    std::string connection;  // a connection-type identifier, "" when unknown
    std::string manufacturer = "";
    // Platform facts: "uri", "port", "vid_pid", "connector", "resolution", "primary" …
    nlohmann::ordered_json extras = nlohmann::ordered_json::object();
    // PrinterAttributes of a printer; {} otherwise.
    nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
    bool operator==(const DiscoveredDevice&) const = default;
};

}  // namespace tessal::core::device_discovery::types
