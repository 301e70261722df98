/*
 * Stores preferences as text in one SQLite table and converts them to truth values or integers
 * only when they are read. Construction registers and creates the table, rebuilds it if its key is
 * not unique, then seeds it; that order matters because the upserts need a unique key to conflict
 * on. Reads go through get_param, and the typed getters fall back to the caller's default when the
 * text is missing or does not parse. Writes turn a SettingValue into text first, then compare and
 * store it inside one engine write.
 */
#include "models/settings.hpp"

#include <charconv>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "models/tabledata.hpp"

namespace tessal::models::settings {

namespace {

constexpr core::logging::ModuleLogger log{"models.settings"};

// Optional sign, then digits (leading zeros allowed), nothing else.
std::optional<std::int64_t> parse_int(std::string_view t) {
    if (t.empty()) return std::nullopt;
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts none for an unsigned type. A second
    // sign, as in "+-5", therefore fails.
    if (t.front() == '+' || t.front() == '-') {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
    // Rejects overflow of 64 bits and leftovers: "12a" stops at the "a", short of the end.
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    // The magnitude of INT64_MIN, 9223372036854775808, is one more than INT64_MAX. It fits only
    // the unsigned type, so it is returned as a constant rather than negated.
    constexpr std::uint64_t max_neg = static_cast<std::uint64_t>(INT64_MAX) + 1;
    if (negative) {
        if (magnitude > max_neg) return std::nullopt;
        return magnitude == max_neg ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// The lambda names its return type because the branches yield different ones. A double takes the
// text form that text_of gives its JSON value.
std::optional<std::string> to_stored(const SettingValue& value) {
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return std::nullopt;
            else if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
            else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(v);
            else if constexpr (std::is_same_v<T, double>) return core::text::text_of(nlohmann::json(v));
            else return v;
        },
        value.value());
}

bool as_bool(const std::optional<std::string>& raw, bool default_value) {
    return tabledata::as_bool(raw, default_value);
}

// The column order is relied on: the rebuild takes key from position 0 and value from position 1.
const base::TableDef& table() {
    static const base::TableDef def{
        .name = TABLE, .columns = {{"key", "VARCHAR(256) NOT NULL PRIMARY KEY"}, {"value", "TEXT NOT NULL"}}};
    return def;
}

void register_tables() { base::register_table(table()); }

namespace {

// True when some unique index covers exactly the key column.
bool key_is_unique(base::Session& s) {
    // Names are collected first so that the listing statement is closed before each index is
    // inspected. A text primary key appears here too, through the unique index SQLite makes for
    // it.
    std::vector<std::string> unique;
    {
        SQLite::Statement q(s.db(), "SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1");
        q.bind(1, std::string(TABLE));
        while (q.executeStep()) unique.push_back(q.getColumn(0).getString());
    }
    for (const auto& index : unique) {
        SQLite::Statement c(s.db(), "SELECT group_concat(name) FROM pragma_index_info(?)");
        c.bind(1, index);
        // An index on key and value gives "key,value" and does not count, since it still lets a
        // key repeat. An index on expressions alone has no column names and gives NULL.
        if (c.executeStep() && !c.getColumn(0).isNull() && c.getColumn(0).getString() == "key") return true;
    }
    return false;
}

// An older file may hold the table without its key constraint (and with
// repeated keys or NULL values): rebuild it, the last row of a key winning.
void rebuild_without_key_constraint(base::Session& s) {
    // Without a unique index on key, SQLite would refuse the ON CONFLICT (key) clauses in init and
    // set_param.
    if (!base::table_exists(s, TABLE) || key_is_unique(s)) return;
    // The declarations come from table(), so a rebuilt table matches a newly created one.
    s.exec("CREATE TABLE local_settings__new (" + table().columns[0].name + " " + table().columns[0].decl + ", " +
           table().columns[1].name + " " + table().columns[1].decl + ")");
    // With rowid 3 holding ("lang", "en") and rowid 7 ("lang", "fr"), only "fr" is copied. Rows
    // with a NULL key are dropped, and NULL values become empty text to satisfy NOT NULL.
    s.exec(
        "INSERT INTO local_settings__new (key, value) SELECT key, COALESCE(value, '') FROM local_settings "
        "WHERE rowid IN (SELECT max(rowid) FROM local_settings WHERE key IS NOT NULL GROUP BY key)");
    // The old table must go first, since the rename needs its name free.
    s.exec("DROP TABLE local_settings");
    s.exec("ALTER TABLE local_settings__new RENAME TO local_settings");
    log().info("local_settings 表已重建主键");
}

}  // namespace

SettingsStore::SettingsStore(std::shared_ptr<base::Engine> engine) : engine_(std::move(engine)) {
    register_tables();
    base::create_all(*engine_);
    engine_->write([](base::Session& s) { rebuild_without_key_constraint(s); });
    init(false);
}

std::unique_ptr<SettingsStore> SettingsStore::from_data_dir(const std::filesystem::path& data_dir,
                                                            FromDataDirOptions options) {
    // SQLite can create the database file but not the folder it lies in.
    std::filesystem::create_directories(data_dir);
    return std::make_unique<SettingsStore>(std::make_shared<base::Engine>((data_dir / options.db_name).string()));
}

void SettingsStore::init(bool force) {
    // Read before the write begins, so the database is not held during file access.
    auto rows = tabledata::load_seed("settings.csv", "key");
    engine_->write([&](base::Session& s) {
        // Prepared once and reused for each row. If rows repeat a key, the last one wins under
        // force; otherwise the first inserted stays.
        SQLite::Statement insert(s.db(), force ? "INSERT INTO local_settings (key, value) VALUES (?, ?) "
                                                 "ON CONFLICT (key) DO UPDATE SET value = excluded.value"
                                               : "INSERT INTO local_settings (key, value) VALUES (?, ?) "
                                                 "ON CONFLICT (key) DO NOTHING");
        for (const auto& row : rows) {
            auto k = row.find("key");
            // Only the key is trimmed; the value is stored as loaded.
            std::string key = core::text::trim(k == row.end() ? "" : k->second);
            if (key.empty()) continue;
            auto v = row.find("value");
            std::string text = v == row.end() ? "" : v->second;
            insert.bind(1, key);
            insert.bind(2, text);
            insert.exec();
            // SQLite refuses new bindings on a statement that has run until it is reset.
            insert.reset();
        }
    });
    // The count is of rows loaded, including blank keys and keys already present, not of rows
    // inserted.
    log().info("本地系统参数已初始化 force=%s count=%s", force, rows.size());
}

std::optional<std::string> SettingsStore::get_param(std::string_view key) {
    return engine_->read([&](base::Session& s) -> std::optional<std::string> {
        SQLite::Statement q(s.db(), "SELECT value FROM local_settings WHERE key = ?");
        q.bind(1, std::string(key));
        if (!q.executeStep()) return std::nullopt;
        // A NULL cell (only an outside writer could leave one) reads as no value.
        if (q.getColumn(0).isNull()) return std::nullopt;
        return q.getColumn(0).getString();
    });
}

// Empty stored text is a value and is returned as it is; only an absent one gives the default.
std::string SettingsStore::get_param(std::string_view key, std::string_view default_value) {
    auto v = get_param(key);
    return v ? *v : std::string(default_value);
}

bool SettingsStore::get_bool(std::string_view key, bool default_value) {
    auto raw = get_param(key);
    if (!raw) return default_value;
    return as_bool(raw, default_value);
}

// " 42 " gives 42, while "4.5", empty text and numbers outside 64 bits give the default.
std::int64_t SettingsStore::get_int(std::string_view key, std::int64_t default_value) {
    auto raw = get_param(key);
    if (!raw) return default_value;
    return parse_int(core::text::trim(*raw)).value_or(default_value);
}

std::optional<std::string> SettingsStore::set_param(std::string_view key, const SettingValue& value) {
    auto stored = to_stored(value);
    // Reading the old text and changing the row share one write, so the text returned is the one
    // this call found before its change.
    return engine_->write([&](base::Session& s) -> std::optional<std::string> {
        std::optional<std::string> old;
        {
            SQLite::Statement q(s.db(), "SELECT value FROM local_settings WHERE key = ?");
            q.bind(1, std::string(key));
            if (q.executeStep()) old = q.getColumn(0).getString();
        }
        // Deleting a key that has no row does nothing and returns none. A deleted key listed in
        // settings.csv comes back at the next init.
        if (!stored) {
            if (old) {
                SQLite::Statement d(s.db(), "DELETE FROM local_settings WHERE key = ?");
                d.bind(1, std::string(key));
                d.exec();
            }
            return old;
        }
        // With "5" stored, setting 5 writes nothing, while setting 7 stores "7"; both return "5".
        if (old && *old == *stored) return old;
        // An upsert: a key another writer inserted meanwhile is updated, not a failure.
        SQLite::Statement u(s.db(),
                            "INSERT INTO local_settings (key, value) VALUES (?, ?) "
                            "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
        u.bind(1, std::string(key));
        u.bind(2, *stored);
        u.exec();
        return old;
    });
}

// Acts on the shared engine itself, so other holders of that pointer see it disposed too.
void SettingsStore::close() { engine_->dispose(); }

}  // namespace tessal::models::settings
