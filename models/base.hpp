#pragma once
// The shared way every store reaches mobile.db: one Engine per database file
// handing out pooled connections, a unit of work per store call, and the one
// registry of table definitions from which missing tables are created.
//
// Typical store:
//
//   MyStore::MyStore(std::shared_ptr<base::Engine> engine) : engine_(std::move(engine)) {
//       register_tables();            // explicit: static libraries drop unreferenced objects
//       base::create_all(*engine_);   // every registered table, not only ours
//       engine_->write([](base::Session& s) {
//           for (auto& col : base::add_missing_columns(s, my_table()))
//               log.info("my_table 表已补列 %s", col);
//       });
//   }
//   std::optional<Row> MyStore::get(int id) {
//       return engine_->read([&](base::Session& s) -> std::optional<Row> {
//           SQLite::Statement q(s.db(), "SELECT ... WHERE id = ?");
//           q.bind(1, id);
//           if (!q.executeStep()) return std::nullopt;
//           return Row{...};          // copy the values out; never hand out the statement
//       });
//   }
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

namespace tessal::models::base {

inline constexpr const char* DB_NAME = "mobile.db";

// "sqlite:///" + the path with forward slashes.
std::string database_url(std::string_view db_path);

// Connections to one database file. Every connection is opened in WAL mode
// with a busy time-out, so the UI loop and worker threads can write at once
// (a writer waits for another instead of failing). Thread-safe.
class Engine {
public:
    struct Options {
        int busy_timeout_ms = 5000;
    };
    explicit Engine(std::string db_path);
    Engine(std::string db_path, Options options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::string& path() const { return path_; }
    std::string url() const { return database_url(path_); }

    // A pooled connection, returned to the pool when the lease ends. Use it
    // on one thread at a time. The engine must outlive its leases. A bare
    // lease may write: it counts as a write.
    class Lease {
    public:
        Lease(Engine* engine, std::unique_ptr<SQLite::Database> db, std::uint64_t generation);
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        SQLite::Database& db() { return *db_; }
        // The connection of an open in_one_transaction, lent to a unit inside it.
        bool nested() const { return !owned_; }

    private:
        explicit Lease(Engine* engine, SQLite::Database* shared);
        Engine* engine_;
        std::unique_ptr<SQLite::Database> owned_;
        SQLite::Database* db_;
        std::uint64_t generation_ = 0;
        // A bare lease may write at any moment while it is out: counted as a
        // write when it is taken and again when it comes back.
        bool counts_write_ = false;
        friend class Engine;
    };
    Lease connect();

    // Grows with every write through this engine (a committed write unit, a
    // bare lease); equal values mean nothing was written in between, so a
    // value read before a query tells whether its result is still current.
    std::uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

    // Closes every idle pooled connection; connections in use are closed when
    // returned. The engine stays usable: the next call opens a new connection.
    void dispose();

    // Runs fn(Session&) in one unit of work: a connection and a transaction of
    // its own. write() takes the write lock at the start (BEGIN IMMEDIATE, so
    // concurrent writers queue on the busy time-out instead of failing on a
    // lock upgrade) and commits when fn returns; read() commits nothing. An
    // exception rolls the transaction back and propagates.
    template <class F>
    auto write(F&& fn);
    template <class F>
    auto read(F&& fn);

    // Runs fn, and every unit of work and lease this thread takes on this
    // engine meanwhile, in one transaction on one connection: each unit is a
    // savepoint of it, and nothing is committed unless fn returns (a failure
    // half way leaves the file as it was). WAL is switched on after the
    // commit, so a file opened in another journal mode keeps it on failure.
    // Other threads' writers wait for the commit.
    void in_one_transaction(const std::function<void()>& fn);

private:
    friend class Lease;
    friend class Session;
    Lease lease();
    void note_write() { writes_.fetch_add(1, std::memory_order_acq_rel); }
    void give_back(std::unique_ptr<SQLite::Database> db, std::uint64_t generation);

    std::string path_;
    Options options_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<SQLite::Database>> idle_;
    std::uint64_t generation_ = 0;
    // The connection of the open in_one_transaction and the thread it serves.
    SQLite::Database* pinned_ = nullptr;
    std::thread::id pinned_thread_;
    std::atomic<std::uint64_t> writes_{0};
};

// One unit of work: a leased connection with an open transaction. The
// destructor rolls back unless commit() was called.
class Session {
public:
    enum class Mode { read, write };
    Session(Engine& engine, Mode mode);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SQLite::Database& db() { return lease_.db(); }
    // Shortcut for statements without results; returns the changed row count.
    int exec(const std::string& sql) { return db().exec(sql); }
    void commit();

private:
    Engine& engine_;
    Engine::Lease lease_;
    Mode mode_;
    bool open_ = false;
};

template <class F>
auto Engine::write(F&& fn) {
    Session s(*this, Session::Mode::write);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Session&>>) {
        fn(s);
        s.commit();
    } else {
        auto result = fn(s);
        s.commit();
        return result;
    }
}

template <class F>
auto Engine::read(F&& fn) {
    Session s(*this, Session::Mode::read);
    return fn(s);
}

// ---- identifiers ----------------------------------------------------------

// "name" with inner quotes doubled: safe for any table or column name.
std::string quote_ident(std::string_view name);

// ---- the table registry ---------------------------------------------------

struct Column {
    std::string name;
    std::string decl = {};  // type and constraints, e.g. "INTEGER NOT NULL DEFAULT 0"
    bool operator==(const Column&) const = default;
};

struct TableDef {
    std::string name;
    std::vector<Column> columns = {};
    std::vector<std::string> constraints = {};  // table constraints, e.g. "UNIQUE (a, b)"
    std::vector<std::string> extra = {};        // statements run after creation (indexes)
    bool operator==(const TableDef&) const = default;

    std::string create_sql() const;  // CREATE TABLE IF NOT EXISTS ...
    const Column* column(std::string_view name) const;
};

// Adds a table definition to the shared registry. Registering the same
// definition again is a no-op; a different definition under a taken name is a
// programming error (std::logic_error). Call it from your store's module
// (a register_tables() function its constructor calls) rather than from a
// static initialiser, which a static library may drop.
void register_table(TableDef def);

// Every registered definition, in registration order.
std::vector<TableDef> registered_tables();
std::optional<TableDef> find_table(std::string_view name);

// Creates the registered tables that do not exist yet on the engine's file.
void create_all(Engine& engine);

// ---- schema helpers (inside a unit of work) -------------------------------

bool table_exists(Session& s, std::string_view table);
// Column names in table order (PRAGMA table_info); empty when no such table.
std::vector<std::string> column_names(Session& s, std::string_view table);
// Adds every column of def absent from the stored table (ALTER TABLE ADD
// COLUMN) and returns the names added, in definition order, for the caller
// to log. Nothing happens when the table does not exist.
std::vector<std::string> add_missing_columns(Session& s, const TableDef& def);
// Same, for a selection of columns of def.
std::vector<std::string> add_missing_columns(Session& s, const TableDef& def, const std::vector<std::string>& only);

}  // namespace tessal::models::base
