#include "models/stationkit_store.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support.hpp"

using namespace tessal::models;
using namespace tessal::models::testing;
using stationkit::Json;
using stationkit::LocalService;
using stationkit::LocalServiceStore;
using stationkit::NO_DEVICE;

namespace {

struct ServicesDb : ScratchDb {
    // "id:default" of every service, by id.
    std::string defaults() { return text("SELECT id || ':' || COALESCE(is_default, 'N') FROM stationkit ORDER BY id"); }
};

// Fails when any type and subtype holds two defaults.
void expect_one_default_at_most(ServicesDb& db) {
    EXPECT_EQ(db.text("SELECT identifier || '/' || COALESCE(subtype, '') FROM stationkit WHERE is_default = 1 "
                      "GROUP BY identifier, COALESCE(subtype, '') HAVING count(*) > 1"),
              "");
}

const char* OLD_NO_FLAGS =
    "CREATE TABLE stationkit (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200) NOT NULL, identifier VARCHAR(64) "
    "NOT NULL, active BOOLEAN, description VARCHAR(500), default_device_id INTEGER, parameter TEXT)";

}  // namespace

TEST(ServiceRecords, ParameterRowsAndSubtypes) {
    for (const char* raw : {"", "  ", "{bad", "[1]", "\"s\"", "3", "true", "false", "null"})
        EXPECT_EQ(stationkit::detail::parse_parameter(raw), Json::object()) << raw;
    EXPECT_EQ(stationkit::detail::parse_parameter(std::nullopt), Json::object());
    EXPECT_EQ(stationkit::detail::parse_parameter(R"({"broadcast": {"a": [1, 2]}})").dump(),
              R"({"broadcast":{"a":[1,2]}})");

    auto s = stationkit::detail::to_service({.id = 3, .name = "n", .identifier = "scale"});
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(s.auto_start);
    EXPECT_FALSE(s.is_default);
    EXPECT_EQ(s.subtype, "");
    EXPECT_EQ(s.description, "");
    EXPECT_EQ(*s.parameter, Json::object());

    struct Case {
        const char* type;
        std::optional<std::string> subtype;
        std::string expect;  // result or the refusal text
    } cases[] = {
        {"printer", " printer_invoice ", "printer_invoice"},
        {"printer", "printer_label", "printer_label"},
        {"printer", std::nullopt, "This type requires a subtype"},
        {"printer", "   ", "This type requires a subtype"},
        {"printer", "receipt_printer", "Unknown subtype: receipt_printer"},
        {"printer", "Printer_Receipt", "Unknown subtype: Printer_Receipt"},
        {"scale", "printer_receipt", ""},
        {"hologram", "x", ""},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = stationkit::detail::normalize_subtype(c.type, c.subtype);
        } catch (const tessal::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expect) << c.type << " " << c.subtype.value_or("<none>");
    }
}

TEST(ServiceStoreSetUp, NewDatabaseNeedsNothing) {
    ServicesDb db;
    LogCapture logs;
    LocalServiceStore store(db.engine);
    for (auto& m : logs.info()) EXPECT_EQ(m.find("stationkit"), std::string::npos) << m;
    EXPECT_EQ(db.text("SELECT group_concat(name || ':' || type || ':' || \"notnull\", ',') FROM "
                      "pragma_table_info('stationkit')"),
              "id:INTEGER:1,name:VARCHAR(200):1,identifier:VARCHAR(64):1,active:BOOLEAN:1,auto_start:BOOLEAN:1,"
              "is_default:BOOLEAN:1,description:VARCHAR(500):1,default_device_id:INTEGER:0,subtype:VARCHAR(64):1,"
              "parameter:TEXT:1");
    EXPECT_EQ(db.text("SELECT \"table\" || '.' || \"to\" FROM pragma_foreign_key_list('stationkit')"),
              "local_devices.id");
    EXPECT_TRUE(store.list_services().empty());
}

