#pragma once
// Saved accounts: the DazoUser record every subsystem passes, the dazo_users
// row and its conversion.
#include <cstdint>
#include <optional>
#include <string>

#include "models/base.hpp"
#include "models/databases.hpp"
#include "models/erphosts.hpp"

namespace tessal::models::users {

// A random version-4 UUID in its 36-character form.
std::string new_uuid();

struct DazoUser {
    std::string host;
    std::string database;
    std::string username;
    std::string name = "";
    std::int64_t uid = 0;
    std::string session_id = "";  // blank: the account must log in again
    std::string avatar = "";
    bool active = false;
    std::string webview_uuid = new_uuid();
    std::string fcm_token = "";
    std::string ocn_token = "";
    std::string http_user = "";  // the server's basic-auth pair
    std::string http_password = "";
    std::int64_t last_webview_at = 0;  // milliseconds since the epoch; 0 = never
    bool trust_self_signed = false;    // the server's certificate choice

    // username "@" host "|" database: the account's identity everywhere.
    std::string key() const { return username + "@" + host + "|" + database; }
    std::string label() const { return username + "@" + erphosts::host_label(host); }
    std::string web_url() const;
    // The name a screen greets the account by: its name, else its login, else "User".
    std::string display_name() const;
    bool operator==(const DazoUser&) const = default;
};

// A dazo_users row as read, with its database and server rows when they
// exist. The store puts the clear session id here.
struct UserRow {
    std::optional<std::int64_t> id = std::nullopt;
    std::optional<std::int64_t> database_id = std::nullopt;
    std::string username;
    std::optional<std::string> name = std::nullopt;
    std::optional<std::int64_t> uid = std::nullopt;
    std::optional<std::string> session_id = std::nullopt;
    std::optional<std::string> avatar = std::nullopt;
    std::optional<bool> active = std::nullopt;
    std::optional<std::string> webview_uuid = std::nullopt;
    std::optional<std::string> fcm_token = std::nullopt;
    std::optional<std::string> ocn_token = std::nullopt;
    std::optional<std::int64_t> last_webview_at = std::nullopt;
    std::optional<databases::DatabaseRow> database = std::nullopt;
    std::optional<erphosts::ServerRow> server = std::nullopt;  // the database's server

    std::string account_key() const;
    // An empty webview_uuid gives a fresh one here; the store writes it back
    // so that the account keeps it.
    DazoUser to_user() const;
};

inline constexpr const char* TABLE = "dazo_users";
const base::TableDef& table();
// Registers dazo_server, dazo_database and dazo_users, in that order.
void register_tables();

}  // namespace tessal::models::users
