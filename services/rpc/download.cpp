/*
 * Fetches the document a payload points to from the account's own server. resolve_print_file_bytes
 * has document_address turn the payload's url into a full address of the same origin as the base,
 * and only then attaches the session cookie and password and calls http_get. Bad input and
 * unusable answers throw Error, and failures of the transfer itself arrive as RpcError.
 */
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

std::string strip_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool is_http(const core::address::Url& u) { return u.scheme == "http" || u.scheme == "https"; }

}  // namespace

// An empty result means refused, for whatever reason: a base that is not http or https, an empty
// url, or a target elsewhere. A relative url is appended to the whole base including its path, so
// "report/1" and "/report/1" give the same address.
std::string detail::document_address(const std::string& base_url, const std::string& url) {
    const std::string base_text = strip_slash(text::trim(base_url));
    const auto base = core::address::parse(base_text);
    if (!base || !is_http(*base)) return {};
    const std::string u = text::trim(url);
    if (u.empty()) return {};
    // Absolute by the address's own scheme, not by a "://" somewhere in its
    // query ("/report/pdf?redirect=http://x" is relative).
    const bool absolute = !core::address::split(u).scheme.empty();
    // "//host" and "\\host" name another server.
    if (!absolute && u.size() >= 2 && (u[0] == '/' || u[0] == '\\') && (u[1] == '/' || u[1] == '\\')) return {};
    // Checked and handed on in the reader's own form: what libcurl connects
    // to is the host that was checked, whatever bytes the page put in.
    const auto target =
        core::address::parse(absolute ? u : base_text + (u.starts_with("/") || u.starts_with("\\") ? "" : "/") + u);
    // Checked on the parsed result, so absolute and joined addresses pass the same test; the
    // scheme, host and port must all match the base.
    if (!target || !is_http(*target) || !target->same_origin(*base)) return {};
    return target->request_address();
}

std::pair<std::vector<std::uint8_t>, std::string> resolve_print_file_bytes(
    const nlohmann::json& payload, const ResolvePrintFileBytesOptions& options) {
    // A payload that is not an object gives null here and ends in the same "missing" error as an
    // absent or blank url.
    const nlohmann::json url = payload.is_object() ? payload.value("url", nlohmann::json()) : nlohmann::json();
    if (!url.is_string() || text::trim(url.get<std::string>()).empty())
        throw Error(_("Document address is missing"), ErrorKind::invalid);
    const std::string address = detail::document_address(options.base_url, url.get<std::string>());
    if (address.empty()) throw Error(_("Document address is not on the account's server"), ErrorKind::invalid);

    // redirects keeps its default, same_origin, so the cookie and the password added below do not
    // follow a redirect to another server.
    client::HttpGetOptions get{.insecure_ssl = options.insecure_ssl, .timeout = options.timeout};
    if (!options.session_id.empty()) {
        if (!client::is_cookie_value(options.session_id))
            throw client::RpcError(_("Unable to log in"), ErrorKind::refused);
        get.headers.push_back({"Cookie", "session_id=" + options.session_id});
    }
    if (!options.http_user.empty())
        get.headers.push_back({"Authorization", client::basic_header(options.http_user, options.http_password)});
    auto answer = client::http_get(address, get);
    if (answer.status < 200 || answer.status >= 300)
        throw Error(text::fmt(_("Document download failed: HTTP %s"), answer.status));
    if (answer.body.empty()) throw Error(_("Downloaded document is empty"));

    // Drops parameters: "application/pdf; charset=binary" becomes "application/pdf". Without a
    // semicolon find gives npos and substr keeps the whole text.
    std::string mime = text::trim(answer.content_type.substr(0, answer.content_type.find(';')));
    const std::string asked = payload.contains("mime") && payload["mime"].is_string()
                                  ? text::trim(payload["mime"].get<std::string>())
                                  : std::string();
    // The server's type wins when it says something definite; the payload's own "mime" counts only
    // when the answer has none or the generic one.
    if ((mime.empty() || mime == "application/octet-stream") && !asked.empty()) mime = asked;
    if (mime.empty()) mime = "application/octet-stream";
    return {std::move(answer.body), mime};
}

}  // namespace tessal::services::rpc::download
