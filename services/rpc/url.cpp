#include "services/rpc/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/net.hpp"
#include "services/rpc/client.hpp"

namespace tessal::services::rpc::url {

namespace {

namespace text = tessal::core::text;
using client::RpcError;

struct Mapping {
    std::string_view from;
    std::string_view to;
};
// Full-width punctuation as East Asian input methods type it.
constexpr std::array<Mapping, 7> FULLWIDTH_PUNCT = {{
    {"\xEF\xBC\x9A", ":"},  // U+FF1A
    {"\xEF\xBC\x8E", "."},  // U+FF0E
    {"\xEF\xBC\x8F", "/"},  // U+FF0F
    {"\xEF\xBC\xA0", "@"},  // U+FF20
    {"\xEF\xBC\x8D", "-"},  // U+FF0D
    {"\xEF\xBC\x85", "%"},  // U+FF05
    {"\xE3\x80\x80", " "},  // U+3000
}};

// Non-ASCII characters whose compatibility form holds "/", "?", "#", "@" or ":".
constexpr std::array<std::string_view, 19> NETLOC_LOOKALIKES = {
    "\xE2\x81\x87", "\xE2\x81\x88", "\xE2\x81\x89", "\xE2\x84\x80", "\xE2\x84\x81", "\xE2\x84\x85", "\xE2\x84\x86",
    "\xE2\xA9\xB4", "\xEF\xB8\x93", "\xEF\xB8\x96", "\xEF\xB9\x95", "\xEF\xB9\x96", "\xEF\xB9\x9F", "\xEF\xB9\xAB",
    "\xEF\xBC\x83", "\xEF\xBC\x8F", "\xEF\xBC\x9A", "\xEF\xBC\x9F", "\xEF\xBC\xA0",
};

std::string remove_spaces(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

[[noreturn]] void invalid() { throw RpcError(_("Invalid server address"), ErrorKind::invalid); }

bool is_ipv6(std::string host) {
    // A zone ("%eth0") is allowed after the address.
    auto pct = host.find('%');
    if (pct != std::string::npos) {
        if (pct + 1 == host.size()) return false;
        host.erase(pct);
    }
    return platform::net::is_ipv6_address(host);
}

// "v" hexdigits "." more: an address form of a later standard.
bool is_future_address(const std::string& s) {
    std::size_t i = 1;
    while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > 1 && i < s.size() && s[i] == '.' && i + 1 < s.size();
}

void check_netloc(const std::string& netloc) {
    const bool open = netloc.find('[') != std::string::npos;
    const bool close = netloc.find(']') != std::string::npos;
    if (open != close) invalid();
    if (open) {
        auto at = netloc.rfind('@');
        std::string hostport = at == std::string::npos ? netloc : netloc.substr(at + 1);
        auto lb = hostport.find('[');
        if (lb != std::string::npos) {
            if (lb != 0) invalid();
            auto rest = hostport.substr(lb + 1);
            auto rb = rest.find(']');
            std::string inside = rb == std::string::npos ? rest : rest.substr(0, rb);
            std::string after = rb == std::string::npos ? "" : rest.substr(rb + 1);
            if (!after.empty() && after[0] != ':') invalid();
            if (!inside.empty() && inside[0] == 'v') {
                if (!is_future_address(inside)) invalid();
            } else if (!is_ipv6(inside)) {
                invalid();
            }
        }
    }
    if (!is_ascii(netloc))
        for (auto look : NETLOC_LOOKALIKES)
            if (netloc.find(look) != std::string::npos) invalid();
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

namespace detail {

std::string sanitize_url_input(std::string_view raw) {
    std::string s = core::text::strip_unicode_space(raw);
    for (const auto& m : FULLWIDTH_PUNCT) s = text::replace_all(std::move(s), m.from, m.to);
    auto sep = s.find("://");
    if (sep != std::string::npos) return s.substr(0, sep) + "://" + remove_spaces(std::string_view(s).substr(sep + 3));
    return remove_spaces(s);
}

}  // namespace detail

UrlParts split_url(std::string_view input, bool split_params) {
    UrlParts p = core::address::split(input, split_params);
    if (p.netloc) check_netloc(*p.netloc);
    return p;
}

std::string normalize_server_url(std::string_view raw) {
    std::string s = detail::sanitize_url_input(raw);
    if (s.empty()) throw RpcError(_("Server URL is required"), ErrorKind::invalid);
    auto sep = s.find("://");
    if (sep == std::string::npos) {
        s = "https://" + s;
        sep = 5;
    }
    // What stands before "://" and is no scheme leaves the address without a host.
    const std::string_view scheme_text = std::string_view(s).substr(0, sep);
    if (scheme_text.empty() || !is_ascii_alpha(scheme_text[0]) ||
        !std::all_of(scheme_text.begin(), scheme_text.end(), is_scheme_char))
        throw RpcError(_("Server URL is required"), ErrorKind::invalid);
    // The address is read as the web view and libcurl read it; an address
    // that they might read differently is refused.
    const core::address::Reading reading = core::address::read(s);
    if (reading.refusal == core::address::Refusal::missing_host)
        throw RpcError(_("Server URL is required"), ErrorKind::invalid);
    if (!reading.url || (reading.url->scheme != "http" && reading.url->scheme != "https")) invalid();
    const core::address::Url& u = *reading.url;
    {
        const std::string_view rest = std::string_view(s).substr(sep + 3);
        check_netloc(std::string(rest.substr(0, rest.find_first_of("/\\?#"))));
    }
    if (u.host == VENDOR_DOMAIN) return std::string(VENDOR_WEB_ADDRESS);
    std::string scheme = u.scheme;
    if (ends_with(u.host, "." + std::string(VENDOR_DOMAIN)) && u.host.find(VENDOR_EXCLUSION_WORD) == std::string::npos)
        scheme = "https";
    // The host keeps its typed case when that is all that differs from the
    // reader's; the port keeps its typed digits.
    const std::string host = text::lower(reading.written_host) == u.host ? reading.written_host : u.host;
    std::string netloc = u.username.empty() && u.password.empty()
                             ? std::string()
                             : u.username + (u.password.empty() ? "" : ":" + u.password) + "@";
    netloc += host;
    if (!reading.written_port.empty()) netloc += ":" + reading.written_port;
    std::string path = u.path;
    // A ";params" tail of the last segment is no part of the base.
    if (auto semi = path.find(';', path.rfind('/')); semi != std::string::npos) path.erase(semi);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path == "/web" || path == "/dazo" || path == "/web/login") path.clear();
    return scheme + "://" + netloc + path;
}

SplitBasicAuth split_embedded_basic_auth(std::string_view url) {
    const std::string s = detail::sanitize_url_input(url);
    const SplitBasicAuth unchanged{std::string(url), "", ""};
    std::size_t start = 0;
    if (auto sep = s.find("://"); sep != std::string::npos && sep > 0 && is_ascii_alpha(s[0])) {
        bool scheme = true;
        for (std::size_t i = 0; i < sep; ++i)
            if (!is_scheme_char(s[i])) scheme = false;
        if (!scheme) return unchanged;
        start = sep + 3;
    }
    // Credentials live only in the authority: an "@" in the path, query or
    // fragment (a login hint, a mail address) must never move the host.
    const std::size_t end = std::min(s.find_first_of("/\\?#", start), s.size());
    const std::string_view authority = std::string_view(s).substr(start, end - start);
    const auto colon = authority.find(':');
    const auto at = authority.rfind('@');
    if (colon == std::string_view::npos || colon == 0 || at == std::string_view::npos || at <= colon + 1)
        return unchanged;
    if (authority.substr(0, colon).find('@') != std::string_view::npos) return unchanged;
    // Nothing where the host belongs: the address reader would skip the
    // slashes and take the path for the authority.
    if (at + 1 == authority.size()) return unchanged;
    // The host follows the last "@" of the authority, so an "@" typed in the
    // password stays with it rather than in the stored address.
    return {s.substr(0, start) + s.substr(start + at + 1), std::string(authority.substr(0, colon)),
            std::string(authority.substr(colon + 1, at - colon - 1))};
}

}  // namespace tessal::services::rpc::url
