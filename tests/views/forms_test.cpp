// The bridge alerts and the scale and scanner settings forms, on the shared
// fake application object.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/android_devices.hpp"
#include "models/storefile.hpp"
#include "platform/net.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "ui/controls.hpp"
#include "views/controls/service/codecastsetup.hpp"
#include "views/controls/service/weighsetup.hpp"
#include "views/devices.hpp"
#include "views/home.hpp"
#include "views/services.hpp"
#include "views/settings/dialogs.hpp"

namespace tessal::testing {
namespace {

namespace ws = views::controls::service::weighsetup;
namespace cs = views::controls::service::codecastsetup;
using Json = nlohmann::ordered_json;
using models::devices::Device;

void host(FakeApp& app, ui::ControlPtr c) { app.show(ui::View::make({.route = "/t", .controls = {std::move(c)}})); }

TEST(BridgeAlerts, MissingAddOnOffersTheSupportContactsFromTheSettings) {
    FakeApp app({.settings = {{"vevivi_support_url", " https://help.shop.example/pos "},
                              {"vevivi_support_email", "pos@shop.example"}}});
    host(app, ui::Text::make({.value = "page"}));
    views::settings::dialogs::show_vevivi_module_missing_dialog(app);
    app.client().run_until_idle();
    auto& c = app.client();
    c.find_text("Vevivi module not installed");
    c.find_text("Dazo bridge modules are not installed. Please contact support.");
    c.click(c.find_text("Website: https://help.shop.example/pos"));
    c.click(c.find_text("Email: pos@shop.example"));
    c.click(c.find_text("Website: https://help.shop.example/pos"));
    EXPECT_EQ(c.launched_urls(), (std::vector<std::string>{"https://help.shop.example/pos", "mailto:pos@shop.example",
                                                           "https://help.shop.example/pos"}));
    EXPECT_TRUE(c.dialog().has_value()) << "the links leave the dialog open";
    c.click(c.find_text("OK"));
    EXPECT_FALSE(c.dialog().has_value());

    // Without settings the defaults serve.
    FakeApp plain;
    host(plain, ui::Text::make({.value = "page"}));
    views::settings::dialogs::show_vevivi_module_missing_dialog(plain);
    plain.client().run_until_idle();
    plain.client().find_text(std::string("Website: ") + views::settings::dialogs::DEFAULT_SUPPORT_URL);
}

TEST(BridgeAlerts, PortBusyClosesBeforeItOpensTheSettings) {
    FakeApp app;
    host(app, ui::Text::make({.value = "page"}));
    views::settings::dialogs::show_js_vevivi_port_busy_dialog(app, 18069);
    app.client().run_until_idle();
    auto& c = app.client();
    c.find_text("Port 18069 is already in use. Please set another JS bridge port in Settings.");
    c.click(c.find_text("Later"));
    EXPECT_FALSE(c.dialog().has_value());
    EXPECT_TRUE(app.navigations().empty());
    views::settings::dialogs::show_js_vevivi_port_busy_dialog(app, 18070);
    app.client().run_until_idle();
    app.on_navigate("show_settings", [&app](controllers::app::AppController&) {
        EXPECT_TRUE(app.page.dialogs().empty()) << "closed first";
        return ui::View::make({.route = "/settings"});
    });
    c.click(c.find_text("Open Settings"));
    EXPECT_EQ(app.navigations(), std::vector<std::string>{"show_settings"});
}

Device scale_device(std::string identifier, std::optional<Json> parameter = std::nullopt) {
    return Device{.id = 1,
                  .name = "Deli scale",
                  .identifier = std::move(identifier),
                  .type_id = 3,
                  .connection_type_id = 3,
                  .parameter = std::move(parameter),
                  .type_identifier = "scale",
                  .connection_identifier = "serial"};
}

TEST(ScaleForm, StoredSettingsAndTheirDefaultsLoadAndReadBack) {
    struct Case {
        const char* name;
        Device device;
        std::optional<Json> service;
        Json expected;  // what get_config gives after load
    };
    const Json com3_defaults = {{"port", "COM3"}, {"baudrate", 9600}, {"bytesize", 8},   {"parity", "N"},
                                {"stopbits", 1},  {"rtscts", false},  {"xonxoff", false}};
    const Case cases[] = {
        {"nothing stored: the COM name of the identifier", scale_device("USB\\COM3"), std::nullopt, com3_defaults},
        {"the service's map wins, even an empty one",
         scale_device("COM3", Json{{"serial", {{"port", "COM9"}, {"baudrate", 4800}}}}),
         Json{{"serial", Json::object()}}, com3_defaults},
        {"a service entry that is no map: the device's",
         scale_device("COM3", Json{{"serial",
                                    {{"port", " COM9 "},
                                     {"baudrate", 4800},
                                     {"parity", "even"},
                                     {"stopbits", "1.5"},
                                     {"bytesize", 7},
                                     {"rtscts", true}}}}),
         Json{{"serial", "COM1"}},
         Json{{"port", "COM9"},
              {"baudrate", 4800},
              {"bytesize", 7},
              {"parity", "E"},
              {"stopbits", 1.5},
              {"rtscts", true},
              {"xonxoff", false}}},
        {"stop bits 2.0 and a value that is no number",
         scale_device("x", Json{{"serial", {{"port", "COM2"}, {"stopbits", 2.0}}}}), std::nullopt,
         Json{{"port", "COM2"},
              {"baudrate", 9600},
              {"bytesize", 8},
              {"parity", "N"},
              {"stopbits", 2},
              {"rtscts", false},
              {"xonxoff", false}}},
        {"a baud rate off the list stays",
         scale_device("COM4", Json{{"serial", {{"baudrate", 14400}, {"stopbits", "x"}}}}), std::nullopt,
         Json{{"port", "COM4"},
              {"baudrate", 14400},
              {"bytesize", 8},
              {"parity", "N"},
              {"stopbits", 1},
              {"rtscts", false},
              {"xonxoff", false}}},
    };
    FakeApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = ws::build_weighport_form(app);
        form.load(c.device, {.service_parameter = c.service});
        EXPECT_EQ(form.get_config(), c.expected);
    }
    // Built and never loaded: the defaults and no port.
    auto fresh = ws::build_weighport_form(app, {.show_title = false});
    EXPECT_EQ(fresh.get_config()["port"], "");
    EXPECT_EQ(fresh.get_config()["baudrate"], 9600);
}

TEST(ScaleForm, SummaryAndDialogSaveOnTheDevice) {
    EXPECT_EQ(ws::detail::summary(Json{{"port", "COM3"}}), "COM3 \u00b7 9600 8N1");
    EXPECT_EQ(ws::detail::summary(
                  Json{{"port", "COM3"}, {"baudrate", 19200}, {"bytesize", 7}, {"parity", "e"}, {"stopbits", 1.5}}),
              "COM3 \u00b7 19200 7E1.5");
    EXPECT_EQ(ws::detail::summary(Json{{"baudrate", 9600}}), "");

    FakeApp app;
    auto device = app.db.devices->upsert({.name = "Deli scale",
                                          .type_identifier = "scale",
                                          .connection_identifier = "serial",
                                          .identifier = "COM7",
                                          .parameter = Json{{"calibration", 3}}});
    bool saved = false;
    // The host redraws after a save, as refresh does not.
    auto [button, refresh] = ws::build_weighsetup(app, {.on_saved = [&] {
                                                      saved = true;
                                                      app.page.update();
                                                  }});
    host(app, button);
    auto& c = app.client();
    EXPECT_FALSE(c.visible(c.element(button)));
    refresh(device);
    app.page.update();
    c.run_until_idle();
    c.find_text("COM7 \u00b7 9600 8N1");
    c.click(c.element(button));
    c.select(c.find_key("serial-baudrate"), "38400");
    c.click(c.find_text("Save"));
    EXPECT_EQ(c.snack_text(), "Scale serial settings saved");
    EXPECT_FALSE(c.dialog().has_value());
    EXPECT_TRUE(saved);
    auto stored = app.db.devices->list_devices()[0].parameter.value();
    EXPECT_EQ(stored["calibration"], 3) << "other entries stay";
    EXPECT_EQ(stored["serial"]["baudrate"], 38400);
    EXPECT_EQ(stored["serial"].size(), 7u);
    c.find_text("COM7 \u00b7 38400 8N1");

    // A device removed meanwhile: the store's refusal, the dialog stays.
    app.db.devices->remove_device(device.id);
    c.click(c.element(button));
    c.click(c.find_text("Save"));
    EXPECT_EQ(c.snack_text(), "Device does not exist");
    EXPECT_TRUE(c.dialog().has_value());
}

// The devices screen hosts the scale's button on the card of a registered
// serial scale only; a save redraws the card with the new summary.
TEST(ScaleForm, TheDevicesScreenOffersTheSettingsOnASerialScalesCard) {
    FakeApp app;
    auto scale = app.db.devices->upsert(
        {.name = "Deli scale", .type_identifier = "scale", .connection_identifier = "serial", .identifier = "COM7"});
    auto usb = app.db.devices->upsert(
        {.name = "Bench scale", .type_identifier = "scale", .connection_identifier = "direct", .identifier = "usb-1"});
    auto printer = app.db.devices->upsert(
        {.name = "Receipts", .type_identifier = "printer", .connection_identifier = "serial", .identifier = "COM9"});
    app.show(views::devices::build(app));
    auto& c = app.client();
    EXPECT_FALSE(c.maybe_key("scale-settings:" + std::to_string(usb.id)));
    EXPECT_FALSE(c.maybe_key("scale-settings:" + std::to_string(printer.id)));
    auto button = c.find_key("scale-settings:" + std::to_string(scale.id));
    EXPECT_EQ(button.str("tooltip"), "Serial scale settings");
    c.find_text("COM7 \u00b7 9600 8N1");
    c.click(button);
    c.find_text("Serial scale settings");
    c.select(c.find_key("serial-baudrate"), "19200");
    c.click(c.find_text("Save"));
    EXPECT_EQ(c.snack_text(), "Scale serial settings saved");
    EXPECT_EQ(app.db.devices->list_devices()[0].parameter.value()["serial"]["baudrate"], 19200);
    c.run_until_idle();
    c.find_text("COM7 \u00b7 19200 8N1");
}

TEST(ScannerForm, BlanksFallBackToTheDefaultsValueByValue) {
    auto defaults = core::android_devices::default_broadcast_parameter();
    struct Case {
        const char* name;
        std::optional<nlohmann::json> parameter;
        services::codecast::BroadcastSettings expected;
    };
    const Case cases[] = {
        {"no parameter", std::nullopt, defaults},
        {"trimmed action, extras default",
         nlohmann::json{
             {"broadcast", {{"broadcast_action", "  com.shop.SCAN "}, {"barcode_extra", 5}, {"ocr_extra", " "}}}},
         {"com.shop.SCAN", defaults.barcode_extra, defaults.ocr_extra}},
        {"an empty broadcast object hides the top level",
         nlohmann::json{{"broadcast", nlohmann::json::object()}, {"broadcast_action", "top.level"}}, defaults},
        {"broadcast that is no object: the top level counts",
         nlohmann::json{{"broadcast", "x"}, {"ocr_extra", "OcrText"}},
         {defaults.broadcast_action, defaults.barcode_extra, "OcrText"}},
    };
    FakeApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [form, get_cfg] = cs::build_codecast_form({.service_parameter = c.parameter});
        EXPECT_EQ(get_cfg(), c.expected);
    }
    auto [form, get_cfg] = cs::build_codecast_form();
    host(app, form);
    app.client().type(app.client().find_key("broadcast-barcode_extra"), "   ");
    app.client().type(app.client().find_key("broadcast-ocr_extra"), "  Ocr2 ");
    EXPECT_EQ(get_cfg(),
              (services::codecast::BroadcastSettings{defaults.broadcast_action, defaults.barcode_extra, "Ocr2"}));
    EXPECT_EQ(app.client().find_key("broadcast-barcode_extra").str("value"), "   ") << "the field keeps what was typed";
}

