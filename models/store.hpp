#pragma once
// The account store: saved servers, databases and accounts, named by
// DazoUser::key(). Every call is one unit of work on the shared engine;
// session ids and basic-auth passwords are sealed at rest (models/secrets).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/base.hpp"
#include "models/erphosts.hpp"
#include "models/secrets.hpp"
#include "models/users.hpp"

namespace tessal::models::store {

using base::DB_NAME;
using erphosts::Server;
using users::DazoUser;

struct AccountStoreOptions {
    secrets::SecretCodecOptions secrets = {};
};

struct UpsertOptions {
    bool make_active = true;
};

// Each given value is stored; an absent one leaves the field unchanged.
struct UpdateDetailsOptions {
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> username = std::nullopt;
    std::optional<std::string> avatar = std::nullopt;
};

struct UpdateTokensOptions {
    std::optional<std::string> ocn_token = std::nullopt;
};

// How many accounts the switcher's "Recent visits" offers.
inline constexpr std::size_t RECENT_WEBVIEW_LIMIT = 8;

class AccountStore {
public:
    // data_dir holds the store key file when no keyring serves.
    AccountStore(std::shared_ptr<base::Engine> engine, std::filesystem::path data_dir,
                 AccountStoreOptions options = {});

    // Every account, in the order they were first saved.
    std::vector<DazoUser> all();
    // The active account (the first saved one when several carry the flag).
    std::optional<DazoUser> active();
    // Makes that account the only active one; none when no account has the key.
    std::optional<DazoUser> make_active(std::string_view key);
    // Adds or updates the server (by host: basic-auth pair and certificate
    // choice), the database (by server and name) and the account (by database
    // and username). A stored account keeps its webview_uuid, and its tokens
    // and last_webview_at where the record leaves them empty.
    DazoUser upsert(const DazoUser& user, UpsertOptions options = {});
    // A new username already used on the same database is not taken (warned).
    std::optional<DazoUser> update_details(std::string_view key, UpdateDetailsOptions options);
    void update_tokens(std::string_view key, UpdateTokensOptions options);
    // Stamps last_webview_at with the current time (milliseconds).
    void touch_last_webview(std::string_view key);
    void clear_session(std::string_view key);
    // "" when the database is not stored or has no uuid yet.
    std::string get_database_uuid(std::string_view host, std::string_view database);
    // Stores a non-empty uuid on a stored database; anything else is ignored.
    void set_database_uuid(std::string_view host, std::string_view database, std::string_view uuid);
    // Accounts whose shell view was opened, most recent first, at most
    // RECENT_WEBVIEW_LIMIT.
    std::vector<DazoUser> recent_webview_users();
    // Deletes the account; a database or server left without accounts goes too.
    void remove(std::string_view key);

    std::optional<Server> get_server(std::string_view host);
    // Records the certificate choice for a stored server; false when none.
    bool set_trust_self_signed(std::string_view host, bool trust);

    void close();
    const std::shared_ptr<base::Engine>& engine() const { return engine_; }

private:
    std::shared_ptr<base::Engine> engine_;
    std::filesystem::path data_dir_;
    std::unique_ptr<secrets::SecretCodec> codec_;

    std::vector<DazoUser> select(const std::string& where, const std::vector<std::string>& args);
    // Rows inside an open unit of work; ids of rows without a web-view id go to `missing_uuid`.
    std::vector<DazoUser> select_in(base::Session& s, const std::string& where, const std::vector<std::string>& args,
                                    std::vector<std::int64_t>& missing_uuid);
    // The account of `id` as stored, read in the writer's own transaction.
    std::optional<DazoUser> read_back(base::Session& s, std::int64_t id);
    void reseal_session(base::Session& s, std::int64_t user_id);
};

namespace detail {
// Deletes a server with its databases and their accounts / a database with
// its accounts, whether or not the engine enforces foreign keys.
void delete_server(base::Session& s, std::int64_t server_id);
void delete_database(base::Session& s, std::int64_t database_id);
}  // namespace detail

}  // namespace tessal::models::store