TEST(ServiceStoreSetUp, OldTableGetsColumnsThenDefaults) {
    ServicesDb db;
    db.exec(OLD_NO_FLAGS);
    db.exec(
        "INSERT INTO stationkit (id, name, identifier, active) VALUES (3, 'a', 'scale', 1), (5, 'b', 'scale', 0), "
        "(8, 'c', 'display', 1)");
    LogCapture logs;
    LocalServiceStore store(db.engine);
    EXPECT_EQ(
        logs.info(),
        (std::vector<std::string>{
            "stationkit 表已补列 subtype", "stationkit 表已补列 auto_start", "stationkit 表已补列 is_default",
            "stationkit 已补默认服务 id=8 type=display subtype=", "stationkit 已补默认服务 id=3 type=scale subtype="}));
    auto list = store.list_services();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].subtype, "");
    EXPECT_FALSE(list[1].auto_start);
    EXPECT_EQ(db.defaults(), "3:1|5:0|8:1");
}

TEST(ServiceStoreSetUp, UniqueConstraintsOnTypeAndSubtypeGo) {
    struct Case {
        const char* name;
        std::vector<const char*> setup;
        bool rebuilt;
        std::vector<std::string> logged;
        std::string indexes_after;  // unique indexes left, by name
    } cases[] = {
        {"named index on (subtype, identifier)",
         {"CREATE UNIQUE INDEX \"ix \"\"odd\"\" name\" ON stationkit (subtype, identifier)"},
         false,
         {"stationkit 已 DROP 唯一索引: ix \"odd\" name"},
         ""},
        {"table-level UNIQUE(identifier, subtype)",
         {},
         true,
         {"stationkit 已重建，去掉 (identifier, subtype) 唯一约束"},
         ""},
        {"other unique and plain indexes stay",
         {"CREATE UNIQUE INDEX ix3 ON stationkit (identifier, subtype, name)",
          "CREATE INDEX ix_plain ON stationkit (identifier, subtype)"},
         false,
         {},
         "ix3"},
    };
    for (const auto& c : cases) {
        ServicesDb db;
        if (c.rebuilt)
            db.exec(
                "CREATE TABLE stationkit (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200) NOT NULL, identifier "
                "VARCHAR(64) NOT NULL, active BOOLEAN, auto_start BOOLEAN, is_default BOOLEAN, description "
                "VARCHAR(500), default_device_id INTEGER, subtype VARCHAR(64), parameter TEXT, UNIQUE (identifier, "
                "subtype))");
        else
            db.exec(
                "CREATE TABLE stationkit (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200) NOT NULL, identifier "
                "VARCHAR(64) NOT NULL, active BOOLEAN, auto_start BOOLEAN, is_default BOOLEAN, description "
                "VARCHAR(500), default_device_id INTEGER, subtype VARCHAR(64), parameter TEXT)");
        for (auto sql : c.setup) db.exec(sql);
        db.exec(
            "INSERT INTO stationkit (id, name, identifier, active, auto_start, is_default, subtype) VALUES "
            "(4, 'p', 'printer', 1, NULL, NULL, NULL), (9, 'q', 'printer', 1, 1, 1, 'printer_receipt')");
        LogCapture logs;
        LocalServiceStore store(db.engine);
        std::vector<std::string> logged;
        for (auto& m : logs.info())
            if (m.find("唯一") != std::string::npos) logged.push_back(m);
        EXPECT_EQ(logged, c.logged) << c.name;
        EXPECT_EQ(db.text("SELECT name FROM pragma_index_list('stationkit') WHERE \"unique\" = 1 ORDER BY name"),
                  c.indexes_after)
            << c.name;
        EXPECT_EQ(db.text("SELECT id FROM stationkit ORDER BY id"), "4|9") << c.name;
        if (c.rebuilt) {
            EXPECT_EQ(db.text("SELECT quote(auto_start) || quote(subtype) FROM stationkit WHERE id = 4"), "0''");
            EXPECT_NE(db.text("SELECT sql FROM sqlite_master WHERE name = 'stationkit'").find("AUTOINCREMENT"),
                      std::string::npos);
            EXPECT_EQ(db.text("SELECT count(*) FROM sqlite_master WHERE name = 'stationkit__old'"), "0");
        }
        // Two services may now share a type and subtype.
        store.upsert({.identifier = "printer", .name = "again", .subtype = "printer_receipt"});
        EXPECT_EQ(db.text("SELECT count(*) FROM stationkit WHERE subtype = 'printer_receipt'"), "2") << c.name;
    }
}

