/*
 * Opens LocalDb on folders in different starting states (no file, older tables, another program's
 * tables, a hot journal, poor seed files) and checks what the opening leaves behind. Where a test
 * needs an existing file, it writes one with base::Engine or plain SQLite and closes that handle
 * before it constructs LocalDb, whose constructor seeds, migrates or refuses. Results are read
 * back through the stores, through a separate sqlite3 process, or as raw bytes. Scratch must come
 * first, because it points the seed reader at its own folder through process-wide state, and a
 * LogCapture must be alive before the opening it observes.
 */
#include "models/storefile.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/error.hpp"
#include "support.hpp"

using namespace tessal::models;
using namespace tessal::models::testing;
using storefile::LocalDb;

namespace {

// A database written by a program of its own, SQLite's defaults and all.
void write_with_sqlite(const std::string& file, const std::vector<std::string>& statements) {
    SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // With no BEGIN in the list, each statement commits by itself. The handle closes on return,
    // and closing the last connection to a WAL database folds the WAL back into the main file, so
    // the bytes a test reads afterwards are complete.
    for (const auto& sql : statements) db.exec(sql);
}

// WAL mode is recorded in the database file, so a fresh connection reports it. The rollback modes
// are not recorded, so a file never switched to WAL reports SQLite's default, "delete".
std::string journal_mode(const std::string& file) {
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    return db.execAndGet("PRAGMA journal_mode").getString();
}

// What another program would notice of its file: the bytes, the mode, and
// what lies beside it (a journal, a WAL file).
struct Beside {
    std::string bytes;
    fs::perms mode;
    // A sorted set, because directory iteration has no defined order and two equal folders must
    // compare equal.
    std::set<std::string> names;
    bool operator==(const Beside&) const = default;
};

// Takes a snapshot for comparing before and after an opening. Only names directly inside the
// database folder are gathered, which is where SQLite puts its side files. The database file
// itself must already exist.
Beside beside(const Scratch& s) {
    Beside b{read_file(s.db_file()), fs::status(s.db_file()).permissions(), {}};
    for (const auto& e : fs::directory_iterator(s.db)) b.names.insert(e.path().filename().string());
    return b;
}

}  // namespace

