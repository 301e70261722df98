/*
 * Runs the account store against a real SQLite file in a scratch directory and checks both what
 * the store answers and what its tables then hold. The usual path is a Fixture, an upsert of a
 * login() record, and a read back through the store or through count() and cell(), which query the
 * same engine and so see raw cells without the store's conversions. Raw SQL writes stage rows in
 * states the store has to cope with. Steps inside a test build on each other, so moving one
 * changes the counts, keys and active account expected later. The last two tests add other
 * writers: threads, then a commit hook that deletes rows.
 */
#include "models/store.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "support.hpp"

using namespace tessal::models;
using namespace tessal::models::testing;
using store::AccountStore;
using users::DazoUser;

namespace {

// Members are destroyed in reverse order: the store first, then this reference to the engine, and
// the scratch directory object last.
struct Fixture {
    Scratch s{false};
    std::shared_ptr<base::Engine> engine;
    std::unique_ptr<AccountStore> st;
    Fixture() {
        // SQLite creates a missing database file but not its parent directory, so this comes
        // before the engine is used.
        std::filesystem::create_directories(s.db);
        engine = std::make_shared<base::Engine>(s.db_file());
        // The engine is shared, so a test can run SQL beside the store or build a second store
        // over the same database.
        st = std::make_unique<AccountStore>(engine, s.db);
    }
    // A table name cannot be bound as a statement parameter, hence the quoting. COUNT(*) yields
    // one row even for an empty table, so the step result needs no check.
    long long count(const std::string& table) {
        return engine->read([&](base::Session& ses) {
            SQLite::Statement q(ses.db(), "SELECT COUNT(*) FROM " + base::quote_ident(table));
            q.executeStep();
            return q.getColumn(0).getInt64();
        });
    }
    // Gives the first column of the first row as text. The marker for no row keeps a missing row
    // apart from an empty cell.
    std::string cell(const std::string& sql) {
        return engine->read([&](base::Session& ses) {
            SQLite::Statement q(ses.db(), sql);
            return q.executeStep() ? q.getColumn(0).getString() : std::string("<no row>");
        });
    }
};

// Sets neither web-view id, push tokens nor the certificate flag, so tests can tell stored values
// from incoming ones. The session id and password are distinctive texts that can be searched for
// in the database file.
DazoUser login(std::string host, std::string db, std::string user, std::string sid = "sess-1") {
    return DazoUser{.host = std::move(host),
                    .database = std::move(db),
                    .username = std::move(user),
                    .name = "Name",
                    .uid = 7,
                    .session_id = std::move(sid),
                    .avatar = "data:image/png;base64,AA==",
                    .active = true,
                    .http_user = "basic",
                    .http_password = "b-secret-pw"};
}

}  // namespace

TEST(DazoUser, DerivedTexts) {
    struct Case {
        const char* host;
        const char* key;
        const char* label;
        const char* web_url;
    };
    std::vector<Case> cases = {
        {"https://erp.example.com/", "u@https://erp.example.com/|db", "u@erp.example.com",
         "https://erp.example.com/web"},
        {"http://a///", "u@http://a///|db", "u@a", "http://a/web"},
        {"x.https://y/http://z", "u@x.https://y/http://z|db", "u@x.y/z", "x.https://y/http://z/web"},
        {"", "u@|db", "u@", "/web"},
    };
    for (const auto& c : cases) {
        DazoUser u{.host = c.host, .database = "db", .username = "u"};
        EXPECT_EQ(u.key(), c.key);
        EXPECT_EQ(u.label(), c.label);
        EXPECT_EQ(u.web_url(), c.web_url);
        // A server's label is the account's label without the user part; substr(2) skips "u@",
        // which works because the username here is one letter.
        EXPECT_EQ(erphosts::Server{.host = c.host}.label(), std::string(c.label).substr(2));
    }
    // Equal field values still give two objects with different web-view ids.
    DazoUser a{.host = "h", .database = "d", .username = "u"}, b{.host = "h", .database = "d", .username = "u"};
    EXPECT_NE(a.webview_uuid, b.webview_uuid);
    EXPECT_EQ(a.webview_uuid.size(), 36u);
    // In the 8-4-4-4-12 text form of a UUID, index 14 is the version digit (8 + 1 + 4 + 1), and 4
    // means random.
    EXPECT_EQ(a.webview_uuid[14], '4');
}