TEST(HomeScreen, AccountsLastUsedFirstAndServicesWithAWayToFixThem) {
    FakeApp app;
    auto older = app.add_account({.host = "https://erp.example.com",
                                  .database = "shop",
                                  .username = "anna",
                                  .name = "Anna",
                                  .session_id = "s1"});
    auto newer = app.add_account({.host = "https://erp.example.com",
                                  .database = "shop",
                                  .username = "marco",
                                  .name = "Marco",
                                  .session_id = "s"});
    app.store.touch_last_webview(newer.key());
    app.db.service_store->upsert({.identifier = "printer", .name = "Receipts", .subtype = "printer_receipt"});
    app.show(views::home::build(app));
    auto& c = app.client();
    auto cards = c.find_all_type("Container");
    std::vector<std::string> order;
    for (auto& e : cards)
        if (e.str("key").starts_with("account:")) order.push_back(e.str("key"));
    EXPECT_EQ(order, (std::vector<std::string>{"account:" + newer.key(), "account:" + older.key()}));
    c.find_text("No device");
    c.click(c.find_text("Set up"));
    c.click(c.find_text("Add account"));
    EXPECT_EQ(app.navigations(), (std::vector<std::string>{"show_services", "show_accountnew"}));
}

// The card opens its account as the account list and the switcher do: it
// becomes the one in use, which the next home screen marks, and an account
// without a session asks for the password instead of opening.
TEST(HomeScreen, ACardOpensItsAccountByTheOneRule) {
    FakeApp app;
    auto opened = app.add_account({.host = "https://erp.example.com",
                                   .database = "shop",
                                   .username = "anna",
                                   .name = "Anna",
                                   .session_id = "s1"});
    auto signed_out = app.add_account(
        {.host = "https://erp.example.com", .database = "shop", .username = "bo", .name = "Bo", .session_id = "  "});
    auto added_last = app.add_account(
        {.host = "https://erp.example.com", .database = "shop", .username = "cy", .name = "Cy", .session_id = "s3"});
    auto& c = app.client();
    auto chip_on = [&](const models::users::DazoUser& u) {
        std::function<bool(const ui::testing::Element&)> has = [&](const ui::testing::Element& e) {
            if (e.type() == "Text" && e.text() == "Active") return true;
            for (const char* slot : {"controls", "content"})
                for (auto& ch : e.children(slot))
                    if (has(ch)) return true;
            return false;
        };
        return has(c.find_key("account:" + u.key()));
    };
    app.show(views::home::build(app));
    EXPECT_TRUE(chip_on(added_last));

    c.click(c.find_key("account:" + opened.key()));
    ASSERT_EQ(app.shells().size(), 1u);
    EXPECT_EQ(app.shells()[0]->key(), opened.key());
    EXPECT_TRUE(app.shells()[0]->active) << "the record the store made active";
    app.show(views::home::build(app));
    EXPECT_TRUE(chip_on(opened));
    EXPECT_FALSE(chip_on(added_last));

    c.click(c.find_key("account:" + signed_out.key()));
    EXPECT_EQ(app.shells().size(), 1u);
    ASSERT_EQ(c.dialogs().size(), 1u);
    EXPECT_EQ(c.dialogs()[0].child("title")->text(), "Session expired");
    EXPECT_EQ(app.store.active()->key(), signed_out.key());
}