TEST(ServiceStoreSetUp, RebuildLeavesForeignKeyEnforcementAsItWas) {
    ServicesDb db;
    db.exec(
        "CREATE TABLE stationkit (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200) NOT NULL, identifier "
        "VARCHAR(64) NOT NULL UNIQUE, active BOOLEAN, auto_start BOOLEAN, is_default BOOLEAN, description "
        "VARCHAR(500), default_device_id INTEGER, subtype VARCHAR(64), parameter TEXT)");
    LocalServiceStore store(db.engine);
    EXPECT_EQ(db.text("SELECT count(*) FROM pragma_index_list('stationkit') WHERE \"unique\" = 1"), "0");
    // Any integer binds, on every pooled connection.
    auto s = store.upsert({.identifier = "scale", .name = "s", .default_device_id = 12345});
    store.set_default_device(s.id, 777);
    EXPECT_EQ(store.get_by_id(s.id)->default_device_id, 777);
}

TEST(ServiceStoreSetUp, NullAndEmptySubtypeAreOneGroupAndLegacyRecordsGoOneAtATime) {
    ServicesDb db;
    db.exec(
        "CREATE TABLE stationkit (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200) NOT NULL, identifier "
        "VARCHAR(64) NOT NULL, active BOOLEAN, auto_start BOOLEAN DEFAULT 0, is_default BOOLEAN DEFAULT 0, "
        "description VARCHAR(500), default_device_id INTEGER, subtype VARCHAR(64), parameter TEXT)");
    db.exec(
        "INSERT INTO stationkit (id, name, identifier, subtype, is_default) VALUES (1, 'a', 'scale', NULL, 0), "
        "(2, 'b', 'scale', '', 0), (3, 'x', 'unsupported', '', 0), (4, 'y', 'unsupported', '', 0), "
        "(5, 'r', 'printer', 'printer_receipt', 0), (6, 'r2', 'printer', 'printer_receipt', 1)");
    {
        LogCapture logs;
        LocalServiceStore store(db.engine);
        auto info = logs.info();
        EXPECT_EQ(std::count(info.begin(), info.end(), "已移除旧 unsupported 本机服务行"), 1);
    }
    EXPECT_EQ(db.text("SELECT count(*) FROM stationkit WHERE identifier = 'unsupported'"), "1");
    EXPECT_EQ(db.text("SELECT id FROM stationkit WHERE is_default = 1 AND identifier != 'unsupported' ORDER BY id"),
              "1|6");
    LocalServiceStore again(db.engine);
    EXPECT_EQ(db.text("SELECT count(*) FROM stationkit WHERE identifier = 'unsupported'"), "0");
}

