/*
 * Converts stored account rows into DazoUser records and defines the dazo_users table.
 * UserRow::to_user() merges the row with its database and server rows, turning absent values into
 * blanks, zero or false. register_tables() has the tables this one refers to registered before its
 * own.
 */
#include "models/users.hpp"

#include <cstdio>

#include <sodium.h>

#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::models::users {

std::string new_uuid() {
    // libsodium has to be initialised before its random bytes are drawn; the static does it once,
    // even when several threads arrive together.
    static const int ready = sodium_init();
    (void)ready;
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // Sets the version nibble to 4 and the two variant bits to 10, keeping the other random bits:
    // 0xAB in b[6] becomes 0x4B, and 0xFF in b[8] becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string DazoUser::display_name() const {
    std::string n = core::text::trim(name.empty() ? username : name);
    return n.empty() ? _("User") : n;
}

std::string DazoUser::web_url() const {
    std::string h = host;
    while (!h.empty() && h.back() == '/') h.pop_back();
    return h + "/web";
}

// Same form as DazoUser::key(), but built without a DazoUser, whose default would draw a random
// uuid. Without database and server rows, username ann gives "ann@|".
std::string UserRow::account_key() const {
    std::string h = server ? server->host : "";
    std::string d = database ? database->name : "";
    return username + "@" + h + "|" + d;
}

namespace {
std::string set_or_empty(const std::optional<std::string>& v) { return v.value_or(""); }
}  // namespace

DazoUser UserRow::to_user() const {
    DazoUser u{.host = server ? server->host : "", .database = database ? database->name : "", .username = username};
    u.name = set_or_empty(name);
    u.uid = uid.value_or(0);
    u.session_id = set_or_empty(session_id);
    u.avatar = set_or_empty(avatar);
    u.active = active.value_or(false);
    // The initialiser of u has already run new_uuid() for this field, so two calls on a row
    // without an id give two different ids.
    if (webview_uuid && !webview_uuid->empty()) u.webview_uuid = *webview_uuid;  // else the fresh default
    u.fcm_token = set_or_empty(fcm_token);
    u.ocn_token = set_or_empty(ocn_token);
    if (server) {
        u.http_user = server->http_user.value_or("");
        u.http_password = server->http_password.value_or("");
        u.trust_self_signed = server->trust_self_signed.value_or(false);
    }
    u.last_webview_at = last_webview_at.value_or(0);
    return u;
}

// A username is unique within one database only: the same login can be saved once under each of
// several databases.
const base::TableDef& table() {
    static const base::TableDef def{
        .name = TABLE,
        .columns = {{"id", "INTEGER NOT NULL PRIMARY KEY"},
                    {"database_id", "INTEGER NOT NULL REFERENCES dazo_database (id) ON DELETE CASCADE"},
                    {"username", "VARCHAR(256) NOT NULL"},
                    {"name", "VARCHAR(256) NOT NULL"},
                    {"uid", "INTEGER NOT NULL"},
                    {"session_id", "VARCHAR(256) NOT NULL"},
                    {"avatar", "TEXT NOT NULL"},
                    {"active", "BOOLEAN NOT NULL"},
                    {"webview_uuid", "VARCHAR(64) NOT NULL"},
                    {"fcm_token", "VARCHAR(512) NOT NULL"},
                    {"ocn_token", "VARCHAR(512) NOT NULL"},
                    {"last_webview_at", "INTEGER NOT NULL"}},
        .constraints = {"CONSTRAINT dazo_users_db_user_uniq UNIQUE (database_id, username)"}};
    return def;
}

void register_tables() {
    databases::register_tables();
    base::register_table(table());
}

}  // namespace tessal::models::users
