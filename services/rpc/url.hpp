#pragma once
// What a user types into the server-address field becomes the canonical base
// address every server call starts from; credentials typed into it are split off.
#include <optional>
#include <string>
#include <string_view>

#include "core/address.hpp"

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

using UrlParts = core::address::Parts;

// The shared split of an absolute or relative reference, refusing what the
// server-address field must not take. Throws RpcError (kind invalid) for a
// malformed authority.
UrlParts split_url(std::string_view text, bool split_params);

namespace detail {

// Trims Unicode white space, maps full-width punctuation, drops blanks.
std::string sanitize_url_input(std::string_view raw);

using core::address::host_of;

}  // namespace detail
}  // namespace tessal::services::rpc::url
