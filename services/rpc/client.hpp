#pragma once
// The one road to a Dazo server's JSON-RPC web interface, and the plain HTTP
// GET that the avatar download and the add-on probe share. Every failure a
// caller can meet comes out as RpcError; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/error.hpp"

namespace tessal::services::rpc::client {

class RpcError : public tessal::Error {
public:
    explicit RpcError(const std::string& message, ErrorKind kind = ErrorKind::other, bool need_http_auth = false)
        : tessal::Error(message, kind), need_http_auth_(need_http_auth) {}
    // True only for an HTTP 401 answer: the server wants basic-auth credentials.
    bool need_http_auth() const noexcept { return need_http_auth_; }

private:
    bool need_http_auth_{};
};

struct Cookie {
    std::string name{};
    std::string value{};
    std::string domain{};
    std::string path = "/";
    bool include_subdomains = false;
    bool secure = false;
    bool http_only = false;
    std::int64_t expires = 0;  // 0: ends with the session
    bool operator==(const Cookie&) const = default;
};

struct CookieJar {
    std::vector<Cookie> cookies{};
    bool empty() const { return cookies.empty(); }
    // Value of the first cookie named exactly `name`, in the jar's order.
    std::optional<std::string> get(std::string_view name) const;
    // Value of the cookie named `name` that a request to `path` carries first:
    // of those whose path covers it, the one with the longest path (the first
    // of equals, in the jar's order).
    std::optional<std::string> get_for_path(std::string_view name, std::string_view path) const;
};

// Whether a value may stand in a Cookie header as it is: printable ASCII
// without blanks, quotes, commas, semicolons or backslashes. Anything else
// (a CR or LF above all) would change the request it is sent in.
bool is_cookie_value(std::string_view value);

// Bodies above this size are refused rather than held in memory.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 16u * 1024u * 1024u;

struct JsonRpcOptions {
    double timeout = 20.0;                  // seconds, the whole call
    std::optional<CookieJar> cookie_jar{};  // sent from and added to when it holds cookies
    std::string session_id{};               // sent as the only cookie when set; refused unless is_cookie_value
    std::string http_user{};                // basic auth when set
    std::string http_password{};
    bool insecure_ssl = false;  // the server's "trust self-signed certificate" choice
};

struct JsonRpcResult {
    nlohmann::json result{};  // null when the answer has no "result"
    CookieJar cookie_jar{};   // cookies the exchange ended with
};

// The post follows no redirect: its body holds the password. A redirect is an
// RpcError "The server redirected to %s" naming the new address.
JsonRpcResult json_rpc(const std::string& base_url, const std::string& path,
                       const std::optional<nlohmann::ordered_json>& params = std::nullopt,
                       const JsonRpcOptions& options = {});

// Which redirects a GET follows (at most MAX_REDIRECTS); any other is an
// RpcError "The server redirected to %s".
enum class Redirects {
    same_origin,  // only to the scheme, host and port first asked for
    https_only,   // from https to any https address
};
inline constexpr int MAX_REDIRECTS = 10;

struct HttpGetOptions {
    std::vector<std::pair<std::string, std::string>> headers{};
    bool insecure_ssl = false;
    double timeout = 20.0;  // seconds, each network step
    std::size_t max_bytes = MAX_RESPONSE_BYTES;
    // A certificate authority (PEM file) to verify against instead of the
    // system's store; "" keeps the system's.
    std::string ca_file{};
    Redirects redirects = Redirects::same_origin;
};

struct HttpGetResult {
    long status = 0;             // of the final answer, after redirects
    std::string content_type{};  // lower-cased, "" when missing
    std::vector<std::uint8_t> body{};
};

// One GET without cookies, redirects followed as `redirects` allows. Any
// other HTTP status is an answer; failures below HTTP, a redirect elsewhere
// and a body over max_bytes throw RpcError.
HttpGetResult http_get(const std::string& url, const HttpGetOptions& options = {});

// "Basic " + base64 of the UTF-8 bytes of user ":" password.
std::string basic_header(std::string_view user, std::string_view password);
// The address with any user information replaced by "***@", for log lines.
std::string redact_userinfo(std::string_view url);

namespace detail {

// The TLS options every transfer sets: peer and host checks on, unless the
// user chose to trust the server's certificate (`insecure`), then both off.
// ssl_options is CURLOPT_SSL_OPTIONS: on Windows a revocation list or
// responder that cannot be reached does not fail the handshake (a certificate
// found revoked still does).
struct TlsSettings {
    bool verify_peer = true;
    bool verify_host = true;
    long ssl_options = 0;
};
TlsSettings ssl_context(bool insecure);

// The "result" of a JSON-RPC reply body (null when it has none); an "error"
// member, text that is not a JSON object or nests too deep throw RpcError.
nlohmann::json read_reply(std::string_view body);

}  // namespace detail
}  // namespace tessal::services::rpc::client

namespace tessal::services::rpc {
using client::RpcError;
}
