// A new cashier's first set-up, clicked through as a user would: from no
// services to a default receipt printer on a queue of a private cupsd that the
// station discovered, and a scale on a pseudo-terminal; every step checked in
// the store, and the test buttons checked against what the peers received.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "controllers/station.hpp"
#include "core/device_discovery.hpp"
#include "models/storefile.hpp"
#include "tests/fixtures/cupsd.hpp"
#include "tests/fixtures/pty_pair.hpp"
#include "tests/models/support.hpp"
#include "ui/testing/test_client.hpp"

namespace tessal::controllers::app {
namespace {

using namespace std::chrono_literals;
namespace dd = core::device_discovery::types;

// Plays a serial scale: a weight frame every 50 ms while it lives.
struct ScaleOnPty {
    tests::PtyPair pty;
    std::atomic<bool> stop{false};
    std::thread th;
    ScaleOnPty() {
        th = std::thread([this] {
            while (!stop) {
                pty.write("ST,GS,+  1.250kg\r\n");
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~ScaleOnPty() {
        stop = true;
        th.join();
    }
};

TEST(FirstSetUp, FromNoServicesToAReceiptPrinterAndAScale) {
    tests::PrivateCupsd cupsd;
    cupsd.apply_client_env();
    cupsd.add_capture_queue("Front_Counter");
    ScaleOnPty scale;

    models::testing::Scratch scratch;
    std::filesystem::create_directories(scratch.db);
    models::storefile::LocalDb db(scratch.db);
    // The bridge on a port of its own: a station running beside holds the
    // default one, and its busy dialog would cover the screens clicked here.
    db.settings->set_param("js_vevivi_port", "0");
    std::unique_ptr<StationController> app;
    // The platform's printers come from the private cupsd; the pty stands for a USB serial adapter.
    auto discover = [&scale] {
        core::device_discovery::clear_cache();
        auto found = core::device_discovery::list_devices("printer");
        found.push_back({.id = scale.pty.slave_path(),
                         .name = "USB serial adapter",
                         .category = "serial",
                         .type_identifiers = {"scale"},
                         .connection = "serial"});
        return found;
    };
    ui::testing::TestClient client([&](ui::Page& page) {
        app = std::make_unique<StationController>(
            page, db, StationControllerOptions{.discover_devices = discover, .desktop_window = false});
        app->boot();
    });
    auto top = [&] { return client.top_view() ? client.top_view()->str("route") : std::string(); };
    auto settle = [&](const std::string& route) {
        return client.run_until(
            [&] {
                auto ov = client.overlay();
                return top() == route && (ov.empty() || !ov.back().flag("visible"));
            },
            10s);
    };
    ASSERT_TRUE(settle("/home"));

    // Home says there is nothing yet and leads to the services.
    client.find_text_containing("No local services yet");
    client.click(client.find_text("Set up services"));
    ASSERT_TRUE(settle("/services"));
    client.find_text("Receipt printer");

    // Register what the station sees: the queue and the serial adapter.
    app->show_devices();
    ASSERT_TRUE(settle("/devices"));
    ASSERT_TRUE(client.run_until([&] { return client.maybe_key("register:Front_Counter").has_value(); }, 10s));
    client.click(client.find_key("register:Front_Counter"));
    client.click(client.find_key("register:" + scale.pty.slave_path()));
    auto devices = db.devices->list_devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].identifier, "Front_Counter");
    EXPECT_EQ(devices[0].type_identifier, "printer");
    EXPECT_EQ(devices[1].identifier, scale.pty.slave_path());
    EXPECT_EQ(devices[1].connection_identifier, "serial");

    // A receipt printer on the queue: the only printer is offered at once.
    app->show_services();
    ASSERT_TRUE(settle("/services"));
    client.click(client.find_key("add:printer:printer_receipt"));
    EXPECT_EQ(client.find_key("service-device").str("value"), std::to_string(devices[0].id));
    client.type(client.find_key("service-name"), "Front counter");
    client.click(client.find_key("service-save"));
    EXPECT_EQ(client.snack_text(), "Service saved");
    auto services = db.service_store->list_services();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].name, "Front counter");
    EXPECT_EQ(services[0].subtype, "printer_receipt");
    EXPECT_EQ(services[0].default_device_id, devices[0].id);
    EXPECT_TRUE(services[0].is_default);
    EXPECT_TRUE(services[0].active);

    // Its test button prints the station's own ESC/POS test page on that queue.
    client.click(client.find_key("test:" + std::to_string(services[0].id)));
    ASSERT_TRUE(
        client.run_until([&] { return !client.snack_text().empty() && client.snack_text() != "Service saved"; }, 20s));
    EXPECT_EQ(client.snack_text(), "Test passed: Front_Counter");
    auto test_pages = cupsd.wait_captured("Front_Counter", 1);
    ASSERT_EQ(test_pages.size(), 1u);
    EXPECT_TRUE(test_pages[0].starts_with("\x1b@") && test_pages[0].find("TEST PAGE\n") != std::string::npos);

    // A scale on the adapter: choosing the device fills its port in the form.
    client.click(client.find_key("add:scale:"));
    client.select(client.find_key("service-device"), std::to_string(devices[1].id));
    EXPECT_EQ(client.find_key("serial-port").str("value"), scale.pty.slave_path());
    client.select(client.find_key("serial-baudrate"), "19200");
    client.click(client.find_key("service-save"));
    services = db.service_store->list_services();
    ASSERT_EQ(services.size(), 2u);
    const auto& sv = services[1];
    EXPECT_EQ(sv.identifier, "scale");
    EXPECT_EQ(sv.default_device_id, devices[1].id);
    ASSERT_TRUE(sv.parameter);
    EXPECT_EQ((*sv.parameter)["serial"]["port"], scale.pty.slave_path());
    EXPECT_EQ((*sv.parameter)["serial"]["baudrate"], 19200);

    // Its test reads the weight the scale sends.
    client.click(client.find_key("test:" + std::to_string(sv.id)));
    ASSERT_TRUE(client.run_until([&] { return client.snack_text().starts_with("Test "); }, 20s));
    EXPECT_EQ(client.snack_text(), "Test passed: 1.25");

    // Starting it from the screen puts it into the running set.
    client.click(client.find_key("startstop:" + std::to_string(sv.id)));
    ASSERT_TRUE(client.run_until([&] { return db.stationkit->is_running(sv.id); }, 10s));
    app.reset();
}

}  // namespace
}  // namespace tessal::controllers::app
