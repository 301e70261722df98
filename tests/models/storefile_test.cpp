#include "models/storefile.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support.hpp"

using namespace tessal::models;
using namespace tessal::models::testing;
using storefile::LocalDb;

TEST(LocalDb, EmptyFolderGetsEveryTableAndSeededRows) {
    Scratch s;
    LogCapture logs;
    auto nested = s.db / "a" / "b";
    LocalDb db(nested);
    EXPECT_EQ(db.db_path, nested / "mobile.db");
    EXPECT_EQ(db.engine()->url(), "sqlite:///" + (nested / "mobile.db").string());
    ASSERT_TRUE(db.accounts && db.languages && db.settings);
    EXPECT_EQ(db.settings->get_int("js_vevivi_port", 0), 18069);
    EXPECT_FALSE(db.languages->all().empty());
    for (auto& m : logs.info()) EXPECT_EQ(m.find("表已重命名"), std::string::npos) << m;
    db.close();

    // the schema as the sqlite3 program sees it
    auto file = (nested / "mobile.db").string();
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
    auto sql = sqlite3_cli(file, "SELECT group_concat(sql, ';') FROM sqlite_master WHERE type='table'");
    for (const char* c : {"dazo_users_db_user_uniq", "dazo_server_host_uniq", "dazo_database_server_name_uniq",
                          "local_languages_code_uniq", "local_languages_name_uniq"})
        EXPECT_NE(sql.find(c), std::string::npos) << c;
    EXPECT_EQ(sqlite3_cli(file, "PRAGMA journal_mode"), "wal\n");
}

TEST(LocalDb, OlderTableNamesAreCarriedOver) {
    Scratch s;
    std::filesystem::create_directories(s.db);
    {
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
    LogCapture logs;
    {
        LocalDb db(s.db);
        EXPECT_EQ(db.settings->get_int("js_vevivi_port", 0), 19000);
        EXPECT_TRUE(db.languages->get("old"));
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
    EXPECT_EQ(renames,
              (std::vector<std::string>{"表已重命名 devices → local_devices", "表已重命名 settings → local_settings",
                                        "表已重命名 languages → local_languages"}));
    // a second opening renames nothing
    LogCapture again;
    LocalDb db2(s.db);
    for (auto& m : again.info()) EXPECT_EQ(m.find("表已重命名"), std::string::npos) << m;
}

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
            ses.exec(
                "INSERT INTO settings VALUES ('js_vevivi_port', '19000'), ('log_level', 'info'), "
                "('js_vevivi_port', '19001'), ('left_empty', NULL)");
            // accounts written before the web-view id and the push tokens existed
            ses.exec(
                "CREATE TABLE dazo_server (id INTEGER PRIMARY KEY, host VARCHAR(256) NOT NULL, "
                "http_user VARCHAR(256), http_password VARCHAR(256))");
            ses.exec("CREATE TABLE dazo_database (id INTEGER PRIMARY KEY, server_id INTEGER, name VARCHAR(256))");
            ses.exec(
                "CREATE TABLE dazo_users (id INTEGER PRIMARY KEY, database_id INTEGER, username VARCHAR(256), "
                "name VARCHAR(256), uid INTEGER, session_id VARCHAR(256), avatar TEXT, active BOOLEAN)");
            ses.exec("INSERT INTO dazo_server VALUES (1, 'https://erp.example.com', '', '')");
            ses.exec("INSERT INTO dazo_database VALUES (1, 1, 'prod')");
            ses.exec("INSERT INTO dazo_users VALUES (1, 1, 'anna', 'Anna', 7, '', '', 1)");
        });
    }
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        LocalDb db(s.db);
        EXPECT_EQ(db.settings->get_int("js_vevivi_port", 0), 19001);
        EXPECT_EQ(db.settings->get_param("log_level"), opening == 0 ? "info" : "debug");
        EXPECT_EQ(db.settings->get_param("left_empty"), "");
        db.settings->set_param("log_level", std::string("debug"));
        EXPECT_EQ(db.settings->get_param("log_level"), "debug");
        auto users = db.accounts->all();
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ(users[0].username, "anna");
        EXPECT_EQ(users[0].host, "https://erp.example.com");
        EXPECT_FALSE(users[0].webview_uuid.empty());
        auto again = db.accounts->upsert(users[0]);
        EXPECT_EQ(again.webview_uuid, users[0].webview_uuid);
        db.close();
    }
    EXPECT_EQ(sqlite3_cli(s.db_file(), "SELECT count(*) FROM local_settings WHERE key = 'js_vevivi_port'"), "1\n");
}

TEST(LocalDb, MissingSeedFileStopsTheOpening) {
    for (const char* missing : {"settings.csv", "languages.csv"}) {
        Scratch s;
        std::filesystem::remove(s.data / missing);
        try {
            LocalDb db(s.db);
            FAIL() << missing;
        } catch (const tessal::Error& e) {
            EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
            EXPECT_NE(std::string(e.what()).find((s.data / missing).string()), std::string::npos);
        }
    }
}
