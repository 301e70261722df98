#include "models/base.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/text.hpp"
#include "platform/fileops.hpp"

namespace tessal::models::base {

std::string database_url(std::string_view db_path) {
    std::string p(db_path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return "sqlite:///" + p;
}

// ---- Engine -----------------------------------------------------------------

namespace {

// The database holds the accounts and their sessions: only its owner may
// read it, whatever the umask. SQLite gives its -wal and -shm files the
// database's own mode; ones left wider by an older run are tightened.
//
// No descriptor of these files is opened and closed here once they exist:
// closing any descriptor of a file drops every POSIX lock this process holds
// on it, SQLite's included, and a connection opened beside the station's
// would then take itself for the last one and remove the log of the
// station's commits. restrict_to_owner works by name.
void keep_private(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    namespace files = platform::files;
    files::restrict_to_owner(files::utf8_path(path), true);
    for (const char* side : {"-wal", "-shm", "-journal"})
        files::restrict_to_owner(files::utf8_path(path + side), false);
}

}  // namespace

Engine::Engine(std::string db_path) : Engine(std::move(db_path), Options{}) {}

Engine::Engine(std::string db_path, Options options) : path_(std::move(db_path)), options_(options) {}

Engine::~Engine() = default;

Engine::Lease::Lease(Engine* engine, std::unique_ptr<SQLite::Database> db, std::uint64_t generation)
    : engine_(engine), owned_(std::move(db)), db_(owned_.get()), generation_(generation) {}

Engine::Lease::Lease(Engine* engine, SQLite::Database* shared) : engine_(engine), db_(shared) {}

Engine::Lease::Lease(Lease&& other) noexcept
    : engine_(other.engine_),
      owned_(std::move(other.owned_)),
      db_(other.db_),
      generation_(other.generation_),
      counts_write_(other.counts_write_) {
    other.engine_ = nullptr;
    other.db_ = nullptr;
}

Engine::Lease::~Lease() {
    if (!engine_ || !db_) return;
    if (counts_write_) engine_->note_write();
    if (owned_) engine_->give_back(std::move(owned_), generation_);
}

Engine::Lease Engine::connect() {
    Lease l = lease();
    l.counts_write_ = true;
    note_write();
    return l;
}

Engine::Lease Engine::lease() {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (pinned_ && pinned_thread_ == std::this_thread::get_id()) return Lease(this, pinned_);
        generation = generation_;
        if (!idle_.empty()) {
            auto db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(db), generation);
        }
    }
    keep_private(path_);
    auto db = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(options_.busy_timeout_ms);
    // Switching to WAL needs a moment of exclusive access; the busy time-out
    // above makes a second opener wait for it.
    db->exec("PRAGMA journal_mode=WAL");
    return Lease(this, std::move(db), generation);
}

void Engine::in_one_transaction(const std::function<void()>& fn) {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (pinned_ && pinned_thread_ == std::this_thread::get_id()) {
            fn();  // already inside one
            return;
        }
        generation = generation_;
    }
    keep_private(path_);
    auto db = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(options_.busy_timeout_ms);
    db->exec("BEGIN IMMEDIATE");
    auto pin = [&](SQLite::Database* to) {
        std::lock_guard lock(mutex_);
        pinned_ = to;
        pinned_thread_ = to ? std::this_thread::get_id() : std::thread::id();
    };
    pin(db.get());
    try {
        fn();
        db->exec("COMMIT");
    } catch (...) {
        pin(nullptr);
        note_write();  // a commit that failed half way may still have written
        try {
            db->exec("ROLLBACK");
        } catch (...) {
            // The connection may have rolled back by itself after the error.
        }
        throw;
    }
    pin(nullptr);
    note_write();
    db->exec("PRAGMA journal_mode=WAL");
    give_back(std::move(db), generation);
}

void Engine::give_back(std::unique_ptr<SQLite::Database> db, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) idle_.push_back(std::move(db));
    // else: the pool was disposed while this one was out; db closes here.
}

void Engine::dispose() {
    std::vector<std::unique_ptr<SQLite::Database>> closing;
    {
        std::lock_guard lock(mutex_);
        closing.swap(idle_);
        ++generation_;
    }
}