// A service row names the device it uses, as the services screen does, and
// its kind only where the service's name does not already say it.
TEST(HomeScreen, ServiceRowsNameTheirDevice) {
    FakeApp app;
    auto counter = app.db.devices->upsert({.name = "Front counter",
                                           .type_identifier = "printer",
                                           .connection_identifier = "network",
                                           .identifier = "127.0.0.1:9100"});
    auto& store = *app.db.service_store;
    struct Case {
        models::stationkit::LocalService service;
        std::string line;
    } cases[] = {
        {store.upsert({.identifier = "printer",
                       .name = "Receipt printer",
                       .default_device_id = counter.id,
                       .subtype = "printer_receipt"}),
         "Front counter"},
        {store.upsert({.identifier = "printer",
                       .name = "Invoices",
                       .default_device_id = counter.id,
                       .subtype = "printer_invoice"}),
         "Invoice printer · Front counter"},
        {store.upsert({.identifier = "scale", .name = "Deli"}), "Scale · No device bound"},
    };
    app.show(views::home::build(app));
    auto& c = app.client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.service.name);
        EXPECT_EQ(c.find_all_text(k.service.name).size(), 1u) << "the name once, not repeated below it";
        EXPECT_EQ(c.find_all_text(k.line).size(), 1u);
    }
}

