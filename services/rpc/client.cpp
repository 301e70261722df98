/*
 * Runs HTTP exchanges over libcurl and turns each outcome into a result or an RpcError. json_rpc
 * and http_get fill a Transfer, perform runs it and writes the outcome into the same object, and
 * the caller reads code first, since status and content type are set only when code is CURLE_OK.
 * The two callbacks stop a transfer from inside and leave the cause in too_large or timed_out,
 * which is looked at ahead of libcurl's own words. A redirect comes back as an ordinary answer:
 * json_rpc refuses it, http_get checks it and starts a new Transfer for the next hop.
 */
#include "services/rpc/client.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>

#include <curl/curl.h>

#include "core/address.hpp"
#include "core/jsonread.hpp"
#include "core/jsonwrite.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/http_client.hpp"

namespace tessal::services::rpc::client {

namespace text = tessal::core::text;
using nlohmann::json;
using nlohmann::ordered_json;

// Looks at neither domain nor path, so with two cookies of one name the jar's order decides;
// get_for_path is the one that weighs the path.
std::optional<std::string> CookieJar::get(std::string_view name) const {
    for (const auto& c : cookies)
        if (c.name == name) return c.value;
    return std::nullopt;
}

std::optional<std::string> CookieJar::get_for_path(std::string_view name, std::string_view path) const {
    // A cookie's path covers a request path equal to it or below it (RFC 6265 5.1.4).
    auto covers = [path](std::string_view p) {
        // A prefix counts only at a segment border: "/web" covers "/web/login", where path[4] is
        // '/', but not "/website", where path[4] is 's'. "/web/" covers what is below it through
        // its own last slash. The size test comes first, so path[p.size()] is read only when the
        // path is longer than the prefix.
        if (p.empty()) p = "/";
        if (!path.starts_with(p)) return false;
        return path.size() == p.size() || p.back() == '/' || path[p.size()] == '/';
    };
    const Cookie* best = nullptr;
    for (const auto& c : cookies)
        if (c.name == name && covers(c.path) && (!best || c.path.size() > best->path.size())) best = &c;
    if (!best) return std::nullopt;
    return best->value;
}

// An empty value passes, as no byte fails the test; json_rpc checks for one beforehand and then
// sends no cookie header at all.
bool is_cookie_value(std::string_view value) {
    for (unsigned char c : value)
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == ',' || c == ';' || c == '\\') return false;
    return true;
}

