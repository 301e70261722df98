/*
 * Keeps the table of languages: creates and upgrades it, fills it from seed data, and serves
 * lookups, ordering and switching on or off. The constructor has to add the sequence column before
 * it seeds, because the seeding insert writes that column. Reads go from SELECT_LANGS through
 * read_row to to_lang, which is where gaps in a row get their defaults. Seeding inserts only codes
 * that are not stored yet, so a changed order or activation survives the next start.
 */
#include "models/languages.hpp"

#include <set>

#include "core/logging.hpp"
#include "core/text.hpp"

namespace tessal::models::languages {

namespace {

constexpr core::logging::ModuleLogger log{"models.languages"};
using core::text::lower;
using core::text::trim;

// read_row reads these columns by position 0 to 12, so both must change together. The trailing
// space lets callers append WHERE or ORDER BY directly.
const char* SELECT_LANGS =
    "SELECT id, name, code, iso_code, active, direction, date_format, time_format, week_start, grouping, "
    "decimal_point, thousands_sep, sequence FROM local_languages ";

std::optional<std::string> opt_text(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

LanguageRow read_row(SQLite::Statement& q) {
    LanguageRow r;
    if (!q.getColumn(0).isNull()) r.id = q.getColumn(0).getInt64();
    r.name = q.getColumn(1).getString();
    r.code = q.getColumn(2).getString();
    r.iso_code = opt_text(q.getColumn(3));
    if (!q.getColumn(4).isNull()) r.active = q.getColumn(4).getInt64() != 0;
    r.direction = opt_text(q.getColumn(5));
    r.date_format = opt_text(q.getColumn(6));
    r.time_format = opt_text(q.getColumn(7));
    r.week_start = opt_text(q.getColumn(8));
    r.grouping = opt_text(q.getColumn(9));
    r.decimal_point = opt_text(q.getColumn(10));
    r.thousands_sep = opt_text(q.getColumn(11));
    if (!q.getColumn(12).isNull()) r.sequence = q.getColumn(12).getInt64();
    return r;
}

// Works in the caller's session, so activate and deactivate can look up and change a row in one
// unit of work. The code must match exactly; find is the tolerant lookup.
std::optional<Language> get_in(base::Session& s, std::string_view code) {
    SQLite::Statement q(s.db(), std::string(SELECT_LANGS) + "WHERE code = ? LIMIT 1");
    q.bind(1, std::string(code));
    if (!q.executeStep()) return std::nullopt;
    return read_row(q).to_lang();
}

void set_active(base::Session& s, std::int64_t id, bool active) {
    SQLite::Statement u(s.db(), "UPDATE local_languages SET active = ? WHERE id = ?");
    u.bind(1, active ? 1 : 0);
    u.bind(2, id);
    u.exec();
}

std::optional<std::int64_t> parse_int(std::string_view t) {
    auto v = core::text::to_int(t);
    // to_int accepts blanks around; the text here is already stripped, and a
    // decimal point or junk gives none.
    return v;
}

// NULL and an empty string are treated alike: both give the fallback.
std::string set_or(const std::optional<std::string>& v, const char* fallback) {
    return v && !v->empty() ? *v : std::string(fallback);
}

}  // namespace

// The ISO code wins when there is one: iso_code "pt_BR" with code "pt" gives "pt_BR", and an empty
// iso_code gives "pt".
std::string Language::po_stem() const { return trim(!iso_code.empty() ? iso_code : code); }

Language LanguageRow::to_lang() const {
    Language l{.name = name, .code = code};
    l.id = id.value_or(0);
    l.iso_code = iso_code && !iso_code->empty() ? *iso_code : code;
    l.active = active.value_or(false);
    l.direction = set_or(direction, "ltr");
    l.date_format = set_or(date_format, "%m/%d/%Y");
    l.time_format = set_or(time_format, "%H:%M:%S");
    l.week_start = set_or(week_start, "7");
    l.grouping = set_or(grouping, "[3,0]");
    l.decimal_point = set_or(decimal_point, ".");
    // Only NULL gets the default here. An empty thousands separator is a valid setting that means
    // no grouping mark, whereas an empty decimal point above is replaced.
    l.thousands_sep = thousands_sep ? *thousands_sep : ",";
    l.sequence = sequence.value_or(0);
    return l;
}

namespace {

// Sets every optional field except id, which ensure_defaults relies on when it dereferences them
// without a check.
LanguageRow row_from_csv(const tabledata::Row& seed) {
    auto cell = [&](const char* col) -> std::optional<std::string> {
        auto it = seed.find(col);
        if (it == seed.end()) return std::nullopt;
        return it->second;
    };
    auto filled = [&](const char* col, const char* fallback) {
        auto v = cell(col);
        return trim(v && !v->empty() ? *v : std::string(fallback));
    };
    LanguageRow r;
    r.code = trim(cell("code").value_or(""));
    r.name = trim(cell("name").value_or(""));
    auto iso = cell("iso_code");
    auto code = cell("code");
    // Takes the first non-empty cell of iso_code and code; if both are missing or empty the result
    // is an empty string, not NULL.
    r.iso_code = trim(iso && !iso->empty() ? *iso : code && !code->empty() ? *code : std::string());
    r.active = tabledata::as_bool(cell("active"), false);
    // Lower-casing comes first so that "Left-to-Right" also becomes "ltr". A value outside the two
    // long forms is kept in lower case.
    std::string dir = lower(filled("direction", "ltr"));
    if (dir == "left-to-right") dir = "ltr";
    if (dir == "right-to-left") dir = "rtl";
    r.direction = dir;
    r.date_format = filled("date_format", "%m/%d/%Y");
    r.time_format = filled("time_format", "%H:%M:%S");
    r.week_start = filled("week_start", "7");
    r.grouping = filled("grouping", "[3,0]");
    // The separators bypass filled on purpose of content: trimming would destroy a separator that
    // is itself a space, and an empty cell must stay empty. Only a missing column gets the
    // default.
    r.decimal_point = cell("decimal_point").value_or(".");
    r.thousands_sep = cell("thousands_sep").value_or(",");
    // Text that is not a whole number counts as 0.
    r.sequence = parse_int(filled("sequence", "0")).value_or(0);
    return r;
}

}  // namespace

const base::TableDef& table() {
    // The name is unique as well as the code, so a seed row with a new code but an already stored
    // name makes the insert fail.
    static const base::TableDef def{.name = TABLE,
                                    .columns = {{"id", "INTEGER NOT NULL PRIMARY KEY"},
                                                {"name", "VARCHAR(128) NOT NULL"},
                                                {"code", "VARCHAR(32) NOT NULL"},
                                                {"iso_code", "VARCHAR(32) NOT NULL"},
                                                {"active", "BOOLEAN NOT NULL"},
                                                {"direction", "VARCHAR(8) NOT NULL"},
                                                {"date_format", "VARCHAR(32) NOT NULL"},
                                                {"time_format", "VARCHAR(32) NOT NULL"},
                                                {"week_start", "VARCHAR(8) NOT NULL"},
                                                {"grouping", "VARCHAR(32) NOT NULL"},
                                                {"decimal_point", "VARCHAR(8) NOT NULL"},
                                                {"thousands_sep", "VARCHAR(8) NOT NULL"},
                                                {"sequence", "INTEGER NOT NULL"}},
                                    .constraints = {"CONSTRAINT local_languages_code_uniq UNIQUE (code)",
                                                    "CONSTRAINT local_languages_name_uniq UNIQUE (name)"}};
    return def;
}

void register_tables() { base::register_table(table()); }

LanguageStore::LanguageStore(std::shared_ptr<base::Engine> engine) : engine_(std::move(engine)) {
    // create_all needs the table registered, and ensure_columns needs it created, before
    // ensure_defaults can insert.
    register_tables();
    base::create_all(*engine_);
    ensure_columns();
    ensure_defaults();
}

std::unique_ptr<LanguageStore> LanguageStore::from_data_dir(const std::filesystem::path& data_dir,
                                                            FromDataDirOptions options) {
    // SQLite can create the database file but not the folder it lies in. An existing folder is
    // left as it is.
    std::filesystem::create_directories(data_dir);
    return std::make_unique<LanguageStore>(std::make_shared<base::Engine>((data_dir / options.db_name).string()));
}

void LanguageStore::ensure_columns() {
    engine_->write([](base::Session& s) {
        auto cols = base::column_names(s, TABLE);
        if (cols.empty()) return;
        if (std::find(cols.begin(), cols.end(), "sequence") != cols.end()) return;
        // Existing rows start with sequence 0, so they all tie and are listed by name until
        // reorder numbers them.
        s.exec("ALTER TABLE local_languages ADD COLUMN sequence INTEGER DEFAULT 0");
        log().info("local_languages 表已补列 sequence");
    });
}

void LanguageStore::ensure_defaults() {
    auto rows = tabledata::load_seed("languages.csv", "code");
    engine_->write([&](base::Session& s) {
        for (const auto& seed : rows) {
            auto it = seed.find("code");
            std::string code = trim(it == seed.end() ? "" : it->second);
            if (code.empty()) continue;
            SQLite::Statement q(s.db(), "SELECT 1 FROM local_languages WHERE code = ?");
            q.bind(1, code);
            // A stored language is left alone even when its seed row has changed. A code repeated
            // in the seed data is skipped too, because the first insert is already visible in this
            // session.
            if (q.executeStep()) continue;
            q.reset();
            auto r = row_from_csv(seed);
            SQLite::Statement i(s.db(),
                                "INSERT INTO local_languages (name, code, iso_code, active, direction, date_format, "
                                "time_format, week_start, grouping, decimal_point, thousands_sep, sequence) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            i.bind(1, r.name);
            i.bind(2, r.code);
            i.bind(3, *r.iso_code);
            i.bind(4, *r.active ? 1 : 0);
            i.bind(5, *r.direction);
            i.bind(6, *r.date_format);
            i.bind(7, *r.time_format);
            i.bind(8, *r.week_start);
            i.bind(9, *r.grouping);
            i.bind(10, *r.decimal_point);
            i.bind(11, *r.thousands_sep);
            i.bind(12, *r.sequence);
            i.exec();
        }
    });
    // Counts the seed rows read, not the rows inserted.
    log().info("语言种子已就绪 count=%s", rows.size());
}

std::vector<Language> LanguageStore::all(AllOptions options) {
    return engine_->read([&](base::Session& s) {
        std::vector<Language> out;
        // The name settles ties in sequence, which keeps the order stable for rows that share a
        // number.
        SQLite::Statement q(s.db(), std::string(SELECT_LANGS) + (options.active_only ? "WHERE active != 0 " : "") +
                                        "ORDER BY sequence, name");
        while (q.executeStep()) out.push_back(read_row(q).to_lang());
        return out;
    });
}

std::optional<Language> LanguageStore::get(std::string_view code) {
    return engine_->read([&](base::Session& s) { return get_in(s, code); });
}

std::optional<Language> LanguageStore::find(std::string_view token) {
    std::string t = trim(token);
    if (t.empty()) return std::nullopt;
    // An exact code is preferred, so another language that matches only when case is ignored
    // cannot take its place.
    if (auto exact = get(t)) return exact;
    std::string low = lower(t);
    // Inactive languages are searched too. The first match in list order wins: "PT_br" finds the
    // language with code "pt_BR".
    for (auto& l : all())
        if (lower(l.code) == low || lower(l.iso_code) == low || lower(l.po_stem()) == low) return l;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> LanguageStore::get_installed() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& l : all({.active_only = true})) out.emplace_back(l.code, l.name);
    return out;
}

// Listed codes are numbered from 0 and the others follow in their present order. With de, en and
// fr stored, the list fr, xx, fr gives fr 0, skips the unknown xx and the repeated fr, then gives
// de 1 and en 2.
void LanguageStore::reorder(const std::vector<std::string>& codes) {
    engine_->write([&](base::Session& s) {
        std::set<std::string> placed;
        std::int64_t counter = 0;
        SQLite::Statement u(s.db(), "UPDATE local_languages SET sequence = ? WHERE id = ?");
        // One statement serves all updates; the reset is needed before the next call can bind new
        // values.
        auto number = [&](std::int64_t id) {
            u.bind(1, counter++);
            u.bind(2, id);
            u.exec();
            u.reset();
        };
        for (const auto& code : codes) {
            if (placed.count(code)) continue;
            SQLite::Statement q(s.db(), "SELECT id FROM local_languages WHERE code = ?");
            q.bind(1, code);
            if (!q.executeStep()) continue;
            auto id = q.getColumn(0).getInt64();
            // Ends the lookup before the same table is updated.
            q.reset();
            number(id);
            placed.insert(code);
        }
        // The remaining rows are read completely before any of them is renumbered, since the
        // updates change the very column they are sorted by.
        std::vector<std::pair<std::int64_t, std::string>> rest;
        {
            SQLite::Statement q(s.db(), "SELECT id, code FROM local_languages ORDER BY sequence, name");
            while (q.executeStep()) rest.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getString());
        }
        for (const auto& [id, code] : rest)
            if (!placed.count(code)) number(id);
    });
    // Counts the codes passed in, including unknown and repeated ones.
    log().info("语言顺序已更新 count=%s", codes.size());
}

std::optional<Language> LanguageStore::activate(std::string_view code) {
    return engine_->write([&](base::Session& s) -> std::optional<Language> {
        auto l = get_in(s, code);
        if (!l) return std::nullopt;
        set_active(s, l->id, true);
        // The record was read before the update, so the flag is set by hand to match the stored
        // row.
        l->active = true;
        return l;
    });
}

std::optional<Language> LanguageStore::deactivate(std::string_view code) {
    return engine_->write([&](base::Session& s) -> std::optional<Language> {
        auto l = get_in(s, code);
        if (!l) return std::nullopt;
        // Looks for another active language in the same write unit as the change, so the answer
        // still holds when the flag is cleared.
        SQLite::Statement q(s.db(), "SELECT 1 FROM local_languages WHERE code != ? AND active != 0 LIMIT 1");
        q.bind(1, std::string(code));
        bool others = q.executeStep();
        q.reset();
        if (!others) {
            log().warning("拒绝停用唯一可用语言 code=%s", code);
            // A refusal returns the language unchanged, so a caller can tell it from success by
            // active still being true. An unknown code gives an empty result instead.
            return l;
        }
        set_active(s, l->id, false);
        l->active = false;
        return l;
    });
}

// Disposes the engine itself, which affects everyone who shares the pointer given to the
// constructor.
void LanguageStore::close() { engine_->dispose(); }

}  // namespace tessal::models::languages