TEST(HomeScreen, OnlyAStartThatFailedSaysSo) {
    FakeApp app;
    auto scale = app.db.devices->upsert({.name = "Deli scale",
                                         .type_identifier = "scale",
                                         .connection_identifier = "serial",
                                         .identifier = "/nonexistent/tty-scale"});
    auto gun = app.db.devices->upsert({.name = "Hand scanner",
                                       .type_identifier = "scanner",
                                       .connection_identifier = "direct",
                                       .identifier = "usb-gun"});
    auto& store = *app.db.service_store;
    auto weigh =
        store.upsert({.identifier = "scale", .name = "Deli", .default_device_id = scale.id, .auto_start = true});
    auto scans =
        store.upsert({.identifier = "scanner", .name = "Scans", .default_device_id = gun.id, .auto_start = true});
    auto& kit = *app.db.stationkit;
    kit.apply_auto_start();
    ASSERT_TRUE(kit.is_running(scans.id));
    ASSERT_FALSE(kit.is_running(weigh.id));
    kit.stop(scans.id);  // the cashier stopped it: not a failure

    app.show(views::home::build(app));
    auto& c = app.client();
    EXPECT_EQ(c.find_all_text("Failed to start").size(), 1u);
    EXPECT_EQ(c.find_all_text("Stopped").size(), 1u);
    EXPECT_FALSE(c.find_key("why:" + std::to_string(weigh.id)).str("value").empty()) << "the reason is shown";

    app.show(views::services_screen::build(app));
    EXPECT_EQ(c.find_all_text("Failed to start").size(), 1u);
}