// A row with nothing but a username still converts: the missing host and database become empty
// texts, giving the key "u@|". Each conversion draws a new web-view id, so the id stays stable
// only once it is written back to the row.
TEST(UserRow, ConversionFallbacks) {
    users::UserRow r{.username = "u"};
    EXPECT_EQ(r.account_key(), "u@|");
    auto u1 = r.to_user(), u2 = r.to_user();
    EXPECT_EQ(u1.name, "");
    EXPECT_EQ(u1.host, "");
    EXPECT_NE(u1.webview_uuid, u2.webview_uuid);
    erphosts::ServerRow sr{.host = "h"};
    EXPECT_EQ(sr.to_server().http_user, "");
    databases::DatabaseRow dr{.name = "d"};
    EXPECT_EQ(dr.to_database().uuid, "");
}

TEST(AccountStore, UpsertActiveTouchClearRemove) {
    Fixture f;
    EXPECT_TRUE(f.st->all().empty());
    EXPECT_FALSE(f.st->active());
    auto a = f.st->upsert(login("https://h1/", "db", "alice"));
    EXPECT_TRUE(a.active);
    EXPECT_EQ(a.http_password, "b-secret-pw");
    EXPECT_EQ(a.session_id, "sess-1");
    auto b = f.st->upsert(login("https://h1/", "db", "bob"));
    ASSERT_EQ(f.st->all().size(), 2u);
    // The later upsert takes over the active flag from alice.
    EXPECT_EQ(f.st->active()->key(), b.key());
    // Both accounts share host and database, so they hang off one server row and one database row.
    EXPECT_EQ(f.count("dazo_server"), 1);
    EXPECT_EQ(f.count("dazo_database"), 1);

    // make_active by key; unknown key gives none and changes nothing
    EXPECT_EQ(f.st->make_active(a.key())->key(), a.key());
    EXPECT_EQ(f.st->active()->key(), a.key());
    EXPECT_FALSE(f.st->make_active("nobody@https://h1/|db"));
    EXPECT_EQ(f.st->active()->key(), a.key());
    int active_count = 0;
    // Adds up the flags as 0 or 1, so a switch that forgot to clear bob's flag would give 2.
    for (auto& u : f.st->all()) active_count += u.active;
    EXPECT_EQ(active_count, 1);

    // upsert of a stored account updates it and keeps its web-view id and tokens
    f.st->update_tokens(a.key(), {.ocn_token = "ocn-1"});
    auto renewed = login("https://h1/", "db", "alice", "sess-2");
    renewed.name = "Alice";
    // The host, database and username match the stored row, so this updates it. The incoming
    // record carries a newly drawn web-view id and no token, which must not replace the stored
    // ones.
    auto a2 = f.st->upsert(renewed);
    EXPECT_EQ(a2.session_id, "sess-2");
    EXPECT_EQ(a2.name, "Alice");
    EXPECT_EQ(a2.webview_uuid, a.webview_uuid);
    EXPECT_EQ(a2.ocn_token, "ocn-1");
    EXPECT_EQ(f.st->all().size(), 2u);
    // An empty text that is given counts as a value and clears the token.
    f.st->update_tokens(a.key(), {.ocn_token = ""});
    // make_active serves as a lookup by key here and below, but it also moves the active flag.
    EXPECT_EQ(f.st->make_active(a.key())->ocn_token, "");

    // touch and recent visits
    EXPECT_TRUE(f.st->recent_webview_users().empty());
    f.st->touch_last_webview(b.key());
    // Keeps the two visit times apart; with equal stamps the order checked below would not be
    // determined.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    f.st->touch_last_webview(a.key());
    auto recent = f.st->recent_webview_users();
    ASSERT_EQ(recent.size(), 2u);
    // Newest visit first: alice was touched after bob.
    EXPECT_EQ(recent[0].key(), a.key());
    EXPECT_GT(recent[0].last_webview_at, 0);

    // clear_session empties only that account's session
    f.st->clear_session(a.key());
    EXPECT_EQ(f.st->make_active(a.key())->session_id, "");
    EXPECT_EQ(f.st->make_active(b.key())->session_id, "sess-1");

    // update_details: given fields only; a taken username is refused
    auto d = f.st->update_details(b.key(), {.avatar = "data:x"});
    EXPECT_EQ(d->avatar, "data:x");
    EXPECT_EQ(d->name, "Name");
    // Refusing the username does not reject the whole call: the new name is still stored.
    d = f.st->update_details(b.key(), {.name = "Bob", .username = "alice"});
    EXPECT_EQ(d->name, "Bob");
    EXPECT_EQ(d->username, "bob");
    // The key is derived from the username, so from here on this account answers to the robert
    // key.
    d = f.st->update_details(b.key(), {.username = "robert"});
    EXPECT_EQ(d->key(), "robert@https://h1/|db");
    EXPECT_FALSE(f.st->update_details("ghost@x|y", {.name = "x"}));

    // remove: the last account of a server takes its database and server along
    f.st->remove(a.key());
    // Robert still uses the same database, so removing alice leaves the shared rows in place.
    EXPECT_EQ(f.st->all().size(), 1u);
    EXPECT_EQ(f.count("dazo_server"), 1);
    f.st->remove("robert@https://h1/|db");
    EXPECT_TRUE(f.st->all().empty());
    EXPECT_EQ(f.count("dazo_database"), 0);
    EXPECT_EQ(f.count("dazo_server"), 0);
}

