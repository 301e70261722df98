#include "core/address.hpp"

#include "core/text.hpp"

namespace tessal::core::address {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) {
    return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string_view host_and_port(std::string_view netloc) {
    auto at = netloc.rfind('@');
    return at == std::string_view::npos ? netloc : netloc.substr(at + 1);
}

}  // namespace

Parts split(std::string_view input, bool split_params) {
    std::string s;
    for (char c : input)
        if (c != '\t' && c != '\r' && c != '\n') s += c;
    // Leading control characters and blanks are not part of a reference.
    std::size_t lead = 0;
    while (lead < s.size() && static_cast<unsigned char>(s[lead]) <= 0x20) ++lead;
    s.erase(0, lead);

    Parts p;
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
    std::string_view hostport = host_and_port(netloc);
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

std::string port_of(std::string_view netloc) {
    std::string_view hostport = host_and_port(netloc);
    auto close = hostport.find(']');
    auto colon = hostport.find(':', close == std::string_view::npos ? 0 : close);
    if (colon == std::string_view::npos) return "";
    return std::string(hostport.substr(colon + 1));
}

std::string serialized_origin(std::string_view url) {
    constexpr long long PORT_MAX = 65535;
    const std::string s = text::trim(url);
    const auto parts = split(s);
    // Only "scheme://host" forms: no scheme-relative or opaque addresses.
    if (parts.scheme.empty() || !parts.netloc || s.find("://") != parts.scheme.size()) return "";
    std::string host = host_of(*parts.netloc);
    if (host.empty()) return "";
    if (parts.netloc->find('[') != std::string::npos) {
        if (parts.netloc->find(']') == std::string::npos) return "";
        host = "[" + host + "]";
    }
    std::string out = parts.scheme + "://" + host;
    const std::string port = port_of(*parts.netloc);
    if (!port.empty()) {
        auto n = text::to_int(port);
        if (!n || *n < 0 || *n > PORT_MAX || port.find_first_not_of("0123456789") != std::string::npos) return "";
        const std::string& scheme = parts.scheme;
        bool is_default = ((scheme == "http" || scheme == "ws") && *n == 80) ||
                          ((scheme == "https" || scheme == "wss") && *n == 443);
        if (!is_default) out += ":" + std::to_string(*n);
    }
    return out;
}

bool is_of_origin(std::string_view url, std::string_view origin) {
    return !origin.empty() && serialized_origin(url) == origin;
}

}  // namespace tessal::core::address
