/*
 * Checks device handling from the plain helpers up to the store. Subtype lookup, JSON parsing and
 * row conversion need no database; the other tests work on a scratch one. Building a DeviceStore
 * is itself the set-up step: it creates or widens tables and applies the seed CSV files, so a test
 * that wants an older table or other seed content puts it in place before the constructor runs.
 * Changes go through the store and are often read back with plain SQL as well, because the column
 * text and the mapped record can differ. Removal tests share the engine with a service store,
 * since removing a device also changes the services bound to it.
 */
#include "models/devices.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/error.hpp"
#include "models/android_directory.hpp"
#include "models/stationkit_store.hpp"
#include "platform/android/services.hpp"
#include "support.hpp"

using namespace tessal::models;
using namespace tessal::models::testing;
using devices::Device;
using devices::DeviceStore;
using devices::Json;

namespace {

using Db = ScratchDb;

}  // namespace

// The type is trimmed but compared with its case, so "  printer \t" finds the list while "Printer"
// and the bare prefix "printer_" give an empty one. The order of the four subtypes is checked too.
// Registration insists on a subtype for none of the types tried, not even for a printer that has
// some.
TEST(DeviceRecords, SubtypesOfATypeAndWhetherRegistrationAsksForOne) {
    const std::vector<std::string> printer = {"printer_receipt", "printer_invoice", "printer_label", "printer_office"};
    EXPECT_EQ(devices::subtypes_for_type("printer"), printer);
    EXPECT_EQ(devices::subtypes_for_type("  printer \t"), printer);
    for (const char* t : {"Printer", "scanner", "", "printer_"})
        EXPECT_TRUE(devices::subtypes_for_type(t).empty()) << t;
    for (const char* t : {"printer", " printer ", "scanner", "scale", ""})
        EXPECT_FALSE(devices::device_register_needs_subtype(t)) << t;
}

// Whatever is not a JSON object, from arrays and scalars to cut-off text and SQL NULL, reads as an
// empty object instead of throwing. Code that uses the result can therefore look up keys without
// first testing its kind.
TEST(DeviceRecords, JsonColumnsReadLeniently) {
    for (const char* raw : {"", "   ", "[1, 2]", "\"text\"", "null", "12", "true", "{\"a\": 1"})
        EXPECT_EQ(devices::parse_json_object(raw), Json::object()) << raw;
    EXPECT_EQ(devices::parse_json_object(std::nullopt), Json::object());
    // Comparing the dump as text pins the key order: "port" stays before "baudrate", as written. A
    // JSON type that sorts its keys would put "baudrate" first and fail here.
    auto m = devices::detail::parse_parameter(R"({"serial": {"port": "COM3", "baudrate": 9600}})");
    EXPECT_EQ(m.dump(), R"({"serial":{"port":"COM3","baudrate":9600}})");
}

TEST(DeviceRecords, RowsAndDriverInfo) {
    devices::DeviceRow row{.id = 7,
                           .name = "Kitchen",
                           .identifier = std::nullopt,
                           .type_id = 1,
                           .connection_type_id = 2,
                           .parameter = "{}",
                           .attributes = std::nullopt,
                           .subtype = std::nullopt,
                           .active = std::nullopt};
    // The type row is supplied and the connection row is not, as when a device's connection id
    // leads nowhere. The conversion must still succeed, with an empty connection identifier, and
    // NULL columns must turn into "", false or an empty object.
    Device d = devices::detail::device_from_row(row, devices::DeviceTypeRow{1, "Printer", "printer"}, std::nullopt);
    EXPECT_EQ(d.identifier, "");
    EXPECT_EQ(d.subtype, "");
    EXPECT_FALSE(d.active);
    EXPECT_EQ(d.type_identifier, "printer");
    EXPECT_EQ(d.connection_identifier, "");
    EXPECT_EQ(*d.parameter, Json::object());
    EXPECT_EQ(*d.attributes, Json::object());

    auto info = d.to_driver_info();
    // The complete text is compared, so names, order and compact form of the keys all count. A key
    // added to to_driver_info, or moved in it, has to be changed here as well.
    EXPECT_EQ(info.dump(), R"({"id":7,"name":"Kitchen","identifier":"","type":"printer","connection":"",)"
                           R"("manufacturer":"","subtype":"","parameter":{},"attributes":{},"active":false})");

    // This device is built by hand with its parameter unset, unlike the one made from a row, which
    // already holds an object. to_driver_info has to fill in the empty object itself.
    Device built{.id = 1, .name = "n", .identifier = "q", .type_id = 1, .connection_type_id = 1};
    EXPECT_EQ(built.to_driver_info()["parameter"], Json::object());
    built.parameter = Json{{"paper_width_dots", 384}};
    EXPECT_EQ(built.to_driver_info()["parameter"], *built.parameter);
}