TEST(AccountStore, ServersAndDatabasesAreExactAndCascade) {
    Fixture f;
    // hosts differing by a slash or letter case are different servers
    f.st->upsert(login("https://h/", "db", "u"));
    f.st->upsert(login("https://h", "db", "u"));
    f.st->upsert(login("https://H", "db", "u"));
    f.st->upsert(login("https://h", "other", "u"));
    EXPECT_EQ(f.count("dazo_server"), 3);
    EXPECT_EQ(f.count("dazo_database"), 4);
    EXPECT_EQ(f.st->all().size(), 4u);

    // the unique constraints hold
    EXPECT_THROW(f.engine->write([](base::Session& s) {
        s.exec("INSERT INTO dazo_server (host, http_user, http_password) VALUES ('https://h', '', '')");
    }),
                 SQLite::Exception);
    EXPECT_THROW(f.engine->write([](base::Session& s) {
        s.exec(
            "INSERT INTO dazo_database (server_id, name, uuid) SELECT server_id, name, '' FROM dazo_database LIMIT 1");
    }),
                 SQLite::Exception);
    // Copies an existing pair of database and username and fills the other columns with throwaway
    // values, so the repeated pair is what gets refused.
    EXPECT_THROW(f.engine->write([](base::Session& s) {
        s.exec(
            "INSERT INTO dazo_users (database_id, username, name, uid, session_id, avatar, active, webview_uuid, "
            "fcm_token, ocn_token, last_webview_at) SELECT database_id, username, '', 0, '', '', 0, 'x', '', '', 0 "
            "FROM dazo_users LIMIT 1");
    }),
                 SQLite::Exception);

    // uuid by host and database
    EXPECT_EQ(f.st->get_database_uuid("https://h", "db"), "");
    f.st->set_database_uuid("https://h", "db", "uuid-1");
    f.st->set_database_uuid("https://h", "db", "");  // ignored
    // An unknown host is passed over without creating a server, which is why the count below is
    // still 3.
    f.st->set_database_uuid("https://nowhere", "db", "uuid-x");
    EXPECT_EQ(f.st->get_database_uuid("https://h", "db"), "uuid-1");
    EXPECT_EQ(f.st->get_database_uuid("https://h/", "db"), "");
    EXPECT_EQ(f.count("dazo_server"), 3);

    // deleting a database takes its accounts; a server its databases and their accounts
    auto server_id = std::stoll(f.cell("SELECT id FROM dazo_server WHERE host = 'https://h'"));
    auto db_id = std::stoll(
        f.cell("SELECT id FROM dazo_database WHERE server_id = " + std::to_string(server_id) + " AND name = 'other'"));
    // The delete helpers take a session, so they run inside the caller's write. Databases and
    // accounts both fall from 4 to 3, while the server stays because it still has "db".
    f.engine->write([&](base::Session& s) { store::detail::delete_database(s, db_id); });
    EXPECT_EQ(f.count("dazo_database"), 3);
    EXPECT_EQ(f.st->all().size(), 3u);
    EXPECT_EQ(f.count("dazo_server"), 3);
    // This server has one database with one account left, so all three counts drop to 2.
    f.engine->write([&](base::Session& s) { store::detail::delete_server(s, server_id); });
    EXPECT_EQ(f.count("dazo_server"), 2);
    EXPECT_EQ(f.count("dazo_database"), 2);
    EXPECT_EQ(f.st->all().size(), 2u);
}