TEST(ServiceStoreQueries, GetPrefersTheDefaultAndMatchesExactly) {
    ServicesDb db;
    LocalServiceStore store(db.engine);
    db.exec(
        "INSERT INTO stationkit (id, name, identifier, active, auto_start, is_default, description, subtype, "
        "parameter) VALUES (4, 'four', 'printer', 1, 0, 0, '', 'printer_receipt', '{}'), (7, 'seven', 'printer', 0, "
        "0, 1, '', 'printer_receipt', '{}'), (9, 'nine', 'printer', 1, 0, 0, '', 'printer_office', '{}')");
    EXPECT_EQ(store.get("printer", {.subtype = "printer_receipt"})->id, 7);
    EXPECT_FALSE(store.get("printer"));
    EXPECT_FALSE(store.get("printer", {.subtype = " printer_receipt"}));
    EXPECT_EQ(store.find_default_peer("printer", {.subtype = "printer_receipt"})->id, 7);
    EXPECT_FALSE(store.find_default_peer("printer", {.subtype = "printer_receipt", .exclude_id = 7}));
    EXPECT_EQ(store.find_default_peer("printer", {.subtype = "printer_receipt", .exclude_id = 4})->id, 7);
    EXPECT_FALSE(store.get_by_id(1234));
    db.exec("UPDATE stationkit SET is_default = 0");
    EXPECT_EQ(store.get("printer", {.subtype = "printer_receipt"})->id, 4);

    std::vector<std::int64_t> active;
    for (auto& s : store.list_services({.active_only = true})) active.push_back(s.id);
    EXPECT_EQ(active, (std::vector<std::int64_t>{4, 9}));
}

TEST(ServiceStoreChanges, UpsertSettlesTheDefault) {
    ServicesDb db;
    LocalServiceStore store(db.engine);
    auto first = store.upsert({.identifier = " printer ",
                               .name = "Front",
                               .description = "  till 1 ",
                               .default_device_id = 3,
                               .subtype = "printer_receipt",
                               .auto_start = true});
    EXPECT_TRUE(first.is_default);
    EXPECT_EQ(first.identifier, "printer");
    EXPECT_EQ(first.description, "till 1");
    EXPECT_EQ(first.default_device_id, 3);
    EXPECT_TRUE(first.auto_start);
    EXPECT_EQ(db.text("SELECT parameter FROM stationkit"), "{}");
    auto second = store.upsert({.identifier = "printer", .name = "Back", .subtype = "printer_receipt"});
    EXPECT_FALSE(second.is_default);
    EXPECT_EQ(
        invalid_message([&] {
            store.upsert({.identifier = "printer", .name = "Third", .subtype = "printer_receipt", .is_default = true});
        }),
        "A default service already exists for this type and subtype: Front");
    db.exec("UPDATE stationkit SET name = '' WHERE id = " + std::to_string(first.id));
    EXPECT_EQ(
        invalid_message([&] {
            store.upsert({.identifier = "printer", .name = "x", .subtype = "printer_receipt", .is_default = true});
        }),
        "A default service already exists for this type and subtype: " + std::to_string(first.id));

    auto unflagged = store.upsert({.identifier = "scale", .name = "  ", .subtype = "anything", .is_default = false});
    EXPECT_EQ(unflagged.name, "scale");
    EXPECT_EQ(unflagged.subtype, "");
    EXPECT_FALSE(unflagged.is_default);
    EXPECT_EQ(invalid_message([&] { store.upsert({.identifier = "  ", .name = "n"}); }),
              "Service identifier cannot be empty");
    EXPECT_EQ(invalid_message([&] { store.upsert({.identifier = "printer", .name = "n"}); }),
              "This type requires a subtype");
    EXPECT_EQ(db.text("SELECT count(*) FROM stationkit"), "3");
}

