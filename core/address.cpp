#include "core/address.hpp"

#include <array>
#include <vector>

#include <unicode/uidna.h>

#include "core/text.hpp"

namespace tessal::core::address {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" || scheme == "wss" ? 443 : 80; }

// The percent-encode sets of the standard, for the parts that keep text.
enum class Set { userinfo, path, query, fragment };

bool needs_encoding(unsigned char c, Set set) {
    if (c < 0x21 || c > 0x7E) return true;
    switch (set) {
        case Set::fragment:
            return c == '"' || c == '<' || c == '>' || c == '`';
        case Set::query:
            return c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case Set::path:
            return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
        case Set::userinfo:
            return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}' ||
                   c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

std::string encode(std::string_view s, Set set) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (needs_encoding(c, set)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- IPv6 -----------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int v4 = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    int number = at(p) - '0';
                    if (v4 == -1) v4 = number;
                    else if (v4 == 0) return std::nullopt;
                    else v4 = v4 * 10 + number;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        unsigned v = a[static_cast<std::size_t>(i)];
        std::string piece;
        do {
            piece.insert(piece.begin(), HEX[v & 15]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7) out += ':';
    }
    return out;
}

// ---- IPv4 -----------------------------------------------------------------

// A number of the IPv4 forms: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t n = 0;
    for (char c : s) {
        int d = hex_value(c);
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        // Anything past 2^40 is too large for every part: stop growing.
        if (n < (std::uint64_t{1} << 40)) n = n * radix + static_cast<unsigned>(d);
    }
    return n;
}

std::vector<std::string_view> dot_parts(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view host) {
    auto parts = dot_parts(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    bool digits = !last.empty();
    for (char c : last) digits = digits && is_digit(c);
    return digits || ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = dot_parts(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t v4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v4 += numbers[i] << (8 * (3 - i));
    return std::to_string((v4 >> 24) & 255) + "." + std::to_string((v4 >> 16) & 255) + "." +
           std::to_string((v4 >> 8) & 255) + "." + std::to_string(v4 & 255);
}

// ---- domains --------------------------------------------------------------

bool forbidden_in_domain(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// The UTS 46 processing the standard asks for (non-transitional, no hyphen
// or length checks).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string lowered;
    for (char c : domain) lowered += lower_ascii(c);
    const bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
    if (ascii && !punycode) return lowered;
    UErrorCode error = U_ZERO_ERROR;
    static UIDNA* const idna = [] {
        UErrorCode e = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &e);
        return U_SUCCESS(e) ? made : nullptr;
    }();
    if (!idna || domain.size() > 4096) return std::nullopt;
    constexpr std::uint32_t ALLOWED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &error);
    if (U_FAILURE(error) || (info.errors & ~ALLOWED) != 0 || n <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> parse_host(std::string_view written) {
    if (written.front() == '[') {
        if (written.size() < 2 || written.back() != ']') return std::nullopt;
        auto v6 = parse_ipv6(written.substr(1, written.size() - 2));
        if (!v6) return std::nullopt;
        return "[" + ipv6_text(*v6) + "]";
    }
    auto ascii = domain_to_ascii(percent_decode(written));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_in_domain(c)) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- path -----------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || text::lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    const std::string l = text::lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Segments after the path's first slash; "\" separates them as "/" does.
std::string parse_path(std::string_view in) {
    if (!in.empty() && is_slash(in.front())) in.remove_prefix(1);
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < in.size() && !is_slash(in[end])) ++end;
        const bool slash = end < in.size();
        const std::string segment = encode(in.substr(start, end - start), Set::path);
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (!slash) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (!slash) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (!slash) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out.empty() ? "/" : out;
}

bool is_outer_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// ---- Url ------------------------------------------------------------------

std::uint16_t Url::effective_port() const { return port.value_or(default_port(scheme)); }

std::string Url::origin() const { return scheme + "://" + host + (port ? ":" + std::to_string(*port) : std::string()); }

std::string Url::request_address() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) out += username + (password.empty() ? "" : ":" + password) + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    return out;
}

std::string Url::href() const { return request_address() + (fragment ? "#" + *fragment : std::string()); }

