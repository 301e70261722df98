#include "services/rpc/session.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/rpc/url.hpp"

namespace tessal::services::rpc::session {

namespace {

namespace text = tessal::core::text;
using client::RpcError;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view IMAGE_QUERY = "/web/image?model=res.users&field=avatar_128&id=";

constexpr core::logging::ModuleLogger log{"services.rpc.session"};

client::JsonRpcOptions rpc_options(const std::string& session_id, const std::string& http_user,
                                   const std::string& http_password, bool insecure_ssl, double timeout = 20.0) {
    return {.timeout = timeout,
            .cookie_jar = std::nullopt,
            .session_id = session_id,
            .http_user = http_user,
            .http_password = http_password,
            .insecure_ssl = insecure_ssl};
}

std::string member_text(const json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && text::is_set(*it) ? text::text_of(*it) : "";
}

std::string truthy_text(const json& value) { return text::is_set(value) ? text::text_of(value) : ""; }

std::string percent_decode_form(std::string_view s) { return core::text::repair_utf8(text::percent_decode(s, true)); }

}  // namespace

json version_info(const std::string& base_url, const VersionInfoOptions& options) {
    return client::json_rpc(base_url, "/web/webclient/version_info", ordered_json::object(),
                            rpc_options("", options.http_user, options.http_password, options.insecure_ssl))
        .result;
}

std::vector<std::string> list_databases(const std::string& base_url, const ListDatabasesOptions& options) {
    json result = client::json_rpc(base_url, "/web/database/list", ordered_json::object(),
                                   rpc_options("", options.http_user, options.http_password, options.insecure_ssl))
                      .result;
    if (!result.is_array()) throw RpcError(_("Invalid server response"), ErrorKind::invalid);
    std::vector<std::string> names;
    for (const auto& item : result)
        if (text::is_set(item)) names.push_back(text::text_of(item));
    return names;
}

AuthResult authenticate(const std::string& base_url, const AuthenticateOptions& options) {
    ordered_json params = ordered_json::object();
    params["db"] = options.db;
    params["login"] = options.login;
    params["password"] = options.password;
    auto answer = client::json_rpc(base_url, "/web/session/authenticate", params,
                                   rpc_options("", options.http_user, options.http_password, options.insecure_ssl));
    const json& r = answer.result;
    // A truthy answer that is not an object names no user either.
    if (!r.is_object() || !text::is_set(r)) throw RpcError(_("Unable to log in"), ErrorKind::refused);
    auto uid_it = r.find("uid");
    if (uid_it == r.end() || !text::is_set(*uid_it)) throw RpcError(_("Unable to log in"), ErrorKind::refused);
    auto uid = text::int_of(*uid_it);
    if (!uid) throw RpcError(_("Invalid server response"), ErrorKind::invalid);

    // The web client's pages are under /web: the session that reaches them.
    std::string session_id = answer.cookie_jar.get_for_path("session_id", "/web").value_or("");
    if (session_id.empty()) session_id = member_text(r, "session_id");
    // Sent back in the Cookie header of every later call, where a CR or LF
    // would add header lines of the server's choosing.
    if (!client::is_cookie_value(session_id)) {
        log().warning("登录应答的 session_id 含 Cookie 不容的字符，按登录失败处理 host=%s",
                      client::redact_userinfo(base_url));
        throw RpcError(_("Unable to log in"), ErrorKind::refused);
    }

    AuthResult out;
    out.host = base_url;
    out.database = options.db;
    out.username = member_text(r, "username");
    if (out.username.empty()) out.username = options.login;
    out.name = member_text(r, "name");
    if (out.name.empty()) out.name = out.username;
    out.uid = *uid;
    out.session_id = session_id;
    out.avatar = base_url + std::string(IMAGE_QUERY) + std::to_string(*uid);
    out.http_user = options.http_user;
    out.http_password = options.http_password;
    out.database_uuid = member_text(r, "dbuuid");
    return out;
}

bool session_alive(const std::string& base_url, const SessionAliveOptions& options) {
    if (options.session_id.empty()) return false;
    json result;
    try {
        result = client::json_rpc(base_url, "/web/session/get_session_info", ordered_json::object(),
                                  rpc_options(options.session_id, options.http_user, options.http_password,
                                              options.insecure_ssl, 20.0))
                     .result;
    } catch (const RpcError& e) {
        // A transport time-out is told by its kind (its message is translated);
        // a server that says its work timed out is busy, not refusing the session.
        const std::string words = text::lower(e.what());
        if (e.is_timeout() || words.find("timed out") != std::string::npos ||
            words.find("timeout") != std::string::npos) {
            log().warning("session 探测超时，暂信本地 session: %s", e.what());
            return true;
        }
        log().info("session 探测失败: %s", e.what());
        return false;
    }
    if (!result.is_object()) return false;
    auto uid = result.find("uid");
    return uid != result.end() && text::is_set(*uid);
}

std::string fetch_database_uuid(const std::string& base_url, const FetchDatabaseUuidOptions& options) {
    if (options.session_id.empty()) return "";
    auto opts = rpc_options(options.session_id, options.http_user, options.http_password, options.insecure_ssl);
    try {
        json r = client::json_rpc(base_url, "/web/session/get_session_info", ordered_json::object(), opts).result;
        if (r.is_object()) {
            std::string uuid = text::trim(member_text(r, "dbuuid"));
            if (!uuid.empty()) return uuid;
        }
    } catch (const RpcError& e) {
        log().info("get_session_info 取 dbuuid 失败: %s", e.what());
    }
    try {
        ordered_json params = ordered_json::object();
        params["model"] = "ir.config_parameter";
        params["method"] = "get_param";
        params["args"] = ordered_json::array({"database.uuid"});
        params["kwargs"] = ordered_json::object();
        json r = client::json_rpc(base_url, "/web/dataset/call_kw", params, opts).result;
        std::string uuid = text::trim(truthy_text(r));
        if (!uuid.empty()) return uuid;
    } catch (const RpcError& e) {
        log().info("get_param(database.uuid) 失败（多为非管理员）: %s", e.what());
    }
    try {
        json r = client::json_rpc(base_url, "/web/session/account", ordered_json::object(), opts).result;
        std::string uuid = uuid_from_account_url(truthy_text(r));
        if (!uuid.empty()) return uuid;
    } catch (const RpcError& e) {
        log().info("/web/session/account 取 uuid 失败: %s", e.what());
    }
    return "";
}

std::string uuid_from_account_url(std::string_view url) {
    const std::string trimmed = text::trim(url);
    if (trimmed.empty()) return "";
    std::string query;
    try {
        query = url::split_url(trimmed, false).query;
    } catch (const RpcError&) {
        query.clear();  // the pattern below still reads the text
    }
    for (const auto& pair : text::split(query, '&')) {
        auto eq = pair.find('=');
        if (eq == std::string::npos) continue;
        std::string value = percent_decode_form(std::string_view(pair).substr(eq + 1));
        if (value.empty()) continue;
        if (percent_decode_form(std::string_view(pair).substr(0, eq)) == "client_id") return text::trim(value);
    }
    // The first "?client_id=" or "&client_id=" followed by a value, raw up to the next "&".
    constexpr std::string_view key = "client_id=";
    for (auto pos = trimmed.find(key); pos != std::string::npos; pos = trimmed.find(key, pos + 1)) {
        if (pos == 0 || (trimmed[pos - 1] != '?' && trimmed[pos - 1] != '&')) continue;
        auto start = pos + key.size();
        auto end = trimmed.find('&', start);
        if (end == std::string::npos) end = trimmed.size();
        if (end > start) return text::trim(std::string_view(trimmed).substr(start, end - start));
    }
    return "";
}

namespace detail {

bool http_resource_ok(const std::string& base_url, const std::string& path, const HttpResourceOkOptions& options) {
    std::string address = base_url;
    while (!address.empty() && address.back() == '/') address.pop_back();
    address += path;
    client::HttpGetOptions get{.headers = {},
                               .insecure_ssl = options.insecure_ssl,
                               .timeout = options.timeout,
                               .max_bytes = client::MAX_RESPONSE_BYTES};
    if (!options.http_user.empty())
        get.headers.emplace_back("Authorization", client::basic_header(options.http_user, options.http_password));
    try {
        auto r = client::http_get(address, get);
        return r.status >= 200 && r.status < 300;
    } catch (const RpcError& e) {
        log().info("桥模块静态探测失败 path=%s: %s", path, e.what());
        return false;
    }
}

}  // namespace detail

bool vevivi_modules_installed(const std::string& base_url, const VeviviModulesInstalledOptions& options) {
    if (!options.session_id.empty()) {
        ordered_json names = ordered_json::array();
        for (auto n : VEVIVI_MODULE_NAMES) names.push_back(std::string(n));
        ordered_json domain = ordered_json::array(
            {ordered_json::array({"name", "in", names}), ordered_json::array({"state", "=", "installed"})});
        ordered_json params = ordered_json::object();
        params["model"] = "ir.module.module";
        params["method"] = "search_count";
        params["args"] = ordered_json::array({domain});
        params["kwargs"] = ordered_json::object();
        try {
            json r = client::json_rpc(base_url, "/web/dataset/call_kw", params,
                                      rpc_options(options.session_id, options.http_user, options.http_password,
                                                  options.insecure_ssl, 5.0))
                         .result;
            std::optional<std::int64_t> count;
            if (r.is_boolean()) count = r.get<bool>() ? 1 : 0;
            else if (r.is_number_integer()) count = r.get<std::int64_t>();
            if (count) {
                log().info("桥模块 search_count=%s", *count);
                return *count > 0;
            }
        } catch (const RpcError& e) {
            log().info("桥模块 search_count 失败，改静态探测: %s", e.what());
        }
    }
    for (auto path : VEVIVI_PROBE_PATHS) {
        if (detail::http_resource_ok(base_url, std::string(path),
                                     {.http_user = options.http_user,
                                      .http_password = options.http_password,
                                      .insecure_ssl = options.insecure_ssl,
                                      .timeout = 5.0})) {
            log().info("桥模块静态探测命中 path=%s", path);
            return true;
        }
    }
    std::string names;
    for (auto n : VEVIVI_MODULE_NAMES) names += (names.empty() ? "" : ", ") + std::string(n);
    log().info("未检测到桥接模块 %s", names);
    return false;
}

bool is_dazo_web_login_url(std::string_view address) {
    const std::string stripped = core::text::strip_unicode_space(address);
    if (stripped.empty()) return false;
    if (text::starts_with_ci(stripped, "about:")) return false;
    url::UrlParts parts;
    try {
        parts = url::split_url(stripped, false);
    } catch (const RpcError&) {
        // Page-supplied addresses may be malformed; such a page is no login page.
        return false;
    }
    std::string path = parts.path;
    if (parts.scheme.empty() || parts.scheme == "http" || parts.scheme == "https") {
        auto slash = path.rfind('/');
        auto semi = path.find(';', slash == std::string::npos ? 0 : slash);
        if (semi != std::string::npos) path.erase(semi);
    }
    constexpr std::string_view marker = "/web/login";
    auto pos = path.find(marker);
    if (pos == std::string::npos) return false;
    auto rest = std::string_view(path).substr(pos + marker.size());
    return rest.empty() || rest.front() == '/';
}

}  // namespace tessal::services::rpc::session