TEST(ServiceStoreChanges, PartialUpdateKeepsWhatItWasNotAskedToChange) {
    ServicesDb db;
    LocalServiceStore store(db.engine);
    auto s = store.upsert({.identifier = "scanner", .name = "Gun", .description = "dock", .default_device_id = 5});
    auto u = store.update(s.id, {.name = " Gun 2 "});
    EXPECT_EQ(u.name, "Gun 2");
    EXPECT_EQ(u.description, "dock");
    EXPECT_EQ(u.default_device_id, 5);
    u = store.update(s.id, {.name = "Gun", .description = "", .default_device_id = NO_DEVICE});
    EXPECT_EQ(u.description, "");
    EXPECT_FALSE(u.default_device_id);
    u = store.update(s.id, {.name = "Gun", .default_device_id = 8});
    EXPECT_EQ(u.default_device_id, 8);

    auto p = store.upsert({.identifier = "printer", .name = "P", .description = "d", .subtype = "printer_office"});
    EXPECT_EQ(invalid_message([&] { store.update(p.id, {.name = "P2", .description = "changed"}); }),
              "This type requires a subtype");
    EXPECT_EQ(*store.get_by_id(p.id), p);
    EXPECT_EQ(invalid_message([&] { store.update(p.id, {.name = "  "}); }), "Service name cannot be empty");
    EXPECT_EQ(invalid_message([&] { store.update(999, {.name = "x"}); }), "Service does not exist");
}

TEST(ServiceStoreChanges, OneDefaultPerGroupUnderEveryChange) {
    // Groups: receipt {A default, B}, invoice {C default}, office {}.
    struct Step {
        const char* what;
        std::function<void(LocalServiceStore&, std::map<char, std::int64_t>&)> run;
        std::string refusal;   // "" when accepted
        std::string defaults;  // the defaults afterwards, as letters by group "receipt/invoice/office"
    };
    const std::vector<Step> steps = {
        {"make B the default while A is", [](auto& st, auto& id) { st.set_is_default(id['B'], true); },
         "A default service already exists for this type and subtype: A", "A/C/"},
        {"clear the only default", [](auto& st, auto& id) { st.set_is_default(id['A'], false); },
         "At least one default service is required for this type and subtype", "A/C/"},
        {"set A again and clear B: no change",
         [](auto& st, auto& id) {
             st.set_is_default(id['A'], true);
             st.set_is_default(id['B'], false);
         },
         "", "A/C/"},
        {"update A with the flag cleared",
         [](auto& st, auto& id) {
             st.update(id['A'], {.name = "A", .subtype = "printer_receipt", .is_default = false});
         },
         "At least one default service is required for this type and subtype", "A/C/"},
        {"update B asking for the flag",
         [](auto& st, auto& id) {
             st.update(id['B'], {.name = "B", .subtype = "printer_receipt", .is_default = true});
         },
         "A default service already exists for this type and subtype: A", "A/C/"},
        {"move B into invoice asking for the flag",
         [](auto& st, auto& id) {
             st.update(id['B'], {.name = "B", .subtype = "printer_invoice", .is_default = true});
         },
         "A default service already exists for this type and subtype: C", "A/C/"},
        {"move the default A into invoice, which has C",
         [](auto& st, auto& id) { st.update(id['A'], {.name = "A", .subtype = "printer_invoice"}); }, "", "B/C/"},
        {"move the default B into the empty office group",
         [](auto& st, auto& id) { st.update(id['B'], {.name = "B", .subtype = "printer_office"}); }, "", "/C/B"},
        {"move A (not default) back into the now empty receipt group",
         [](auto& st, auto& id) { st.update(id['A'], {.name = "A", .subtype = "printer_receipt"}); }, "", "A/C/B"},
        {"move the default C into office asking for the flag",
         [](auto& st, auto& id) { st.update(id['C'], {.name = "C", .subtype = "printer_office", .is_default = true}); },
         "A default service already exists for this type and subtype: B", "A/C/B"},
        {"move the default C into office clearing the flag",
         [](auto& st, auto& id) {
             st.update(id['C'], {.name = "C", .subtype = "printer_office", .is_default = false});
         },
         "", "A//B"},
        {"switching off, auto start, binding and parameters never move the flag",
         [](auto& st, auto& id) {
             st.set_active(id['A'], false);
             st.set_auto_start(id['B'], true);
             st.set_default_device(id['C'], 4);
             st.set_parameter(id['C'], Json{{"k", 1}});
         },
         "", "A//B"},
    };
    ServicesDb db;
    LocalServiceStore store(db.engine);
    std::map<char, std::int64_t> id;
    id['A'] = store.upsert({.identifier = "printer", .name = "A", .subtype = "printer_receipt"}).id;
    id['B'] = store.upsert({.identifier = "printer", .name = "B", .subtype = "printer_receipt"}).id;
    id['C'] = store.upsert({.identifier = "printer", .name = "C", .subtype = "printer_invoice"}).id;
    auto defaults = [&] {
        std::string out;
        for (const char* g : {"printer_receipt", "printer_invoice", "printer_office"}) {
            if (g != std::string("printer_receipt")) out += "/";
            for (auto& s : store.list_services())
                if (s.subtype == g && s.is_default) out += s.name;
        }
        return out;
    };
    for (const auto& step : steps) {
        std::string refusal;
        try {
            step.run(store, id);
        } catch (const tessal::Error& e) {
            refusal = e.what();
        }
        EXPECT_EQ(refusal, step.refusal) << step.what;
        EXPECT_EQ(defaults(), step.defaults) << step.what;
        expect_one_default_at_most(db);
    }
}