TEST(DeviceStoreSetUp, NewDatabaseIsCreatedAndSeededAndASecondStartRenames) {
    Db db;
    LogCapture logs;
    DeviceStore store(db.engine);
    auto info = logs.info();
    // A new table is created with all its columns, so the message that the seed is ready appears
    // once and none of the messages about an added column ("表已补列") may appear.
    EXPECT_EQ(std::count(info.begin(), info.end(), "设备类型/连接方式种子已就绪"), 1);
    for (auto& m : info) EXPECT_EQ(m.find("表已补列"), std::string::npos) << m;
    std::vector<std::string> types, conns;
    for (auto& t : store.list_types()) types.push_back(t.identifier);
    for (auto& c : store.list_connections()) conns.push_back(c.identifier);
    EXPECT_EQ(types, (std::vector<std::string>{"printer", "scanner", "scale", "display"}));
    EXPECT_EQ(conns, (std::vector<std::string>{"direct", "network", "serial", "bluetooth", "software"}));

    // SQLite keeps the CREATE TABLE text in sqlite_master, so finding the two constraint names
    // there shows that the tables were really created with them.
    auto sql = db.text("SELECT sql FROM sqlite_master WHERE name IN ('device_types', 'device_connection_types')");
    EXPECT_NE(sql.find("device_types_identifier_uniq"), std::string::npos);
    EXPECT_NE(sql.find("device_connection_types_identifier_uniq"), std::string::npos);

    db.exec("UPDATE device_types SET name = 'Old' WHERE identifier = 'printer'");
    // The replacement file holds just the printer. Its row is matched by identifier and the name
    // is overwritten, so "Old" becomes "Drucker": a name edited in the database does not survive
    // the next start if the file lists that identifier.
    db.s.seed("device_types.csv", "identifier,name\nprinter,Drucker\n");
    DeviceStore again(db.engine);
    EXPECT_EQ(db.text("SELECT name FROM device_types WHERE identifier = 'printer'"), "Drucker");
    EXPECT_EQ(db.text("SELECT count(*) FROM device_types"), "4");  // seeding never deletes
}

// Identifiers are trimmed and rows with a blank one are skipped. An empty name falls back to the
// identifier, but a name made of blanks counts as given and is trimmed to nothing, so "b," yields
// "b=b" while "c,   " yields "c=". Columns are found by their header, not by position, and when an
// identifier is repeated the later name wins.
TEST(DeviceStoreSetUp, SeedRowsTable) {
    struct Case {
        std::string file;
        std::string expect;  // identifier=name rows by id
    } cases[] = {
        {"identifier,name\n a ,Alpha\n", "a=Alpha"},
        {"identifier,name\n,Nameless\n   ,Blank\n", ""},
        {"identifier,name\nb,\n", "b=b"},
        {"identifier,name\nc,   \n", "c="},
        {"name,identifier,extra\nDelta,d,x\n", "d=Delta"},
        {"identifier,name\ne,First\ne,Last\n", "e=Last"},
        {"identifier\nf\n", "f=f"},
    };
    for (const auto& c : cases) {
        Db db;
        db.s.seed("device_types.csv", c.file);
        DeviceStore store(db.engine);
        EXPECT_EQ(db.text("SELECT identifier || '=' || name FROM device_types ORDER BY id"), c.expect) << c.file;
    }
}

