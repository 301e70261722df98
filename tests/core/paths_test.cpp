/*
 * Checks how the program's folders are chosen from environment variables and marker files, and how
 * an older database is brought into the data folder. Tests lay out files below a scratch folder,
 * call the path functions and then look at the returned path, the disk and the captured log.
 * data_dir only answers where the folder is, while ensure_data_dir creates it and may rename or
 * copy a database there. The per-user files are placed under "home" in the scratch folder, where
 * ensure_data_dir is expected to find them.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "tests/core/scratch_env.hpp"

namespace fs = std::filesystem;
namespace paths = tessal::core::paths;
namespace lg = tessal::core::logging;
using tessal::testing::file_mtime_ns;
using tessal::testing::own_executable;
using tessal::testing::read_file;
using tessal::testing::ScratchEnv;
using tessal::testing::set_file_times;
using tessal::testing::write_file;

namespace {

// Keeps the bare message without time, level or logger name, so tests can compare whole strings.
struct MessageCapture : lg::Handler {
    std::vector<std::string> messages;
    void emit(const lg::Record& r) override { messages.push_back(r.message); }
};

// Records of core.paths while the test runs.
struct PathsLog {
    std::shared_ptr<MessageCapture> cap = std::make_shared<MessageCapture>();
    // The level is set here so that INFO records get through whatever the root logger's level is.
    // The destructor takes the handler off and lets the logger inherit its level again, so one
    // case's records do not land in the next one's list.
    PathsLog() {
        auto& l = lg::get_logger("core.paths");
        l.set_level(lg::INFO);
        l.add_handler(cap);
    }
    ~PathsLog() {
        auto& l = lg::get_logger("core.paths");
        l.remove_handler(cap);
        l.set_level(std::nullopt);
    }
};

// A database in WAL mode whose rows are all still in its log.
struct WalDatabase {
    // The connection stays open as long as the object lives. This matters to the tests: when the
    // last connection closes, SQLite writes the log back into the main file and deletes the -wal
    // file.
    sqlite3* db = nullptr;
    explicit WalDatabase(const fs::path& p, int rows) {
        fs::create_directories(p.parent_path());
        EXPECT_EQ(sqlite3_open(p.string().c_str(), &db), SQLITE_OK);
        // The order counts. WAL mode is switched on before the table is made, so the table itself
        // is in the log too, and automatic checkpoints are off so that nothing moves it to the
        // main file. A copy of the main file alone would therefore lack even table t.
        exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v INTEGER)");
        for (int i = 0; i < rows; ++i) exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    }
    ~WalDatabase() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
};

// Gives -1 when the file cannot be opened or has no table t, which keeps a lost log apart from an
// empty table (0). Opening read-only means a missing file is not created by asking. The handle is
// closed even after a failed open, as SQLite requires, and finalizing a null statement does
// nothing.
int rows_in(const fs::path& p) {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(p.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

}  // namespace

TEST(DataDir, FolderRulesWithEnvironmentOverrides) {
    // std::nullopt stands for a variable that is not set, "" for one set to nothing. "DB" and
    // "STORE" are placeholders, replaced by real paths once the scratch folder exists.
    struct Case {
        const char* what;
        std::optional<std::string> db_dir, use_storage, storage;
        bool gitkeep;
        const char* expect;  // "db", "storage" or "local"
    };
    // The rows amount to this order: a non-empty PELMAR_DB_DIR wins; next a non-empty storage
    // folder, if the switch is exactly "1" or .gitkeep is gone; otherwise the database folder
    // under the root. So switch "0" does not forbid storage: with .gitkeep gone, the storage
    // folder is still taken.
    const std::vector<Case> cases = {
        {"nothing set", {}, {}, {}, true, "local"},
        {"empty PELMAR_DB_DIR counts as unset", "", {}, {}, true, "local"},
        {"PELMAR_DB_DIR wins", "DB", {}, {}, true, "db"},
        {"PELMAR_DB_DIR wins over storage", "DB", "1", "STORE", false, "db"},
        {"use storage without a storage folder", {}, "1", {}, true, "local"},
        {"use storage with an empty storage folder", {}, "1", "", false, "local"},
        {"use storage even while .gitkeep exists", {}, "1", "STORE", true, "storage"},
        {"only the exact text 1 counts", {}, "true", "STORE", true, "local"},
        {"no trimming of the switch", {}, " 1", "STORE", true, "local"},
        {"storage given, .gitkeep present", {}, {}, "STORE", true, "local"},
        {"storage given, .gitkeep gone", {}, {}, "STORE", false, "storage"},
        {"switch 0 with .gitkeep gone still takes storage", {}, "0", "STORE", false, "storage"},
    };
    for (const auto& c : cases) {
        ScratchEnv env;
        fs::path root = env.dir() / "app";
        fs::create_directories(root / "database");
        if (c.gitkeep) write_file(root / "database" / ".gitkeep", "");
        fs::path db = env.dir() / "db", store = env.dir() / "store";
        auto sub = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
            if (!v) return std::nullopt;
            if (*v == "DB") return db.string();
            if (*v == "STORE") return store.string();
            return v;
        };
        ScratchEnv::set("PELMAR_APP_ROOT", root.string());
        ScratchEnv::set("PELMAR_DB_DIR", sub(c.db_dir));
        // Passed on unchanged, so that " 1" arrives with its space.
        ScratchEnv::set("PELMAR_USE_VEXL_STORAGE", c.use_storage);
        ScratchEnv::set("VEXL_APP_STORAGE_DATA", sub(c.storage));
        fs::path expect = std::string(c.expect) == "db"        ? db
                          : std::string(c.expect) == "storage" ? store
                                                               : root / "database";
        EXPECT_EQ(paths::data_dir(), expect) << c.what;
        // Asking for the folder must leave the disk alone; creating it is the work of
        // ensure_data_dir.
        EXPECT_FALSE(fs::exists(db) || fs::exists(store)) << c.what << ": data_dir created a folder";
    }
}

TEST(DataDir, GitkeepOfAnyKindCountsAndEachCallRereads) {
    ScratchEnv env;
    fs::path root = env.dir() / "app";
    fs::create_directories(root / "database" / ".gitkeep");  // a folder standing as the marker
    ScratchEnv::set("PELMAR_APP_ROOT", root.string());
    ScratchEnv::set("VEXL_APP_STORAGE_DATA", (env.dir() / "store").string());
    EXPECT_EQ(paths::data_dir(), root / "database");
    // Nothing but the marker changes between the two calls, so a result remembered from the first
    // would fail the next check.
    fs::remove(root / "database" / ".gitkeep");
    EXPECT_EQ(paths::data_dir(), env.dir() / "store");
    ScratchEnv::set("PELMAR_DB_DIR", "relative/db");
    // A relative override comes back as written, not resolved against the working folder.
    EXPECT_EQ(paths::data_dir(), fs::path("relative/db"));
}

#ifdef _WIN32
// Folders outside the ANSI code page, as under a user named in Chinese: the
// C runtime's narrow copy of the variable would name another folder.
TEST(DataDir, WindowsFolderNamesOutsideTheCodePage) {
    ScratchEnv env;
    const fs::path store = env.dir() / fs::path(u8"张三/AppData/Roaming/收银");
    const fs::path db = env.dir() / fs::path(u8"数据 库");
    ScratchEnv::set("PELMAR_APP_ROOT", (env.dir() / "app").string());
    // Set through the wide call because path::string() goes through the narrow code page, which
    // may have no characters for these names.
    ASSERT_EQ(_wputenv_s(L"VEXL_APP_STORAGE_DATA", store.wstring().c_str()), 0);
    EXPECT_EQ(paths::data_dir(), store);
    ASSERT_EQ(_wputenv_s(L"PELMAR_DB_DIR", db.wstring().c_str()), 0);
    EXPECT_EQ(paths::data_dir(), db);
}
#endif

TEST(AppSrcRoot, RulesInOrder) {
    ScratchEnv env;
    fs::path t = env.dir();
    // Paths are relative to the case's own folder. The file named by here is not created: the rule
    // works from its path and from the markers around it.
    struct Case {
        const char* what;
        std::vector<std::string> make_dirs, make_files;
        std::string here;
        std::vector<std::string> search;
        std::string expect;
    };
    // A folder named exactly "core" gives its parent, if that holds a lingokit folder or a
    // main.corvel file. Otherwise the search list is tried. In the "passed over" row s1/data is a
    // file, so s1 has one of the two folders and loses to s2, which has both, although s1 comes
    // first. With no entry holding both, s1 with lingokit alone still beats the grandparent, which
    // is the last resort.
    const std::vector<Case> cases = {
        {"core folder whose parent holds lingokit", {"a/core", "a/lingokit"}, {}, "a/core/paths.cpp", {"s"}, "a"},
        {"core folder whose parent holds the entry file", {"a/core"}, {"a/main.corvel"}, "a/core/paths.cpp", {}, "a"},
        {"entry marker must be a file",
         {"a/core", "a/main.corvel", "s/lingokit", "s/data"},
         {},
         "a/core/paths.cpp",
         {"s"},
         "s"},
        {"folder name is case-sensitive",
         {"a/Core", "a/lingokit", "s/lingokit", "s/data"},
         {},
         "a/Core/paths.cpp",
         {"s"},
         "s"},
        {"search entry with lingokit only is passed over",
         {"a/core", "s1/lingokit", "s2/lingokit", "s2/data"},
         {"s1/data"},
         "a/core/paths.cpp",
         {"missing", "s1", "s2"},
         "s2"},
        {"an entry with one of the two wins over the grandparent",
         {"a/lib", "s1/lingokit", "s2/data"},
         {},
         "a/lib/paths.cpp",
         {"missing", "s1", "s2"},
         "s1"},
        {"no marker anywhere gives the grandparent", {"a/lib"}, {}, "a/lib/paths.cpp", {"s"}, "a"},
    };
    for (const auto& c : cases) {
        // The distance from the first element is the row's index, so the third case works in
        // folder "2" and the markers of one case cannot be seen by another. This needs c to be a
        // reference, since a copy would have an unrelated address.
        fs::path base = t / std::to_string(&c - cases.data());
        for (const auto& d : c.make_dirs) fs::create_directories(base / d);
        for (const auto& f : c.make_files) write_file(base / f, "x");
        std::vector<fs::path> search;
        for (const auto& s : c.search) search.push_back(base / s);
        EXPECT_EQ(paths::detail::app_src_root_from(base / c.here, search), base / c.expect) << c.what;
    }
}

TEST(AppSrcRoot, EmptySearchEntryIsTheWorkingFolder) {
    ScratchEnv env;
    fs::create_directories(env.dir() / "w" / "lingokit");
    fs::create_directories(env.dir() / "w" / "data");
    fs::path before = fs::current_path();
    // The working folder belongs to the whole process, so it is changed just for the one call and
    // put back before the result is compared. The expected "." is compared as text and does not
    // depend on it.
    fs::current_path(env.dir() / "w");
    fs::path got = paths::detail::app_src_root_from(env.dir() / "x" / "lib" / "paths.cpp", {""});
    fs::current_path(before);
    EXPECT_EQ(got, fs::path("."));
}

TEST(AppSrcRoot, OverrideAndThisBuild) {
    ScratchEnv env;
    // An empty override counts as unset, so the call falls through to the build's own root.
    ScratchEnv::set("PELMAR_APP_ROOT", "");
#if defined(_WIN32)
    // The build lays its folder out as an installed program's: the root is
    // where the program is, never the checkout it was built from.
    EXPECT_EQ(fs::weakly_canonical(paths::app_src_root()), fs::weakly_canonical(own_executable().parent_path()));
#else
    // This checkout is laid out as an application root.
    EXPECT_EQ(fs::weakly_canonical(paths::app_src_root()), fs::weakly_canonical(TESSAL_SOURCE_ROOT));
#endif
    ScratchEnv::set("PELMAR_APP_ROOT", "some/root");
    EXPECT_EQ(paths::app_src_root(), fs::path("some/root"));
}

TEST(InstallDir, OverrideElseExecutableFolder) {
    ScratchEnv env;
    fs::path exe_dir = own_executable().parent_path();
    ScratchEnv::set("PELMAR_INSTALL_DIR", "");
    EXPECT_EQ(paths::install_dir(), exe_dir);
    // thirdparty_dir follows install_dir, so the one override moves both.
    EXPECT_EQ(paths::thirdparty_dir(), exe_dir / "thirdparty");
    ScratchEnv::set("PELMAR_INSTALL_DIR", "/opt/tessal");
    EXPECT_EQ(paths::install_dir(), fs::path("/opt/tessal"));
    EXPECT_EQ(paths::thirdparty_dir(), fs::path("/opt/tessal/thirdparty"));
}

TEST(EnsureDataDir, RowsStillInTheLogTravelWithTheOlderFile) {
    // The main file alone is not enough here, because the 25 rows are in the -wal file beside it.
    // In the data folder the older file is renamed if nobody holds it and copied if somebody does;
    // a per-user file is copied either way.
    struct Case {
        const char* what;
        bool per_user;   // the file lies in .pelmar_app (copied) rather than the data folder
        bool held_open;  // a connection still has it open
        bool legacy_stays;
        const char* log;
    };
    const Case cases[] = {
        {"left behind by a writer that stopped", false, false, false, "SQLite 已重命名 dazo_accounts.db → %s"},
        {"held open by a live writer", false, true, true, "SQLite 已拷贝 dazo_accounts.db → %s（原文件仍被占用）"},
        {"per-user file left behind", true, false, true, "已从旧目录拷贝 dazo_accounts.db → %s"},
        {"per-user file held open", true, true, true, "已从旧目录拷贝 dazo_accounts.db → %s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchEnv env;
        PathsLog log;
        fs::path data = env.dir() / "data";
        ScratchEnv::set("PELMAR_DB_DIR", data.string());
        fs::path legacy = (c.per_user ? env.dir() / "home" / ".pelmar_app" : data) / "dazo_accounts.db";
        // Declared outside the branch so that the connection stays open through ensure_data_dir
        // and the checks after it.
        std::optional<WalDatabase> writer;
        if (c.held_open) {
            writer.emplace(legacy, 25);
        } else {
            // The files of a live writer, copied: what a crash leaves on disk.
            fs::path live = env.dir() / "live.db";
            // Both files are copied while w is open, since closing it would empty the log into
            // live.db and remove it. w closes at the end of this branch, and nothing then holds
            // the copied pair. The -shm file can be left out because SQLite rebuilds it from the
            // log.
            WalDatabase w(live, 25);
            fs::create_directories(legacy.parent_path());
            fs::copy_file(live, legacy);
            fs::copy_file(fs::path(live.string() + "-wal"), fs::path(legacy.string() + "-wal"));
        }
        // Guards the setup: without a log the row counts below would prove nothing about it.
        ASSERT_TRUE(fs::exists(legacy.string() + "-wal"));

        paths::ensure_data_dir();
        // Had the log been left behind, this would give -1, as the main file has no table t.
        EXPECT_EQ(rows_in(data / "mobile.db"), 25);
        EXPECT_EQ(fs::exists(legacy), c.legacy_stays);
        if (!c.legacy_stays) {
            // After a rename the log must not remain under the old name, away from its database.
            EXPECT_FALSE(fs::exists(legacy.string() + "-wal"));
        }
        if (c.held_open) {
            writer->exec("INSERT INTO t VALUES (99)");  // the old file stays usable by its owner
            // 25 rows and the one just added: the live writer's file was neither moved nor cut off
            // from its log.
            EXPECT_EQ(rows_in(legacy), 26);
        }
        ASSERT_EQ(log.cap->messages.size(), 1u);
        std::string want = c.log;
        want.replace(want.find("%s"), 2, (data / "mobile.db").string());
        EXPECT_EQ(log.cap->messages[0], want);
    }
}

TEST(EnsureDataDir, CarriesOverOneOlderDatabaseFile) {
    // expect_content of std::nullopt means that no mobile.db may appear. legacy_stays is checked
    // just for rows that put an older file in the data folder; for the per-user rows its value has
    // no effect.
    struct Case {
        const char* what;
        bool data_mobile, data_legacy, home_mobile, home_legacy;
        std::optional<std::string> expect_content;  // of mobile.db afterwards
        bool legacy_stays;
        std::optional<std::string> expect_log;
    };
    // The first source found wins: an existing mobile.db ends the search, then the older file in
    // the data folder, then the per-user mobile.db, then the per-user older file. The contents are
    // plain words, not databases, so the carrying over must also work for a file that SQLite
    // cannot read.
    const std::vector<Case> cases = {
        {"nothing to carry", false, false, false, false, std::nullopt, false, std::nullopt},
        {"both files in the data folder stay", true, true, true, true, "data-mobile", true, std::nullopt},
        {"older file is renamed", false, true, false, false, "data-legacy", false,
         "SQLite 已重命名 dazo_accounts.db → "},
        {"data folder's file wins over the per-user one", false, true, true, true, "data-legacy", false,
         "SQLite 已重命名 dazo_accounts.db → "},
        {"per-user mobile.db is copied first", false, false, true, true, "home-mobile", false,
         "已从旧目录拷贝 SQLite → "},
        {"per-user older file is copied last", false, false, false, true, "home-legacy", false,
         "已从旧目录拷贝 dazo_accounts.db → "},
        {"existing mobile.db is never replaced", true, false, true, true, "data-mobile", false, std::nullopt},
    };
    for (const auto& c : cases) {
        ScratchEnv env;
        PathsLog log;
        // Two levels are missing in the rows that put nothing here, so the call has to create
        // parent folders as well.
        fs::path data = env.dir() / "nested" / "data";
        fs::path old = env.dir() / "home" / ".pelmar_app";
        ScratchEnv::set("PELMAR_DB_DIR", data.string());
        if (c.data_mobile) write_file(data / "mobile.db", "data-mobile");
        if (c.data_legacy) write_file(data / "dazo_accounts.db", "data-legacy");
        if (c.home_mobile) write_file(old / "mobile.db", "home-mobile");
        if (c.home_legacy) write_file(old / "dazo_accounts.db", "home-legacy");

        EXPECT_EQ(paths::ensure_data_dir(), data) << c.what;
        EXPECT_TRUE(fs::is_directory(data)) << c.what;
        if (c.expect_content) {
            EXPECT_EQ(read_file(data / "mobile.db"), *c.expect_content) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(data / "mobile.db")) << c.what;
        }
        if (c.data_legacy) {
            EXPECT_EQ(fs::exists(data / "dazo_accounts.db"), c.legacy_stays) << c.what;
        }
        // The per-user folder is only ever read.
        if (c.home_mobile) {
            EXPECT_EQ(read_file(old / "mobile.db"), "home-mobile") << c.what;
        }
        if (c.home_legacy) {
            EXPECT_EQ(read_file(old / "dazo_accounts.db"), "home-legacy") << c.what;
        }
        if (c.expect_log) {
            ASSERT_EQ(log.cap->messages.size(), 1u) << c.what;
            EXPECT_EQ(log.cap->messages[0], *c.expect_log + (data / "mobile.db").string()) << c.what;
        } else {
            EXPECT_TRUE(log.cap->messages.empty()) << c.what;
        }
        // A second call finds mobile.db (or nothing) and changes nothing.
        std::string before = fs::exists(data / "mobile.db") ? read_file(data / "mobile.db") : "";
        // Drops the first call's record, which would otherwise fail the check that the second call
        // logs nothing.
        log.cap->messages.clear();
        EXPECT_EQ(paths::ensure_data_dir(), data);
        EXPECT_EQ(fs::exists(data / "mobile.db") ? read_file(data / "mobile.db") : "", before) << c.what;
        EXPECT_TRUE(log.cap->messages.empty()) << c.what;
    }
}

TEST(EnsureDataDir, CopyKeepsTimestampsAndPermissionBits) {
    ScratchEnv env;
    fs::path data = env.dir() / "data";
    fs::path src = env.dir() / "home" / ".pelmar_app" / "mobile.db";
    ScratchEnv::set("PELMAR_DB_DIR", data.string());
    write_file(src, "home-mobile");
#ifdef _WIN32
    // Read-only is the one permission Windows keeps with a file.
    const fs::perms mode = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
#else
    // Narrower than the 0644 that a new file commonly gets, so a copy made with default
    // permissions would show.
    const fs::perms mode = fs::perms(0640);
#endif
    fs::permissions(src, mode);
    // Sub-microsecond, and a multiple of Windows' 100 ns.
    const std::int64_t mtime = 1000000500'987654300;
    // Done after the file is written, since writing would set the modification time anew. That
    // time ends in 987654300 ns, so a copy cut to whole microseconds would end in 987654000 and
    // fail.
    ASSERT_TRUE(set_file_times(src, 1000000000'123456700, mtime));

    paths::ensure_data_dir();
    EXPECT_EQ(fs::status(data / "mobile.db").permissions(), mode);
    EXPECT_EQ(file_mtime_ns(data / "mobile.db"), mtime);
    // Gives write permission back to both files, because Windows does not delete a read-only file.
    for (const auto& p : {src, data / "mobile.db"}) fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
}

TEST(EnsureDataDir, FailedRenameFallsBackToACopy) {
    ScratchEnv env;
    PathsLog log;
    fs::path data = env.dir() / "data";
    ScratchEnv::set("PELMAR_DB_DIR", data.string());
    write_file(data / "dazo_accounts.db", "held-open");
    // A time long past, so a copy stamped with the present moment would fail the comparison of
    // write times below.
    ASSERT_TRUE(set_file_times(data / "dazo_accounts.db", 1100000000'000000000, 1100000000'000000000));
    // The hook stands in for the rename and fails as a busy file would, which makes the fallback
    // testable on systems that let an open file be renamed.
    paths::detail::set_rename_hook([](const fs::path& from, const fs::path&) {
        throw fs::filesystem_error("rename", from, std::make_error_code(std::errc::device_or_resource_busy));
    });
    fs::path got;
    // The hook outlives this test unless it is cleared, so it is reset on both ways out; a failing
    // hook left behind would reach later renames.
    try {
        got = paths::ensure_data_dir();
    } catch (...) {
        paths::detail::set_rename_hook({});
        throw;
    }
    paths::detail::set_rename_hook({});
    EXPECT_EQ(got, data);
    EXPECT_EQ(read_file(data / "mobile.db"), "held-open");
    // A failed rename must not cost the original: its content stays, and the log says that the
    // file is still in use.
    EXPECT_EQ(read_file(data / "dazo_accounts.db"), "held-open");
    EXPECT_EQ(fs::last_write_time(data / "mobile.db"), fs::last_write_time(data / "dazo_accounts.db"));
    ASSERT_EQ(log.cap->messages.size(), 1u);
    EXPECT_EQ(log.cap->messages[0],
              "SQLite 已拷贝 dazo_accounts.db → " + (data / "mobile.db").string() + "（原文件仍被占用）");
}

TEST(EnsureDataDir, FolderThatCannotBeCreatedReachesTheCaller) {
    ScratchEnv env;
    // A regular file where a parent folder is needed makes the creation fail. The error must come
    // out as an exception, not as a path to a folder that does not exist.
    write_file(env.dir() / "blocker", "a file where the folder should be");
    ScratchEnv::set("PELMAR_DB_DIR", (env.dir() / "blocker" / "data").string());
    EXPECT_THROW(paths::ensure_data_dir(), fs::filesystem_error);
}
