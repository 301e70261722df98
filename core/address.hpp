#pragma once
// The one reader of web addresses. `read` and `parse` take an absolute http,
// https, ws or wss address the way the URL standard reads these schemes, so
// that a check made here names the host that libcurl and the web view then
// reach: "\" counts as "/", the host follows the last "@" of the authority,
// brackets hold an IPv6 host and nothing else, and a control byte, NUL or
// blank anywhere inside the address refuses it. Hand the reader's `href`
// (never the text it read) to whatever connects.
//
// `split` only cuts a reference into its generic parts and checks nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessal::core::address {

struct Url {
    std::string scheme{};    // lower-case: "http", "https", "ws" or "wss"
    std::string username{};  // percent-encoded as the standard writes it
    std::string password{};
    std::string host{};                     // lower-case ASCII domain, dotted IPv4 or "[IPv6]"
    std::optional<std::uint16_t> port{};    // none for the scheme's default port
    std::string path = "/";                 // dot segments resolved, never empty
    std::optional<std::string> query{};     // without its "?"
    std::optional<std::string> fragment{};  // without its "#"

    std::uint16_t effective_port() const;
    // "scheme://host[:port]", the port only when it is not the default.
    std::string origin() const;
    std::string href() const;
    // The href without its fragment: what goes on the wire.
    std::string request_address() const;
    bool same_origin(const Url& other) const;
};

enum class Refusal {
    none,
    scheme,        // no scheme, or not one of the four
    character,     // a control byte, NUL or blank inside the address
    missing_host,  // nothing where the host belongs
    host,          // a host that is no domain, IPv4 or IPv6 address
    port,
};

struct Reading {
    std::optional<Url> url{};
    Refusal refusal = Refusal::none;
    // The host and port texts as written, for callers that echo them.
    std::string written_host{};
    std::string written_port{};
};

// Blanks and line breaks around the address are ignored.
Reading read(std::string_view text);
std::optional<Url> parse(std::string_view text);

// ---- generic split --------------------------------------------------------

struct Parts {
    std::string scheme{};                 // lower-cased, "" when none
    std::optional<std::string> netloc{};  // after "//", none when absent
    std::string path{};
    std::string params{};  // ";params" of the last path segment, when asked for
    std::string query{};
    std::string fragment{};
    bool is_relative() const { return scheme.empty() && !netloc; }
};

// Tabs and line breaks are dropped and leading blanks or control characters
// skipped first. `split_params`: cut ";params" off the last path segment.
Parts split(std::string_view text, bool split_params = false);

// Host of a network location: after the last "@", without port or brackets, lower-cased.
std::string host_of(std::string_view netloc);
// Port text of a network location ("" when none), after the host and its brackets.
std::string port_of(std::string_view netloc);

// The serialised web origin of a "scheme://host…" address or origin text, as
// `Url::origin`; empty for any other form and when the reader refuses it.
std::string serialized_origin(std::string_view url);
// Whether a document at url belongs to origin (a serialised origin); an empty
// origin admits nothing, and neither does an address without one ("null").
bool is_of_origin(std::string_view url, std::string_view origin);

}  // namespace tessal::core::address
