/*
 * Chooses among driver descriptors by calling their support tests: one function finds the best
 * driver for a device, the other sieves a list of candidates. Only the sieve reads
 * connection_type; the single match relies on each test to check the connection.
 */
#include "services/device_drivers/registry.hpp"

#include <algorithm>

namespace tessal::services::device_drivers::registry {

const Driver* match_driver(const DriverInfo& device_info, const DriverTable& drivers) {
    // The sort works on a copy because the default argument is the shared table, whose order must
    // survive as the tie-break.
    DriverTable ordered = drivers;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Driver* a, const Driver* b) { return a->priority > b->priority; });
    for (const Driver* d : ordered)
        if (d->supported(device_info)) return d;
    return nullptr;
}

std::vector<DriverInfo> filter_supported(const std::vector<DriverInfo>& candidates,
                                         const std::optional<std::string>& connection, const DriverTable& drivers) {
    std::vector<DriverInfo> out;
    const bool any = !connection || connection->empty();
    for (const auto& candidate : candidates) {
        for (const Driver* d : drivers) {
            // The connection narrows the drivers, not the devices: with "serial" the network
            // driver is skipped, but drivers with "" still get asked.
            if (!any && !d->connection_type.empty() && d->connection_type != *connection) continue;
            if (d->supported(candidate)) {
                out.push_back(candidate);
                // Stopping at the first supporting driver keeps a candidate from being listed
                // twice.
                break;
            }
        }
    }
    return out;
}

}  // namespace tessal::services::device_drivers::registry
