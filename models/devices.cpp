/*
 * Keeps the registered devices and their two lookup tables in SQLite and turns stored rows into
 * value records. Constructing the store registers and creates the tables, adds columns to older
 * layouts, then seeds the lookup rows, and the other calls rely on that having run. A read goes
 * from statement to DeviceRow to Device, with type and connection identifiers joined in memory
 * instead of in SQL. upsert turns identifiers into ids before it opens its write unit, so rejected
 * input leaves the tables untouched. The helpers that take a session run inside the caller's unit
 * of work, which lets a check and the change it guards share one transaction.
 */
#include "models/devices.hpp"

#include <map>
#include <regex>

#include "core/jsonwrite.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/stationkit_store.hpp"
#include "models/tabledata.hpp"

namespace tessal::models::devices {

namespace {

constexpr core::logging::ModuleLogger log{"models.devices"};
namespace text = core::text;

// Keeps SQL NULL apart from an empty string; the choice of a default is left to device_from_row.
std::optional<std::string> opt_text(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

// The order is a contract with read_device_row, which reads these columns by position 0 to 10. A
// column added or moved here must be added or moved there too.
const char* DEVICE_COLUMNS =
    "id, name, identifier, type_id, connection_type_id, default_device, parameter, attributes, manufacturer, "
    "subtype, active";

// Expects a statement that has already been stepped onto a row selected with DEVICE_COLUMNS.
DeviceRow read_device_row(SQLite::Statement& q) {
    DeviceRow r;
    r.id = q.getColumn(0).getInt64();
    r.name = q.getColumn(1).getString();
    r.identifier = opt_text(q.getColumn(2));
    r.type_id = q.getColumn(3).getInt64();
    r.connection_type_id = q.getColumn(4).getInt64();
    r.default_device = opt_text(q.getColumn(5));
    r.parameter = opt_text(q.getColumn(6));
    r.attributes = opt_text(q.getColumn(7));
    r.manufacturer = opt_text(q.getColumn(8));
    r.subtype = opt_text(q.getColumn(9));
    // A NULL cell leaves active unset, and device_from_row then reads it as false.
    if (!q.getColumn(10).isNull()) r.active = q.getColumn(10).getInt64() != 0;
    return r;
}

// An empty result means that no row has this id. The changing methods use it as their existence
// check, inside the same session as the change that follows.
std::optional<DeviceRow> load_device(base::Session& s, std::int64_t id) {
    SQLite::Statement q(s.db(), std::string("SELECT ") + DEVICE_COLUMNS + " FROM local_devices WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return std::nullopt;
    return read_device_row(q);
}

// Table and column names cannot be bound as SQL parameters, so they are spliced into the text.
// Callers pass literals for both; a value from outside belongs in key or id, which are bound.
std::optional<DeviceTypeRow> load_kind(base::Session& s, const char* table, const char* column, const std::string& key,
                                       std::int64_t id = 0) {
    SQLite::Statement q(s.db(), std::string("SELECT id, name, identifier FROM ") + table + " WHERE " + column + " = ?");
    // Only one of key and id is used: looking up by "id" ignores key, which is why upsert passes
    // an empty one there.
    if (std::string_view(column) == "id") q.bind(1, id);
    else q.bind(1, key);
    if (!q.executeStep()) return std::nullopt;
    return DeviceTypeRow{q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString()};
}

// Loads a whole lookup table at once, so that listing devices does not need a query per device to
// find its type and connection.
std::map<std::int64_t, DeviceTypeRow> all_kinds(base::Session& s, const char* table) {
    std::map<std::int64_t, DeviceTypeRow> out;
    SQLite::Statement q(s.db(), std::string("SELECT id, name, identifier FROM ") + table + " ORDER BY id");
    while (q.executeStep()) {
        auto id = q.getColumn(0).getInt64();
        out.emplace(id, DeviceTypeRow{id, q.getColumn(1).getString(), q.getColumn(2).getString()});
    }
    return out;
}

// An id without a lookup row gives an empty optional, which ends up as an empty identifier in the
// Device.
std::optional<DeviceTypeRow> find_in(const std::map<std::int64_t, DeviceTypeRow>& m, std::int64_t id) {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

// A missing column and an empty cell both read as "", so the seed files may leave columns out.
std::string cell(const tabledata::Row& row, const char* name) {
    auto it = row.find(name);
    return it == row.end() ? std::string() : it->second;
}

// Inserts missing identifiers, renames stored ones; deletes nothing.
void seed_kinds(base::Session& s, const char* table, const std::vector<tabledata::Row>& rows) {
    for (const auto& row : rows) {
        std::string identifier = text::trim(cell(row, "identifier"));
        std::string name = cell(row, "name");
        // An empty name cell falls back to the identifier: identifier "scanner" without a name is
        // stored with the name "scanner".
        name = text::trim(name.empty() ? identifier : name);
        if (identifier.empty()) continue;
        // Matching on the identifier makes seeding repeatable: a stored row keeps its id, so
        // devices that refer to it stay linked. If an identifier occurs twice in the rows, the
        // second one finds the first and its name wins.
        auto found = load_kind(s, table, "identifier", identifier);
        if (!found) {
            SQLite::Statement ins(s.db(), std::string("INSERT INTO ") + table + " (name, identifier) VALUES (?, ?)");
            ins.bind(1, name);
            ins.bind(2, identifier);
            ins.exec();
        } else {
            SQLite::Statement up(s.db(), std::string("UPDATE ") + table + " SET name = ? WHERE id = ?");
            up.bind(1, name);
            up.bind(2, found->id);
            up.exec();
        }
    }
}

// The map is keyed by id, so the result comes out in ascending id order.
std::vector<DeviceType> list_kinds(base::Engine& engine, const char* table) {
    return engine.read([&](base::Session& s) {
        std::vector<DeviceType> out;
        for (auto& [id, r] : all_kinds(s, table)) out.push_back({r.id, r.name, r.identifier});
        return out;
    });
}

}  // namespace

// ---- records ----------------------------------------------------------------

std::vector<std::string> subtypes_for_type(std::string_view type_identifier) {
    std::string t = text::trim(type_identifier);
    std::vector<std::string> out;
    if (t.empty()) return out;
    // The underscore is part of the prefix so that only a whole type name matches: "printer" gives
    // "printer_" and finds "printer_label", while "print" gives "print_" and finds nothing.
    const std::string prefix = t + "_";
    for (const auto& [key, label] : DEVICE_SUBTYPES)
        if (std::string_view(key).starts_with(prefix)) out.emplace_back(key);
    return out;
}

// Printers are exempt even though DEVICE_SUBTYPES lists subtypes for them. A printer may thus be
// registered with an empty subtype, which normalize_subtype also accepts.
bool device_register_needs_subtype(std::string_view type_identifier) {
    std::string t = text::trim(type_identifier);
    if (t == "printer") return false;
    return !subtypes_for_type(t).empty();
}

DriverInfo Device::to_driver_info() const {
    // An absent value, a non-object and an empty object all become {}, so the receiver can look up
    // keys without checking the kind first.
    auto map_or_empty = [](const std::optional<Json>& m) {
        return m && m->is_object() && !m->empty() ? *m : Json::object();
    };
    // The JSON type keeps keys in insertion order, so the sequence of assignments below is the key
    // order of the result. Moving a line changes the output.
    DriverInfo info = DriverInfo::object();
    info["id"] = id;
    info["name"] = name;
    info["identifier"] = identifier;
    info["type"] = type_identifier;
    info["connection"] = connection_identifier;
    info["manufacturer"] = manufacturer;
    info["subtype"] = subtype;
    info["parameter"] = map_or_empty(parameter);
    info["attributes"] = map_or_empty(attributes);
    info["active"] = active;
    return info;
}

Json parse_json_object(const std::optional<std::string>& raw) {
    if (!raw || raw->empty()) return Json::object();
    // The last argument turns exceptions off: malformed text gives a discarded value, caught on
    // the next line. Valid JSON of another kind, such as [1, 2], is replaced by {} as well.
    Json v = Json::parse(*raw, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return Json::object();
    return v;
}

namespace {

// The stored text form: ", " and ": ", key order kept, non-ASCII as itself.
std::string json_text(const std::optional<Json>& value) {
    // Whatever comes in, the stored text is an object. An absent value becomes "{}", which
    // satisfies the NOT NULL columns and which parse_json_object reads back as an empty object.
    if (!value || !value->is_object() || value->empty()) return "{}";
    return core::jsonwrite::dumps(*value, {.ensure_ascii = false});
}

}  // namespace

// Fills the gaps a row may have: NULL text becomes "", unreadable settings become {}, and a
// missing type or connection gives an empty identifier instead of an error. An unset active reads
// as false here, although a Device built by hand defaults to true.
Device detail::device_from_row(const DeviceRow& row, const std::optional<DeviceTypeRow>& t,
                               const std::optional<DeviceConnectionTypeRow>& c) {
    auto or_empty = [](const std::optional<std::string>& v) { return v.value_or(""); };
    return Device{
        .id = row.id,
        .name = row.name,
        .identifier = or_empty(row.identifier),
        .type_id = row.type_id,
        .connection_type_id = row.connection_type_id,
        .default_device = or_empty(row.default_device),
        .parameter = parse_json_object(row.parameter),
        .attributes = parse_json_object(row.attributes),
        .manufacturer = or_empty(row.manufacturer),
        .subtype = or_empty(row.subtype),
        .type_identifier = t ? t->identifier : "",
        .connection_identifier = c ? c->identifier : "",
        .active = row.active.value_or(false),
    };
}

// ---- tables -----------------------------------------------------------------

const base::TableDef& device_types_table() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The unique identifier is what lets load_kind take the first hit as the only
    // one.
    static const base::TableDef def{.name = "device_types",
                                    .columns = {{"id", "INTEGER NOT NULL PRIMARY KEY"},
                                                {"name", "VARCHAR(200) NOT NULL"},
                                                {"identifier", "VARCHAR(200) NOT NULL"}},
                                    .constraints = {"CONSTRAINT device_types_identifier_uniq UNIQUE (identifier)"}};
    return def;
}

const base::TableDef& device_connection_types_table() {
    static const base::TableDef def{
        .name = "device_connection_types",
        .columns = {{"id", "INTEGER NOT NULL PRIMARY KEY"},
                    {"name", "VARCHAR(200) NOT NULL"},
                    {"identifier", "VARCHAR(200) NOT NULL"}},
        .constraints = {"CONSTRAINT device_connection_types_identifier_uniq UNIQUE (identifier)"}};
    return def;
}

const base::TableDef& local_devices_table() {
    // The columns carry no defaults, so an insert has to name every one of them except id; upsert
    // therefore writes '' for default_device.
    static const base::TableDef def{
        .name = "local_devices",
        .columns = {{"id", "INTEGER NOT NULL PRIMARY KEY"},
                    {"name", "VARCHAR(200) NOT NULL"},
                    {"identifier", "VARCHAR(200) NOT NULL"},
                    {"type_id", "INTEGER NOT NULL"},
                    {"connection_type_id", "INTEGER NOT NULL"},
                    {"default_device", "VARCHAR(200) NOT NULL"},
                    {"parameter", "TEXT NOT NULL"},
                    {"attributes", "TEXT NOT NULL"},
                    {"manufacturer", "VARCHAR(200) NOT NULL"},
                    {"subtype", "VARCHAR(64) NOT NULL"},
                    {"active", "BOOLEAN NOT NULL"}},
        .constraints = {"FOREIGN KEY(type_id) REFERENCES device_types (id)",
                        "FOREIGN KEY(connection_type_id) REFERENCES device_connection_types (id)"}};
    return def;
}

void register_tables() {
    // The two lookup tables go first because local_devices refers to both through foreign keys.
    base::register_table(device_types_table());
    base::register_table(device_connection_types_table());
    base::register_table(local_devices_table());
    // remove_device unbinds services: their table must exist beside ours.
    stationkit_store::register_tables();
}

// ---- set-up -----------------------------------------------------------------

DeviceStore::DeviceStore(std::shared_ptr<base::Engine> engine) : engine_(std::move(engine)) {
    // The order matters. create_all works from the registered tables and leaves an existing
    // local_devices in its old layout, ensure_schema then adds what that layout lacks, and seed
    // needs the lookup tables to exist.
    register_tables();
    base::create_all(*engine_);
    ensure_schema();
    seed();
}

void DeviceStore::ensure_schema() {
    engine_->write([](base::Session& s) {
        auto cols = base::column_names(s, "local_devices");
        // With no columns reported there is no table to alter.
        if (cols.empty()) return;
        auto has = [&](const char* c) { return std::find(cols.begin(), cols.end(), c) != cols.end(); };
        if (!has("subtype")) {
            // The default gives existing rows a value at once. The added column is nullable,
            // unlike the one in local_devices_table, so readers must go on coping with NULL.
            s.exec("ALTER TABLE local_devices ADD COLUMN subtype VARCHAR(64) DEFAULT ''");
            log().info("local_devices 表已补列 subtype");
        }
        if (!has("attributes")) {
            s.exec("ALTER TABLE local_devices ADD COLUMN attributes TEXT DEFAULT '{}'");
            log().info("local_devices 表已补列 attributes");
        }
    });
}

std::string DeviceStore::normalize_subtype(std::string_view type_identifier,
                                           const std::optional<std::string>& subtype) {
    auto allowed = subtypes_for_type(type_identifier);
    // For a type without subtypes a given one is dropped without an error: type "scanner" with
    // subtype "printer_label" gives "".
    if (allowed.empty()) return "";
    std::string s = text::trim(subtype.value_or(""));
    // Older spellings are mapped before the check, so " label_printer " is trimmed, becomes
    // "printer_label" and passes for type "printer". The mapped value must still belong to the
    // type.
    for (const auto& [from, to] : detail::SUBTYPE_ALIASES)
        if (s == from) s = to;
    if (s.empty()) return "";
    if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) return s;
    // The message shows the subtype as the caller gave it, before trimming and mapping.
    throw Error(text::fmt(_("Unknown subtype: %s (type %s)"), subtype.value_or(""), type_identifier),
                ErrorKind::invalid);
}

void DeviceStore::seed() {
    // Both files are read before the write unit opens, so a file that fails to load leaves the
    // database unchanged.
    auto types = tabledata::load_csv("device_types.csv");
    auto connections = tabledata::load_csv("device_connection_types.csv");
    engine_->write([&](base::Session& s) {
        auto usb = load_kind(s, "device_connection_types", "identifier", "usb");
        auto direct = load_kind(s, "device_connection_types", "identifier", "direct");
        // Runs before the seeding below: once a "direct" row had been inserted from the seed data,
        // the old "usb" row could no longer take that identifier and its devices would stay on it.
        // If both rows already exist nothing is renamed, since the identifier is unique.
        if (usb && !direct) {
            // Keeps the id: devices on the old "usb" row now read as "direct".
            SQLite::Statement up(s.db(),
                                 "UPDATE device_connection_types SET identifier = 'direct', name = 'USB' WHERE id = ?");
            up.bind(1, usb->id);
            up.exec();
        }
        seed_kinds(s, "device_types", types);
        seed_kinds(s, "device_connection_types", connections);
    });
    log().info("设备类型/连接方式种子已就绪");
}

// ---- queries ----------------------------------------------------------------

std::vector<DeviceType> DeviceStore::list_types() { return list_kinds(*engine_, "device_types"); }

std::vector<DeviceConnectionType> DeviceStore::list_connections() {
    std::vector<DeviceConnectionType> out;
    // The two record types have the same fields but are distinct, so the values are copied over
    // one by one.
    for (auto& t : list_kinds(*engine_, "device_connection_types")) out.push_back({t.id, t.name, t.identifier});
    return out;
}

// The identifier is compared exactly as given, without trimming or aliases, so " printer" finds
// nothing.
std::optional<DeviceType> DeviceStore::type_by_identifier(std::string_view identifier) {
    return engine_->read([&](base::Session& s) -> std::optional<DeviceType> {
        auto r = load_kind(s, "device_types", "identifier", std::string(identifier));
        if (!r) return std::nullopt;
        return DeviceType{r->id, r->name, r->identifier};
    });
}

std::optional<DeviceConnectionType> DeviceStore::connection_by_identifier(std::string_view identifier) {
    // " usb " is trimmed to "usb", mapped to "direct" and then looked up, so callers that still
    // use the old word reach the row that seed renamed.
    std::string key = text::trim(identifier);
    for (const auto& [from, to] : detail::CONN_ALIASES)
        if (key == from) key = to;
    return engine_->read([&](base::Session& s) -> std::optional<DeviceConnectionType> {
        auto r = load_kind(s, "device_connection_types", "identifier", key);
        if (!r) return std::nullopt;
        return DeviceConnectionType{r->id, r->name, r->identifier};
    });
}

std::vector<Device> DeviceStore::list_devices(ListDevicesOptions options) {
    return engine_->read([&](base::Session& s) {
        // The rows are collected first and the inner block ends the statement before the lookup
        // tables are queried.
        std::vector<DeviceRow> rows;
        {
            SQLite::Statement q(s.db(), std::string("SELECT ") + DEVICE_COLUMNS + " FROM local_devices" +
                                            (options.active_only ? " WHERE active = 1" : "") + " ORDER BY id");
            while (q.executeStep()) rows.push_back(read_device_row(q));
        }
        // Three queries serve the whole list, however many devices there are.
        auto types = all_kinds(s, "device_types");
        auto conns = all_kinds(s, "device_connection_types");
        std::vector<Device> out;
        out.reserve(rows.size());
        for (const auto& r : rows)
            out.push_back(detail::device_from_row(r, find_in(types, r.type_id), find_in(conns, r.connection_type_id)));
        return out;
    });
}

// ---- changes ----------------------------------------------------------------

Device DeviceStore::upsert(const UpsertOptions& o) {
    // Both lookups finish before the write unit opens. type and conn hold plain copies, so their
    // ids can be used inside it.
    auto type = type_by_identifier(o.type_identifier);
    auto conn = connection_by_identifier(o.connection_identifier);
    if (!type || !conn)
        throw Error(text::fmt(_("Unknown type or connection: %s/%s"), o.type_identifier, o.connection_identifier),
                    ErrorKind::invalid);
    // This may throw as well, so it also comes before anything is written.
    std::string subtype = normalize_subtype(o.type_identifier, o.subtype);
    return engine_->write([&](base::Session& s) {
        std::optional<DeviceRow> existing;
        // An id that no longer exists leaves existing empty and leads to an insert. The new row
        // then gets an id from SQLite, not the one asked for, so callers should go on with the id
        // of the returned Device.
        if (o.device_id) existing = load_device(s, *o.device_id);
        std::int64_t id;
        if (!existing) {
            SQLite::Statement ins(
                s.db(),
                "INSERT INTO local_devices (name, identifier, type_id, connection_type_id, default_device, "
                "parameter, attributes, manufacturer, subtype, active) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?, ?)");
            ins.bind(1, o.name);
            ins.bind(2, o.identifier);
            ins.bind(3, type->id);
            ins.bind(4, conn->id);
            ins.bind(5, json_text(o.parameter));
            ins.bind(6, json_text(o.attributes));
            ins.bind(7, o.manufacturer);
            ins.bind(8, subtype);
            ins.bind(9, o.active ? 1 : 0);
            ins.exec();
            // id is the table's INTEGER PRIMARY KEY and therefore its rowid. It is read on the
            // same connection right after the insert, before another insert could replace it.
            id = s.db().getLastInsertRowid();
        } else {
            id = existing->id;
            // parameter and attributes are left out here because they change only when given.
            // default_device is not touched by an update at all.
            SQLite::Statement up(s.db(),
                                 "UPDATE local_devices SET name = ?, identifier = ?, type_id = ?, "
                                 "connection_type_id = ?, manufacturer = ?, subtype = ?, active = ? WHERE id = ?");
            up.bind(1, o.name);
            up.bind(2, o.identifier);
            up.bind(3, type->id);
            up.bind(4, conn->id);
            up.bind(5, o.manufacturer);
            up.bind(6, subtype);
            up.bind(7, o.active ? 1 : 0);
            up.bind(8, id);
            up.exec();
            // Each pair holds a column name and a pointer to the optional, so the test below asks
            // whether the option was given. An absent parameter keeps the stored text, while a
            // given but empty object overwrites it with "{}".
            for (auto [column, value] :
                 {std::pair{"parameter", &o.parameter}, std::pair{"attributes", &o.attributes}}) {
                if (!*value) continue;
                SQLite::Statement j(s.db(), std::string("UPDATE local_devices SET ") + column + " = ? WHERE id = ?");
                j.bind(1, json_text(*value));
                j.bind(2, id);
                j.exec();
            }
        }
        // Reads the row back so that the result shows what is stored, including settings the
        // update left alone. The row was inserted or found in this same unit, so the dereference
        // below has a value.
        auto row = load_device(s, id);
        auto t = load_kind(s, "device_types", "id", "", type->id);
        auto c = load_kind(s, "device_connection_types", "id", "", conn->id);
        return detail::device_from_row(*row, t, c);
    });
}

void DeviceStore::set_active(std::int64_t device_id, bool active) {
    // A session opened by hand takes effect only through commit(), so a return or an exception
    // before it discards the changes.
    base::Session s(*engine_, base::Session::Mode::write);
    if (!load_device(s, device_id)) return;
    SQLite::Statement up(s.db(), "UPDATE local_devices SET active = ? WHERE id = ?");
    up.bind(1, active ? 1 : 0);
    up.bind(2, device_id);
    up.exec();
    s.commit();
}

// Replaces the stored settings as a whole; keys missing from the new value are lost, so merging is
// up to the caller. A value that is not an object is stored as "{}".
void DeviceStore::set_parameter(std::int64_t device_id, const Json& parameter) {
    base::Session s(*engine_, base::Session::Mode::write);
    if (!load_device(s, device_id)) throw Error(_("Device does not exist"), ErrorKind::invalid);
    SQLite::Statement up(s.db(), "UPDATE local_devices SET parameter = ? WHERE id = ?");
    up.bind(1, json_text(parameter));
    up.bind(2, device_id);
    up.exec();
    s.commit();
}

void DeviceStore::remove_device(std::int64_t device_id) {
    base::Session s(*engine_, base::Session::Mode::write);
    {
        // Services are released first so that no stationkit row is left pointing at a deleted
        // device. The check for the device comes afterwards and relies on the missing commit to
        // undo this step.
        SQLite::Statement unbind(s.db(),
                                 "UPDATE stationkit SET default_device_id = NULL WHERE default_device_id = :id");
        unbind.bind(":id", device_id);
        unbind.exec();
    }
    if (!load_device(s, device_id)) return;  // rolls the unbinding back
    SQLite::Statement del(s.db(), "DELETE FROM local_devices WHERE id = ?");
    del.bind(1, device_id);
    del.exec();
    s.commit();
}

std::vector<Device> DeviceStore::prune_missing(const std::set<std::string>& present_identifiers) {
    std::vector<Device> removed;
    if (present_identifiers.empty()) return removed;
    // The loop runs over a finished copy of the list, so removing devices inside it does not
    // disturb the iteration. Inactive devices are considered too.
    for (const auto& d : list_devices({.active_only = false})) {
        std::string ident = text::trim(d.identifier);
        if (ident.empty()) continue;
        if (text::trim(d.connection_identifier) == "software") continue;
        // The trimmed identifier is compared exactly, including case, so the set must hold names
        // without blanks around them.
        if (present_identifiers.count(ident)) continue;
        // Each removal is its own commit. If one throws, the earlier ones stay deleted and the
        // list of removed devices is not returned.
        remove_device(d.id);
        removed.push_back(d);
        log().info("已移除系统中不存在的登记设备 id=%s name=%s ident=%s", d.id, d.name, ident);
    }
    return removed;
}

bool discovery_sees(const Device& device) {
    std::string conn = text::trim(device.connection_identifier);
    // These two kinds are ruled out whatever their identifier looks like.
    if (conn == "software" || conn == "bluetooth") return false;
    if (conn == "network") {
        // A queue discovery lists is named by its queue; a printer typed by
        // its address (host, host:port, scheme://…) is never enumerated.
        static const std::regex address(R"(^([a-z][a-z0-9+.-]*://.*|[^\s/]*[.:][^\s/]*)$)", std::regex::icase);
        return !std::regex_match(text::trim(device.identifier), address);
    }
    // Other connections, "direct" among them, count as visible, and so does an empty connection
    // identifier.
    return true;
}

}  // namespace tessal::models::devices