// Two levels of folders are missing here, so the opening has to create them as well as the file.
// The handle is closed before the schema checks, which go through another process and so see only
// what reached the disk.
TEST(LocalDb, EmptyFolderGetsEveryTableAndSeededRows) {
    Scratch s;
    LogCapture logs;
    auto nested = s.db / "a" / "b";
    LocalDb db(nested);
    EXPECT_EQ(db.db_path, nested / "mobile.db");
    EXPECT_EQ(db.engine()->url(), "sqlite:///" + (nested / "mobile.db").string());
    ASSERT_TRUE(db.accounts && db.languages && db.settings);
    // The fallback of 0 differs from the seeded 18069, so a settings table that was created but
    // never filled would show up here.
    EXPECT_EQ(db.settings->get_int("js_vevivi_port", 0), 18069);
    EXPECT_FALSE(db.languages->all().empty());
    // A new database has no older tables, so a rename message here would mean the migration ran on
    // tables it had just made.
    for (auto& m : logs.info()) EXPECT_EQ(m.find("表已重命名"), std::string::npos) << m;
    db.close();

    // the schema as the sqlite3 program sees it
    auto file = (nested / "mobile.db").string();
    // The program prints one row per line with a line end after the last, hence the trailing
    // newline in the expected texts. ORDER BY makes the list independent of the order in which the
    // tables were created.
    EXPECT_EQ(
        sqlite3_cli(file,
                    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'base_test%' ORDER BY name"),
        "dazo_database\ndazo_server\ndazo_users\ndevice_connection_types\ndevice_types\nlocal_devices\n"
        "local_languages\nlocal_settings\nstationkit\n");
    EXPECT_EQ(sqlite3_cli(file, "SELECT group_concat(name, ',') FROM pragma_table_info('dazo_users')"),
              "id,database_id,username,name,uid,session_id,avatar,active,webview_uuid,fcm_token,ocn_token,"
              "last_webview_at\n");
    EXPECT_EQ(sqlite3_cli(file, "SELECT group_concat(name, ',') FROM pragma_table_info('dazo_server')"),
              "id,host,http_user,http_password,trust_self_signed\n");
    EXPECT_EQ(sqlite3_cli(file, "SELECT group_concat(name, ',') FROM pragma_table_info('dazo_database')"),
              "id,server_id,name,uuid\n");
    // Each column is printed as name:type:notnull:pk, so key:VARCHAR(256):1:1 is a NOT NULL column
    // that is also the primary key, and value:TEXT:1:0 is NOT NULL only.
    EXPECT_EQ(sqlite3_cli(file,
                          "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ',') "
                          "FROM pragma_table_info('local_settings')"),
              "key:VARCHAR(256):1:1,value:TEXT:1:0\n");
    EXPECT_EQ(sqlite3_cli(file, "SELECT group_concat(name, ',') FROM pragma_table_info('local_languages')"),
              "id,name,code,iso_code,active,direction,date_format,time_format,week_start,grouping,decimal_point,"
              "thousands_sep,sequence\n");
    auto fk = sqlite3_cli(file,
                          "SELECT \"table\" || '.' || \"from\" || ' ' || on_delete FROM "
                          "pragma_foreign_key_list('dazo_users') UNION ALL SELECT \"table\" || '.' || \"from\" "
                          "|| ' ' || on_delete FROM pragma_foreign_key_list('dazo_database')");
    EXPECT_EQ(fk, "dazo_database.database_id CASCADE\ndazo_server.server_id CASCADE\n");
    // Constraint names survive only in the stored CREATE TABLE text; SQLite gives the indexes
    // behind them automatic names. That is why the names are searched for in the SQL and not in an
    // index listing.
    auto sql = sqlite3_cli(file, "SELECT group_concat(sql, ';') FROM sqlite_master WHERE type='table'");
    for (const char* c : {"dazo_users_db_user_uniq", "dazo_server_host_uniq", "dazo_database_server_name_uniq",
                          "local_languages_code_uniq", "local_languages_name_uniq"})
        EXPECT_NE(sql.find(c), std::string::npos) << c;
    // A new sqlite3 process sees "wal" only if the mode was stored in the file and not just set on
    // the closed connection.
    EXPECT_EQ(sqlite3_cli(file, "PRAGMA journal_mode"), "wal\n");
}

TEST(LocalDb, OlderTableNamesAreCarriedOver) {
    Scratch s;
    std::filesystem::create_directories(s.db);
    {
        // The engine lives in its own block so that its connection is gone before LocalDb opens
        // the same file.
        base::Engine e(s.db_file());
        e.write([](base::Session& ses) {
            ses.exec("CREATE TABLE devices (id INTEGER PRIMARY KEY, name TEXT)");
            ses.exec("INSERT INTO devices (name) VALUES ('old printer')");
            ses.exec("CREATE TABLE settings (key VARCHAR(256) NOT NULL PRIMARY KEY, value TEXT NOT NULL)");
            ses.exec("INSERT INTO settings VALUES ('js_vevivi_port', '19000')");
            ses.exec(
                "CREATE TABLE languages (id INTEGER PRIMARY KEY, name VARCHAR(128) NOT NULL UNIQUE, code "
                "VARCHAR(32) NOT NULL UNIQUE, iso_code VARCHAR(32), active BOOLEAN, direction VARCHAR(8), "
                "date_format VARCHAR(32), time_format VARCHAR(32), week_start VARCHAR(8), grouping "
                "VARCHAR(32), decimal_point VARCHAR(8), thousands_sep VARCHAR(8))");
            ses.exec("INSERT INTO languages (name, code, active) VALUES ('Old language', 'old', 1)");
        });
    }
    // Attached before the opening, since the handler receives only records logged while it is
    // registered.
    LogCapture logs;
    {
        LocalDb db(s.db);
        // The older row holds 19000 and the seed file 18069, so this fails if the seeds replace a
        // carried-over setting or the older table is ignored.
        EXPECT_EQ(db.settings->get_int("js_vevivi_port", 0), 19000);
        EXPECT_TRUE(db.languages->get("old"));
        // Raw SQL under the new name shows that the row itself moved, although this devices table
        // has just two columns.
        EXPECT_EQ(db.engine()->read([](base::Session& ses) {
            SQLite::Statement q(ses.db(), "SELECT name FROM local_devices");
            q.executeStep();
            return q.getColumn(0).getString();
        }),
                  "old printer");
    }
    std::vector<std::string> renames;
    for (auto& m : logs.info())
        if (m.find("表已重命名") != std::string::npos) renames.push_back(m);
    // Vector equality also fixes the order: devices, then settings, then languages, with one
    // message for each.
    EXPECT_EQ(renames,
              (std::vector<std::string>{"表已重命名 devices → local_devices", "表已重命名 settings → local_settings",
                                        "表已重命名 languages → local_languages"}));
    // a second opening renames nothing
    LogCapture again;
    // The second capture has its own handler, so the three messages kept by the first one cannot
    // be counted here.
    LocalDb db2(s.db);
    for (auto& m : again.info()) EXPECT_EQ(m.find("表已重命名"), std::string::npos) << m;
}

// The two tables hold different values for one key, 1 in the older and 2 in the current, so the
// reads show which table is used. The older table must neither replace the current one, nor be
// merged into it, nor be dropped.
TEST(LocalDb, OlderTableBesideCurrentOneStaysUntouched) {
    Scratch s;
    std::filesystem::create_directories(s.db);
    {
        base::Engine e(s.db_file());
        e.write([](base::Session& ses) {
            ses.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
            ses.exec("INSERT INTO settings VALUES ('js_vevivi_port', '1')");
            ses.exec("CREATE TABLE local_settings (key VARCHAR(256) NOT NULL PRIMARY KEY, value TEXT NOT NULL)");
            ses.exec("INSERT INTO local_settings VALUES ('js_vevivi_port', '2')");
        });
    }
    LocalDb db(s.db);
    EXPECT_EQ(db.settings->get_int("js_vevivi_port", 0), 2);
    // Still 1 under the older name, so nothing was written to or removed from that table.
    EXPECT_EQ(sqlite3_cli(s.db_file(), "SELECT value FROM settings"), "1\n");
}

TEST(LocalDb, OlderShapesOfTheTablesAreMigrated) {
    Scratch s;
    std::filesystem::create_directories(s.db);
    {
        base::Engine e(s.db_file());
        e.write([](base::Session& ses) {
            // settings without a key constraint, a key written twice and a NULL value
            ses.exec("CREATE TABLE settings (key TEXT, value TEXT)");
            // One key appears twice, as 19000 and then 19001, and one value is NULL. The current
            // table allows neither, so the migration has to choose: the later row wins and NULL
            // becomes an empty text.
            ses.exec(
                "INSERT INTO settings VALUES ('js_vevivi_port', '19000'), ('log_level', 'info'), "
                "('js_vevivi_port', '19001'), ('left_empty', NULL)");
            // accounts written before the web-view id and the push tokens existed
            ses.exec(
                "CREATE TABLE dazo_server (id INTEGER PRIMARY KEY, host VARCHAR(256) NOT NULL, "
                "http_user VARCHAR(256), http_password VARCHAR(256))");
            ses.exec("CREATE TABLE dazo_database (id INTEGER PRIMARY KEY, server_id INTEGER, name VARCHAR(256))");
            // These three tables lack columns of the current schema, among them webview_uuid,
            // fcm_token and last_webview_at, so the existing account has to gain them without
            // losing its row.
            ses.exec(
                "CREATE TABLE dazo_users (id INTEGER PRIMARY KEY, database_id INTEGER, username VARCHAR(256), "
                "name VARCHAR(256), uid INTEGER, session_id VARCHAR(256), avatar TEXT, active BOOLEAN)");
            ses.exec("INSERT INTO dazo_server VALUES (1, 'https://erp.example.com', '', '')");
            ses.exec("INSERT INTO dazo_database VALUES (1, 1, 'prod')");
            ses.exec("INSERT INTO dazo_users VALUES (1, 1, 'anna', 'Anna', 7, '', '', 1)");
        });
    }
    // The second pass opens a file that is already migrated. It catches a migration or seeding
    // that runs again and undoes what was stored since the first.
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        LocalDb db(s.db);
        EXPECT_EQ(db.settings->get_int("js_vevivi_port", 0), 19001);
        // The first pass reads the migrated "info" and then stores "debug", which the second pass
        // must find. A second "info" would mean the older row or a seed came back.
        EXPECT_EQ(db.settings->get_param("log_level"), opening == 0 ? "info" : "debug");
        // An empty text differs from an absent key, so this also shows that the row with the NULL
        // value was kept and not dropped.
        EXPECT_EQ(db.settings->get_param("left_empty"), "");
        db.settings->set_param("log_level", std::string("debug"));
        EXPECT_EQ(db.settings->get_param("log_level"), "debug");
        auto users = db.accounts->all();
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ(users[0].username, "anna");
        EXPECT_EQ(users[0].host, "https://erp.example.com");
        // The older table had no such column, so the id must have been filled in by the opening or
        // by the read.
        EXPECT_FALSE(users[0].webview_uuid.empty());
        // Writing the account back must keep its id; a fresh one on each upsert would fail the
        // next comparison.
        auto again = db.accounts->upsert(users[0]);
        EXPECT_EQ(again.webview_uuid, users[0].webview_uuid);
        db.close();
    }
    // Counts in the table itself, because reading 19001 through the store would not show whether
    // the 19000 row is still there.
    EXPECT_EQ(sqlite3_cli(s.db_file(), "SELECT count(*) FROM local_settings WHERE key = 'js_vevivi_port'"), "1\n");
}

