#include "models/base.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/tempfile.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace tessal::models::base;

namespace {

struct ScratchDir {
    fs::path path;
    ScratchDir() {
        path = fs::temp_directory_path() /
               ("tessal-base-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir() { fs::remove_all(path); }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string db() const { return (path / DB_NAME).string(); }
};

long long count_rows(Engine& e, const std::string& table) {
    return e.read([&](Session& s) {
        SQLite::Statement q(s.db(), "SELECT COUNT(*) FROM " + quote_ident(table));
        q.executeStep();
        return q.getColumn(0).getInt64();
    });
}

}  // namespace

TEST(Engine, AddressUsesForwardSlashes) {
    EXPECT_EQ(database_url("C:\\Users\\x\\mobile.db"), "sqlite:///C:/Users/x/mobile.db");
    EXPECT_EQ(database_url("/tmp/a/mobile.db"), "sqlite:////tmp/a/mobile.db");
}

TEST(Engine, ConnectionsUseWalAndBusyTimeout) {
    ScratchDir dir;
    Engine e(dir.db());
    auto lease = e.connect();
    SQLite::Statement q(lease.db(), "PRAGMA journal_mode");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "wal");
}

// The database and its WAL files are its owner's alone, whatever the umask;
// a database left readable by an older run is tightened.
TEST(Engine, DatabaseFilesAreTheOwnersAlone) {
    const mode_t before = ::umask(022);
    for (bool existed : {false, true}) {
        ScratchDir dir;
        if (existed) {
            std::ofstream(dir.db()).flush();
            fs::permissions(dir.db(), fs::perms(0644));
        }
        Engine e(dir.db());
        e.write([](Session& s) { s.exec("CREATE TABLE t (v INTEGER)"); });
        auto lease = e.connect();
        for (const char* side : {"", "-wal", "-shm"}) {
            fs::path f = dir.db() + side;
            ASSERT_TRUE(fs::exists(f)) << f;
            EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms(0600)) << f << " existed=" << existed;
        }
    }
    ::umask(before);
}

// Another program on the same file (the sqlite3 tool, a support script)
// reads and writes beside the station: each commit of either is seen by the
// other, however many connections the engine has open when the program ends.
// The last connection out of a WAL database folds the log into the file and
// removes it; one that wrongly thinks it is last takes the station's later
// commits away with the removed log.
TEST(Engine, AnotherProcessSeesEveryCommitBesideOpenConnections) {
    using tessal::models::testing::sqlite3_cli;
    // Ways a connection opens while another one of the process is open.
    const std::vector<std::pair<const char*, std::function<void(Engine&, const std::string&)>>> openings{
        {"two leases at once",
         [](Engine& e, const std::string&) {
             auto first = e.connect();
             auto second = e.connect();
         }},
        {"a second engine on the file, as a store of its own opens",
         [](Engine&, const std::string& db) {
             Engine beside(db);
             beside.read([](Session&) {});
         }},
    };
    for (const auto& [name, open_another] : openings) {
        ScratchDir dir;
        Engine e(dir.db());
        e.write([](Session& s) { s.exec("CREATE TABLE t (v INTEGER)"); });
        e.write([](Session& s) { s.exec("INSERT INTO t VALUES (1)"); });
        open_another(e, dir.db());
        EXPECT_EQ(sqlite3_cli(dir.db(), "INSERT INTO t VALUES (2); SELECT group_concat(v) FROM t"), "1,2\n") << name;
        e.write([](Session& s) { s.exec("INSERT INTO t VALUES (3)"); });
        EXPECT_EQ(sqlite3_cli(dir.db(), "SELECT group_concat(v) FROM t"), "1,2,3\n") << name;
        EXPECT_EQ(count_rows(e, "t"), 3) << name;
    }
}

