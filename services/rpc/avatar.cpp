/*
 * Produces a user's avatar as a data URL, from a hint already at hand or by download. The hint is
 * decoded first to see whether it holds a picture; a usable data URL is returned at once, and
 * otherwise the image is fetched with the session's cookie, screened for error pages and encoded.
 * Having no picture is an ordinary outcome here: bad text, a refused request and an unsuitable
 * body all end as an empty optional.
 */
#include "services/rpc/avatar.hpp"

#include <array>
#include <cstring>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "services/rpc/client.hpp"

namespace tessal::services::rpc::avatar {

namespace {

namespace text = tessal::core::text;

constexpr std::size_t MIN_DOWNLOAD_BYTES = 32;  // fewer are refused
constexpr std::size_t MIN_STORED_BYTES = 32;    // more are needed
constexpr std::size_t MAX_PATH_CHARS = 512;

constexpr core::logging::ModuleLogger log{"services.rpc.avatar"};

// The length test comes first, so memcmp never reads past the end of short data.
bool begins(std::span<const std::uint8_t> d, std::string_view sig, std::size_t at = 0) {
    return d.size() >= at + sig.size() && std::memcmp(d.data() + at, sig.data(), sig.size()) == 0;
}

// Passes the bytes on only when there are at least 33 of them; a failed decode and a tiny result
// look the same to the caller.
std::optional<Bytes> big_enough(std::optional<Bytes> bytes) {
    if (!bytes || bytes->size() <= MIN_STORED_BYTES) return std::nullopt;
    return bytes;
}

// Goes by the leading bytes alone, and data with no known signature is labelled JPEG. For WebP the
// four bytes between "RIFF" and "WEBP" hold a length and are not compared.
std::string mime_of(std::span<const std::uint8_t> d) {
    if (begins(d, "\xFF\xD8\xFF")) return "image/jpeg";
    if (begins(d, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
    if (begins(d, "GIF8")) return "image/gif";
    if (d.size() >= 12 && begins(d, "RIFF") && begins(d, "WEBP", 8)) return "image/webp";
    return "image/jpeg";
}

// Standard-alphabet base64 that skips stray ASCII characters; none for
// non-ASCII text, a wrong amount of padding or a dangling character.
std::optional<Bytes> b64decode_lenient(std::string_view input) {
    // Built once, on the first call; -1 marks ASCII characters outside the alphabet, which the
    // loop skips.
    static const auto table = [] {
        std::array<int, 128> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    Bytes out;
    out.reserve(input.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    int quad = 0;  // data characters in the current group of four
    int pads = 0;
    for (unsigned char c : input) {
        // Besides refusing non-ASCII text, this keeps the index into the 128-entry table within
        // bounds.
        if (c >= 0x80) return std::nullopt;
        if (c == '=') {
            // With "TQ==" two data characters are in the group, so the second "=" makes four and
            // the single byte 0x4D is returned; whatever follows is ignored. A "=" after fewer
            // than two characters of a group is skipped without being counted.
            if (quad >= 2 && quad + ++pads >= 4) return out;  // complete padding ends the data
            continue;
        }
        int v = table[c];
        if (v < 0) continue;
        // Padding interrupted by more data does not count towards completing a later group.
        pads = 0;
        // At most 12 bits are pending at a time, so older bits shifted out of the top of acc have
        // already been written.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        quad = (quad + 1) % 4;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // "TQ" and "TQ=" both end here, with two characters in an unfinished group.
    if (quad != 0) return std::nullopt;  // a dangling character or missing padding
    return out;
}

}  // namespace

// Every trailing slash is removed from the host before the query is appended.
std::string avatar_url(std::string_view host, std::int64_t uid) {
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    return std::string(host) + std::string(IMAGE_ENDPOINT_QUERY) + std::to_string(uid);
}

std::string bytes_to_avatar_b64(std::span<const std::uint8_t> data) {
    return "data:" + mime_of(data) + ";base64," + text::base64_encode(data.data(), data.size());
}

// For a data URL everything after the first comma is decoded, whatever media type it declares;
// without a comma the text goes on to the later checks. The length limit in the path test matters
// because Base64 of a JPEG itself begins with "/9j/": such text of 512 characters or more is still
// decoded.
std::optional<Bytes> avatar_to_bytes(std::string_view avatar) {
    const std::string s = core::text::strip_unicode_space(avatar);
    if (s.empty()) return std::nullopt;
    if (s.rfind("data:", 0) == 0) {
        auto comma = s.find(',');
        if (comma != std::string::npos) return big_enough(b64decode_lenient(std::string_view(s).substr(comma + 1)));
    }
    // A path-like text is no picture; it is never opened.
    if (s.size() < MAX_PATH_CHARS && (s.find('\\') != std::string::npos || s.front() == '/')) return std::nullopt;
    return big_enough(b64decode_lenient(s));
}

std::optional<Bytes> fetch_avatar_bytes(const std::string& url, const FetchAvatarBytesOptions& options) {
    if (url.empty()) return std::nullopt;
    client::HttpGetOptions get{.headers = {{"Accept", "image/*,*/*"}},
                               .insecure_ssl = options.insecure_ssl,
                               .timeout = options.timeout,
                               .max_bytes = MAX_AVATAR_BYTES};
    if (!options.session_id.empty()) {
        // The value goes into a header as it stands, so it is checked before any request is sent.
        if (!client::is_cookie_value(options.session_id)) {
            log().warning("session_id 含 Cookie 不容的字符，不下载头像 url=%s", client::redact_userinfo(url));
            return std::nullopt;
        }
        get.headers.emplace_back("Cookie", "session_id=" + options.session_id);
    }
    if (!options.http_user.empty())
        get.headers.emplace_back("Authorization", client::basic_header(options.http_user, options.http_password));
    client::HttpGetResult r;
    try {
        r = client::http_get(url, get);
        // A status outside 200 to 299 is thrown into the handler below, so it is logged and
        // answered just like a failed connection. Exceptions of other types pass through to the
        // caller.
        if (r.status < 200 || r.status > 299)
            throw client::RpcError(text::fmt("HTTP Error %s", r.status), ErrorKind::refused);
    } catch (const client::RpcError& e) {
        log().info("头像下载失败 url=%s err=%s", client::redact_userinfo(url), e.what());
        return std::nullopt;
    }
    if (r.body.size() < MIN_DOWNLOAD_BYTES) return std::nullopt;
    // A server may answer with a web page and a success status, so the declared type is tested
    // here and the first bytes below.
    if (r.content_type.find("text/html") != std::string::npos) return std::nullopt;
    // Fifteen bytes leave room for up to six whitespace characters before the nine of "<!doctype",
    // which is compared in lower case.
    std::string head(r.body.begin(),
                     r.body.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(15, r.body.size())));
    std::size_t lead = 0;
    while (lead < head.size() && (head[lead] == ' ' || (head[lead] >= '\t' && head[lead] <= '\r'))) ++lead;
    if (text::lower(head.substr(lead)).rfind("<!doctype", 0) == 0) return std::nullopt;
    return r.body;
}

// A data URL that decodes to enough bytes is returned trimmed but not re-encoded, so it keeps its
// own media type. Any other hint leads to a download, which needs a session_id.
std::optional<std::string> ensure_avatar_b64(const EnsureAvatarB64Options& o) {
    auto existing = avatar_to_bytes(o.avatar_hint);
    if (existing) {
        std::string stripped = core::text::strip_unicode_space(o.avatar_hint);
        if (stripped.rfind("data:", 0) == 0) return stripped;
    }
    if (o.session_id.empty()) return std::nullopt;
    // A hint starting with "http" is itself the address; otherwise one is built from host and uid.
    std::string address = o.avatar_hint.rfind("http", 0) == 0 ? o.avatar_hint : avatar_url(o.host, o.uid);
    auto data = fetch_avatar_bytes(address, {.session_id = o.session_id,
                                             .http_user = o.http_user,
                                             .http_password = o.http_password,
                                             .insecure_ssl = o.insecure_ssl,
                                             .timeout = 8.0});
    if (!data || data->empty()) return std::nullopt;
    return bytes_to_avatar_b64(*data);
}

}  // namespace tessal::services::rpc::avatar