TEST(LocalDb, MissingSeedFileStopsTheOpening) {
    for (const char* missing : {"settings.csv", "languages.csv"}) {
        // A new folder for each round, so that the file removed in the first round is back in the
        // second and just one is missing at a time.
        Scratch s;
        std::filesystem::remove(s.data / missing);
        try {
            LocalDb db(s.db);
            // FAIL leaves the test function at once. The error type is caught below, and a
            // different exception would fail the test by escaping.
            FAIL() << missing;
        } catch (const tessal::Error& e) {
            EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
            // The message must hold the full path in the data folder, not just the file name, so
            // that a reader can tell which folder was searched.
            EXPECT_NE(std::string(e.what()).find((s.data / missing).string()), std::string::npos);
        }
    }
}

TEST(LocalDb, AFileThisStationNeverWroteIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* name;
        std::vector<std::string> sql;
        // A part of the expected message, naming the table and column that gave the file away.
        const char* why;
    };
    // The cases run from no known table at all to one good table beside a bad one. In the second,
    // both tables have wrong columns, yet the message is expected to name settings. In the third,
    // local_settings fits, but languages without an id column is still enough for a refusal.
    const Case cases[] = {
        {"another program's database",
         {"CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT NOT NULL)",
          "CREATE INDEX moz_places_url ON moz_places (url)",
          "INSERT INTO moz_places (url) VALUES ('https://example.com/'), ('https://example.org/')"},
         "it holds none of the station's tables"},
        {"tables of our names with other columns",
         {"CREATE TABLE settings (id INTEGER PRIMARY KEY, name TEXT, value TEXT)",
          "CREATE TABLE dazo_users (email TEXT, password TEXT)", "INSERT INTO settings VALUES (1, 'theme', 'dark')",
          "INSERT INTO dazo_users VALUES ('a@example.com', 'x')"},
         "its table settings has no column key"},
        {"one table of ours beside one of our names that is not",
         {"CREATE TABLE local_settings (key VARCHAR(256) NOT NULL PRIMARY KEY, value TEXT NOT NULL)",
          "CREATE TABLE languages (code TEXT, label TEXT)", "INSERT INTO local_settings VALUES ('theme_mode', 'dark')"},
         "its table languages has no column id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        fs::create_directories(s.db);
        write_with_sqlite(s.db_file(), c.sql);
        // Taken after the writer has closed and before LocalDb touches the folder, so any
        // difference later comes from the opening.
        const Beside before = beside(s);
        try {
            LocalDb db(s.db);
            // ADD_FAILURE does not return, unlike FAIL, so the comparison after the try block
            // still runs when the file was wrongly accepted.
            ADD_FAILURE() << "opened";
        } catch (const tessal::Error& e) {
            EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
            const std::string said = e.what();
            EXPECT_NE(said.find(s.db_file()), std::string::npos) << said;
            EXPECT_NE(said.find("was not written by this station"), std::string::npos) << said;
            EXPECT_NE(said.find(c.why), std::string::npos) << said;
        }
        // The set of names exposes a journal, WAL or shared-memory file left behind even when the
        // database bytes are the same. EXPECT_TRUE keeps a failure from printing the whole
        // database.
        EXPECT_TRUE(beside(s) == before) << "the file or what lies beside it changed";
    }
}

