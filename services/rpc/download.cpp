#include "services/rpc/download.hpp"

#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/rpc/client.hpp"

namespace tessal::services::rpc::download {

namespace text = core::text;

namespace {

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    std::string rest;  // path, query and fragment
    bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

// scheme://[user@]host[:port]rest of an http(s) address; none for anything else.
std::optional<Origin> origin_of(const std::string& address) {
    const auto sep = address.find("://");
    if (sep == std::string::npos) return std::nullopt;
    Origin o;
    o.scheme = text::lower(address.substr(0, sep));
    if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
    const auto start = sep + 3;
    auto end = address.find_first_of("/?#", start);
    if (end == std::string::npos) end = address.size();
    std::string netloc = address.substr(start, end - start);
    if (auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
    std::string port;
    const auto close = netloc.find(']');
    const auto colon = netloc.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        port = netloc.substr(colon + 1);
        netloc = netloc.substr(0, colon);
    }
    if (netloc.empty()) return std::nullopt;
    o.host = text::lower(netloc);
    o.port = port.empty() ? (o.scheme == "https" ? "443" : "80") : port;
    o.rest = address.substr(end);
    return o;
}

std::string strip_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string detail::document_address(const std::string& base_url, const std::string& url) {
    const auto base = origin_of(strip_slash(text::trim(base_url)));
    if (!base) return {};
    const std::string u = text::trim(url);
    if (u.empty()) return {};
    if (u.find("://") != std::string::npos) {
        const auto target = origin_of(u);
        return target && *target == *base ? u : std::string();
    }
    // "//host/..." would leave the server.
    if (u.starts_with("//") || u.starts_with("\\")) return {};
    return strip_slash(text::trim(base_url)) + (u.starts_with("/") ? "" : "/") + u;
}

std::pair<std::vector<std::uint8_t>, std::string> resolve_print_file_bytes(
    const nlohmann::json& payload, const ResolvePrintFileBytesOptions& options) {
    const nlohmann::json url = payload.is_object() ? payload.value("url", nlohmann::json()) : nlohmann::json();
    if (!url.is_string() || text::trim(url.get<std::string>()).empty())
        throw Error(_("Document address is missing"), ErrorKind::invalid);
    const std::string address = detail::document_address(options.base_url, url.get<std::string>());
    if (address.empty())
        throw Error(_("Document address is not on the account's server"), ErrorKind::invalid);

    client::HttpGetOptions get{.insecure_ssl = options.insecure_ssl, .timeout = options.timeout};
    if (!options.session_id.empty()) get.headers.push_back({"Cookie", "session_id=" + options.session_id});
    if (!options.http_user.empty())
        get.headers.push_back({"Authorization", client::detail::basic_header(options.http_user, options.http_password)});
    auto answer = client::http_get(address, get);
    if (answer.status < 200 || answer.status >= 300)
        throw Error(text::fmt(_("Document download failed: HTTP %s"), answer.status));
    if (answer.body.empty()) throw Error(_("Downloaded document is empty"));

    std::string mime = text::trim(answer.content_type.substr(0, answer.content_type.find(';')));
    const std::string asked = payload.contains("mime") && payload["mime"].is_string()
                                  ? text::trim(payload["mime"].get<std::string>())
                                  : std::string();
    if ((mime.empty() || mime == "application/octet-stream") && !asked.empty()) mime = asked;
    if (mime.empty()) mime = "application/octet-stream";
    return {std::move(answer.body), mime};
}

}  // namespace tessal::services::rpc::download
