#pragma once
// What a user types into the server-address field becomes the canonical base
// address every server call starts from; credentials typed into it are split off.
#include <optional>
#include <string>
#include <string_view>

namespace tessal::services::rpc::url {

// The vendor's own hosted service.
inline constexpr std::string_view VENDOR_DOMAIN = "dazo.com";
inline constexpr std::string_view VENDOR_WEB_ADDRESS = "https://www.dazo.com";
inline constexpr std::string_view VENDOR_EXCLUSION_WORD = "dev";

// The canonical base address ("https://host[:port][/path]", never ending in "/"),
// or RpcError "Server URL is required" / "Invalid server address".
std::string normalize_server_url(std::string_view raw);

struct SplitBasicAuth {
    std::string url{};  // the address without the credentials
    std::string user{};
    std::string password{};
    bool operator==(const SplitBasicAuth&) const = default;
};

// "scheme://user:password@rest" → ("scheme://rest", user, password). Only the
// authority (up to the first "/", "?" or "#") is searched, so a "/" in the
// password means no credentials; the user ends at the first ":", the password
// at the authority's last "@". The scheme may be missing or in any case.
// Without credentials the input comes back unchanged with two empty texts.
SplitBasicAuth split_embedded_basic_auth(std::string_view url);

namespace detail {

// Trims Unicode white space, maps full-width punctuation, drops blanks.
std::string sanitize_url_input(std::string_view raw);

struct UrlParts {
    std::string scheme{};  // lower-cased, "" when none
    std::optional<std::string> netloc{};
    std::string path{};
    std::string params{};
    std::string query{};
    std::string fragment{};
};

// Generic split of an absolute or relative reference. Tabs and line breaks are
// dropped first. `split_params`: cut ";params" off the last path segment.
// Throws RpcError (kind invalid) for a malformed authority.
UrlParts split_url(std::string_view text, bool split_params);

// Host of a network location: after the last "@", without port or brackets, lower-cased.
std::string host_of(std::string_view netloc);

}  // namespace detail
}  // namespace tessal::services::rpc::url