// ---- Session ----------------------------------------------------------------

Session::Session(Engine& engine, Mode mode) : engine_(engine), lease_(engine.lease()), mode_(mode) {
    db().exec(lease_.nested() ? "SAVEPOINT unit" : mode == Mode::write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = true;
}

Session::~Session() {
    if (!open_) return;
    // A commit that failed half way may still have written.
    if (mode_ == Mode::write) engine_.note_write();
    try {
        db().exec(lease_.nested() ? "ROLLBACK TO unit; RELEASE unit" : "ROLLBACK");
    } catch (...) {
        // The connection may have rolled back by itself after the error.
    }
}

void Session::commit() {
    if (!open_) return;
    db().exec(lease_.nested() ? "RELEASE unit" : "COMMIT");
    open_ = false;
    // Counted once the rows are visible: a reader that took the old count
    // before its query read either state, and sees the count move.
    if (mode_ == Mode::write) engine_.note_write();
}

// ---- identifiers ------------------------------------------------------------

std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// ---- registry ---------------------------------------------------------------

std::string TableDef::create_sql() const {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_ident(name) + " (";
    bool first = true;
    for (const auto& c : columns) {
        if (!first) sql += ", ";
        first = false;
        sql += quote_ident(c.name) + " " + c.decl;
    }
    for (const auto& c : constraints) sql += ", " + c;
    sql += ")";
    return sql;
}

const Column* TableDef::column(std::string_view n) const {
    for (const auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<TableDef> tables;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void register_table(TableDef def) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& t : r.tables) {
        if (t.name != def.name) continue;
        if (t == def) return;
        throw std::logic_error("table registered twice with different definitions: " + def.name);
    }
    r.tables.push_back(std::move(def));
}

std::vector<TableDef> registered_tables() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.tables;
}

std::optional<TableDef> find_table(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& t : r.tables)
        if (t.name == name) return t;
    return std::nullopt;
}

void create_all(Engine& engine) {
    auto tables = registered_tables();
    engine.write([&](Session& s) {
        for (const auto& t : tables) {
            if (table_exists(s, t.name)) continue;
            s.exec(t.create_sql());
            for (const auto& e : t.extra) s.exec(e);
        }
    });
}

// ---- schema helpers ---------------------------------------------------------

namespace {

// A column added to a table that has rows needs a default when it may not be
// NULL: the empty value of its type.
std::string added_decl(const std::string& decl) {
    const std::string upper = core::text::upper(decl);
    if (upper.find("NOT NULL") == std::string::npos || upper.find("DEFAULT") != std::string::npos) return decl;
    const bool number = upper.find("INT") != std::string::npos || upper.find("BOOL") != std::string::npos ||
                        upper.find("REAL") != std::string::npos;
    return decl + (number ? " DEFAULT 0" : " DEFAULT ''");
}

}  // namespace

bool table_exists(Session& s, std::string_view table) {
    SQLite::Statement q(s.db(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, std::string(table));
    return q.executeStep();
}

std::vector<std::string> column_names(Session& s, std::string_view table) {
    std::vector<std::string> names;
    SQLite::Statement q(s.db(), "PRAGMA table_info(" + quote_ident(table) + ")");
    while (q.executeStep()) names.push_back(q.getColumn(1).getString());
    return names;
}

std::vector<std::string> add_missing_columns(Session& s, const TableDef& def, const std::vector<std::string>& only) {
    std::vector<std::string> added;
    auto have = column_names(s, def.name);
    if (have.empty()) return added;
    for (const auto& c : def.columns) {
        if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
        if (std::find(have.begin(), have.end(), c.name) != have.end()) continue;
        s.exec("ALTER TABLE " + quote_ident(def.name) + " ADD COLUMN " + quote_ident(c.name) + " " +
               added_decl(c.decl));
        added.push_back(c.name);
    }
    return added;
}

std::vector<std::string> add_missing_columns(Session& s, const TableDef& def) {
    return add_missing_columns(s, def, {});
}

}  // namespace tessal::models::base