// The flag arrives on an account but is kept on the server row, so accounts of one host share it.
TEST(AccountStore, TrustSelfSignedFollowsTheServer) {
    Fixture f;
    auto u = login("https://self", "db", "u");
    u.trust_self_signed = true;
    f.st->upsert(u);
    EXPECT_TRUE(f.st->get_server("https://self")->trust_self_signed);
    auto other = login("https://self", "db2", "v");
    other.trust_self_signed = true;
    EXPECT_TRUE(f.st->upsert(other).trust_self_signed);
    EXPECT_TRUE(f.st->make_active(u.key())->trust_self_signed);  // every account of the server
    EXPECT_TRUE(f.st->set_trust_self_signed("https://self", false));
    // The active account is u, through the make_active call above; its flag changed although only
    // the host was named.
    EXPECT_FALSE(f.st->active()->trust_self_signed);
    // An unknown host is reported by false, and the next check shows that no server was created
    // for it.
    EXPECT_FALSE(f.st->set_trust_self_signed("https://none", true));
    EXPECT_FALSE(f.st->get_server("https://none"));
}

TEST(AccountStore, CredentialsAreSealedAtRest) {
    Fixture f;
    f.st->upsert(login("https://h", "db", "u", "session-plain-7f3a"));
    f.st->close();
    {
        auto lease = f.engine->connect();
        // Recent commits may still sit in the write-ahead log. The checkpoint moves them into the
        // main file and empties the log, so the byte search below covers them. The lease ends with
        // this block, before the files are read.
        lease.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const char* file : {"mobile.db", "mobile.db-wal"}) {
        auto bytes = read_file(f.s.db / file);
        EXPECT_EQ(bytes.find("session-plain-7f3a"), std::string::npos) << file;
        EXPECT_EQ(bytes.find("b-secret-pw"), std::string::npos) << file;
    }
    // Reads the cell with plain SQL, past the store's unsealing.
    EXPECT_NE(f.cell("SELECT session_id FROM dazo_users"), "session-plain-7f3a");
    auto key_file = f.s.db / secrets::SecretCodec::KEY_FILE;
#ifdef _WIN32
    // The key is in the user's credential store, not beside the database.
    EXPECT_FALSE(std::filesystem::exists(key_file));
#else
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    // Masks out the file type and keeps the permission bits: read and write for the owner, nothing
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    // a fresh store (another start) reads them back with the same key
    AccountStore again(f.engine, f.s.db);
    EXPECT_EQ(again.active()->session_id, "session-plain-7f3a");
    EXPECT_EQ(again.active()->http_password, "b-secret-pw");
#ifndef _WIN32
    // without the key file the sealed cells cannot be opened: the account must log in again
    std::filesystem::remove(key_file);
    AccountStore keyless(f.engine, f.s.db);
    // A cell that cannot be opened reads as empty instead of throwing, and the account itself
    // remains listed.
    EXPECT_EQ(keyless.active()->session_id, "");
#endif
}

