#include "services/rpc/download.hpp"

#include <optional>

#include "core/address.hpp"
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
    bool operator==(const Origin&) const = default;
};

// Scheme, host and port of an http(s) address; none for anything else.
std::optional<Origin> origin_of(const core::address::Parts& p) {
    if ((p.scheme != "http" && p.scheme != "https") || !p.netloc) return std::nullopt;
    Origin o{p.scheme, core::address::host_of(*p.netloc), core::address::port_of(*p.netloc)};
    if (o.host.empty()) return std::nullopt;
    if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
    return o;
}

std::string strip_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string detail::document_address(const std::string& base_url, const std::string& url) {
    const auto base = origin_of(core::address::split(strip_slash(text::trim(base_url))));
    if (!base) return {};
    const std::string u = text::trim(url);
    if (u.empty()) return {};
    // Absolute by the address's own scheme and authority, not by a "://"
    // somewhere in its query ("/report/pdf?redirect=http://x" is relative).
    const auto parts = core::address::split(u);
    if (!parts.is_relative()) {
        const auto target = origin_of(parts);
        return target && *target == *base ? u : std::string();
    }
    if (u.starts_with("\\")) return {};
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