TEST(ServiceStoreChanges, ParameterAndSingleFieldChanges) {
    ServicesDb db;
    LocalServiceStore store(db.engine);
    auto s = store.upsert({.identifier = "scale", .name = "s", .default_device_id = 2});
    auto p = store.set_parameter(s.id, Json{{"serial", {{"port", "COM3"}, {"baudrate", 9600}}}, {"备注", "称重"}});
    EXPECT_EQ(db.text("SELECT parameter FROM stationkit"),
              R"({"serial": {"port": "COM3", "baudrate": 9600}, "备注": "称重"})");
    EXPECT_EQ(p.parameter->at("备注"), "称重");
    store.set_parameter(s.id, Json::object());
    EXPECT_EQ(db.text("SELECT parameter FROM stationkit"), "{}");
    EXPECT_EQ(invalid_message([&] { store.set_parameter(99, Json::object()); }), "Service does not exist");
    EXPECT_EQ(invalid_message([&] { store.set_is_default(99, true); }), "Service does not exist");

    store.set_active(s.id, false);
    store.set_auto_start(s.id, true);
    store.set_default_device(s.id, std::nullopt);
    auto after = *store.get_by_id(s.id);
    EXPECT_FALSE(after.active);
    EXPECT_TRUE(after.auto_start);
    EXPECT_FALSE(after.default_device_id);
    EXPECT_TRUE(after.is_default);
    for (auto f : {+[](LocalServiceStore& st) { st.set_active(99, true); },
                   +[](LocalServiceStore& st) { st.set_auto_start(99, true); },
                   +[](LocalServiceStore& st) { st.set_default_device(99, 1); }})
        EXPECT_NO_THROW(f(store));
    EXPECT_EQ(db.text("SELECT count(*) FROM stationkit"), "1");
}