TEST(AccountStore, ClearValuesAreReadAndSealedAtTheNextWrite) {
    Fixture f;
    auto u = f.st->upsert(login("https://h", "db", "u"));
    // Puts clear text straight into the cells, past the store's sealing.
    f.engine->write([](base::Session& s) {
        s.exec("UPDATE dazo_users SET session_id = 'old-clear-sid'");
        s.exec("UPDATE dazo_server SET http_password = 'old-clear-pw'");
    });
    auto read = f.st->active();
    EXPECT_EQ(read->session_id, "old-clear-sid");
    EXPECT_EQ(read->http_password, "old-clear-pw");
    // The touch is about the visit time, yet it also seals the session id in the same row. The
    // password lives in the server row, so it needs a write to that row, made below.
    f.st->touch_last_webview(u.key());
    EXPECT_NE(f.cell("SELECT session_id FROM dazo_users"), "old-clear-sid");
    EXPECT_EQ(f.st->active()->session_id, "old-clear-sid");
    f.st->set_trust_self_signed("https://h", false);
    EXPECT_NE(f.cell("SELECT http_password FROM dazo_server"), "old-clear-pw");
    EXPECT_EQ(f.st->active()->http_password, "old-clear-pw");
}

TEST(AccountStore, EmptyWebviewIdIsDrawnOnceAndKept) {
    Fixture f;
    auto u = f.st->upsert(login("https://h", "db", "u"));
    f.engine->write([](base::Session& s) { s.exec("UPDATE dazo_users SET webview_uuid = ''"); });
    // This read both draws the id and saves it; otherwise the next read would draw a different
    // one.
    auto first = f.st->active()->webview_uuid;
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(f.st->all().front().webview_uuid, first);
    EXPECT_EQ(f.cell("SELECT webview_uuid FROM dazo_users"), first);
    // and at construction for rows an older version left empty
    f.engine->write([](base::Session& s) { s.exec("UPDATE dazo_users SET webview_uuid = ''"); });
    AccountStore again(f.engine, f.s.db);
    // No account was read since the second blanking, so the id in the table can only come from the
    // constructor.
    EXPECT_EQ(f.cell("SELECT webview_uuid FROM dazo_users").size(), 36u);
}

// Builds the engine by hand instead of using Fixture, whose store would already have created the
// current tables.
TEST(AccountStore, OlderServerTableGainsTheCertificateColumn) {
    Scratch s(false);
    std::filesystem::create_directories(s.db);
    auto engine = std::make_shared<base::Engine>(s.db_file());
    engine->write([](base::Session& ses) {
        ses.exec(
            "CREATE TABLE dazo_server (id INTEGER NOT NULL PRIMARY KEY, host VARCHAR(512) NOT NULL, "
            "http_user VARCHAR(256) NOT NULL, http_password VARCHAR(256) NOT NULL, "
            "CONSTRAINT dazo_server_host_uniq UNIQUE (host))");
        ses.exec("INSERT INTO dazo_server (host, http_user, http_password) VALUES ('https://old', 'x', 'clear')");
    });
    // Must exist before the store is constructed, because the column is added and logged during
    // construction.
    LogCapture logs;
    AccountStore st(engine, s.db);
    auto server = st.get_server("https://old");
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->trust_self_signed);
    EXPECT_EQ(server->http_password, "clear");
    // Compares the whole list, so a second info message would fail the test as well.
    EXPECT_EQ(logs.info(), std::vector<std::string>{"dazo_server 表已补列 trust_self_signed"});
}