TEST(DeviceStoreSetUp, MissingSeedFileFailsAndWritesNothing) {
    Db db;
    // Just the connection file is taken away; the type file is still readable. That makes the
    // count at the end meaningful, as types written before the failure would show up in it.
    fs::remove(db.s.data / "device_connection_types.csv");
    try {
        DeviceStore store(db.engine);
        FAIL() << "no error";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
        EXPECT_NE(std::string(e.what()).find("device_connection_types.csv"), std::string::npos);
    }
    // The count itself also needs the table to exist: creating the tables is not undone by the
    // failed seeding.
    EXPECT_EQ(db.text("SELECT count(*) FROM device_types"), "0");
}

// The first old table lacks both subtype and attributes, the second attributes alone. The store
// must add exactly what is missing, in this order, and log one line for each column.
TEST(DeviceStoreSetUp, OlderDeviceTablesGetTheirColumns) {
    struct Case {
        const char* create;
        std::vector<std::string> logged;
    } cases[] = {
        {"CREATE TABLE local_devices (id INTEGER PRIMARY KEY, name VARCHAR(200) NOT NULL, identifier VARCHAR(200), "
         "type_id INTEGER, connection_type_id INTEGER, default_device VARCHAR(200), parameter TEXT, manufacturer "
         "VARCHAR(200), active BOOLEAN)",
         {"local_devices 表已补列 subtype", "local_devices 表已补列 attributes"}},
        {"CREATE TABLE local_devices (id INTEGER PRIMARY KEY, name VARCHAR(200) NOT NULL, identifier VARCHAR(200), "
         "type_id INTEGER, connection_type_id INTEGER, default_device VARCHAR(200), parameter TEXT, manufacturer "
         "VARCHAR(200), subtype VARCHAR(64), active BOOLEAN)",
         {"local_devices 表已补列 attributes"}},
    };
    for (const auto& c : cases) {
        Db db;
        db.exec(c.create);
        // The row refers to type 1 before any type has been seeded. Seeding then gives the printer
        // that id, which is why the listed device ends up with the type "printer".
        db.exec(
            "INSERT INTO local_devices (name, identifier, type_id, connection_type_id, parameter, active) "
            "VALUES ('old', 'Q1', 1, 1, '{}', 1)");
        LogCapture logs;
        DeviceStore store(db.engine);
        std::vector<std::string> added;
        for (auto& m : logs.info())
            if (m.find("表已补列") != std::string::npos) added.push_back(m);
        EXPECT_EQ(added, c.logged);
        auto listed = store.list_devices();
        ASSERT_EQ(listed.size(), 1u);
        // A row written before these columns existed reads like one with an empty subtype and no
        // attributes, so old devices need no conversion of their own.
        EXPECT_EQ(listed[0].subtype, "");
        EXPECT_EQ(*listed[0].attributes, Json::object());
        EXPECT_EQ(listed[0].type_identifier, "printer");
    }
}

// A stored "usb" row becomes "direct" with the name "USB" and keeps id 1, so devices that point to
// it stay connected. This happens before the seed is applied: in the second case the file finds
// "direct" and just renames it, and in the third its "usb" is new again and becomes row 2. If a
// "direct" row already exists, as in the last case, both rows are left alone.
TEST(DeviceStoreSetUp, LegacyUsbConnectionBecomesDirect) {
    struct Case {
        std::string conn_file;
        bool direct_exists;
        std::string expect;  // id:identifier:name rows
    } cases[] = {
        {"identifier,name\nnetwork,Network\n", false, "1:direct:USB|2:network:Network"},
        {"identifier,name\ndirect,Direct wire\n", false, "1:direct:Direct wire"},
        {"identifier,name\nusb,USB again\n", false, "1:direct:USB|2:usb:USB again"},
        {"identifier,name\nnetwork,Network\n", true, "1:usb:usb|2:direct:direct|3:network:Network"},
    };
    for (const auto& c : cases) {
        Db db;
        db.exec(
            "CREATE TABLE device_connection_types (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200) NOT NULL, "
            "identifier VARCHAR(200) NOT NULL)");
        db.exec("INSERT INTO device_connection_types (name, identifier) VALUES ('usb', 'usb')");
        if (c.direct_exists)
            db.exec("INSERT INTO device_connection_types (name, identifier) VALUES ('direct', 'direct')");
        db.s.seed("device_connection_types.csv", c.conn_file);
        DeviceStore store(db.engine);
        // db.text puts "|" between rows, which lets one expected string describe the whole table,
        // ids included.
        EXPECT_EQ(db.text("SELECT id || ':' || identifier || ':' || name FROM device_connection_types ORDER BY id"),
                  c.expect)
            << c.conn_file;
    }
}

