#pragma once
// Facts about a Dazo server and a stored session: version, databases, login,
// session check, database uuid, the bridge add-on probe and login-page test.
// Every call takes the server's "trust self-signed certificate" choice as
// `insecure_ssl`; pass the stored per-server choice on every call.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/rpc/client.hpp"

namespace tessal::services::rpc::session {

struct AuthResult {
    std::string host{};
    std::string database{};
    std::string username{};
    std::string name{};
    std::int64_t uid = 0;
    std::string session_id{};
    std::string avatar{};
    std::string http_user{};
    std::string http_password{};
    std::string database_uuid{};
    bool operator==(const AuthResult&) const = default;
};

struct HttpAuthOptions {
    std::string http_user{};
    std::string http_password{};
    bool insecure_ssl = false;
};
using VersionInfoOptions = HttpAuthOptions;
using ListDatabasesOptions = HttpAuthOptions;

struct AuthenticateOptions {
    std::string db{};
    std::string login{};
    std::string password{};
    std::string http_user{};
    std::string http_password{};
    bool insecure_ssl = false;
};

struct SessionCallOptions {
    std::string session_id{};
    std::string http_user{};
    std::string http_password{};
    bool insecure_ssl = false;
};
using SessionAliveOptions = SessionCallOptions;
using FetchDatabaseUuidOptions = SessionCallOptions;
using VeviviModulesInstalledOptions = SessionCallOptions;

inline constexpr std::array<std::string_view, 2> VEVIVI_MODULE_NAMES = {"zorv_web_multiplatform", "web_mobile"};
inline constexpr std::array<std::string_view, 2> VEVIVI_PROBE_PATHS = {
    "/zorv_web_multiplatform/static/description/icon.svg",
    "/web_mobile/static/src/js/services/core.js",
};

// The server's version record as it answered. Raises RpcError.
nlohmann::json version_info(const std::string& base_url, const VersionInfoOptions& options = {});
// Database names in the server's order. Raises RpcError.
std::vector<std::string> list_databases(const std::string& base_url, const ListDatabasesOptions& options = {});
// Logs in; raises RpcError ("Unable to log in" when the server names no user).
AuthResult authenticate(const std::string& base_url, const AuthenticateOptions& options);

// False without a session or when the server refuses it; true when the server
// accepts it, cannot answer in time or says it timed out (the stored session
// stays in use).
bool session_alive(const std::string& base_url, const SessionAliveOptions& options);
// The database uuid from session info, the config parameter or the account
// address, in that order; "" when none gives one.
std::string fetch_database_uuid(const std::string& base_url, const FetchDatabaseUuidOptions& options);
// Whether one of the server-side bridge add-ons is there.
bool vevivi_modules_installed(const std::string& base_url, const VeviviModulesInstalledOptions& options = {});
// The "client_id" of the server's account address; "" when none.
std::string uuid_from_account_url(std::string_view url);

// Whether the address is a server's web login page (its path holds
// "/web/login" ending there or followed by "/"). Never throws: an address
// that cannot be parsed is no login page.
bool is_dazo_web_login_url(std::string_view url);

namespace detail {
struct HttpResourceOkOptions {
    std::string http_user{};
    std::string http_password{};
    bool insecure_ssl = false;
    double timeout = 5.0;
};
// GET base_url + path (no cookies); true for a final status 200–299.
bool http_resource_ok(const std::string& base_url, const std::string& path, const HttpResourceOkOptions& options = {});
}  // namespace detail

}  // namespace tessal::services::rpc::session

namespace tessal::services::rpc {
using session::AuthResult;
}
