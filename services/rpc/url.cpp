#include "services/rpc/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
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
    {"\xEF\xBC\x9A", ":"},   // U+FF1A
    {"\xEF\xBC\x8E", "."},   // U+FF0E
    {"\xEF\xBC\x8F", "/"},   // U+FF0F
    {"\xEF\xBC\xA0", "@"},   // U+FF20
    {"\xEF\xBC\x8D", "-"},   // U+FF0D
    {"\xEF\xBC\x85", "%"},   // U+FF05
    {"\xE3\x80\x80", " "},   // U+3000
}};

// Non-ASCII characters whose compatibility form holds "/", "?", "#", "@" or ":".
constexpr std::array<std::string_view, 19> NETLOC_LOOKALIKES = {
    "\xE2\x81\x87", "\xE2\x81\x88", "\xE2\x81\x89", "\xE2\x84\x80", "\xE2\x84\x81",
    "\xE2\x84\x85", "\xE2\x84\x86", "\xE2\xA9\xB4", "\xEF\xB8\x93", "\xEF\xB8\x96",
    "\xEF\xB9\x95", "\xEF\xB9\x96", "\xEF\xB9\x9F", "\xEF\xB9\xAB", "\xEF\xBC\x83",
    "\xEF\xBC\x8F", "\xEF\xBC\x9A", "\xEF\xBC\x9F", "\xEF\xBC\xA0",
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
bool is_scheme_char(char c) {
    return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

[[noreturn]] void invalid() { throw RpcError(_("Invalid server address"), ErrorKind::invalid); }

bool is_ipv6(std::string host) {
    // A zone ("%eth0") is allowed after the address.
    auto pct = host.find('%');
    if (pct != std::string::npos) {
        if (pct + 1 == host.size()) return false;
        host.erase(pct);
    }
    in6_addr addr{};
    return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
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
    std::string s = client::detail::strip_unicode_space(raw);
    for (const auto& m : FULLWIDTH_PUNCT) s = text::replace_all(std::move(s), m.from, m.to);
    auto sep = s.find("://");
    if (sep != std::string::npos) return s.substr(0, sep) + "://" + remove_spaces(std::string_view(s).substr(sep + 3));
    return remove_spaces(s);
}

UrlParts split_url(std::string_view input, bool split_params) {
    std::string s;
    for (char c : input)
        if (c != '\t' && c != '\r' && c != '\n') s += c;
    // Leading control characters and blanks are not part of a reference.
    std::size_t lead = 0;
    while (lead < s.size() && static_cast<unsigned char>(s[lead]) <= 0x20) ++lead;
    s.erase(0, lead);

    UrlParts p;
    auto colon = s.find(':');
    if (colon != std::string::npos && colon > 0 && is_ascii_alpha(s[0])) {
        bool ok = true;
        for (std::size_t i = 0; i < colon; ++i)
            if (!is_scheme_char(s[i])) ok = false;
        if (ok) {
            p.scheme = text::lower(s.substr(0, colon));
            s.erase(0, colon + 1);
        }
    }
    if (s.rfind("//", 0) == 0) {
        auto end = s.find_first_of("/?#", 2);
        if (end == std::string::npos) end = s.size();
        p.netloc = s.substr(2, end - 2);
        s.erase(0, end);
        check_netloc(*p.netloc);
    }
    if (auto hash = s.find('#'); hash != std::string::npos) {
        p.fragment = s.substr(hash + 1);
        s.erase(hash);
    }
    if (auto q = s.find('?'); q != std::string::npos) {
        p.query = s.substr(q + 1);
        s.erase(q);
    }
    if (split_params) {
        auto slash = s.rfind('/');
        auto semi = s.find(';', slash == std::string::npos ? 0 : slash);
        if (semi != std::string::npos) {
            p.params = s.substr(semi + 1);
            s.erase(semi);
        }
    }
    p.path = s;
    return p;
}

std::string host_of(std::string_view netloc) {
    auto at = netloc.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
    std::string_view host;
    auto lb = hostport.find('[');
    if (lb != std::string_view::npos) {
        auto inside = hostport.substr(lb + 1);
        host = inside.substr(0, inside.find(']'));
    } else {
        host = hostport.substr(0, hostport.find(':'));
    }
    return text::lower(host);
}

}  // namespace detail

std::string normalize_server_url(std::string_view raw) {
    std::string s = detail::sanitize_url_input(raw);
    if (s.empty()) throw RpcError(_("Server URL is required"), ErrorKind::invalid);
    if (s.find("://") == std::string::npos) s = "https://" + s;
    detail::UrlParts p = detail::split_url(s, true);
    std::string netloc = p.netloc.value_or("");
    std::string host = detail::host_of(netloc);
    if (host.empty()) throw RpcError(_("Server URL is required"), ErrorKind::invalid);
    if (host == VENDOR_DOMAIN) return std::string(VENDOR_WEB_ADDRESS);
    std::string scheme = p.scheme;
    if (ends_with(host, "." + std::string(VENDOR_DOMAIN)) && host.find(VENDOR_EXCLUSION_WORD) == std::string::npos)
        scheme = "https";
    std::string path = p.path;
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
        if (scheme) start = sep + 3;
    }
    // The user ends at the first ":"; the password runs to the last "@" before
    // any query or fragment, so "@" and "/" typed inside it stay with it and
    // never reach the address, while an "@" in a pasted query
    // ("host:8069/web/login?login=anna@example.org") is no credential.
    auto colon = s.find(':', start);
    if (colon == std::string::npos || colon == start) return unchanged;
    if (s.substr(start, colon - start).find_first_of("/?#[]") != std::string::npos) return unchanged;
    const std::size_t limit = std::min(s.find_first_of("?#", start), s.size());
    auto at = s.substr(0, limit).rfind('@');
    if (at == std::string::npos || at <= colon + 1 || at + 1 >= s.size()) return unchanged;
    // "host:8069/path@…": a port and a path, not a user and a password.
    const std::string_view pw = std::string_view(s).substr(colon + 1, at - colon - 1);
    if (auto slash = pw.find('/'); slash != std::string_view::npos && slash > 0 &&
                                   pw.substr(0, slash).find_first_not_of("0123456789") == std::string_view::npos)
        return unchanged;
    return {s.substr(0, start) + s.substr(at + 1), s.substr(start, colon - start), s.substr(colon + 1, at - colon - 1)};
}

}  // namespace tessal::services::rpc::url
