/*
 * Checks how a device description finds its driver: a predicate accepts or declines it, the
 * highest priority wins and table order breaks ties. Small tables of counting predicates show both
 * the choice and how many drivers were asked, and the last test runs the built-in table on
 * descriptions made from device models. Filtering relies on the same predicates but asks whether
 * some driver of the wanted connection accepts a candidate.
 */
#include "services/device_drivers/registry.hpp"

#include <gtest/gtest.h>

#include "models/devices.hpp"
#include "services/device_drivers.hpp"

using namespace tessal::services::device_drivers;
using registry::Driver;
using registry::DriverInfo;
using registry::DriverTable;

namespace {

// Shared by the three predicates below, so a test sets it to zero before it counts.
int calls = 0;
bool printer(const DriverInfo& i) {
    ++calls;
    return i.value("type", "") == "printer";
}
bool any(const DriverInfo&) {
    ++calls;
    return true;
}
bool never(const DriverInfo&) {
    ++calls;
    return false;
}

DriverInfo device(const char* type, const char* connection, const char* name = "d") {
    return DriverInfo{{"name", name}, {"type", type}, {"connection", connection}};
}

}  // namespace

TEST(DriverRegistry, MatchByPriorityThenTableOrder) {
    const Driver low_any{1, "", "low any", any};
    const Driver high_a{5, "", "high a", printer};
    const Driver high_b{5, "", "high b", printer};
    const Driver highest_never{9, "", "never", never};
    struct Case {
        const char* what;
        DriverTable table;
        DriverInfo info;
        const Driver* expect;
    } cases[] = {
        {"empty table", {}, device("printer", "direct"), nullptr},
        {"tie goes to the earlier", {&low_any, &high_a, &high_b}, device("printer", "direct"), &high_a},
        {"earlier but lower loses", {&low_any, &high_b}, device("printer", "direct"), &high_b},
        {"only the catch-all", {&highest_never, &high_a, &low_any}, device("scale", "serial"), &low_any},
        {"nobody", {&highest_never, &high_a}, device("scale", "serial"), nullptr},
    };
    // Pointers are compared, which tells the two equally ranked printer drivers apart.
    for (const auto& c : cases) EXPECT_EQ(registry::match_driver(c.info, c.table), c.expect) << c.what;

    // The highest priority that answers stops the search.
    calls = 0;
    // The driver of priority 9 is asked and declines, high a with 5 accepts, and low any with 1 is
    // not reached: two calls, although the table lists low any first.
    registry::match_driver(device("printer", ""), {&low_any, &high_a, &highest_never});
    EXPECT_EQ(calls, 2);
}

TEST(DriverRegistry, FilterByConnection) {
    const Driver serial_printer{5, "serial", "serial", printer};
    const Driver net_any{5, "network", "net", any};
    const DriverTable table = {&serial_printer, &net_any};
    auto names = [](const std::vector<DriverInfo>& v) {
        std::string out;
        for (auto& i : v) out += i.value("name", "") + ",";
        return out;
    };
    // Two equal candidates show that filtering keeps duplicates and the given order.
    std::vector<DriverInfo> candidates = {device("printer", "serial", "p"), device("scale", "serial", "s"),
                                          device("printer", "serial", "p")};
    struct Case {
        std::optional<std::string> connection;
        std::string expect;
    } cases[] = {
        {std::nullopt, "p,s,p,"}, {"", "p,s,p,"},    {"serial", "p,p,"},
        {"network", "p,s,p,"},    {"bluetooth", ""}, {"Serial", ""},
    };
    // The wanted connection is compared with the driver's, not the candidate's: network keeps all
    // three serial devices because net_any accepts them. No value and an empty one both lift the
    // restriction. Case matters, so Serial finds nothing.
    for (const auto& c : cases)
        EXPECT_EQ(names(registry::filter_supported(candidates, c.connection, table)), c.expect)
            << c.connection.value_or("<none>");
    calls = 0;
    EXPECT_TRUE(registry::filter_supported({}, std::nullopt, table).empty());
    EXPECT_EQ(calls, 0);
    // Asked in table order, stopping at the first yes.
    calls = 0;
    registry::filter_supported({device("printer", "serial")}, std::nullopt, table);
    EXPECT_EQ(calls, 1);
}

TEST(DriverRegistry, ShippedTableHandlesRegisteredDevices) {
    using tessal::models::devices::Device;
    auto info = [](const char* type, const char* conn) {
        Device d{.id = 1,
                 .name = "n",
                 .identifier = "i",
                 .type_id = 1,
                 .connection_type_id = 1,
                 .type_identifier = type,
                 .connection_identifier = conn};
        return d.to_driver_info();
    };
    struct Case {
        const char* type;
        const char* conn;
        std::string driver;
    } cases[] = {
        {"printer", "network", "ESC/POS network printer"},
        {"printer", "serial", "ESC/POS serial printer"},
        {"printer", "direct", "System printer queue"},
        {"scale", "serial", "Serial scale"},
        {"scanner", "software", "Scan broadcast"},
        {"scanner", "serial", "Manual"},
        {"display", "direct", "Customer display"},
        {"camera", "direct", "Manual"},
        {"", "direct", ""},
    };
    for (const auto& c : cases) {
        // Without a table argument the built-in one is searched. A serial scanner and a camera end
        // at the Manual driver, while an empty type matches nothing, and the null result is
        // compared as an empty name.
        const Driver* d = match_driver(info(c.type, c.conn));
        EXPECT_EQ(d ? d->name : "", c.driver) << c.type << "/" << c.conn;
    }
    EXPECT_EQ(filter_supported({info("printer", "direct"), info("", "direct")}).size(), 1u);
}