// A printer or customer display serves whether or not it was started: no card
// calls one "Stopped" or offers to start it; what keeps it from serving is said.
TEST(ServiceCards, PrintersAndDisplaysAreReadyWhenTheyCanServe) {
    FakeApp app;
    auto printer = app.db.devices->upsert({.name = "Receipt printer",
                                           .type_identifier = "printer",
                                           .connection_identifier = "network",
                                           .identifier = "127.0.0.1:9100"});
    auto screen = app.db.devices->upsert({.name = "Customer screen",
                                          .type_identifier = "display",
                                          .connection_identifier = "direct",
                                          .identifier = "HDMI-2"});
    auto gone = app.db.devices->upsert({.name = "Old printer",
                                        .type_identifier = "printer",
                                        .connection_identifier = "network",
                                        .identifier = "127.0.0.1:9101"});
    app.db.devices->set_active(gone.id, false);
    auto gun = app.db.devices->upsert({.name = "Hand scanner",
                                       .type_identifier = "scanner",
                                       .connection_identifier = "direct",
                                       .identifier = "usb-gun"});
    auto& store = *app.db.service_store;
    struct Case {
        std::string name;
        models::stationkit::LocalService service;
        std::string state;
        bool start_offered;
    };
    std::vector<Case> cases = {
        {"receipt printer never started",
         store.upsert({.identifier = "printer",
                       .name = "Receipts",
                       .default_device_id = printer.id,
                       .subtype = "printer_receipt",
                       .is_default = true}),
         "Ready", false},
        {"invoice printer started and stopped",
         store.upsert({.identifier = "printer",
                       .name = "Invoices",
                       .default_device_id = printer.id,
                       .subtype = "printer_invoice"}),
         "Ready", false},
        {"customer display", store.upsert({.identifier = "display", .name = "Screen", .default_device_id = screen.id}),
         "Ready", false},
        {"printer whose device went away",
         store.upsert(
             {.identifier = "printer", .name = "Spare", .default_device_id = gone.id, .subtype = "printer_office"}),
         "Device missing", false},
        {"printer switched off",
         store.upsert({.identifier = "printer",
                       .name = "Labels",
                       .default_device_id = printer.id,
                       .subtype = "printer_label",
                       .active = false}),
         "Off", false},
        {"scanner not started", store.upsert({.identifier = "scanner", .name = "Scans", .default_device_id = gun.id}),
         "Stopped", true},
    };
    auto& kit = *app.db.stationkit;
    kit.start(cases[1].service.id);
    kit.stop(cases[1].service.id);

    auto& c = app.client();
    auto shown = [&](const std::string& state) {
        auto want = std::count_if(cases.begin(), cases.end(), [&](const Case& k) { return k.state == state; });
        return c.find_all_text(state).size() == static_cast<std::size_t>(want);
    };
    app.show(views::home::build(app));
    for (const auto& k : cases) {
        SCOPED_TRACE("home: " + k.name);
        EXPECT_TRUE(shown(k.state));
        auto fix = c.maybe_key("fix:" + std::to_string(k.service.id));
        EXPECT_EQ(fix && fix->text() == "Start", k.start_offered);
    }
    app.show(views::services_screen::build(app));
    for (const auto& k : cases) {
        SCOPED_TRACE("services: " + k.name);
        EXPECT_TRUE(shown(k.state));
        EXPECT_EQ(c.maybe_key("startstop:" + std::to_string(k.service.id)).has_value(), k.start_offered);
    }
}

