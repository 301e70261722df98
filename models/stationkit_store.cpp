/*
 * Keeps the records of the local services in the SQLite table stationkit and enforces the rules
 * about default services. Opening the store creates the tables, then repairs an older schema,
 * fills in missing defaults and drops one obsolete row. Queries and changes run as callbacks
 * inside the engine's read and write; a change checks its rule and stores the result in one write
 * call, and those that return a service read the row back last. Services are grouped by identifier
 * and subtype, and the default flag is judged within such a group. Two free helpers prepare and
 * describe a scale's serial settings, and a third finds the weight in a scale's reply.
 */
#include "models/stationkit_store.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/jsonwrite.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/weighport.hpp"

namespace tessal::models::stationkit {

namespace {

constexpr core::logging::ModuleLogger log{"models.stationkit"};
namespace text = core::text;

// The order is fixed: read_row takes the values by position, 0 to 9, so a column added or moved
// here must be moved there as well.
const char* COLUMNS =
    "id, name, identifier, active, auto_start, is_default, description, default_device_id, subtype, parameter";

// Keeps NULL apart from 0; to_service later turns both into false.
std::optional<bool> opt_bool(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getInt64() != 0;
}
std::optional<std::string> opt_text(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

// The flags, the description, the subtype and the parameter are read as optional although table()
// declares them NOT NULL, because the table rebuilt by drop_type_subtype_unique allows NULL in
// them.
LocalServiceRow read_row(SQLite::Statement& q) {
    LocalServiceRow r;
    r.id = q.getColumn(0).getInt64();
    r.name = q.getColumn(1).getString();
    r.identifier = q.getColumn(2).getString();
    r.active = opt_bool(q.getColumn(3));
    r.auto_start = opt_bool(q.getColumn(4));
    r.is_default = opt_bool(q.getColumn(5));
    r.description = opt_text(q.getColumn(6));
    if (!q.getColumn(7).isNull()) r.default_device_id = q.getColumn(7).getInt64();
    r.subtype = opt_text(q.getColumn(8));
    r.parameter = opt_text(q.getColumn(9));
    return r;
}

// where_order goes into the SQL as it stands, so it must be fixed text from this file; values from
// callers belong in args, which are bound as text to the question marks from 1 upward.
std::vector<LocalService> query(base::Session& s, const std::string& where_order,
                                const std::vector<std::string>& args = {}) {
    SQLite::Statement q(s.db(), std::string("SELECT ") + COLUMNS + " FROM stationkit " + where_order);
    for (std::size_t i = 0; i < args.size(); ++i) q.bind(static_cast<int>(i + 1), args[i]);
    std::vector<LocalService> out;
    while (q.executeStep()) out.push_back(detail::to_service(read_row(q)));
    return out;
}

// Serves both as the existence test before a change and as the read-back after it, so callers get
// what the table really holds.
std::optional<LocalService> row_by_id(base::Session& s, std::int64_t id) {
    SQLite::Statement q(s.db(), std::string("SELECT ") + COLUMNS + " FROM stationkit WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return std::nullopt;
    return detail::to_service(read_row(q));
}

// A null subtype and "" are one group.
std::vector<LocalService> group(base::Session& s, const std::string& identifier, const std::string& subtype) {
    return query(s, "WHERE identifier = ? AND COALESCE(subtype, '') = ? ORDER BY id", {identifier, subtype});
}

// Returns the default with the lowest id, or none. exclude_id leaves out the service being edited,
// so that it cannot clash with itself.
std::optional<LocalService> default_of(base::Session& s, const std::string& identifier, const std::string& subtype,
                                       std::optional<std::int64_t> exclude_id = std::nullopt) {
    for (auto& svc : group(s, identifier, subtype))
        if (svc.is_default && (!exclude_id || svc.id != *exclude_id)) return svc;
    return std::nullopt;
}

[[noreturn]] void refuse_second_default(const LocalService& holder) {
    // A service without a name is reported by its id, so the message still points at one row.
    std::string who = holder.name.empty() ? std::to_string(holder.id) : holder.name;
    throw Error(text::fmt(_("A default service already exists for this type and subtype: %s"), who),
                ErrorKind::invalid);
}

[[noreturn]] void refuse_no_default() {
    throw Error(_("At least one default service is required for this type and subtype"), ErrorKind::invalid);
}

// The column name is spliced into the statement because SQL cannot bind one; callers pass literals
// only. An id that is not in the table changes nothing.
void set_flag(base::Session& s, const char* column, std::int64_t id, bool value) {
    SQLite::Statement up(s.db(), std::string("UPDATE stationkit SET ") + column + " = ? WHERE id = ?");
    up.bind(1, value ? 1 : 0);
    up.bind(2, id);
    up.exec();
}

// Anything but a filled object is stored as {}, so an array, a number or null never reaches the
// column. Letters outside ASCII are written as they are.
std::string parameter_text(const Json& parameter) {
    if (!parameter.is_object() || parameter.empty()) return "{}";
    return core::jsonwrite::dumps(parameter, {.ensure_ascii = false});
}

// A group left without a default (its default moved away) gets its lowest id.
void promote_lowest(base::Session& s, const std::string& identifier, const std::string& subtype) {
    // group sorts by id, which makes front() the lowest. Nothing happens for an empty group or one
    // that still has a default, so the call can safely be repeated.
    auto rest = group(s, identifier, subtype);
    if (rest.empty() || std::any_of(rest.begin(), rest.end(), [](auto& r) { return r.is_default; })) return;
    set_flag(s, "is_default", rest.front().id, true);
}

}  // namespace

// ---- records ----------------------------------------------------------------

Json detail::parse_parameter(const std::optional<std::string>& raw) { return devices::parse_json_object(raw); }

// This is where NULL stops: missing flags become false and missing texts become "", so an old row
// with a NULL subtype falls into the same group as one with "". Only default_device_id stays
// optional, since no device is a real state.
LocalService detail::to_service(const LocalServiceRow& row) {
    return LocalService{
        .id = row.id,
        .name = row.name,
        .identifier = row.identifier,
        .active = row.active.value_or(false),
        .auto_start = row.auto_start.value_or(false),
        .is_default = row.is_default.value_or(false),
        .description = row.description.value_or(""),
        .default_device_id = row.default_device_id,
        .subtype = row.subtype.value_or(""),
        .parameter = parse_parameter(row.parameter),
    };
}

// For a type without subtypes the answer is "" whatever was passed, so a leftover subtype is
// dropped without an error. Otherwise the trimmed text must equal one of the allowed subtypes
// exactly, and a missing or blank one is refused.
std::string detail::normalize_subtype(std::string_view identifier, const std::optional<std::string>& subtype) {
    auto allowed = devices::subtypes_for_type(identifier);
    std::string s = text::trim(subtype.value_or(""));
    if (allowed.empty()) return "";
    if (s.empty()) throw Error(_("This type requires a subtype"), ErrorKind::invalid);
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end())
        throw Error(text::fmt(_("Unknown subtype: %s"), s), ErrorKind::invalid);
    return s;
}

// ---- table ------------------------------------------------------------------

const base::TableDef& table() {
    // This is the shape of a newly created table. The columns are NOT NULL without a default, so
    // an INSERT has to supply a value for each one except id and default_device_id.
    static const base::TableDef def{.name = "stationkit",
                                    .columns = {{"id", "INTEGER NOT NULL PRIMARY KEY"},
                                                {"name", "VARCHAR(200) NOT NULL"},
                                                {"identifier", "VARCHAR(64) NOT NULL"},
                                                {"active", "BOOLEAN NOT NULL"},
                                                {"auto_start", "BOOLEAN NOT NULL"},
                                                {"is_default", "BOOLEAN NOT NULL"},
                                                {"description", "VARCHAR(500) NOT NULL"},
                                                {"default_device_id", "INTEGER"},
                                                {"subtype", "VARCHAR(64) NOT NULL"},
                                                {"parameter", "TEXT NOT NULL"}},
                                    .constraints = {"FOREIGN KEY(default_device_id) REFERENCES local_devices (id)"}};
    return def;
}

// The device tables are registered here too, because default_device_id refers to local_devices.
// The constructor calls this before create_all.
void register_tables() {
    base::register_table(devices::device_types_table());
    base::register_table(devices::device_connection_types_table());
    base::register_table(devices::local_devices_table());
    base::register_table(table());
}

// ---- set-up and migrations --------------------------------------------------

LocalServiceStore::LocalServiceStore(std::shared_ptr<base::Engine> engine) : engine_(std::move(engine)) {
    // The order matters: the tables must exist before their schema is repaired, and seed comes
    // last so that it works on the repaired table.
    register_tables();
    base::create_all(*engine_);
    ensure_schema();
    seed();
}

void LocalServiceStore::ensure_schema() {
    // Columns come first because both later steps name subtype and is_default in their SQL and
    // would fail on a table that lacks them. Defaults come last, after a possible rebuild has
    // turned NULL flags into 0.
    ensure_columns();
    drop_type_subtype_unique();
    backfill_defaults();
}

void LocalServiceStore::ensure_columns() {
    engine_->write([](base::Session& s) {
        auto cols = base::column_names(s, "stationkit");
        // No columns means there is no such table, and ALTER TABLE would fail on it.
        if (cols.empty()) return;
        auto has = [&](const char* c) { return std::find(cols.begin(), cols.end(), c) != cols.end(); };
        if (!has("subtype")) {
            // With a DEFAULT, SQLite gives the rows already present that value: they join the
            // group with the empty subtype, do not start by themselves, and get their default from
            // backfill_defaults.
            s.exec("ALTER TABLE stationkit ADD COLUMN subtype VARCHAR(64) DEFAULT ''");
            log().info("stationkit 表已补列 subtype");
        }
        if (!has("auto_start")) {
            s.exec("ALTER TABLE stationkit ADD COLUMN auto_start BOOLEAN DEFAULT 0");
            log().info("stationkit 表已补列 auto_start");
        }
        if (!has("is_default")) {
            s.exec("ALTER TABLE stationkit ADD COLUMN is_default BOOLEAN DEFAULT 0");
            log().info("stationkit 表已补列 is_default");
        }
    });
}

namespace {

// Names of the unique indexes of stationkit on (identifier, subtype) or on
// identifier alone, in index_list order.
std::vector<std::string> unique_indexes_on_type_subtype(SQLite::Database& conn) {
    std::map<std::int64_t, std::string> columns;
    {
        SQLite::Statement q(conn, "PRAGMA table_info(stationkit)");
        while (q.executeStep()) columns[q.getColumn(0).getInt64()] = q.getColumn(1).getString();
    }
    std::vector<std::string> found;
    if (columns.empty()) return found;
    std::vector<std::pair<std::string, bool>> indexes;
    {
        SQLite::Statement q(conn, "PRAGMA index_list(stationkit)");
        while (q.executeStep()) indexes.emplace_back(q.getColumn(1).getString(), q.getColumn(2).getInt64() != 0);
    }
    for (const auto& [name, unique] : indexes) {
        if (!unique) continue;
        std::vector<std::string> names;
        SQLite::Statement q(conn, "PRAGMA index_info(" + base::quote_ident(name) + ")");
        while (q.executeStep()) {
            // A position that is not in the map, such as the negative ones SQLite reports for the
            // rowid or an expression, is passed over.
            auto it = columns.find(q.getColumn(1).getInt64());
            if (it != columns.end()) names.push_back(it->second);
        }
        std::set<std::string> set(names.begin(), names.end());
        // Comparing as a set makes the column order irrelevant: an index on (subtype, identifier)
        // matches as well. One on (identifier, name) matches neither form and stays.
        if (set == std::set<std::string>{"identifier", "subtype"} || names == std::vector<std::string>{"identifier"})
            found.push_back(name);
    }
    return found;
}

}  // namespace

// Lets several services share a type and subtype, which a unique index from an older table would
// forbid. Indexes made by CREATE INDEX are simply dropped; one that belongs to a table constraint
// needs the table rebuilt.
void LocalServiceStore::drop_type_subtype_unique() {
    engine_->write([](base::Session& s) {
        auto& db = s.db();
        auto names = unique_indexes_on_type_subtype(db);
        if (names.empty()) return;
        std::vector<std::string> droppable;
        // SQLite names the indexes behind UNIQUE constraints sqlite_autoindex_... and refuses to
        // drop them, so they are left for the rebuild below.
        for (const auto& n : names)
            if (!n.starts_with("sqlite_autoindex_")) droppable.push_back(n);
        if (!droppable.empty()) {
            std::string joined;
            for (const auto& n : droppable) {
                db.exec("DROP INDEX IF EXISTS " + base::quote_ident(n));
                joined += (joined.empty() ? "" : ", ") + n;
            }
            log().info("stationkit 已 DROP 唯一索引: %s", joined);
        }
        // Looks again after the drops. If only ordinary indexes were in the way the work ends
        // here, and the costlier rebuild runs just for a constraint written into the table itself.
        if (unique_indexes_on_type_subtype(db).empty()) return;

        // The station's connections keep SQLite's foreign keys off: the copy
        // takes every row as it is, a device id that is gone included.
        db.exec("ALTER TABLE stationkit RENAME TO stationkit__old");
        // The new table takes the original name and has no unique constraint. Its flags and texts
        // may be NULL, unlike in table(), so that an old row with a gap can be copied instead of
        // stopping the migration.
        db.exec(
            "CREATE TABLE stationkit (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name VARCHAR(200) NOT NULL, "
            "identifier VARCHAR(64) NOT NULL, active BOOLEAN, auto_start BOOLEAN DEFAULT 0, is_default BOOLEAN "
            "DEFAULT 0, description VARCHAR(500), default_device_id INTEGER, subtype VARCHAR(64) DEFAULT '', "
            "parameter TEXT, FOREIGN KEY(default_device_id) REFERENCES local_devices (id))");
        // Both column lists are written out because columns added by ALTER TABLE sit at the end of
        // the old table, so a copy by position could mix them up. The ids are carried over, which
        // keeps references to a service valid.
        db.exec(
            "INSERT INTO stationkit (id, name, identifier, active, auto_start, is_default, description, "
            "default_device_id, subtype, parameter) SELECT id, name, identifier, active, COALESCE(auto_start, 0), "
            "COALESCE(is_default, 0), description, default_device_id, COALESCE(subtype, ''), parameter FROM "
            "stationkit__old");
        db.exec("DROP TABLE stationkit__old");
        log().info("stationkit 已重建，去掉 (identifier, subtype) 唯一约束");
    });
}

void LocalServiceStore::backfill_defaults() {
    engine_->write([](base::Session& s) {
        // The groups are gathered in full before the first UPDATE, so no SELECT is still stepping
        // through the table while its rows change.
        std::vector<std::pair<std::string, std::string>> groups;
        {
            SQLite::Statement q(s.db(),
                                "SELECT identifier, COALESCE(subtype, '') AS subtype FROM stationkit GROUP BY "
                                "identifier, COALESCE(subtype, '')");
            while (q.executeStep()) groups.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
        }
        for (const auto& [i, sub] : groups) {
            {
                // A group that already has a default is left alone, so later starts change nothing
                // here.
                SQLite::Statement has(s.db(),
                                      "SELECT 1 FROM stationkit WHERE identifier = :i AND COALESCE(subtype, '') = :s "
                                      "AND is_default = 1 LIMIT 1");
                has.bind(":i", i);
                has.bind(":s", sub);
                if (has.executeStep()) continue;
            }
            std::int64_t id;
            {
                // The lowest id becomes the default: with services 3 and 5 in a group and neither
                // flagged, 3 is chosen. promote_lowest follows the same rule.
                SQLite::Statement low(s.db(),
                                      "SELECT id FROM stationkit WHERE identifier = :i AND COALESCE(subtype, '') = :s "
                                      "ORDER BY id LIMIT 1");
                low.bind(":i", i);
                low.bind(":s", sub);
                if (!low.executeStep()) continue;
                id = low.getColumn(0).getInt64();
            }
            SQLite::Statement up(s.db(), "UPDATE stationkit SET is_default = 1 WHERE id = :id");
            up.bind(":id", id);
            up.exec();
            log().info("stationkit 已补默认服务 id=%s type=%s subtype=%s", id, i, sub);
        }
    });
}

void LocalServiceStore::seed() {
    bool removed = engine_->write([](base::Session& s) {
        std::int64_t id;
        {
            // Finds at most one row; the block closes the SELECT before the DELETE runs. The
            // result tells the caller whether there is anything to log.
            SQLite::Statement q(s.db(), "SELECT id FROM stationkit WHERE identifier = 'unsupported' LIMIT 1");
            if (!q.executeStep()) return false;
            id = q.getColumn(0).getInt64();
        }
        SQLite::Statement del(s.db(), "DELETE FROM stationkit WHERE id = ?");
        del.bind(1, id);
        del.exec();
        return true;
    });
    if (removed) log().info("已移除旧 unsupported 本机服务行");
}

// ---- queries ----------------------------------------------------------------

std::vector<LocalService> LocalServiceStore::list_services(ListServicesOptions options) {
    return engine_->read([&](base::Session& s) {
        // A NULL in active does not match active = 1, so such a row counts as inactive here just
        // as it does in to_service.
        return query(s, options.active_only ? "WHERE active = 1 ORDER BY id" : "ORDER BY id");
    });
}

std::optional<LocalService> LocalServiceStore::get(std::string_view identifier, GetOptions options) {
    return engine_->read([&](base::Session& s) -> std::optional<LocalService> {
        // The default sorts first and the lowest id decides otherwise, so a group without a
        // default still yields a service. The active flag is not looked at: the caller must check
        // it. The subtype is compared as given, without trimming.
        auto rows = query(s, "WHERE identifier = ? AND COALESCE(subtype, '') = ? ORDER BY is_default DESC, id LIMIT 1",
                          {std::string(identifier), options.subtype});
        if (rows.empty()) return std::nullopt;
        return rows.front();
    });
}

std::optional<LocalService> LocalServiceStore::get_by_id(std::int64_t service_id) {
    return engine_->read([&](base::Session& s) { return row_by_id(s, service_id); });
}

// Tells a caller which other service holds the default of a group; passing the edited service as
// exclude_id gives the one that set_is_default would name in its refusal.
std::optional<LocalService> LocalServiceStore::find_default_peer(std::string_view identifier,
                                                                 FindDefaultPeerOptions options) {
    return engine_->read(
        [&](base::Session& s) { return default_of(s, std::string(identifier), options.subtype, options.exclude_id); });
}

// ---- changes ----------------------------------------------------------------

LocalService LocalServiceStore::upsert(const UpsertOptions& o) {
    std::string identifier = text::trim(o.identifier);
    std::string name = text::trim(o.name);
    // The identifier stands in for a blank name. If both are blank, the identifier check on the
    // next line reports it.
    if (name.empty()) name = identifier;
    if (identifier.empty()) throw Error(_("Service identifier cannot be empty"), ErrorKind::invalid);
    // Checked before the write begins, so a bad subtype is refused without touching the database.
    std::string subtype = detail::normalize_subtype(identifier, o.subtype);
    return engine_->write([&](base::Session& s) {
        // Each call inserts a new row, even if the group already has services. Without an explicit
        // choice the newcomer becomes the default exactly when the group has none; asking for the
        // flag while another service holds it is refused.
        auto holder = default_of(s, identifier, subtype);
        bool is_default = o.is_default.value_or(!holder);
        if (is_default && holder) refuse_second_default(*holder);
        SQLite::Statement ins(s.db(),
                              "INSERT INTO stationkit (name, identifier, active, auto_start, is_default, description, "
                              "default_device_id, subtype, parameter) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '{}')");
        ins.bind(1, name);
        ins.bind(2, identifier);
        ins.bind(3, o.active ? 1 : 0);
        ins.bind(4, o.auto_start ? 1 : 0);
        ins.bind(5, is_default ? 1 : 0);
        ins.bind(6, text::trim(o.description));
        // Binding without a value stores NULL, which means that no device is bound.
        if (o.default_device_id) ins.bind(7, *o.default_device_id);
        else ins.bind(7);
        ins.bind(8, subtype);
        ins.exec();
        // id is an INTEGER PRIMARY KEY and therefore SQLite's rowid, so the last insert's rowid
        // finds the new row.
        return *row_by_id(s, s.db().getLastInsertRowid());
    });
}

LocalService LocalServiceStore::update(std::int64_t service_id, const UpdateOptions& o) {
    std::string name = text::trim(o.name);
    if (name.empty()) throw Error(_("Service name cannot be empty"), ErrorKind::invalid);
    return engine_->write([&](base::Session& s) {
        auto row = row_by_id(s, service_id);
        if (!row) throw Error(_("Service does not exist"), ErrorKind::invalid);
        // The identifier comes from the stored row, since an update cannot change a service's
        // type; the new subtype has to be allowed for that type.
        std::string subtype = detail::normalize_subtype(row->identifier, o.subtype);
        const bool moving = subtype != row->subtype;
        // A service that changes group meets the target group's default like a newcomer.
        std::optional<LocalService> target_default;
        // The lookup is skipped only for a default that stays in its group, as it has no rival to
        // meet. Only an explicit request for the flag is refused; a plain move gives way further
        // down.
        if (moving || !row->is_default) target_default = default_of(s, row->identifier, subtype, service_id);
        if (o.is_default.value_or(false) && target_default) refuse_second_default(*target_default);

        {
            SQLite::Statement up(s.db(), "UPDATE stationkit SET name = ?, subtype = ? WHERE id = ?");
            up.bind(1, name);
            up.bind(2, subtype);
            up.bind(3, service_id);
            up.exec();
        }
        // An unset description keeps the stored one, while an empty text clears it.
        if (o.description) {
            SQLite::Statement up(s.db(), "UPDATE stationkit SET description = ? WHERE id = ?");
            up.bind(1, text::trim(*o.description));
            up.bind(2, service_id);
            up.exec();
        }
        // Two levels of optional carry three wishes: the outer one unset leaves the device as it
        // is, the inner one empty unbinds it, and a value binds that device.
        if (o.default_device_id) {
            SQLite::Statement up(s.db(), "UPDATE stationkit SET default_device_id = ? WHERE id = ?");
            if (*o.default_device_id) up.bind(1, **o.default_device_id);
            else up.bind(1);
            up.bind(2, service_id);
            up.exec();
        }
        // An explicit choice wins. Without one, a default moving into a group that has its own
        // loses the flag; moving into a group without one, it keeps it.
        if (o.is_default) set_flag(s, "is_default", service_id, *o.is_default);
        // The default flag does not travel into a group that already has one.
        else if (moving && row->is_default && target_default) set_flag(s, "is_default", service_id, false);

        // Read after the updates, so the service is already counted in its new group.
        auto after = group(s, row->identifier, subtype);
        bool has_default = std::any_of(after.begin(), after.end(), [](auto& r) { return r.is_default; });
        // An unset choice does not equal false and goes to the other branch. There the service
        // takes the flag if its group has no default: a plain service moved into an empty group
        // becomes its default. Giving up the only default is refused, after the row was changed,
        // so this relies on write undoing its work when the callback throws.
        if (o.is_default == false) {
            if (!after.empty() && !has_default) refuse_no_default();
        } else if (!has_default) {
            set_flag(s, "is_default", service_id, true);
        }
        // The group left behind may have lost its default; row still holds the values from before
        // the update, so row->subtype names that old group.
        if (moving && row->is_default) promote_lowest(s, row->identifier, row->subtype);
        return *row_by_id(s, service_id);
    });
}

LocalService LocalServiceStore::set_is_default(std::int64_t service_id, bool is_default) {
    return engine_->write([&](base::Session& s) {
        auto row = row_by_id(s, service_id);
        if (!row) throw Error(_("Service does not exist"), ErrorKind::invalid);
        // Setting the flag on a service that already has it passes without a search for rivals.
        if (is_default && !row->is_default)
            if (auto holder = default_of(s, row->identifier, row->subtype, service_id)) refuse_second_default(*holder);
        set_flag(s, "is_default", service_id, is_default);
        // The flag is cleared first and the group examined afterwards. With services 1 (default)
        // and 2, clearing 1 is refused; make_default(2) is the way to hand the flag over.
        if (!is_default) {
            auto after = group(s, row->identifier, row->subtype);
            if (!after.empty() && std::none_of(after.begin(), after.end(), [](auto& r) { return r.is_default; }))
                refuse_no_default();
        }
        return *row_by_id(s, service_id);
    });
}

LocalService LocalServiceStore::make_default(std::int64_t service_id) {
    return engine_->write([&](base::Session& s) {
        auto row = row_by_id(s, service_id);
        if (!row) throw Error(_("Service does not exist"), ErrorKind::invalid);
        // Clears the flag on the others instead of refusing, so this also repairs a group with
        // several defaults. Both steps share one write call.
        for (const auto& other : group(s, row->identifier, row->subtype))
            if (other.id != service_id && other.is_default) set_flag(s, "is_default", other.id, false);
        set_flag(s, "is_default", service_id, true);
        return *row_by_id(s, service_id);
    });
}

void LocalServiceStore::remove(std::int64_t service_id) {
    engine_->write([&](base::Session& s) {
        auto row = row_by_id(s, service_id);
        // Removing a service that is already gone is not an error. Otherwise the row is deleted
        // before promote_lowest runs, so it can be neither counted nor chosen.
        if (!row) return;
        SQLite::Statement del(s.db(), "DELETE FROM stationkit WHERE id = ?");
        del.bind(1, service_id);
        del.exec();
        if (row->is_default) promote_lowest(s, row->identifier, row->subtype);
    });
}

// Replaces the whole stored parameter; nothing is merged, so a caller changing one key must pass
// the others too. An unknown id raises, unlike in the setters below.
LocalService LocalServiceStore::set_parameter(std::int64_t service_id, const Json& parameter) {
    return engine_->write([&](base::Session& s) {
        if (!row_by_id(s, service_id)) throw Error(_("Service does not exist"), ErrorKind::invalid);
        SQLite::Statement up(s.db(), "UPDATE stationkit SET parameter = ? WHERE id = ?");
        up.bind(1, parameter_text(parameter));
        up.bind(2, service_id);
        up.exec();
        return *row_by_id(s, service_id);
    });
}

// An unknown id is ignored. The default flag is not touched, so a service switched off can remain
// its group's default.
void LocalServiceStore::set_active(std::int64_t service_id, bool active) {
    engine_->write([&](base::Session& s) {
        if (row_by_id(s, service_id)) set_flag(s, "active", service_id, active);
    });
}

void LocalServiceStore::set_auto_start(std::int64_t service_id, bool auto_start) {
    engine_->write([&](base::Session& s) {
        if (row_by_id(s, service_id)) set_flag(s, "auto_start", service_id, auto_start);
    });
}

void LocalServiceStore::set_default_device(std::int64_t service_id, std::optional<std::int64_t> device_id) {
    engine_->write([&](base::Session& s) {
        // An unknown service is ignored. The device id is stored without looking it up in
        // local_devices; no value clears the binding.
        if (!row_by_id(s, service_id)) return;
        SQLite::Statement up(s.db(), "UPDATE stationkit SET default_device_id = ? WHERE id = ?");
        if (device_id) up.bind(1, *device_id);
        else up.bind(1);
        up.bind(2, service_id);
        up.exec();
    });
}

// ---- scale helpers ----------------------------------------------------------

Json serial_cfg_from_service(const LocalService* service, const devices::Device* device) {
    const Json* service_map = nullptr;
    if (service && service->parameter && service->parameter->is_object()) {
        auto it = service->parameter->find("serial");
        if (it != service->parameter->end() && it->is_object()) service_map = &*it;
    }
    Json cfg = service_map ? *service_map : Json::object();
    // An empty "serial" map counts as no setting at all, so the source then reads "none" or
    // "device.fallback".
    const bool from_service = service_map && !service_map->empty();
    std::string source = from_service ? "service.parameter" : "none";
    bool has_port = cfg.contains("port") && text::is_set(cfg["port"]);
    if (device && !has_port) {
        std::string port = services::weighport::device_com_port(device->identifier, device->name);
        if (!port.empty()) {
            cfg["port"] = port;
            source = from_service ? "service.parameter+device.port" : "device.fallback";
        }
    }
    // Written last, so a "_source" key in the stored map cannot pass for the real origin.
    cfg["_source"] = source;
    return cfg;
}

std::string serial_cfg_log(const Json& cfg) {
    // The fallbacks serve the log line only and are not written back to cfg. A cfg that is not an
    // object yields a line made of fallbacks.
    auto value_or = [&](const char* key, nlohmann::json fallback) -> nlohmann::json {
        if (cfg.is_object() && cfg.contains(key) && text::is_set(cfg[key])) return nlohmann::json(cfg[key]);
        return fallback;
    };
    auto truth = [&](const char* key) { return cfg.is_object() && cfg.contains(key) && text::is_set(cfg[key]); };
    nlohmann::json values = {
        {"port", value_or("port", "")},        {"baudrate", value_or("baudrate", 9600)},
        {"bytesize", value_or("bytesize", 8)}, {"parity", value_or("parity", "N")},
        {"stopbits", value_or("stopbits", 1)}, {"rtscts", truth("rtscts")},
        {"xonxoff", truth("xonxoff")},         {"_source", value_or("_source", "?")},
    };
    return text::fill_named(
        "port=%(port)s baud=%(baudrate)s bytesize=%(bytesize)s parity=%(parity)s stopbits=%(stopbits)s "
        "rtscts=%(rtscts)s xonxoff=%(xonxoff)s source=%(_source)s",
        values);
}

std::optional<double> extract_scale_weight(const std::optional<Json>& raw, const devices::Device*) {
    if (!raw || !raw->is_object()) return std::nullopt;
    // The first key with a usable number wins, and a text that is no number passes the turn on:
    // {"weight": "abc", "net_weight": 1.25} gives 1.25. A weight of 0 is a reading, not a gap.
    auto number_in = [](const Json& m) -> std::optional<double> {
        for (const char* key : {"weight", "net_weight", "value"}) {
            auto it = m.find(key);
            if (it == m.end() || it->is_null()) continue;
            if (it->is_number()) return it->get<double>();
            if (it->is_string())
                if (auto v = text::to_real(it->get<std::string>())) return v;
        }
        return std::nullopt;
    };
    // Tries the forms of a reply in order: keys at the top, the same keys inside "data", and last
    // a bare number in "payload". The last form needs "ok" to be set, so {"ok": true, "payload":
    // 0.48} gives 0.48 and the same reply with false gives none.
    if (auto v = number_in(*raw)) return v;
    if (auto d = raw->find("data"); d != raw->end() && d->is_object())
        if (auto v = number_in(*d)) return v;
    auto ok = raw->find("ok");
    auto payload = raw->find("payload");
    if (ok != raw->end() && text::is_set(*ok) && payload != raw->end() && payload->is_number())
        return payload->get<double>();
    return std::nullopt;
}

}  // namespace tessal::models::stationkit