// For a printer the subtype is trimmed and the older spelling "receipt_printer" is mapped to
// "printer_receipt". Types that have no subtypes quietly drop whatever was sent, known or not, so
// an error can arise only where there is a list to choose from.
TEST(DeviceStoreSetUp, NormalizeSubtype) {
    struct Case {
        const char* type;
        std::optional<std::string> subtype;
        std::string expect;
    } cases[] = {
        {"printer", "receipt_printer", "printer_receipt"},
        {"printer", "  printer_label ", "printer_label"},
        {"printer", std::nullopt, ""},
        {"printer", "", ""},
        {" printer ", "printer_office", "printer_office"},
        {"scanner", "printer_receipt", ""},
        {"camera", "whatever", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceStore::normalize_subtype(c.type, c.subtype), c.expect) << c.type;
    // Matching works on trimmed values, yet the message repeats type and subtype exactly as they
    // were passed, blanks included. The second call shows that the trimmed type is accepted while
    // a subtype in other letter case is refused.
    EXPECT_EQ(invalid_message([] { DeviceStore::normalize_subtype("printer", " thermal "); }),
              "Unknown subtype:  thermal  (type printer)");
    EXPECT_EQ(invalid_message([] { DeviceStore::normalize_subtype(" printer ", "Printer_Receipt"); }),
              "Unknown subtype: Printer_Receipt (type  printer )");
}

// Connection lookup trims and then maps the lower-case alias "usb" to "direct"; "USB" is neither
// alias nor identifier and finds nothing. Type lookup does not trim, so " printer" misses here
// although subtypes_for_type would accept it.
TEST(DeviceStoreQueries, LookupsTrimAndMapAliasesOnlyForConnections) {
    Db db;
    DeviceStore store(db.engine);
    EXPECT_EQ(store.connection_by_identifier("  usb ")->identifier, "direct");
    EXPECT_FALSE(store.connection_by_identifier("USB"));
    EXPECT_EQ(store.connection_by_identifier(" network")->identifier, "network");
    EXPECT_TRUE(store.type_by_identifier("printer"));
    EXPECT_FALSE(store.type_by_identifier(" printer"));
    EXPECT_FALSE(store.type_by_identifier("Printer"));
}

TEST(DeviceStoreChanges, UpsertCreatesUpdatesAndKeepsUnsentMaps) {
    Db db;
    DeviceStore store(db.engine);
    auto d = store.upsert({.name = "Receipt",
                           .type_identifier = "printer",
                           .connection_identifier = "usb",
                           .identifier = "Q1",
                           .manufacturer = "Acme",
                           .subtype = "receipt_printer",
                           .parameter = Json{{"paper_width_dots", 384}, {"名称", "收银台"}},
                           .attributes = Json{{"media", "w80h297"}}});
    // The record returned by upsert carries the resolved values, not the ones sent: "usb" comes
    // back as "direct" and "receipt_printer" as "printer_receipt".
    EXPECT_EQ(d.connection_identifier, "direct");
    EXPECT_EQ(d.type_identifier, "printer");
    EXPECT_EQ(d.subtype, "printer_receipt");
    EXPECT_TRUE(d.active);
    // The column text has a space after each colon and comma and keeps the Chinese unescaped. A
    // plain dump() writes the compact form, so switching to it would change what is stored and
    // fail here.
    EXPECT_EQ(db.text("SELECT parameter FROM local_devices"), R"({"paper_width_dots": 384, "名称": "收银台"})");
    EXPECT_EQ(db.text("SELECT default_device FROM local_devices"), "");

    // An update without maps keeps them; active and the texts take their defaults.
    store.set_active(d.id, false);
    // The device was switched off just before, so the update has something to overwrite: active is
    // not named and its default turns the device on again. A caller who changes one field must
    // send the other plain ones too, or identifier, manufacturer and subtype are emptied.
    auto u = store.upsert(
        {.name = "Receipt 2", .type_identifier = "printer", .connection_identifier = "network", .device_id = d.id});
    EXPECT_EQ(u.id, d.id);
    EXPECT_TRUE(u.active);
    EXPECT_EQ(u.identifier, "");
    EXPECT_EQ(u.manufacturer, "");
    EXPECT_EQ(u.subtype, "");
    EXPECT_EQ(u.connection_identifier, "network");
    EXPECT_EQ(*u.parameter, *d.parameter);
    EXPECT_EQ(*u.attributes, *d.attributes);

    // An empty object is different from an unset map: it clears the parameter, while the
    // attributes, not mentioned here, keep their stored text.
    auto cleared = store.upsert({.name = "R",
                                 .type_identifier = "printer",
                                 .connection_identifier = "network",
                                 .parameter = Json::object(),
                                 .device_id = d.id});
    EXPECT_EQ(*cleared.parameter, Json::object());
    EXPECT_EQ(db.text("SELECT parameter || ' ' || attributes FROM local_devices"), R"({} {"media": "w80h297"})");

    // An unknown id and a repeated identifier register new devices.
    auto n1 = store.upsert({.name = "x",
                            .type_identifier = "scanner",
                            .connection_identifier = "software",
                            .identifier = "Q1",
                            .subtype = "printer_receipt",
                            .device_id = 999});
    auto n2 = store.upsert(
        {.name = "y", .type_identifier = "scanner", .connection_identifier = "software", .identifier = "Q1"});
    // The requested id 999 is not taken over; the new row gets its own. Identifiers may repeat, so
    // "Q1" does not lead back to an existing device, and the printer subtype sent for a scanner is
    // dropped rather than refused.
    EXPECT_NE(n1.id, 999);
    EXPECT_NE(n1.id, n2.id);
    EXPECT_EQ(n1.subtype, "");
    EXPECT_EQ(store.list_devices().size(), 3u);
}

TEST(DeviceStoreChanges, UpsertRefusalsWriteNothing) {
    Db db;
    DeviceStore store(db.engine);
    // Neither value matches: the type has a leading blank and the connection is in capitals. Both
    // are repeated unchanged in the message, so the stray blank stays visible to whoever reads it.
    EXPECT_EQ(invalid_message(
                  [&] { store.upsert({.name = "a", .type_identifier = " printer", .connection_identifier = "USB"}); }),
              "Unknown type or connection:  printer/USB");
    EXPECT_EQ(invalid_message([&] {
                  store.upsert(
                      {.name = "a", .type_identifier = "printer", .connection_identifier = "direct", .subtype = "fax"});
              }),
              "Unknown subtype: fax (type printer)");
    EXPECT_EQ(db.text("SELECT count(*) FROM local_devices"), "0");
}

TEST(DeviceStoreChanges, ListingOrderFiltersAndMissingTypes) {
    Db db;
    DeviceStore store(db.engine);
    auto a = store.upsert({.name = "a", .type_identifier = "printer", .connection_identifier = "direct"});
    auto b =
        store.upsert({.name = "b", .type_identifier = "scale", .connection_identifier = "serial", .active = false});
    auto c = store.upsert({.name = "c", .type_identifier = "display", .connection_identifier = "direct"});
    auto ids = [](const std::vector<Device>& v) {
        std::vector<std::int64_t> out;
        for (auto& d : v) out.push_back(d.id);
        return out;
    };
    // Without a filter inactive devices are included, and the order is that of registration. With
    // active_only, b disappears and the others keep their places.
    EXPECT_EQ(ids(store.list_devices()), (std::vector<std::int64_t>{a.id, b.id, c.id}));
    EXPECT_EQ(ids(store.list_devices({.active_only = true})), (std::vector<std::int64_t>{a.id, c.id}));
    // The device now points to a type that is gone. It must still be listed, with an empty type,
    // so the listing cannot depend on a matching type row being there.
    db.exec("DELETE FROM device_types WHERE identifier = 'display'");
    EXPECT_EQ(store.list_devices().back().type_identifier, "");
    EXPECT_EQ(store.list_devices().back().to_driver_info()["type"], "");
}

TEST(DeviceStoreChanges, ParameterActiveAndDeletion) {
    Db db;
    DeviceStore store(db.engine);
    stationkit::LocalServiceStore services(db.engine);
    auto d = store.upsert({.name = "scale", .type_identifier = "scale", .connection_identifier = "serial"});
    store.set_parameter(d.id, Json{{"serial", {{"port", "COM3"}, {"名", "秤"}}}});
    EXPECT_EQ(db.text("SELECT parameter FROM local_devices"), R"({"serial": {"port": "COM3", "名": "秤"}})");
    // The new map replaces the old one as a whole; nothing is merged, so an empty object leaves
    // "{}" and the serial settings are gone.
    store.set_parameter(d.id, Json::object());
    EXPECT_EQ(db.text("SELECT parameter FROM local_devices"), "{}");
    // An unknown id is an error here, whereas set_active and remove_device below accept 999
    // without throwing.
    EXPECT_EQ(invalid_message([&] { store.set_parameter(999, Json::object()); }), "Device does not exist");

    auto s1 = services.upsert({.identifier = "scale", .name = "s1", .default_device_id = d.id});
    auto s2 = services.upsert({.identifier = "scale", .name = "s2", .default_device_id = d.id});
    // A service can name a device id that does not exist. Binding this one to 999 makes it visible
    // if removing the unknown device 999 were to commit its unbinding step.
    auto other = services.upsert({.identifier = "scale", .name = "o", .default_device_id = 999});
    store.set_active(999, false);
    store.remove_device(999);  // unknown: the unbinding is rolled back too
    EXPECT_EQ(services.get_by_id(other.id)->default_device_id, 999);

    // Both services bound to the device lose their default along with it, so neither is left with
    // the id of a deleted row.
    store.remove_device(d.id);
    EXPECT_FALSE(services.get_by_id(s1.id)->default_device_id);
    EXPECT_FALSE(services.get_by_id(s2.id)->default_device_id);
    EXPECT_TRUE(store.list_devices().empty());
}

TEST(DeviceStoreChanges, PruneMissingKeepsBlankSoftwareAndPresentDevices) {
    Db db;
    DeviceStore store(db.engine);
    stationkit::LocalServiceStore services(db.engine);
    auto add = [&](const char* name, const char* ident, const char* conn, bool active = true) {
        return store
            .upsert({.name = name,
                     .type_identifier = "printer",
                     .connection_identifier = conn,
                     .identifier = ident,
                     .active = active})
            .id;
    };
    // Each device stands for one rule: "  Q1  " matches once trimmed, a blank identifier cannot be
    // compared, a software connection has no system device to look for, an inactive device gets no
    // exemption, and "q2" differs from "Q2" only in case.
    auto padded = add("padded", "  Q1  ", "direct");
    add("blank", "   ", "direct");
    add("soft", "logical", "software");
    auto gone_inactive = add("inactive", "Q9", "network", false);
    auto other_case = add("case", "q2", "direct");
    auto svc = services.upsert(
        {.identifier = "printer", .name = "r", .default_device_id = other_case, .subtype = "printer_receipt"});
    // The stored connection identifier is padded on purpose. The exemption for software has to
    // trim it before comparing, or "soft" would be removed as missing.
    db.exec("UPDATE device_connection_types SET identifier = ' software ' WHERE identifier = 'software'");

    // An empty list removes nothing. Taken literally it would mean that no device is present, and
    // "padded", "inactive" and "case" would all be deleted.
    EXPECT_TRUE(store.prune_missing({}).empty());
    EXPECT_EQ(store.list_devices().size(), 5u);

    LogCapture logs;
    // "Q1" saves the padded device. "Q9" is not in the list and "q2" does not equal "Q2", so these
    // two go, in the order they were registered, and come back as the records they were before
    // deletion.
    auto removed = store.prune_missing({"Q1", "Q2"});
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].id, gone_inactive);
    EXPECT_EQ(removed[1].id, other_case);
    EXPECT_EQ(removed[1].identifier, "q2");
    EXPECT_EQ(logs.info(),
              (std::vector<std::string>{
                  "已移除系统中不存在的登记设备 id=" + std::to_string(gone_inactive) + " name=inactive ident=Q9",
                  "已移除系统中不存在的登记设备 id=" + std::to_string(other_case) + " name=case ident=q2"}));
    // Pruning unbinds services in the same way as remove_device, so the service that used the
    // pruned printer has no default left.
    EXPECT_FALSE(services.get_by_id(svc.id)->default_device_id);
    std::vector<std::string> left;
    for (auto& d : store.list_devices()) left.push_back(d.name);
    EXPECT_EQ(left, (std::vector<std::string>{"padded", "blank", "soft"}));
    (void)padded;
}