TEST(AccountStore, ConcurrentUpsertsFromThreads) {
    Fixture f;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    // t is captured by value because the loop changes it while earlier threads are running; the
    // counter is shared, hence atomic.
    for (int t = 0; t < 6; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                try {
                    // i % 3 cycles through h0, h1 and h2, so each thread upserts its three
                    // accounts several times: 6 users on 3 hosts give the 18 accounts expected
                    // below. The threads also compete to create the same three servers.
                    f.st->upsert(login("https://h" + std::to_string(i % 3), "db", "u" + std::to_string(t)));
                    // The h0 account exists from the first round (i = 0), so the touch has a row
                    // to find.
                    f.st->touch_last_webview("u" + std::to_string(t) + "@https://h0|db");
                } catch (const std::exception&) {
                    // An exception leaving a thread function would terminate the whole process, so
                    // failures are counted and checked after the joins.
                    ++failures;
                }
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(f.st->all().size(), 18u);
    EXPECT_EQ(f.count("dazo_server"), 3);
}

namespace {

// Deletes every account right after the next commit of the pooled connection
// it is put on: another writer getting in between a write and a later read.
struct DeleteAfterCommit {
    std::string path;
    // SQLite calls the hook on every commit of that connection; this flag limits the deletion to
    // the first one after arming.
    bool armed = true;
    // SQLite calls this once the commit is done and the write lock released, so a second
    // connection can write at this point. The first argument is the pointer given at registration.
    static int hook(void* self, sqlite3*, const char*, int) {
        auto* me = static_cast<DeleteAfterCommit*>(self);
        if (!me->armed) return SQLITE_OK;
        me->armed = false;
        sqlite3* other = nullptr;
        sqlite3_open(me->path.c_str(), &other);
        // Waits up to two seconds for a lock held elsewhere instead of failing at once.
        sqlite3_busy_timeout(other, 2000);
        EXPECT_EQ(sqlite3_exec(other, "DELETE FROM dazo_users", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        // Any other result would come back as an error from the statement that committed.
        return SQLITE_OK;
    }
    // The hook stays on the connection after the lease returns to the pool. It holds a plain
    // pointer to this object, which must therefore outlive the commits made on that connection.
    void arm(base::Engine& engine) {
        armed = true;
        auto lease = engine.connect();  // handed out again by the next unit of work
        sqlite3_wal_hook(lease.db().getHandle(), &hook, this);
    }
};

}  // namespace

TEST(AccountStore, WritersAnswerWithWhatTheyWroteWhateverFollows) {
    Fixture f;
    DeleteAfterCommit race{f.s.db_file()};
    const auto anna = login("https://erp.example.com", "prod", "anna");

    race.arm(*f.engine);
    auto written = f.st->upsert(anna);
    EXPECT_EQ(written.key(), anna.key());
    EXPECT_EQ(written.session_id, "sess-1");
    // Shows that the hook really ran. With the row gone as well, the answer above cannot have come
    // from a read made after the commit.
    EXPECT_FALSE(race.armed);
    EXPECT_EQ(f.count("dazo_users"), 0);

    auto idle = anna;
    idle.active = false;
    // The race deleted the row, so this stores it again, inactive this time so that make_active
    // has something to change. Arming comes afterwards, or this commit would use up the single
    // deletion.
    f.st->upsert(idle, {.make_active = false});
    race.arm(*f.engine);
    auto active = f.st->make_active(anna.key());
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->active);
    EXPECT_EQ(active->username, "anna");

    // Restores the account once more, since the previous race removed it and update_details gives
    // nothing for an unknown key.
    f.st->upsert(anna);
    race.arm(*f.engine);
    auto renamed = f.st->update_details(anna.key(), {.name = "Anna K."});
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "Anna K.");
    EXPECT_FALSE(race.armed);
}