bool Url::same_origin(const Url& other) const {
    return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

Reading read(std::string_view text) {
    Reading r;
    while (!text.empty() && is_outer_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_outer_blank(text.back())) text.remove_suffix(1);
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) {
            r.refusal = Refusal::character;
            return r;
        }

    std::size_t colon = 0;
    while (colon < text.size() && is_scheme_char(text[colon])) ++colon;
    if (colon == 0 || colon == text.size() || text[colon] != ':' || !is_ascii_alpha(text[0])) {
        r.refusal = Refusal::scheme;
        return r;
    }
    Url url;
    for (char c : text.substr(0, colon)) url.scheme += lower_ascii(c);
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
        r.refusal = Refusal::scheme;
        return r;
    }
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);

    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    std::string_view hostport = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        auto sep = credentials.find(':');
        url.username = encode(credentials.substr(0, sep), Set::userinfo);
        if (sep != std::string_view::npos) url.password = encode(credentials.substr(sep + 1), Set::userinfo);
    }
    std::size_t host_end = 0;
    for (bool inside = false; host_end < hostport.size(); ++host_end) {
        const char c = hostport[host_end];
        if (c == '[') inside = true;
        if (c == ']') inside = false;
        if (c == ':' && !inside) break;
    }
    r.written_host = std::string(hostport.substr(0, host_end));
    if (r.written_host.empty()) {
        r.refusal = Refusal::missing_host;
        return r;
    }
    auto host = parse_host(r.written_host);
    if (!host) {
        r.refusal = Refusal::host;
        return r;
    }
    url.host = std::move(*host);

    if (host_end < hostport.size()) {
        r.written_port = std::string(hostport.substr(host_end + 1));
        std::uint32_t n = 0;
        for (char c : r.written_port) {
            if (!is_digit(c)) {
                r.refusal = Refusal::port;
                return r;
            }
            n = n * 10 + static_cast<std::uint32_t>(c - '0');
            if (n > 65535) {
                r.refusal = Refusal::port;
                return r;
            }
        }
        if (!r.written_port.empty() && n != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(n);
    }

    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    rest.remove_prefix(path.size());
    url.path = parse_path(path);
    if (!rest.empty() && rest.front() == '?') {
        rest.remove_prefix(1);
        std::string_view q = rest.substr(0, rest.find('#'));
        url.query = encode(q, Set::query);
        rest.remove_prefix(q.size());
    }
    if (!rest.empty() && rest.front() == '#') url.fragment = encode(rest.substr(1), Set::fragment);
    r.url = std::move(url);
    return r;
}

std::optional<Url> parse(std::string_view text) { return read(text).url; }

// ---- generic split --------------------------------------------------------

namespace {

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
    if (!hostport.empty() && hostport.front() == '[') {
        auto inside = hostport.substr(1);
        host = inside.substr(0, inside.find(']'));
    } else {
        host = hostport.substr(0, hostport.find(':'));
    }
    return text::lower(host);
}

std::string port_of(std::string_view netloc) {
    std::string_view hostport = host_and_port(netloc);
    std::size_t from = 0;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return "";
        from = close + 1;
    }
    auto colon = hostport.find(':', from);
    if (colon == std::string_view::npos) return "";
    return std::string(hostport.substr(colon + 1));
}

std::string serialized_origin(std::string_view url) {
    // Only the plain "scheme://host" form names an origin here; "http:host"
    // and "https:///host", which the standard reads too, name none.
    // Trimmed as read() trims, so that the two agree on what is an address.
    std::string_view s = url;
    while (!s.empty() && is_outer_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_outer_blank(s.back())) s.remove_suffix(1);
    const auto sep = s.find("://");
    if (sep == std::string::npos || sep + 3 >= s.size() || is_slash(s[sep + 3]) ||
        s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") < sep)
        return "";
    auto u = parse(s);
    return u ? u->origin() : std::string();
}

bool is_of_origin(std::string_view url, std::string_view origin) {
    return !origin.empty() && serialized_origin(url) == origin;
}

}  // namespace tessal::core::address
