/*
 * Defines the built-in driver descriptors and the table that lists them. Each support test
 * compares only the device's "type" text and, for a driver tied to a connection, its "connection"
 * text, so matching never touches the hardware. The priorities 20, 10 and 0 let a
 * connection-specific driver win over a general one, with ManualDriver as the last resort.
 */
#include "services/device_drivers/base.hpp"

namespace tessal::services::device_drivers::base {

namespace {

// A missing key and a value that is not a string both read as "", so malformed device info fails a
// test instead of throwing.
std::string text_at(const DriverInfo& info, const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

bool of_type(const DriverInfo& info, const char* type) { return text_at(info, "type") == type; }
// match_driver asks every driver: a driver bound to a connection checks it itself.
bool on(const DriverInfo& info, const char* connection) { return text_at(info, "connection") == connection; }

const Driver NetworkEscposDriver{20, "network", "ESC/POS network printer",
                                 +[](const DriverInfo& i) { return of_type(i, "printer") && on(i, "network"); }};
const Driver SerialEscposDriver{20, "serial", "ESC/POS serial printer",
                                +[](const DriverInfo& i) { return of_type(i, "printer") && on(i, "serial"); }};
// Accepts a printer on any connection, but 10 loses to the ESC/POS drivers' 20: a "network"
// printer goes to NetworkEscposDriver, while one on "usb" lands here.
const Driver SystemQueueDriver{10, "", "System printer queue",
                               +[](const DriverInfo& i) { return of_type(i, "printer"); }};
const Driver SerialScaleDriver{10, "", "Serial scale", +[](const DriverInfo& i) { return of_type(i, "scale"); }};
const Driver ScanBroadcastDriver{20, "software", "Scan broadcast",
                                 +[](const DriverInfo& i) { return of_type(i, "scanner") && on(i, "software"); }};
const Driver CustomerDisplayDriver{10, "", "Customer display",
                                   +[](const DriverInfo& i) { return of_type(i, "display"); }};

}  // namespace

const Driver ManualDriver{0, "", "Manual", +[](const DriverInfo& i) { return !text_at(i, "type").empty(); }};

// The table is built on the first call and then shared; its entries point to static objects, so
// callers must not delete them.
const std::vector<const Driver*>& DRIVERS() {
    static const std::vector<const Driver*> table = {
        &NetworkEscposDriver, &SerialEscposDriver,    &SystemQueueDriver, &SerialScaleDriver,
        &ScanBroadcastDriver, &CustomerDisplayDriver, &ManualDriver,
    };
    return table;
}

}  // namespace tessal::services::device_drivers::base