// The runtime answers a test with codes meant for the page and the log; the
// cashier reads what they mean, and a real failure as it came.
TEST(ServicesScreen, ATestSaysInWordsWhyItFailed) {
    FakeApp app;
    auto screen = app.db.devices->upsert({.name = "Customer screen",
                                          .type_identifier = "display",
                                          .connection_identifier = "direct",
                                          .identifier = "HDMI-2"});
    const std::string nobody = "127.0.0.1:" + std::to_string(platform::net::listen_loopback(0).port);
    auto printer = app.db.devices->upsert({.name = "Receipt printer",
                                           .type_identifier = "printer",
                                           .connection_identifier = "network",
                                           .identifier = nobody});
    auto& store = *app.db.service_store;
    const struct {
        const char* name;
        models::stationkit::LocalService service;
        std::string snack;
    } cases[] = {
        {"a device with no test",
         store.upsert({.identifier = "display", .name = "Screen", .default_device_id = screen.id}),
         "Test failed: this device has no test in the station"},
        {"a printer nobody answers for",
         store.upsert({.identifier = "printer",
                       .name = "Receipts",
                       .default_device_id = printer.id,
                       .subtype = "printer_receipt"}),
         "Test failed: Network RAW failed " + nobody + ": Connection refused"},
    };
    app.show(views::services_screen::build(app));
    auto& c = app.client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto before = app.snacks().size();
        c.click(c.find_key("test:" + std::to_string(k.service.id)));
        ASSERT_TRUE(c.run_until([&] { return app.snacks().size() > before; }, std::chrono::seconds(20)));
        EXPECT_EQ(app.snacks().back(), k.snack);
    }
}

TEST(ServicesScreen, TheDefaultMovesAndAServiceCanBeDeleted) {
    FakeApp app;
    auto& store = *app.db.service_store;
    auto front = store.upsert({.identifier = "printer", .name = "Front", .subtype = "printer_receipt"});
    auto back = store.upsert({.identifier = "printer", .name = "Back", .subtype = "printer_receipt"});
    app.show(views::services_screen::build(app));
    auto& c = app.client();

    // Switching "Default for this kind" on for another service moves the default.
    c.click(c.find_key("edit:" + std::to_string(back.id)));
    c.check(c.find_key("service-default"), true);
    c.click(c.find_key("service-save"));
    EXPECT_EQ(c.snack_text(), "Service saved");
    EXPECT_TRUE(store.get_by_id(back.id)->is_default);
    EXPECT_FALSE(store.get_by_id(front.id)->is_default);

    // Deleting asks first; the default goes to the service that is left.
    c.click(c.find_key("edit:" + std::to_string(back.id)));
    c.click(c.find_key("service-delete"));
    c.find_text("Delete the service Back?");
    c.click(c.find_key("service-delete-confirm"));
    EXPECT_EQ(c.snack_text(), "Service deleted");
    EXPECT_FALSE(c.dialog());
    EXPECT_FALSE(store.get_by_id(back.id));
    EXPECT_TRUE(store.get_by_id(front.id)->is_default);
}

}  // namespace
}  // namespace tessal::testing