// Files as earlier builds left them: the older table names in SQLite's own
// journal mode, and the current names before later columns and the service
// table's one-per-kind index went. An opening that fails half way (a seed
// file missing) leaves each as it was; the next one carries it over whole.
TEST(LocalDb, AnEarlierFileIsLeftAsItWasByAFailedOpeningAndMigratedByTheNext) {
    struct Case {
        const char* name;
        std::vector<std::string> sql;
    };
    // The first case stays in the default rollback mode and the second switches to WAL in its
    // first statement, so a failed opening is checked against both modes. The second also has a
    // UNIQUE identifier in stationkit, which the migration has to remove.
    const Case cases[] = {
        {"older table names",
         {"CREATE TABLE devices (id INTEGER PRIMARY KEY, name VARCHAR(200) NOT NULL, identifier VARCHAR(200), "
          "type_id INTEGER, connection_type_id INTEGER, default_device VARCHAR(200), parameter TEXT, manufacturer "
          "VARCHAR(200), active BOOLEAN)",
          "INSERT INTO devices (name, identifier, type_id, connection_type_id, active) VALUES ('Till printer', "
          "'tcp://10.0.0.9', 1, 2, 1)",
          "CREATE TABLE settings (key VARCHAR(256) NOT NULL PRIMARY KEY, value TEXT NOT NULL)",
          "INSERT INTO settings VALUES ('theme_mode', 'dark')",
          "CREATE TABLE languages (id INTEGER PRIMARY KEY, name VARCHAR(128) NOT NULL UNIQUE, code VARCHAR(32) NOT "
          "NULL UNIQUE, iso_code VARCHAR(32), active BOOLEAN, direction VARCHAR(8), date_format VARCHAR(32), "
          "time_format VARCHAR(32), week_start VARCHAR(8), grouping VARCHAR(32), decimal_point VARCHAR(8), "
          "thousands_sep VARCHAR(8))",
          "INSERT INTO languages (name, code, active) VALUES ('Old language', 'old', 1)"}},
        {"current names before later columns",
         {"PRAGMA journal_mode=WAL",
          "CREATE TABLE dazo_server (id INTEGER NOT NULL PRIMARY KEY, host VARCHAR(512) NOT NULL, http_user "
          "VARCHAR(256) NOT NULL, http_password VARCHAR(256) NOT NULL, CONSTRAINT dazo_server_host_uniq UNIQUE (host))",
          "CREATE TABLE dazo_database (id INTEGER NOT NULL PRIMARY KEY, server_id INTEGER NOT NULL, name "
          "VARCHAR(256) NOT NULL)",
          "CREATE TABLE dazo_users (id INTEGER NOT NULL PRIMARY KEY, database_id INTEGER NOT NULL, username "
          "VARCHAR(256) NOT NULL, name VARCHAR(256) NOT NULL, uid INTEGER NOT NULL, session_id VARCHAR(256) NOT "
          "NULL, avatar TEXT NOT NULL, active BOOLEAN NOT NULL)",
          "INSERT INTO dazo_server VALUES (1, 'https://erp.example.com', '', '')",
          "INSERT INTO dazo_database VALUES (1, 1, 'prod')",
          "INSERT INTO dazo_users VALUES (1, 1, 'anna', 'Anna', 7, '', '', 1)",
          "CREATE TABLE local_settings (key VARCHAR(256) NOT NULL PRIMARY KEY, value TEXT NOT NULL)",
          "INSERT INTO local_settings VALUES ('theme_mode', 'dark')",
          "CREATE TABLE stationkit (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(200) NOT NULL, identifier "
          "VARCHAR(64) NOT NULL UNIQUE, active BOOLEAN, description VARCHAR(500), default_device_id INTEGER, "
          "parameter TEXT)",
          "INSERT INTO stationkit (name, identifier, active) VALUES ('Scale', 'scale', 1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        fs::create_directories(s.db);
        write_with_sqlite(s.db_file(), c.sql);
        // Expected to be "delete" for the first case and "wal" for the second. Both values are
        // recorded before LocalDb sees the file.
        const std::string journal = journal_mode(s.db_file());
        const std::string bytes = read_file(s.db_file());

        // Moved out of the data folder and not deleted, so the same file can be put back for the
        // opening that must succeed.
        fs::rename(s.data / "device_types.csv", s.root / "device_types.csv");
        // The exception leaves the constructor, so no LocalDb object exists afterwards and
        // whatever the opening had begun must already be undone.
        EXPECT_THROW(LocalDb db(s.db), tessal::Error);
        EXPECT_TRUE(read_file(s.db_file()) == bytes) << "the failed opening changed the file";
        // The mode is checked as well as the bytes: a switch to WAL made before the failure would
        // otherwise remain in a file still waiting for its migration.
        EXPECT_EQ(journal_mode(s.db_file()), journal);

        fs::rename(s.root / "device_types.csv", s.data / "device_types.csv");
        {
            LocalDb db(s.db);
            EXPECT_EQ(db.settings->get_param("theme_mode"), "dark");
            // The two cases hold different data, so the case name selects which stores to look at.
            // A renamed case must be renamed here too, or it falls into the other branch.
            if (std::string(c.name) == "older table names") {
                EXPECT_TRUE(db.languages->get("old"));
                auto devices = db.devices->list_devices();
                ASSERT_EQ(devices.size(), 1u);
                EXPECT_EQ(devices[0].name, "Till printer");
            } else {
                auto users = db.accounts->all();
                ASSERT_EQ(users.size(), 1u);
                EXPECT_EQ(users[0].username, "anna");
                EXPECT_FALSE(users[0].webview_uuid.empty());
                auto services = db.service_store->list_services();
                ASSERT_EQ(services.size(), 1u);
                EXPECT_EQ(services[0].name, "Scale");
                // The one-per-kind index went with the rebuild of the table.
                EXPECT_EQ(db.engine()->read([](base::Session& ses) {
                    return ses.db()
                        .execAndGet("SELECT count(*) FROM pragma_index_list('stationkit') WHERE \"unique\"")
                        .getInt64();
                }),
                          0);
            }
            db.close();
        }
        // Both cases end in WAL, so the first was switched from "delete" by the opening that
        // succeeded.
        EXPECT_EQ(journal_mode(s.db_file()), "wal");
    }
}

// A writer of the older journal mode that stopped inside a transaction (a
// first start or a migration cut short) leaves a hot journal: the file is
// put back as it was committed and opens.
TEST(LocalDb, AHotJournalIsRolledBackAndTheFileOpens) {
    Scratch s;
    fs::create_directories(s.db);
    // The interrupted writer works in a folder of its own. When its connection closes and rolls
    // back, that happens to the original, and the copy in the database folder keeps its journal.
    const fs::path writing = s.root / "writing";
    fs::create_directories(writing);
    const std::string file = (writing / "mobile.db").string();
    write_with_sqlite(file, {"CREATE TABLE settings (key VARCHAR(256) NOT NULL PRIMARY KEY, value TEXT NOT NULL)",
                             "INSERT INTO settings VALUES ('theme_mode', 'dark')"});
    {
        SQLite::Database db(file, SQLite::OPEN_READWRITE);
        // With a cache of one page, the 3000 rows of 200 characters cannot stay in memory, so
        // SQLite must write uncommitted pages to the database file. Without that the copy would
        // hold just the committed data and there would be nothing to roll back.
        db.exec("PRAGMA cache_size=1");  // spill into the file before the commit
        db.exec("BEGIN");
        db.exec("UPDATE settings SET value = 'light'");
        db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO settings SELECT 'k' || i, printf('%.200c', 'x') FROM n");
        // A precondition of the test: without a journal the copy would be an ordinary half-written
        // file.
        ASSERT_TRUE(fs::exists(file + "-journal"));
        // The file and its journal as a writer killed now leaves them.
        fs::copy_file(file, s.db_file());
        // SQLite looks for a journal named after the database with "-journal" added, so the copy
        // must sit beside mobile.db under exactly that name. Both copies are made while the
        // transaction is open, since ending it would remove the journal.
        fs::copy_file(file + "-journal", s.db_file() + "-journal");
    }
    LocalDb db(s.db);
    // "dark" was committed and "light" was not, so "dark" shows that the update was rolled back.
    // The missing k1, the first of the 3000 rows, shows the same for the inserts.
    EXPECT_EQ(db.settings->get_param("theme_mode"), "dark");
    EXPECT_FALSE(db.settings->get_param("k1"));
}

// A seed file that gives nothing leaves a station without languages or
// settings: that is said at WARNING, with the file.
TEST(LocalDb, ASeedFileThatGivesNothingIsWarnedAboutByName) {
    // The header-only text names columns of both seed files, so it is a valid header with no rows
    // for either. The last text has no comma, so it yields one row with a single column
    // "id;label", which offers neither a key nor a code.
    const std::pair<const char*, const char*> contents[] = {
        {"empty", ""}, {"header only", "key,value,code,name\n"}, {"other columns", "\xEF\xBB\xBFid;label\n1;a\n"}};
    for (const char* file : {"settings.csv", "languages.csv"}) {
        for (const auto& [what, text] : contents) {
            SCOPED_TRACE(std::string(file) + ": " + what);
            Scratch s;
            s.seed(file, text);
            LogCapture logs;
            LocalDb db(s.db);
            // Only warnings that contain the full path are gathered, and there must be exactly
            // one: none would hide the problem and two would repeat it.
            std::vector<std::string> named;
            for (auto& m : logs.warnings())
                if (m.find((s.data / file).string()) != std::string::npos) named.push_back(m);
            EXPECT_EQ(named.size(), 1u) << ::testing::PrintToString(logs.warnings());
            db.close();
        }
    }
    // The counter-check: untouched seeds must cause no warning at all, or the warnings above would
    // say nothing about the file at fault.
    Scratch s;
    LogCapture logs;
    LocalDb db(s.db);
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{}) << "the shipped seeds give rows";
}