std::string basic_header(std::string_view user, std::string_view password) {
    std::string raw = std::string(user) + ":" + std::string(password);
    return "Basic " + text::base64_encode(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

// The search for '@' stops at the first '/', '?' or '#', so one in the path or query is left
// alone, and it takes the last one, so a password containing '@' goes completely.
// "ann:p@w@host/a@b" has its authority end at index 12 and the last '@' before that at 7, which
// gives "***@host/a@b".
std::string redact_userinfo(std::string_view url) {
    auto scheme_end = url.find("://");
    std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto auth_end = url.find_first_of("/?#", auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    auto at = url.substr(0, auth_end).rfind('@');
    if (at == std::string_view::npos || at < auth_start) return std::string(url);
    return std::string(url.substr(0, auth_start)) + "***@" + std::string(url.substr(at + 1));
}

namespace detail {

TlsSettings ssl_context(bool insecure) {
    return TlsSettings{
        .verify_peer = !insecure, .verify_host = !insecure, .ssl_options = platform::http_client_ssl_options()};
}

}  // namespace detail

namespace {

constexpr core::logging::ModuleLogger log{"services.rpc.client"};

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure curl_slist_append returns null and leaves the old list as it was, still owned by
// `list`. On success the head is usually the same pointer as before, so ownership is released
// first; reset alone would free the list it was just given.
void append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw RpcError(text::fmt(_("Connection failed: %s"), "out of memory"), ErrorKind::other);
    (void)list.release();
    list.reset(grown);
}

// One exchange, input and outcome together. perform does not clear the outcome fields and on_write
// appends to response, so an object serves for one run only. libcurl holds its address and
// pointers into body during the run, so it must not move or change meanwhile.
struct Transfer {
    // in
    std::string url;
    bool post = false;
    std::string body;
    std::vector<std::string> headers;
    bool insecure = false;
    double timeout = 20.0;
    bool whole_call = false;  // the time-out bounds the whole exchange too, not only each wait
    std::size_t max_bytes = MAX_RESPONSE_BYTES;
    bool cookie_engine = false;
    std::vector<std::string> cookie_lines_in;
    std::string ca_file;
    // out
    long status = 0;
    std::string content_type;
    std::string response;
    std::vector<std::string> cookie_lines_out;
    std::string redirect_url;  // where a redirect answer points, resolved
    CURLcode code = CURLE_OK;
    std::string reason;
    bool timed_out = false;
    bool too_large = false;
    // progress watch
    std::chrono::steady_clock::time_point last_activity;
    // Byte counts at the last progress call; on_progress takes a change in either as a sign of
    // life.
    curl_off_t last_dl = 0, last_ul = 0;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // A body of exactly max_bytes still passes. Since the size is checked before appending,
    // response never grows past the limit, even when the server announces no length or a wrong
    // one.
    if (t->response.size() + n > t->max_bytes) {
        t->too_large = true;
        return 0;  // aborts the transfer
    }
    t->response.append(data, n);
    return n;
}

// The time-out bounds each wait for data (and for JSON-RPC the whole exchange as well).
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    // libcurl calls this regularly even while nothing arrives, which is what lets a silent
    // connection be noticed. Any moved byte restarts the wait: with a time-out of 8 s, a download
    // that pauses 7 s again and again goes on. Returning nonzero makes libcurl abort with a
    // callback error, so timed_out is what tells transport_error the real cause.
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity > std::chrono::duration<double>(t->timeout)) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

// Picks the codes for which perform makes sure that the reason mentions SSL.
bool is_tls_code(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Runs the transfer; fills status, body and cookies, or code and reason.
void perform(Transfer& t) {
    platform::start_http_client();
    // libcurl gets the address in the reader's own form, so it connects to
    // the host that every check of ours was made on.
    const core::address::Reading reading = core::address::read(t.url);
    if (!reading.url || (reading.url->scheme != "http" && reading.url->scheme != "https")) {
        // An address that was read but has another scheme, or was refused for its scheme, counts
        // as an unsupported protocol; any other refusal is a malformed address. Both return before
        // a handle exists, so status stays 0.
        t.code = reading.url || reading.refusal == core::address::Refusal::scheme ? CURLE_UNSUPPORTED_PROTOCOL
                                                                                  : CURLE_URL_MALFORMAT;
        t.reason = curl_easy_strerror(t.code);
        return;
    }
    // Written back to the Transfer because transport_error and the redirect check in http_get use
    // this form as well.
    t.url = reading.url->request_address();
    Easy easy(curl_easy_init());
    if (!easy) {
        t.code = CURLE_FAILED_INIT;
        t.reason = curl_easy_strerror(t.code);
        return;
    }
    CURL* c = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Slist headers;
    for (const auto& h : t.headers) append(headers, h);
    append(headers, "Expect:");  // no 100-continue pause before the body

    curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process
    // when transfers run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are judged by the callers, hop by hop.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // With this option set libcurl unpacks compressed answers itself, so on_write sees, and
    // max_bytes limits, the unpacked size.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // The progress callback is off by default; without this line on_progress would not run and a
    // stalled transfer would not be noticed there.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Zero, negative, infinite or NaN falls back to 20 s. A tiny value such as 0.0004 rounds to 0
    // ms, which libcurl takes as "use the default", so it is raised to 1 ms. The result goes back
    // into t.timeout so that on_progress measures with the same limit.
    long timeout_ms = std::isfinite(t.timeout) && t.timeout > 0 ? std::lround(t.timeout * 1000.0) : 20000L;
    if (timeout_ms < 1) timeout_ms = 1;
    t.timeout = static_cast<double>(timeout_ms) / 1000.0;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // A server that answers a byte at a time never lets a wait run out.
    if (t.whole_call) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    const detail::TlsSettings tls = detail::ssl_context(t.insecure);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls.verify_peer ? 1L : 0L);
    // libcurl wants 2 here for a real check of the host name against the certificate; 0 turns it
    // off.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls.verify_host ? 2L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, tls.ssl_options);
    if (!t.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, t.ca_file.c_str());
    if (t.post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps the pointer and does not copy the body. The explicit size lets it send the
        // bytes without looking for a terminating zero.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    // Turns on cookie handling even when there are no lines to load, so that cookies set by the
    // answer can be read back after the transfer.
    if (t.cookie_engine) {
        curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
        for (const auto& line : t.cookie_lines_in) curl_easy_setopt(c, CURLOPT_COOKIELIST, line.c_str());
    }

    // The wait is counted from here, not from when the Transfer was built; the default time point
    // would make the first progress call look like a long silence.
    t.last_activity = std::chrono::steady_clock::now();
    t.code = curl_easy_perform(c);
    if (t.code != CURLE_OK) {
        t.reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(t.code));
        long os_errno = 0;
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
        // A time-out can also come from the operating system, for example as a failed connect with
        // ETIMEDOUT, so the error number and the text are checked besides libcurl's own code.
        if (t.code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT ||
            text::lower(t.reason).find("timed out") != std::string::npos)
            t.timed_out = true;
        if (is_tls_code(t.code)) {
            // The reason is completed, not replaced. A failed peer check with the text "handshake
            // failed" first becomes "SSL: handshake failed" and then, as "CERTIFICATE" is absent
            // too, "SSL certificate problem: SSL: handshake failed".
            if (text::upper(t.reason).find("SSL") == std::string::npos) t.reason = "SSL: " + t.reason;
            if (t.code == CURLE_PEER_FAILED_VERIFICATION &&
                text::upper(t.reason).find("CERTIFICATE") == std::string::npos)
                t.reason = "SSL certificate problem: " + t.reason;
        }
        return;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    char* location = nullptr;
    // libcurl fills this in from the Location header although it does not follow it. The string
    // belongs to the handle, as does the content type below, so both are copied before the handle
    // is closed.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) t.redirect_url = location;
    char* ct = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) t.content_type = text::lower(ct);
    if (t.cookie_engine) {
        curl_slist* list = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
            // Unlike the strings above, this list belongs to the caller and has to be freed.
            Slist owned(list);
            for (auto* p = list; p; p = p->next) t.cookie_lines_out.emplace_back(p->data);
        }
    }
}

// Writes the seven tab-separated fields of the Netscape cookie file format, the form that
// CURLOPT_COOKIELIST accepts and CURLINFO_COOKIELIST returns. parse_cookie_line reads the same
// order back, so the two must change together.
std::string cookie_line(const Cookie& c) {
    return (c.http_only ? "#HttpOnly_" : "") + c.domain + "\t" + (c.include_subdomains ? "TRUE" : "FALSE") + "\t" +
           c.path + "\t" + (c.secure ? "TRUE" : "FALSE") + "\t" + std::to_string(c.expires) + "\t" + c.name + "\t" +
           c.value;
}

std::optional<Cookie> parse_cookie_line(std::string line) {
    Cookie c;
    const std::string http_only = "#HttpOnly_";
    // The HttpOnly mark is glued to the front of the domain, so it is cut off before splitting;
    // otherwise it would become part of the domain and break the comparison in json_rpc.
    if (line.rfind(http_only, 0) == 0) {
        c.http_only = true;
        line.erase(0, http_only.size());
    }
    auto parts = text::split(line, '\t');
    if (parts.size() < 7) return std::nullopt;
    c.domain = parts[0];
    c.include_subdomains = parts[1] == "TRUE";
    c.path = parts[2];
    c.secure = parts[3] == "TRUE";
    // An expiry that is not a number counts as 0, a session cookie.
    c.expires = text::to_int(parts[4]).value_or(0);
    c.name = parts[5];
    c.value = parts[6];
    return c;
}

RpcError transport_error(const Transfer& t) {
    // Comes first because a timed-out connect can also carry CURLE_COULDNT_CONNECT and would then
    // be reported as an unreachable server.
    if (t.timed_out) return RpcError(_("Connection timed out! Please try again later"), ErrorKind::timeout);
    // Where no connection came about the cashier reads what to check; the
    // library's own words go to the log.
    if (t.code == CURLE_COULDNT_CONNECT || t.code == CURLE_COULDNT_RESOLVE_HOST) {
        const std::string where = core::address::serialized_origin(t.url);
        log().warning("连接失败 %s: %s", where, t.reason);
        const std::string reason = t.code == CURLE_COULDNT_CONNECT
                                       ? text::fmt(_("the server cannot be reached at %s"), where)
                                       : text::fmt(_("the server name in %s is not known"), where);
        return RpcError(text::fmt(_("Connection failed: %s"), reason), ErrorKind::refused);
    }
    return RpcError(text::fmt(_("Connection failed: %s"), t.reason), ErrorKind::refused);
}

// A 3xx answer without a usable Location is no redirect here: json_rpc then reports it as an HTTP
// error, while http_get returns it as an answer.
bool is_redirect(const Transfer& t) {
    const long s = t.status;
    return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !t.redirect_url.empty();
}

RpcError redirected(const Transfer& t) {
    return RpcError(text::fmt(_("The server redirected to %s"), redact_userinfo(t.redirect_url)), ErrorKind::refused);
}

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

JsonRpcResult json_rpc(const std::string& base_url, const std::string& path, const std::optional<ordered_json>& params,
                       const JsonRpcOptions& options) {
    Transfer t;
    // A base address ending in slashes would otherwise give a double slash before a path that
    // starts with one.
    t.url = without_trailing_slashes(base_url) + path;
    t.post = true;
    ordered_json body = ordered_json::object();
    body["jsonrpc"] = "2.0";
    body["method"] = "call";
    // Missing params and params that are not an object, such as an array, are both sent as an
    // empty object.
    body["params"] = params && params->is_object() ? *params : ordered_json::object();
    body["id"] = 1;
    t.body = core::jsonwrite::dumps(body, {.ensure_ascii = true, .sort_keys = false, .spaced = true});
    t.headers = {"Content-Type: application/json", "Accept: application/json"};
    if (!options.session_id.empty()) {
        // A CR or LF in it would add header lines of the server's choosing.
        if (!is_cookie_value(options.session_id)) {
            log().warning("session_id 含 Cookie 不容的字符，不发送 path=%s", path);
            throw RpcError(_("Unable to log in"), ErrorKind::refused);
        }
        t.headers.push_back("Cookie: session_id=" + options.session_id);
    }
    if (!options.http_user.empty())
        t.headers.push_back("Authorization: " + basic_header(options.http_user, options.http_password));
    t.insecure = options.insecure_ssl;
    t.timeout = options.timeout;
    t.whole_call = true;
    t.cookie_engine = true;
    const bool have_jar = options.cookie_jar && !options.cookie_jar->empty();
    // A request with its own cookie header carries exactly that cookie.
    if (have_jar && options.session_id.empty())
        for (const auto& c : options.cookie_jar->cookies) t.cookie_lines_in.push_back(cookie_line(c));

    perform(t);
    if (t.code != CURLE_OK) {
        if (t.too_large) throw RpcError(_("Invalid server response"), ErrorKind::invalid);
        throw transport_error(t);
    }

    // With a session_id the jar's cookies were not given to libcurl, so the returned jar starts
    // from a copy of them. Without one they were, and libcurl's list already holds both the sent
    // and the newly set cookies.
    CookieJar jar;
    if (have_jar && !options.session_id.empty()) jar = *options.cookie_jar;
    for (const auto& line : t.cookie_lines_out) {
        auto c = parse_cookie_line(line);
        if (!c) continue;
        bool replaced = false;
        // Name, domain and path together identify a cookie, so a new value replaces the old one in
        // its place and the jar's order, which get relies on, is kept.
        for (auto& old : jar.cookies)
            if (old.name == c->name && old.domain == c->domain && old.path == c->path) {
                old = *c;
                replaced = true;
            }
        if (!replaced) jar.cookies.push_back(*c);
    }

    // Following would post the login and password to wherever the answer points.
    if (is_redirect(t)) throw redirected(t);
    // The flag set here is what need_http_auth() reports, so a caller can ask for basic-auth
    // credentials instead of just showing an error.
    if (t.status == 401) throw RpcError(_("Authentication required"), ErrorKind::refused, true);
    if (t.status < 200 || t.status > 299) throw RpcError(text::fmt(_("HTTP %s"), t.status), ErrorKind::refused);

    // When read_reply throws, the collected cookies are lost with the call; the caller's own jar
    // has not been changed.
    return JsonRpcResult{.result = detail::read_reply(t.response), .cookie_jar = std::move(jar)};
}

json detail::read_reply(std::string_view body) {
    // Nesting is bounded while parsing: a deep reply is refused, not copied.
    auto parsed = core::jsonread::parse_repaired(body);
    if (!parsed || !parsed->is_object()) throw RpcError(_("Invalid server response"), ErrorKind::invalid);
    json answer = std::move(*parsed);

    auto err = answer.find("error");
    if (err != answer.end() && text::is_set(*err)) {
        std::string message;
        // The most specific text wins: data.message, then message, then the whole error value as
        // text. An error with message "A" and data.message "B" is thrown as "B"; a plain string as
        // error is thrown as it is.
        if (err->is_object()) {
            auto data = err->find("data");
            if (data != err->end() && data->is_object()) {
                auto m = data->find("message");
                if (m != data->end() && text::is_set(*m)) message = text::text_of(*m);
            }
            if (message.empty()) {
                auto m = err->find("message");
                if (m != err->end() && text::is_set(*m)) message = text::text_of(*m);
            }
        }
        if (message.empty()) message = text::text_of(*err);
        throw RpcError(message, ErrorKind::other);
    }
    auto res = answer.find("result");
    return res == answer.end() ? json() : std::move(*res);
}

HttpGetResult http_get(const std::string& url, const HttpGetOptions& options) {
    std::string address = url;
    for (int hop = 0;; ++hop) {
        // A fresh Transfer for each hop, so body, status and flags of the redirect answer do not
        // leak into the next one. The caller's headers are added again every time.
        Transfer t;
        t.url = address;
        for (const auto& [name, value] : options.headers) t.headers.push_back(name + ": " + value);
        t.insecure = options.insecure_ssl;
        t.timeout = options.timeout;
        t.max_bytes = options.max_bytes;
        t.ca_file = options.ca_file;
        perform(t);
        if (t.code != CURLE_OK) {
            if (t.too_large)
                throw RpcError(text::fmt(_("Connection failed: %s"), "answer too large"), ErrorKind::invalid);
            throw transport_error(t);
        }
        if (is_redirect(t)) {
            // The headers (a session cookie, a password) go only where the rule allows.
            const auto from = core::address::parse(t.url);
            const auto to = core::address::parse(t.redirect_url);
            const bool allowed =
                from && to && (to->scheme == "http" || to->scheme == "https") &&
                (options.redirects == Redirects::same_origin ? to->same_origin(*from)
                                                             : from->scheme == "https" && to->scheme == "https");
            if (!allowed) throw redirected(t);
            // hop counts the redirects already followed. With a limit of 10, hops 0 to 9 may
            // redirect, and the eleventh request throws if it is redirected as well.
            if (hop >= MAX_REDIRECTS)
                throw RpcError(text::fmt(_("Connection failed: %s"),
                                         "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed"),
                               ErrorKind::refused);
            address = to->request_address();
            continue;
        }
        HttpGetResult r;
        r.status = t.status;
        r.content_type = t.content_type;
        r.body.assign(t.response.begin(), t.response.end());
        return r;
    }
}

}  // namespace tessal::services::rpc::client
