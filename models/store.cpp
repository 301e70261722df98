/*
 * Keeps accounts in three linked SQLite tables (server, database, user) and turns the joined rows
 * into DazoUser values. Callers name an account by a key built from username, host and database
 * name; changes first resolve that key to a row id and then work by id. Public methods open a read
 * or write unit on the shared engine and pass its session to the helpers, so the steps of one
 * change run in the same transaction. Session ids and HTTP passwords go through codec_ on the way
 * in and out. The constructor must finish its migration first, because the later queries name
 * columns that older files lack.
 */
#include "models/store.hpp"

#include <chrono>

#include "core/logging.hpp"

namespace tessal::models::store {

namespace {

constexpr core::logging::ModuleLogger log{"models.store"};

// select_in reads these columns by position: 0 to 11 are the account, 12 to 15 the database, 16 to
// 20 the server. Adding or moving a column here means renumbering there. The LEFT JOINs keep an
// account in the result even when its database or server row is gone. The text ends in a space so
// that a WHERE or ORDER BY clause can be appended directly.
const char* SELECT_USERS =
    "SELECT u.id, u.database_id, u.username, u.name, u.uid, u.session_id, u.avatar, u.active, "
    "u.webview_uuid, u.fcm_token, u.ocn_token, u.last_webview_at, "
    "d.id, d.server_id, d.name, d.uuid, s.id, s.host, s.http_user, s.http_password, s.trust_self_signed "
    "FROM dazo_users u LEFT JOIN dazo_database d ON d.id = u.database_id "
    "LEFT JOIN dazo_server s ON s.id = d.server_id ";

// The account key computed in SQL, so that '@' or '|' inside a username,
// host or database name cannot make a key ambiguous.
const char* KEY_MATCH = "u.username || '@' || COALESCE(s.host, '') || '|' || COALESCE(d.name, '') = ?";

// Keeps NULL apart from an empty string, a difference that getString alone would lose.
std::optional<std::string> opt_text(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}
// Without the NULL check SQLite would hand back 0, which could pass for a real id or time.
std::optional<std::int64_t> opt_int(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getInt64();
}
// Three outcomes: NULL stays empty, 0 is false, and any other number is true.
std::optional<bool> opt_bool(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getInt64() != 0;
}

// Wall-clock milliseconds since the Unix epoch, so values stay comparable across restarts but can
// step back when the system clock is changed.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Compares the whole key inside SQL and never splits it. Username anna on host h1 with database
// sales matches "anna@h1|sales"; an account without a database row matches "anna@|", because
// COALESCE turns the missing parts into empty strings. If several rows match, the lowest id wins.
std::optional<std::int64_t> user_id_by_key(base::Session& s, std::string_view key) {
    SQLite::Statement q(s.db(), std::string("SELECT u.id FROM dazo_users u LEFT JOIN dazo_database d ON d.id = "
                                            "u.database_id LEFT JOIN dazo_server s ON s.id = d.server_id WHERE ") +
                                    KEY_MATCH + " ORDER BY u.id LIMIT 1");
    q.bind(1, std::string(key));
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt64();
}

// Both joins are inner, so a database row without its server is not found. The host must match
// exactly as stored.
std::optional<std::int64_t> database_id_of(base::Session& s, std::string_view host, std::string_view name) {
    SQLite::Statement q(s.db(),
                        "SELECT d.id FROM dazo_database d JOIN dazo_server s ON s.id = d.server_id "
                        "WHERE s.host = ? AND d.name = ? ORDER BY d.id LIMIT 1");
    q.bind(1, std::string(host));
    q.bind(2, std::string(name));
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt64();
}

}  // namespace

// A session id still in clear (written before sealing) is sealed at the
// account's next write.
void AccountStore::reseal_session(base::Session& s, std::int64_t user_id) {
    // Works inside the caller's write transaction and does nothing for a missing row, a NULL or
    // empty session, or one that is already sealed. That makes it cheap to call before an
    // unrelated update.
    SQLite::Statement q(s.db(), "SELECT session_id FROM dazo_users WHERE id = ?");
    q.bind(1, user_id);
    if (!q.executeStep() || q.getColumn(0).isNull()) return;
    std::string sid = q.getColumn(0).getString();
    // Ends the read on the row before the same row is updated below; sid already holds its own
    // copy of the text.
    q.reset();
    if (sid.empty() || secrets::SecretCodec::is_protected(sid)) return;
    SQLite::Statement u(s.db(), "UPDATE dazo_users SET session_id = ? WHERE id = ?");
    u.bind(1, codec_->protect(sid));
    u.bind(2, user_id);
    u.exec();
}

// Accounts go before the database they point to, so no account row is left with a dangling
// database_id. Both deletes belong to the caller's transaction.
void detail::delete_database(base::Session& s, std::int64_t database_id) {
    SQLite::Statement du(s.db(), "DELETE FROM dazo_users WHERE database_id = ?");
    du.bind(1, database_id);
    du.exec();
    SQLite::Statement dd(s.db(), "DELETE FROM dazo_database WHERE id = ?");
    dd.bind(1, database_id);
    dd.exec();
}

void detail::delete_server(base::Session& s, std::int64_t server_id) {
    // The ids are collected first and the query is closed with its block, so the table is not
    // being changed while a cursor still walks over it.
    std::vector<std::int64_t> dbs;
    {
        SQLite::Statement q(s.db(), "SELECT id FROM dazo_database WHERE server_id = ?");
        q.bind(1, server_id);
        while (q.executeStep()) dbs.push_back(q.getColumn(0).getInt64());
    }
    // Each database takes its accounts with it, and the server row goes last, when nothing refers
    // to it any more.
    for (auto id : dbs) delete_database(s, id);
    SQLite::Statement ds(s.db(), "DELETE FROM dazo_server WHERE id = ?");
    ds.bind(1, server_id);
    ds.exec();
}

// The codec is built from the member data_dir_, not from the parameter, which has already been
// moved from. Members are initialised in declaration order, so data_dir_ has to stay declared
// before codec_.
AccountStore::AccountStore(std::shared_ptr<base::Engine> engine, std::filesystem::path data_dir,
                           AccountStoreOptions options)
    : engine_(std::move(engine)),
      data_dir_(std::move(data_dir)),
      codec_(std::make_unique<secrets::SecretCodec>(data_dir_, options.secrets)) {
    // Registration comes before create_all, which receives only the engine and so has to know the
    // tables by then.
    users::register_tables();
    base::create_all(*engine_);
    // Column additions and the id backfill share one write unit. The columns must come first,
    // since the query below already reads webview_uuid.
    engine_->write([](base::Session& s) {
        for (const auto& col : base::add_missing_columns(s, erphosts::table(), {"trust_self_signed"}))
            log().info("dazo_server 表已补列 %s", col);
        // Older files lack columns read below (webview_uuid among them).
        for (const auto& col : base::add_missing_columns(s, databases::table()))
            log().info("dazo_database 表已补列 %s", col);
        for (const auto& col : base::add_missing_columns(s, users::table())) log().info("dazo_users 表已补列 %s", col);
        // An account keeps one web-view id: give the ones without one theirs now.
        std::vector<std::int64_t> ids;
        {
            SQLite::Statement q(s.db(), "SELECT id FROM dazo_users WHERE webview_uuid IS NULL OR webview_uuid = ''");
            while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
        }
        for (auto id : ids) {
            SQLite::Statement u(s.db(), "UPDATE dazo_users SET webview_uuid = ? WHERE id = ?");
            u.bind(1, users::new_uuid());
            u.bind(2, id);
            u.exec();
        }
    });
}

// Runs SELECT_USERS with the given tail. The tail becomes part of the SQL text, so values belong
// in args, bound to its question marks in order. Ids of rows without a web-view id are appended to
// missing_uuid, which is not cleared here; this function writes nothing itself, so it also works
// in a read session.
std::vector<DazoUser> AccountStore::select_in(base::Session& s, const std::string& where,
                                              const std::vector<std::string>& args,
                                              std::vector<std::int64_t>& missing_uuid) {
    std::vector<DazoUser> out;
    SQLite::Statement q(s.db(), SELECT_USERS + where);
    // SQLite numbers parameters from 1 while args starts at 0, so args[0] goes to parameter 1.
    for (std::size_t i = 0; i < args.size(); ++i) q.bind(static_cast<int>(i + 1), args[i]);
    while (q.executeStep()) {
        users::UserRow r;
        r.id = opt_int(q.getColumn(0));
        r.database_id = opt_int(q.getColumn(1));
        r.username = q.getColumn(2).getString();
        r.name = opt_text(q.getColumn(3));
        r.uid = opt_int(q.getColumn(4));
        // The session is revealed here, so returned accounts carry the usable value and not the
        // sealed one.
        if (auto sid = opt_text(q.getColumn(5))) r.session_id = codec_->reveal(*sid);
        r.avatar = opt_text(q.getColumn(6));
        r.active = opt_bool(q.getColumn(7));
        r.webview_uuid = opt_text(q.getColumn(8));
        r.fcm_token = opt_text(q.getColumn(9));
        r.ocn_token = opt_text(q.getColumn(10));
        r.last_webview_at = opt_int(q.getColumn(11));
        // A NULL id from the LEFT JOIN means there is no database row; r.database then stays empty
        // instead of holding a row of blanks.
        if (!q.getColumn(12).isNull()) {
            r.database = databases::DatabaseRow{.id = opt_int(q.getColumn(12)),
                                                .server_id = opt_int(q.getColumn(13)),
                                                .name = q.getColumn(14).getString(),
                                                .uuid = opt_text(q.getColumn(15))};
        }
        // Tested apart from the database, because a database row can exist while its server is
        // missing.
        if (!q.getColumn(16).isNull()) {
            erphosts::ServerRow sr{.id = opt_int(q.getColumn(16)),
                                   .host = q.getColumn(17).getString(),
                                   .http_user = opt_text(q.getColumn(18)),
                                   .http_password = std::nullopt,
                                   .trust_self_signed = opt_bool(q.getColumn(20))};
            if (auto pw = opt_text(q.getColumn(19))) sr.http_password = codec_->reveal(*pw);
            r.server = std::move(sr);
        }
        // The row is still returned with its empty id; the caller decides whether to fill it in
        // and read again.
        if (!r.webview_uuid || r.webview_uuid->empty()) missing_uuid.push_back(r.id.value_or(0));
        out.push_back(r.to_user());
    }
    return out;
}

namespace {

// A row written without a web-view id (by an older version or another
// writer) gets one now, once; a racing writer's id wins.
void give_webview_uuids(base::Session& s, const std::vector<std::int64_t>& ids) {
    // The id condition is repeated in the UPDATE because the list may come from an earlier read. A
    // row that has received an id since then is left as it is.
    for (auto id : ids) {
        SQLite::Statement u(s.db(),
                            "UPDATE dazo_users SET webview_uuid = ? WHERE id = ? AND "
                            "(webview_uuid IS NULL OR webview_uuid = '')");
        u.bind(1, users::new_uuid());
        u.bind(2, id);
        u.exec();
    }
}

}  // namespace

// Returns an account as stored after a change. It may have to write a missing web-view id, so it
// needs a write session. The row is then read a second time, so that the result shows the id that
// was really stored.
std::optional<DazoUser> AccountStore::read_back(base::Session& s, std::int64_t id) {
    const std::string where = "WHERE u.id = ?";
    std::vector<std::int64_t> missing;
    // The id is bound as text. SQLite converts it to a number when comparing it with an integer
    // column, so '7' finds row 7.
    auto rows = select_in(s, where, {std::to_string(id)}, missing);
    if (!missing.empty()) {
        give_webview_uuids(s, missing);
        missing.clear();
        rows = select_in(s, where, {std::to_string(id)}, missing);
    }
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

// Starts with a plain read and opens a write unit only when some row lacks a web-view id, so the
// usual call takes no write. In the second case the query runs again after the ids are filled in,
// and that newer result is returned, which may also show changes made in between.
std::vector<DazoUser> AccountStore::select(const std::string& where, const std::vector<std::string>& args) {
    std::vector<std::int64_t> missing_uuid;
    auto result = engine_->read([&](base::Session& s) { return select_in(s, where, args, missing_uuid); });
    if (missing_uuid.empty()) return result;
    return engine_->write([&](base::Session& s) {
        give_webview_uuids(s, missing_uuid);
        std::vector<std::int64_t> ignored;
        return select_in(s, where, args, ignored);
    });
}

std::vector<DazoUser> AccountStore::all() { return select("ORDER BY u.id", {}); }

// Should more than one row be marked active, the lowest id is taken, so repeated calls agree.
std::optional<DazoUser> AccountStore::active() {
    auto found = select("WHERE u.active = 1 ORDER BY u.id LIMIT 1", {});
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Switches the active account in one transaction, so no reader sees two active accounts or none
// halfway through.
std::optional<DazoUser> AccountStore::make_active(std::string_view key) {
    return engine_->write([&](base::Session& s) -> std::optional<DazoUser> {
        auto id = user_id_by_key(s, key);
        // Returning before the updates means an unknown key leaves the current active account in
        // place.
        if (!id) return std::nullopt;
        // The test on active limits the update to rows that really change.
        SQLite::Statement off(s.db(), "UPDATE dazo_users SET active = 0 WHERE active != 0 AND id != ?");
        off.bind(1, *id);
        off.exec();
        SQLite::Statement on(s.db(), "UPDATE dazo_users SET active = 1 WHERE id = ?");
        on.bind(1, *id);
        on.exec();
        return read_back(s, *id);
    });
}

namespace {

// Server: by host, exactly as given; its HTTP credentials follow the account.
std::int64_t upsert_server(base::Session& s, const DazoUser& user, const std::string& sealed_pw) {
    // The server row is shared by the accounts on that host, so the latest upsert sets the HTTP
    // credentials and the certificate setting for them all.
    SQLite::Statement q(s.db(), "SELECT id FROM dazo_server WHERE host = ?");
    q.bind(1, user.host);
    if (q.executeStep()) {
        const std::int64_t id = q.getColumn(0).getInt64();
        SQLite::Statement u(s.db(),
                            "UPDATE dazo_server SET http_user = ?, http_password = ?, trust_self_signed = ? "
                            "WHERE id = ?");
        u.bind(1, user.http_user);
        u.bind(2, sealed_pw);
        u.bind(3, user.trust_self_signed ? 1 : 0);
        u.bind(4, id);
        u.exec();
        return id;
    }
    SQLite::Statement i(s.db(),
                        "INSERT INTO dazo_server (host, http_user, http_password, trust_self_signed) "
                        "VALUES (?, ?, ?, ?)");
    i.bind(1, user.host);
    i.bind(2, user.http_user);
    i.bind(3, sealed_pw);
    i.bind(4, user.trust_self_signed ? 1 : 0);
    i.exec();
    // Valid only straight after the INSERT on this connection; another insert in between would
    // change the value.
    return s.db().getLastInsertRowid();
}

// Database: by server and name.
std::int64_t upsert_database(base::Session& s, std::int64_t server_id, const std::string& name) {
    // An existing row is returned untouched, which keeps a uuid stored by set_database_uuid. A new
    // row starts with an empty uuid.
    SQLite::Statement q(s.db(), "SELECT id FROM dazo_database WHERE server_id = ? AND name = ?");
    q.bind(1, server_id);
    q.bind(2, name);
    if (q.executeStep()) return q.getColumn(0).getInt64();
    SQLite::Statement i(s.db(), "INSERT INTO dazo_database (server_id, name, uuid) VALUES (?, ?, '')");
    i.bind(1, server_id);
    i.bind(2, name);
    i.exec();
    return s.db().getLastInsertRowid();
}

// What an account row already holds that an upsert without a value keeps.
struct StoredAccount {
    // The defaults describe an account that does not exist yet, so upsert can apply the same
    // fallback rules to new and known accounts.
    std::int64_t id = 0;
    std::string webview_uuid, fcm_token, ocn_token;
    std::int64_t last_webview_at = 0;
    bool active = false;
};

std::optional<StoredAccount> stored_account(base::Session& s, std::int64_t database_id, const std::string& username) {
    // The same username may exist in several databases, so both values are needed to identify an
    // account.
    SQLite::Statement q(s.db(),
                        "SELECT id, webview_uuid, fcm_token, ocn_token, last_webview_at, active "
                        "FROM dazo_users WHERE database_id = ? AND username = ?");
    q.bind(1, database_id);
    q.bind(2, username);
    if (!q.executeStep()) return std::nullopt;
    return StoredAccount{.id = q.getColumn(0).getInt64(),
                         .webview_uuid = q.getColumn(1).getString(),
                         .fcm_token = q.getColumn(2).getString(),
                         .ocn_token = q.getColumn(3).getString(),
                         .last_webview_at = q.getColumn(4).getInt64(),
                         .active = q.getColumn(5).getInt64() != 0};
}

}  // namespace

// Works from the outside in: the server gives the id for the database, and the database gives the
// id for the account. A failure at any step should leave by exception, so that the write unit is
// not completed with only part of the chain.
DazoUser AccountStore::upsert(const DazoUser& user, UpsertOptions options) {
    return engine_->write([&](base::Session& s) {
        // The password is sealed before it reaches the server helper, which stores what it is
        // given.
        const std::int64_t server_id = upsert_server(s, user, codec_->protect(user.http_password));
        const std::int64_t database_id = upsert_database(s, server_id, user.database);
        // Account: by database and username.
        const auto stored = stored_account(s, database_id, user.username);
        const StoredAccount old = stored.value_or(StoredAccount{});
        // The stored id wins over the caller's, and a new one is made only if both are empty. With
        // "A" stored and "B" passed in, "A" stays.
        std::string uuid = !old.webview_uuid.empty()    ? old.webview_uuid
                           : !user.webview_uuid.empty() ? user.webview_uuid
                                                        : users::new_uuid();
        // For tokens the order is reversed: a value from the caller wins, and an empty one keeps
        // what is stored. With "A" stored, passing "B" gives "B" and passing "" gives "A".
        std::string fcm = user.fcm_token.empty() ? old.fcm_token : user.fcm_token;
        std::string ocn = user.ocn_token.empty() ? old.ocn_token : user.ocn_token;
        // Zero counts as not given, so an upsert cannot reset the time of the last web view.
        std::int64_t last = user.last_webview_at ? user.last_webview_at : old.last_webview_at;
        // An upsert can switch an account on but not off: an active account stays active even when
        // user.active is false.
        bool active = options.make_active || user.active || (stored && old.active);
        // The session is written as given, with no fallback to the stored one. Name, uid and
        // avatar behave the same way.
        std::string sealed_sid = codec_->protect(user.session_id);
        // For a new account this is 0 until the INSERT branch replaces it with the real row id.
        std::int64_t id = old.id;
        if (stored) {
            SQLite::Statement u(s.db(),
                                "UPDATE dazo_users SET name = ?, uid = ?, session_id = ?, avatar = ?, active = ?, "
                                "webview_uuid = ?, fcm_token = ?, ocn_token = ?, last_webview_at = ? WHERE id = ?");
            u.bind(1, user.name);
            u.bind(2, user.uid);
            u.bind(3, sealed_sid);
            u.bind(4, user.avatar);
            u.bind(5, active ? 1 : 0);
            u.bind(6, uuid);
            u.bind(7, fcm);
            u.bind(8, ocn);
            u.bind(9, last);
            u.bind(10, id);
            u.exec();
        } else {
            SQLite::Statement i(s.db(),
                                "INSERT INTO dazo_users (database_id, username, name, uid, session_id, avatar, "
                                "active, webview_uuid, fcm_token, ocn_token, last_webview_at) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            i.bind(1, database_id);
            i.bind(2, user.username);
            i.bind(3, user.name);
            i.bind(4, user.uid);
            i.bind(5, sealed_sid);
            i.bind(6, user.avatar);
            i.bind(7, active ? 1 : 0);
            i.bind(8, uuid);
            i.bind(9, fcm);
            i.bind(10, ocn);
            i.bind(11, last);
            i.exec();
            id = s.db().getLastInsertRowid();
        }
        // Runs after the INSERT because it needs the final id to spare this row. An inactive
        // upsert leaves the other accounts' flags alone.
        if (active) {
            // One active account at a time.
            SQLite::Statement off(s.db(), "UPDATE dazo_users SET active = 0 WHERE active != 0 AND id != ?");
            off.bind(1, id);
            off.exec();
        }
        // Written in this transaction, so it is there.
        return *read_back(s, id);
    });
}

// Changes only the fields that are present in options. A present but empty name or avatar is
// written as empty, while an absent one keeps the stored value. An unknown key returns nothing and
// changes nothing.
std::optional<DazoUser> AccountStore::update_details(std::string_view key, UpdateDetailsOptions options) {
    return engine_->write([&](base::Session& s) -> std::optional<DazoUser> {
        auto id = user_id_by_key(s, key);
        if (!id) return std::nullopt;
        std::int64_t database_id = 0;
        std::string username;
        {
            // The block closes this query before the row is updated. The row is there, because its
            // id was found in the same transaction.
            SQLite::Statement q(s.db(), "SELECT database_id, username FROM dazo_users WHERE id = ?");
            q.bind(1, *id);
            q.executeStep();
            database_id = q.getColumn(0).getInt64();
            username = q.getColumn(1).getString();
        }
        reseal_session(s, *id);
        // A column name cannot be a bound parameter, so it is joined into the SQL text. Pass only
        // fixed names written in the code, as the calls below do; the value itself is bound.
        auto set_text = [&](const char* column, const std::string& value) {
            SQLite::Statement u(s.db(), std::string("UPDATE dazo_users SET ") + column + " = ? WHERE id = ?");
            u.bind(1, value);
            u.bind(2, *id);
            u.exec();
        };
        if (options.name) set_text("name", *options.name);
        if (options.avatar) set_text("avatar", *options.avatar);
        if (options.username && *options.username != username) {
            // Usernames are kept unique within one database. On a clash only the rename is
            // skipped, so a new name or avatar from the same call is still saved.
            SQLite::Statement q(s.db(), "SELECT 1 FROM dazo_users WHERE database_id = ? AND username = ?");
            q.bind(1, database_id);
            q.bind(2, *options.username);
            if (q.executeStep()) {
                log().warning("用户名已被同一数据库的其他账号使用, 保持不变 username=%s", *options.username);
            } else {
                set_text("username", *options.username);
                username = *options.username;
            }
        }
        // Reads by id, because a rename changes the account's key and the key passed in would no
        // longer find it. Callers should go on with the returned account's key.
        return read_back(s, *id);
    });
}

void AccountStore::update_tokens(std::string_view key, UpdateTokensOptions options) {
    // An absent token ends the call before a transaction is opened. A present but empty token is
    // written and so clears the stored one.
    if (!options.ocn_token) return;
    engine_->write([&](base::Session& s) {
        auto id = user_id_by_key(s, key);
        if (!id) return;
        reseal_session(s, *id);
        SQLite::Statement u(s.db(), "UPDATE dazo_users SET ocn_token = ? WHERE id = ?");
        u.bind(1, *options.ocn_token);
        u.bind(2, *id);
        u.exec();
    });
}

// Stamps the account with the current time, which places it at the front of recent_webview_users.
// An unknown key is ignored.
void AccountStore::touch_last_webview(std::string_view key) {
    engine_->write([&](base::Session& s) {
        auto id = user_id_by_key(s, key);
        if (!id) return;
        reseal_session(s, *id);
        SQLite::Statement u(s.db(), "UPDATE dazo_users SET last_webview_at = ? WHERE id = ?");
        u.bind(1, now_ms());
        u.bind(2, *id);
        u.exec();
    });
}

// Needs no resealing, as the old session is overwritten anyway. The account row, its tokens and
// its active flag stay.
void AccountStore::clear_session(std::string_view key) {
    engine_->write([&](base::Session& s) {
        auto id = user_id_by_key(s, key);
        if (!id) return;
        SQLite::Statement u(s.db(), "UPDATE dazo_users SET session_id = '' WHERE id = ?");
        u.bind(1, *id);
        u.exec();
    });
}

// An empty result covers three cases: no such database, a NULL uuid, and a uuid not set yet.
std::string AccountStore::get_database_uuid(std::string_view host, std::string_view database) {
    return engine_->read([&](base::Session& s) -> std::string {
        SQLite::Statement q(s.db(),
                            "SELECT d.uuid FROM dazo_database d JOIN dazo_server s ON s.id = d.server_id "
                            "WHERE s.host = ? AND d.name = ? ORDER BY d.id LIMIT 1");
        q.bind(1, std::string(host));
        q.bind(2, std::string(database));
        if (!q.executeStep() || q.getColumn(0).isNull()) return "";
        return q.getColumn(0).getString();
    });
}

void AccountStore::set_database_uuid(std::string_view host, std::string_view database, std::string_view uuid) {
    // An empty uuid is ignored, so this method cannot erase one that is already known.
    if (uuid.empty()) return;
    engine_->write([&](base::Session& s) {
        auto id = database_id_of(s, host, database);
        // An unknown host or database name is skipped and not created; those rows come from
        // upsert.
        if (!id) return;
        SQLite::Statement u(s.db(), "UPDATE dazo_database SET uuid = ? WHERE id = ?");
        u.bind(1, std::string(uuid));
        u.bind(2, *id);
        u.exec();
    });
}

std::vector<DazoUser> AccountStore::recent_webview_users() {
    // Accounts never stamped hold 0 or NULL and fail the test. The newest come first, with the id
    // settling equal times so that the order is stable.
    return select("WHERE u.last_webview_at > 0 ORDER BY u.last_webview_at DESC, u.id LIMIT " +
                      std::to_string(RECENT_WEBVIEW_LIMIT),
                  {});
}

// Deletes the account and then whatever its removal leaves empty. If two accounts use databases A
// and B on one server, removing the first deletes A but keeps the server for B; removing the
// second deletes B and then the server.
void AccountStore::remove(std::string_view key) {
    engine_->write([&](base::Session& s) {
        auto id = user_id_by_key(s, key);
        if (!id) return;
        // Both ids are fetched before the account is deleted, since the join starts from the
        // account row. They stay empty when the account has no database, and the cleanup below is
        // then skipped.
        std::optional<std::int64_t> database_id, server_id;
        {
            SQLite::Statement q(s.db(),
                                "SELECT d.id, d.server_id FROM dazo_users u JOIN dazo_database d ON d.id = "
                                "u.database_id WHERE u.id = ?");
            q.bind(1, *id);
            if (q.executeStep()) {
                database_id = q.getColumn(0).getInt64();
                server_id = q.getColumn(1).getInt64();
            }
        }
        SQLite::Statement du(s.db(), "DELETE FROM dazo_users WHERE id = ?");
        du.bind(1, *id);
        du.exec();
        // A server or database without accounts keeps no credentials behind.
        if (database_id) {
            SQLite::Statement q(s.db(), "SELECT 1 FROM dazo_users WHERE database_id = ? LIMIT 1");
            q.bind(1, *database_id);
            bool others = q.executeStep();
            // Closes the probe before rows of the same table may be deleted.
            q.reset();
            if (!others) detail::delete_database(s, *database_id);
        }
        // This check has to follow the database cleanup; otherwise the database just emptied would
        // still count and keep the server alive.
        if (server_id) {
            SQLite::Statement q(s.db(), "SELECT 1 FROM dazo_database WHERE server_id = ? LIMIT 1");
            q.bind(1, *server_id);
            bool others = q.executeStep();
            q.reset();
            if (!others) detail::delete_server(s, *server_id);
        }
    });
}

// The host is matched exactly as stored, and an unknown one gives an empty result. The returned
// server holds the revealed password.
std::optional<Server> AccountStore::get_server(std::string_view host) {
    return engine_->read([&](base::Session& s) -> std::optional<Server> {
        SQLite::Statement q(s.db(),
                            "SELECT id, host, http_user, http_password, trust_self_signed FROM dazo_server "
                            "WHERE host = ?");
        q.bind(1, std::string(host));
        if (!q.executeStep()) return std::nullopt;
        erphosts::ServerRow r{.id = opt_int(q.getColumn(0)),
                              .host = q.getColumn(1).getString(),
                              .http_user = opt_text(q.getColumn(2)),
                              .http_password = std::nullopt,
                              .trust_self_signed = opt_bool(q.getColumn(4))};
        if (auto pw = opt_text(q.getColumn(3))) r.http_password = codec_->reveal(*pw);
        return r.to_server();
    });
}

// Returns false without writing when the host is unknown, and true once the row has been updated,
// even if the setting was the same before.
bool AccountStore::set_trust_self_signed(std::string_view host, bool trust) {
    return engine_->write([&](base::Session& s) {
        std::optional<std::int64_t> id;
        std::string pw;
        {
            SQLite::Statement q(s.db(), "SELECT id, http_password FROM dazo_server WHERE host = ?");
            q.bind(1, std::string(host));
            if (!q.executeStep()) return false;
            id = q.getColumn(0).getInt64();
            pw = q.getColumn(1).getString();
        }
        // The password is written along with the flag, so the value read above must be carried
        // over: a sealed or empty one goes back unchanged.
        SQLite::Statement u(s.db(), "UPDATE dazo_server SET trust_self_signed = ?, http_password = ? WHERE id = ?");
        u.bind(1, trust ? 1 : 0);
        // A password still in clear is sealed at this write.
        u.bind(2, secrets::SecretCodec::is_protected(pw) || pw.empty() ? pw : codec_->protect(pw));
        u.bind(3, *id);
        u.exec();
        return true;
    });
}

// The engine came in as a shared pointer, so this acts on the same engine that other holders use.
// Call it once the store is no longer needed.
void AccountStore::close() { engine_->dispose(); }

}  // namespace tessal::models::store