TEST(ScaleHelpers, SerialSettingsAndTheirSource) {
    devices::Device dev{.id = 1, .name = "Scale", .identifier = "usb-com07", .type_id = 1, .connection_type_id = 1};
    devices::Device portless{.id = 2, .name = "Scale", .identifier = "/dev/x", .type_id = 1, .connection_type_id = 1};
    auto svc = [](Json parameter) {
        return LocalService{.id = 1, .name = "s", .identifier = "scale", .parameter = std::move(parameter)};
    };
    struct Case {
        const char* what;
        std::optional<LocalService> service;
        const devices::Device* device;
        std::string expect;
    } cases[] = {
        {"no serial map, device port", svc(Json::object()), &dev, R"({"port":"COM7","_source":"device.fallback"})"},
        {"baud without port", svc(Json{{"serial", {{"baudrate", 19200}}}}), &dev,
         R"({"baudrate":19200,"port":"COM7","_source":"service.parameter+device.port"})"},
        {"own port wins", svc(Json{{"serial", {{"port", "COM2"}}}}), &dev,
         R"({"port":"COM2","_source":"service.parameter"})"},
        {"nothing anywhere", svc(Json{{"serial", Json::object()}}), &portless, R"({"_source":"none"})"},
        {"serial is not a map", svc(Json{{"serial", "COM4"}}), nullptr, R"({"_source":"none"})"},
        {"no service", std::nullopt, &dev, R"({"port":"COM7","_source":"device.fallback"})"},
    };
    for (const auto& c : cases) {
        auto before = c.service;
        auto cfg = stationkit::serial_cfg_from_service(c.service ? &*c.service : nullptr, c.device);
        EXPECT_EQ(cfg.dump(), c.expect) << c.what;
        cfg["port"] = "changed";
        EXPECT_EQ(c.service, before) << c.what;
    }
    EXPECT_EQ(stationkit::serial_cfg_log(Json{{"_source", "none"}}),
              "port= baud=9600 bytesize=8 parity=N stopbits=1 rtscts=False xonxoff=False source=none");
    EXPECT_EQ(stationkit::serial_cfg_log(
                  Json{{"port", "COM3"}, {"baudrate", 19200}, {"stopbits", 1.5}, {"parity", "E"}, {"rtscts", 1}}),
              "port=COM3 baud=19200 bytesize=8 parity=E stopbits=1.5 rtscts=True xonxoff=False source=?");
}

TEST(ScaleHelpers, WeightFromAReading) {
    struct Case {
        std::optional<Json> raw;
        std::optional<double> expect;
    } cases[] = {
        {Json{{"weight", 1.25}}, 1.25},
        {Json{{"weight", " 2.5 "}}, 2.5},
        {Json{{"weight", "heavy"}, {"net_weight", 3}}, 3.0},
        {Json{{"weight", nullptr}, {"value", 4}}, 4.0},
        {Json{{"weight", true}}, std::nullopt},
        {Json{{"data", {{"net_weight", "0.75"}}}}, 0.75},
        {Json{{"value", 1}, {"data", {{"weight", 9}}}}, 1.0},
        {Json{{"ok", true}, {"payload", 7}}, 7.0},
        {Json{{"ok", false}, {"payload", 7}}, std::nullopt},
        {Json{{"ok", true}, {"payload", "7"}}, std::nullopt},
        {Json::object(), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stationkit::extract_scale_weight(c.raw), c.expect) << (c.raw ? c.raw->dump() : "<none>");
}

TEST(ServiceStoreChanges, TheDefaultMovesAndSurvivesARemoval) {
    ServicesDb db;
    LocalServiceStore store(db.engine);
    auto front = store.upsert({.identifier = "printer", .name = "Front", .subtype = "printer_receipt"});
    auto back = store.upsert({.identifier = "printer", .name = "Back", .subtype = "printer_receipt"});
    auto invoice = store.upsert({.identifier = "printer", .name = "Invoices", .subtype = "printer_invoice"});
    ASSERT_TRUE(front.is_default);
    ASSERT_FALSE(back.is_default);
    // Each half of a move alone is refused; the move itself is one step.
    EXPECT_THROW(store.set_is_default(back.id, true), tessal::Error);
    EXPECT_TRUE(store.make_default(back.id).is_default);
    EXPECT_FALSE(store.get_by_id(front.id)->is_default);
    EXPECT_TRUE(store.get_by_id(invoice.id)->is_default);  // another group is left alone
    EXPECT_TRUE(store.make_default(back.id).is_default);   // already the default: unchanged
    EXPECT_THROW(store.make_default(99999), tessal::Error);

    // Removing the default hands the flag to the lowest id left.
    store.remove(back.id);
    EXPECT_FALSE(store.get_by_id(back.id));
    EXPECT_TRUE(store.get_by_id(front.id)->is_default);
    store.remove(front.id);
    EXPECT_EQ(store.list_services({}).size(), 1u);
    store.remove(424242);  // nothing to remove: no error
}
