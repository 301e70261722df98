#pragma once
// Device drivers described at type level: each driver is one constant
// descriptor (its priority, connection, name and support test); nothing is
// instantiated per device. DRIVERS is the fixed table, in tie-break order.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::services::device_drivers::base {

// The map of one registered device (models::devices::Device::to_driver_info).
using DriverInfo = nlohmann::ordered_json;

struct Driver {
    int priority;                 // larger is preferred
    std::string connection_type;  // "" serves every connection
    std::string name;
    bool (*supported)(const DriverInfo& device_info);
};

// Takes any registered device that has a type: the lowest choice.
extern const Driver ManualDriver;

const std::vector<const Driver*>& DRIVERS();

}  // namespace tessal::services::device_drivers::base