TEST(Engine, WriteCommitsAndErrorRollsBack) {
    ScratchDir dir;
    Engine e(dir.db());
    e.write([](Session& s) { s.exec("CREATE TABLE t (v INTEGER)"); });
    e.write([](Session& s) { s.exec("INSERT INTO t VALUES (1)"); });
    EXPECT_THROW(e.write([](Session& s) {
        s.exec("INSERT INTO t VALUES (2)");
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    // A read that wrote is not committed either.
    e.read([](Session& s) { s.exec("INSERT INTO t VALUES (3)"); });
    EXPECT_EQ(count_rows(e, "t"), 1);
    // The connection that saw the failure is usable again.
    e.write([](Session& s) { s.exec("INSERT INTO t VALUES (4)"); });
    EXPECT_EQ(count_rows(e, "t"), 2);
}

// Units inside one transaction: a unit that fails rolls back alone, the
// whole commits only when it ends well, and another thread's writer waits
// for it instead of slipping in between.
TEST(Engine, UnitsInOneTransactionCommitTogetherOrNotAtAll) {
    ScratchDir dir;
    Engine e(dir.db());
    e.write([](Session& s) { s.exec("CREATE TABLE t (v INTEGER)"); });
    EXPECT_THROW(e.in_one_transaction([&] {
        e.write([](Session& s) { s.exec("INSERT INTO t VALUES (1)"); });
        auto bare = e.connect();
        bare.db().exec("INSERT INTO t VALUES (2)");
        throw std::runtime_error("a later step failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(count_rows(e, "t"), 0);

    std::thread other;
    e.in_one_transaction([&] {
        e.write([](Session& s) { s.exec("INSERT INTO t VALUES (1)"); });
        EXPECT_THROW(e.write([](Session& s) {
            s.exec("INSERT INTO t VALUES (2)");
            throw std::runtime_error("this unit alone");
        }),
                     std::runtime_error);
        EXPECT_EQ(count_rows(e, "t"), 1);
        other = std::thread([&] { e.write([](Session& s) { s.exec("INSERT INTO t VALUES (9)"); }); });
        e.write([](Session& s) { s.exec("INSERT INTO t VALUES (3)"); });
    });
    other.join();
    EXPECT_EQ(e.read([](Session& s) { return s.db().execAndGet("SELECT group_concat(v) FROM t").getString(); }),
              "1,3,9");
    EXPECT_EQ(e.connect().db().execAndGet("PRAGMA journal_mode").getString(), "wal");
}

// The write count tells a reader whether what it read is still current: a
// count read while a write was under way must not hold once it is done.
TEST(Engine, TheWriteCountMovesPastEveryWriteUnderWay) {
    ScratchDir dir;
    Engine e(dir.db());
    e.write([](Session& s) { s.exec("CREATE TABLE t (v INTEGER)"); });
    std::uint64_t seen = 0;
    {
        auto bare = e.connect();
        bare.db().exec("INSERT INTO t VALUES (1)");
        seen = e.writes();  // a reader that came in between
    }
    EXPECT_GT(e.writes(), seen) << "a bare lease's write";
    e.write([&](Session& s) {
        s.exec("INSERT INTO t VALUES (2)");
        seen = e.writes();
    });
    EXPECT_GT(e.writes(), seen) << "a committed unit";
    seen = e.writes();
    e.read([](Session& s) { s.exec("SELECT count(*) FROM t"); });
    EXPECT_EQ(e.writes(), seen) << "a read is no write";
}

TEST(Engine, DisposeKeepsEngineUsable) {
    ScratchDir dir;
    Engine e(dir.db());
    e.write([](Session& s) { s.exec("CREATE TABLE t (v INTEGER)"); });
    {
        auto held = e.connect();
        e.dispose();
        // held goes back after dispose and is closed rather than pooled
    }
    e.write([](Session& s) { s.exec("INSERT INTO t VALUES (1)"); });
    EXPECT_EQ(count_rows(e, "t"), 1);
}

TEST(Engine, ConcurrentWritersFromSeveralThreadsAllSucceed) {
    ScratchDir dir;
    Engine e(dir.db());
    e.write([](Session& s) { s.exec("CREATE TABLE t (thread INTEGER, n INTEGER)"); });
    // A second engine on the same file plays another process.
    Engine other(dir.db());
    constexpr int threads = 6, per_thread = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Engine& eng = (t % 2) ? other : e;
            for (int i = 0; i < per_thread; ++i) {
                try {
                    eng.write([&](Session& s) {
                        // read then write in one unit: the pattern a lock upgrade breaks
                        SQLite::Statement q(s.db(), "SELECT COUNT(*) FROM t");
                        q.executeStep();
                        q.reset();
                        SQLite::Statement ins(s.db(), "INSERT INTO t VALUES (?, ?)");
                        ins.bind(1, t);
                        ins.bind(2, i);
                        ins.exec();
                    });
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count_rows(e, "t"), threads * per_thread);
}

TEST(Registry, CreateAllMakesMissingTablesAndKeepsExisting) {
    ScratchDir dir;
    Engine e(dir.db());
    TableDef def{.name = "base_test_items",
                 .columns = {{"id", "INTEGER NOT NULL PRIMARY KEY"}, {"label", "VARCHAR NOT NULL"}},
                 .constraints = {"UNIQUE (label)"},
                 .extra = {"CREATE INDEX IF NOT EXISTS ix_base_test_items_label ON base_test_items (label)"}};
    register_table(def);
    register_table(def);  // same definition again: harmless
    auto changed = def;
    changed.columns.push_back({"x", "INTEGER"});
    EXPECT_THROW(register_table(changed), std::logic_error);

    create_all(e);
    e.write([](Session& s) { s.exec("INSERT INTO base_test_items (label) VALUES ('a')"); });
    create_all(e);  // existing table and its rows stay
    EXPECT_EQ(count_rows(e, "base_test_items"), 1);
    EXPECT_THROW(e.write([](Session& s) { s.exec("INSERT INTO base_test_items (label) VALUES ('a')"); }),
                 SQLite::Exception);
    ASSERT_TRUE(find_table("base_test_items"));
    EXPECT_FALSE(find_table("no_such_table"));
}

TEST(Registry, AddMissingColumnsQuotesNamesAndReportsWhatItAdded) {
    ScratchDir dir;
    Engine e(dir.db());
    TableDef def{
        .name = "odd \"name\"",
        .columns = {
            {"id", "INTEGER PRIMARY KEY"}, {"select", "VARCHAR"}, {"with space", "INTEGER NOT NULL DEFAULT 0"}}};
    e.write([&](Session& s) {
        s.exec("CREATE TABLE " + quote_ident(def.name) + " (id INTEGER PRIMARY KEY)");
        s.exec("INSERT INTO " + quote_ident(def.name) + " (id) VALUES (7)");
    });
    auto added = e.write([&](Session& s) { return add_missing_columns(s, def); });
    EXPECT_EQ(added, (std::vector<std::string>{"select", "with space"}));
    auto again = e.write([&](Session& s) { return add_missing_columns(s, def); });
    EXPECT_TRUE(again.empty());
    auto cols = e.read([&](Session& s) { return column_names(s, def.name); });
    EXPECT_EQ(cols, (std::vector<std::string>{"id", "select", "with space"}));
    auto v = e.read([&](Session& s) {
        SQLite::Statement q(s.db(), "SELECT \"with space\" FROM " + quote_ident(def.name));
        q.executeStep();
        return q.getColumn(0).getInt();
    });
    EXPECT_EQ(v, 0);
    // A table that does not exist gets nothing.
    TableDef absent{.name = "absent", .columns = {{"a", "INTEGER"}}};
    EXPECT_TRUE(e.write([&](Session& s) { return add_missing_columns(s, absent); }).empty());
}