TEST(AndroidDevices, TheRecognisedHandheldRegistersInTheDeviceStore) {
    namespace android = tessal::platform::android;
    Db db;
    DeviceStore store(db.engine);
    store.upsert({.name = "Front printer",
                  .type_identifier = "printer",
                  .connection_identifier = "network",
                  .identifier = "10.0.0.5"});
    auto fake = std::make_shared<android::FakeAndroidServices>();
    // The model has to come from system/build.prop below this root, because getprop points to a
    // path that does not exist. Each case can then pose as another handheld by rewriting that
    // file.
    fake->root = db.s.db / "root";
    fake->getprop = "/nonexistent/getprop";
    std::filesystem::create_directories(fake->root / "system");
    android::set_services(fake);
    // The fake is set for the whole process, and a failed ASSERT returns from the test early. The
    // destructor clears it on that path too, so later tests do not inherit it.
    struct Reset {
        ~Reset() { android::set_services(nullptr); }
    } reset;

    const struct {
        const char* model;
        // The repeated model matters: both runs report the device as found, and the count after
        // the loop shows that the second one added no row.
        std::size_t found;
    } cases[] = {{"Pixel 8", 0}, {"MV-IDP5204", 1}, {"MV-IDP5204", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the registration reads it.
        std::ofstream(fake->root / "system" / "build.prop") << "ro.product.model=" << c.model << "\n";
        auto found = devices::register_matched_android_devices(store);
        ASSERT_EQ(found.size(), c.found);
        if (c.found) {
            EXPECT_EQ(found[0].identifier, "hikvision-pdaservice");
        }
    }
    auto all = store.list_devices();
    ASSERT_EQ(all.size(), 2u);  // registered once, beside the printer
    // The printer was registered first and the list follows registration order, so the scanner is
    // the second entry.
    const Device& scanner = all[1];
    EXPECT_EQ(scanner.identifier, "hikvision-pdaservice");
    EXPECT_EQ(scanner.type_identifier, "scanner");
    EXPECT_EQ(scanner.connection_identifier, "software");
    EXPECT_EQ(scanner.manufacturer, "Hikvision");
    ASSERT_TRUE(scanner.attributes);
    EXPECT_EQ((*scanner.attributes)["kind"], "pdaservice_broadcast");
    EXPECT_TRUE(scanner.active);
}
