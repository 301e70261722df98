#include "services/webportal.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/jsonwrite.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::services::webportal {

namespace text = tessal::core::text;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PORT_MAX = 65535;
constexpr std::size_t MAX_HEAD = 64 * 1024;
constexpr const char* SERVER_HEADER = "tessal-webportal";
constexpr const char* OK_BODY = "{\"ok\":true}";
constexpr const char* FAIL_BODY = "{\"ok\":false}";
// After an answer the rest of the request is drained for at most this long, so
// that unread body bytes do not turn the close into a reset that eats the answer.
constexpr std::chrono::milliseconds LINGER{2000};
constexpr std::size_t LINGER_BYTES = 4 * VEVIVI_MAX_BODY;

core::logging::Logger& logger() {
    static core::logging::Logger& l = core::logging::get_logger("services.webportal");
    return l;
}

void set_thread_name(const char* name) {
    // The kernel keeps 15 bytes; a longer name is cut there.
    std::string shortname(name);
    if (shortname.size() > 15) shortname.resize(15);
    pthread_setname_np(pthread_self(), shortname.c_str());
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string http_date() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

const char* reason(int code) {
    switch (code) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        default: return "Unknown";
    }
}

bool valid_utf8(std::string_view s, std::size_t& bad_at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        std::size_t len;
        unsigned min;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { len = 2; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
        else { bad_at = i; return false; }
        if (i + len > n) { bad_at = i; return false; }
        unsigned cp = c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) { bad_at = i; return false; }
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { bad_at = i; return false; }
        i += len;
    }
    return true;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string pid_list(const std::vector<int>& pids) {
    std::string out = "[";
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(pids[i]);
    }
    return out + "]";
}

std::optional<std::string> read_link(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// The executable of a process; a binary replaced on disk since it started
// still names its old path.
std::optional<std::string> exe_of(const std::string& pid_dir) {
    auto link = read_link(pid_dir + "/exe");
    if (!link) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    if (link->size() > deleted.size() && link->ends_with(deleted)) link->resize(link->size() - deleted.size());
    return link;
}

std::mutex own_mu;
std::vector<std::string> own_paths;  // empty: this process's executable

// The (device, inode) of instance locks this process holds.
std::mutex lock_mu;
std::set<std::pair<dev_t, ino_t>> own_locks;

}  // namespace

// ---------------------------------------------------------------------------
// Port rule, origins, token, page script

std::optional<int> parse_vevivi_port(const json& raw, ParseVeviviPortOptions options) {
    auto auto_or_none = [&]() -> std::optional<int> {
        if (options.allow_auto) return 0;
        return std::nullopt;
    };
    if (raw.is_null() || (raw.is_boolean() && !raw.get<bool>())) return auto_or_none();
    if (raw.is_boolean()) return std::nullopt;
    long long port;
    if (raw.is_number_integer()) {
        if (raw.is_number_unsigned()) {
            auto u = raw.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(PORT_MAX)) return std::nullopt;
            port = static_cast<long long>(u);
        } else {
            port = raw.get<long long>();
        }
    } else {
        std::string t = text::trim(raw.is_string() ? raw.get<std::string>() : text::text_of(raw));
        if (t.empty()) return auto_or_none();
        for (char c : t)
            if (c < '0' || c > '9') return std::nullopt;
        std::size_t first = t.find_first_not_of('0');
        if (first == std::string::npos) {
            port = 0;
        } else if (t.size() - first > 5) {
            return std::nullopt;
        } else {
            port = std::stoll(t.substr(first));
        }
    }
    if (port == 0 && options.allow_auto) return 0;
    if (port >= 1 && port <= PORT_MAX) return static_cast<int>(port);
    return std::nullopt;
}

std::string serialized_origin(std::string_view url) {
    std::string s = text::trim(url);
    auto sep = s.find("://");
    if (sep == std::string::npos || sep == 0) return "";
    std::string scheme = text::lower(s.substr(0, sep));
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    std::string rest = s.substr(sep + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host, port;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return "";
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else {
        auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    host = text::lower(host);
    if (host.empty()) return "";
    std::string out = scheme + "://" + host;
    if (!port.empty()) {
        auto n = text::to_int(port);
        if (!n || *n < 0 || *n > PORT_MAX || port.find_first_not_of("0123456789") != std::string::npos) return "";
        bool is_default = ((scheme == "http" || scheme == "ws") && *n == 80) ||
                          ((scheme == "https" || scheme == "wss") && *n == 443);
        if (!is_default) out += ":" + std::to_string(*n);
    }
    return out;
}

const std::string& vevivi_token() {
    static const std::string token = [] {
        unsigned char bytes[16];
        std::size_t got = 0;
        while (got < sizeof bytes) {
            ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("getrandom");
            }
            got += static_cast<std::size_t>(n);
        }
        static const char* hex = "0123456789abcdef";
        std::string t;
        for (unsigned char b : bytes) {
            t += hex[b >> 4];
            t += hex[b & 15];
        }
        return t;
    }();
    return token;
}

std::string boot_js_for_port(int port) {
    std::string p = std::to_string(port);
    return "(function(){var p=" + p + ";var u=\"http://" + std::string(VEVIVI_HOST) + ":\"+p+\"" + VEVIVI_PATH +
           "?" + VEVIVI_TOKEN_PARAM + "=" + vevivi_token() +
           "\";window.__dazoVeviviHttp={port:p,url:u,post:function(method,args,callbackId){"
           "return fetch(u,{method:\"POST\",mode:\"cors\",cache:\"no-store\","
           "headers:{\"Content-Type\":\"application/json\"},"
           "body:JSON.stringify({method:method,args:(args===undefined?{}:args),callbackId:callbackId})});}};})();";
}

namespace detail {

std::string target_path(std::string_view target) {
    std::string_view t = target;
    if (auto sep = t.find("://"); sep != std::string_view::npos && t.find('/') > sep) {
        std::string_view rest = t.substr(sep + 3);
        auto slash = rest.find_first_of("/?#");
        t = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (!t.empty() && t[0] != '/') t = {};
    }
    t = t.substr(0, t.find_first_of("?#"));
    auto last_slash = t.rfind('/');
    auto semi = t.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
    if (semi != std::string_view::npos) t = t.substr(0, semi);
    return std::string(t);
}

std::optional<std::string> target_query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (true) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The server

struct VeviviHttpServer::State {
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::atomic<std::shared_ptr<const OnVevivi>> on_vevivi;
    std::atomic<std::shared_ptr<const std::string>> allowed_origin;
    std::size_t max_body = VEVIVI_MAX_BODY;
    std::chrono::milliseconds read_timeout = VEVIVI_READ_TIMEOUT;

    std::mutex mu;
    std::condition_variable cv;
    bool serving = false;
    bool stop_requested = false;
    bool closed = false;

    // Request threads that finished their connection wait a moment for the
    // next one instead of ending, because starting a thread costs more than
    // the whole call. A connection never waits for a busy thread: when no
    // thread is idle, a new one is started.
    std::mutex idle_mu;
    std::condition_variable idle_cv;
    std::vector<int> handed;  // accepted connections promised to idle threads
    int idle = 0;
    bool idle_quit = false;

    ~State() {
        for (int fd : handed) ::close(fd);
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake[0] >= 0) ::close(wake[0]);
        if (wake[1] >= 0) ::close(wake[1]);
    }
};

namespace {

using State = VeviviHttpServer::State;

struct Request {
    std::string line;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string rest;  // bytes read past the head
    bool fully_read = false;  // nothing of the request is left unread

    bool announces_body() const { return header("content-length") || header("transfer-encoding"); }

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return std::nullopt;
    }
};

class Connection {
public:
    Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    ~Connection() { ::close(fd_); }

    enum class Read { data, eof, timeout, error };

    // Appends what arrives before the deadline.
    Read read_some(std::string& into, std::size_t max) {
        char buf[65536];
        // Usually the bytes are already there: skip the poll then.
        ssize_t first = ::recv(fd_, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
        if (first > 0) {
            into.append(buf, static_cast<std::size_t>(first));
            return Read::data;
        }
        if (first == 0) return Read::eof;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Read::error;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) return Read::timeout;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000000)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Read::error;
            if (r == 0) continue;
            ssize_t n = ::recv(fd_, buf, std::min(max, sizeof buf), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Read::error;
            if (n == 0) return Read::eof;
            into.append(buf, static_cast<std::size_t>(n));
            return Read::data;
        }
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends our side, then reads and drops what the client still sends.
    void linger() {
        ::shutdown(fd_, SHUT_WR);
        deadline_ = Clock::now() + LINGER;
        std::size_t dropped = 0;
        std::string sink;
        while (dropped < LINGER_BYTES) {
            sink.clear();
            if (read_some(sink, 65536) != Read::data) break;
            dropped += sink.size();
        }
    }

private:
    int fd_;
    Clock::time_point deadline_;
};

void log_answer(const Request& req, int code) {
    logger().debug("webportal: \"%s\" %s -", req.line, code);
}

void write_cors(std::string& out) {
    out += "Access-Control-Allow-Origin: *\r\n";
    out += "Access-Control-Allow-Methods: POST, OPTIONS\r\n";
    out += "Access-Control-Allow-Headers: Content-Type\r\n";
    out += "Access-Control-Allow-Private-Network: true\r\n";
}

std::string status_and_general(int code) {
    std::string out = "HTTP/1.0 " + std::to_string(code) + " " + reason(code) + "\r\n";
    out += "Server: ";
    out += SERVER_HEADER;
    out += "\r\nDate: " + http_date() + "\r\n";
    return out;
}

// An answer of the handler: CORS headers, then the body (if any) ending at close.
void answer(Connection& conn, const Request& req, int code, std::string_view body = {}, bool content_headers = false) {
    std::string out = status_and_general(code);
    write_cors(out);
    if (content_headers) {
        out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "\r\n";
    out += body;
    log_answer(req, code);
    conn.write_all(out);
}

// An answer of the protocol layer itself (bad request line, other methods).
void layer_error(Connection& conn, const Request& req, int code, const std::string& message) {
    std::string out = status_and_general(code);
    out += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(message.size()) + "\r\n\r\n" + message;
    logger().debug("webportal: code %d, message %s", code, message);
    (void)req;
    conn.write_all(out);
}

enum class HeadResult { ok, closed, timeout, too_large, malformed };

HeadResult read_head(Connection& conn, Request& req) {
    std::string buf;
    std::size_t end = std::string::npos, sep_len = 0;
    while (true) {
        if (auto p = buf.find("\r\n\r\n"); p != std::string::npos) { end = p; sep_len = 4; }
        else if (auto q = buf.find("\n\n"); q != std::string::npos) { end = q; sep_len = 2; }
        if (end != std::string::npos) break;
        if (buf.size() > MAX_HEAD) return HeadResult::too_large;
        auto r = conn.read_some(buf, 65536);
        if (r == Connection::Read::timeout) return buf.empty() ? HeadResult::closed : HeadResult::timeout;
        if (r != Connection::Read::data) return HeadResult::closed;
    }
    if (end > MAX_HEAD) return HeadResult::too_large;
    req.rest = buf.substr(end + sep_len);
    std::string head = buf.substr(0, end);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= head.size()) {
        auto nl = head.find('\n', pos);
        std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    req.line = lines.empty() ? "" : lines[0];
    auto words = text::split(req.line, ' ');
    if (words.size() != 3 || words[0].empty() || words[1].empty() || !words[2].starts_with("HTTP/"))
        return HeadResult::malformed;
    req.method = words[0];
    req.target = words[1];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string::npos || colon == 0) return HeadResult::malformed;
        req.headers.emplace_back(text::lower(lines[i].substr(0, colon)), text::trim(lines[i].substr(colon + 1)));
    }
    return HeadResult::ok;
}

std::string method_text(const json& body) {
    auto it = body.find("method");
    if (it == body.end() || !text::is_set(*it)) return "";
    if (it->is_string()) return it->get<std::string>();
    return text::text_of(*it);
}

json args_of(const json& body) {
    auto it = body.find("args");
    if (it == body.end()) return json::object();
    if (it->is_object()) return *it;
    if (it->is_string()) {
        json parsed = json::parse(it->get<std::string>(), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) return parsed;
    }
    return json::object();
}

void bad_body(Connection& conn, const Request& req, const std::string& error) {
    nlohmann::ordered_json ack;
    ack["ok"] = false;
    ack["error"] = error;
    std::string body;
    try {
        body = core::jsonwrite::dumps(ack, {.ensure_ascii = true, .spaced = true});
    } catch (const std::exception&) {
        body = "{\"ok\": false, \"error\": \"invalid body\"}";
    }
    answer(conn, req, 400, body);
}

void do_post(Connection& conn, Request& req, State& st) {
    if (detail::target_path(req.target) != VEVIVI_PATH) {
        answer(conn, req, 404);
        return;
    }
    if (auto origin = req.header("origin")) {
        auto allowed = st.allowed_origin.load();
        if (!allowed || allowed->empty() || serialized_origin(*origin) != *allowed) {
            answer(conn, req, 403, FAIL_BODY);
            return;
        }
    }
    auto token = detail::target_query_param(req.target, VEVIVI_TOKEN_PARAM);
    if (!token || !equal_in_constant_time(*token, vevivi_token())) {
        answer(conn, req, 403, FAIL_BODY);
        return;
    }
    long long length = 0;
    if (auto cl = req.header("content-length")) {
        std::string t = text::trim(*cl);
        bool digits = !t.empty();
        std::size_t start = (t.size() > 1 && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        for (std::size_t i = start; i < t.size(); ++i)
            if (t[i] < '0' || t[i] > '9') digits = false;
        if (digits && start < t.size()) {
            if (t[0] == '-') length = -1;
            else if (t.size() - start > 18) length = static_cast<long long>(st.max_body) + 1;
            else length = std::stoll(t.substr(start));
        }
    }
    std::string body;
    if (length > 0) {
        if (static_cast<unsigned long long>(length) > st.max_body) {
            answer(conn, req, 413, FAIL_BODY);
            return;
        }
        auto want = static_cast<std::size_t>(length);
        body = req.rest.substr(0, want);
        while (body.size() < want) {
            auto r = conn.read_some(body, want - body.size());
            if (r == Connection::Read::timeout) {
                answer(conn, req, 408, FAIL_BODY);
                return;
            }
            if (r != Connection::Read::data) break;  // the client closed first: use what came
        }
        req.fully_read = body.size() == want && req.rest.size() <= want;
    } else {
        req.fully_read = req.rest.empty() && !req.header("transfer-encoding") && length == 0;
        body = "{}";
    }
    std::size_t bad_at = 0;
    if (!valid_utf8(body, bad_at)) {
        bad_body(conn, req, text::fmt("invalid UTF-8 in body at byte %d", static_cast<long long>(bad_at)));
        return;
    }
    json parsed;
    try {
        parsed = json::parse(body);
    } catch (const json::exception& e) {
        bad_body(conn, req, e.what());
        return;
    }
    if (!parsed.is_object()) {
        bad_body(conn, req, "body is not a JSON object");
        return;
    }
    std::string method = method_text(parsed);
    json args = args_of(parsed);
    std::optional<json> callback_id;
    if (auto it = parsed.find("callbackId"); it != parsed.end()) callback_id = *it;

    auto cb = st.on_vevivi.load();
    try {
        if (cb && *cb) (*cb)(method, args, callback_id);
    } catch (...) {
        logger().exception("webportal 处理失败 method=%s", method);
        answer(conn, req, 500, FAIL_BODY);
        return;
    }
    answer(conn, req, 200, OK_BODY, true);
}

void handle_connection(const std::shared_ptr<State>& st, int fd) {
    Connection conn(fd, Clock::now() + st->read_timeout);
    Request req;
    try {
        switch (read_head(conn, req)) {
            case HeadResult::closed:
                return;
            case HeadResult::timeout:
                layer_error(conn, req, 408, "Request timed out");
                conn.linger();
                return;
            case HeadResult::too_large:
                layer_error(conn, req, 431, "Request header too large");
                conn.linger();
                return;
            case HeadResult::malformed:
                layer_error(conn, req, 400, "Bad request syntax");
                conn.linger();
                return;
            case HeadResult::ok:
                break;
        }
        if (req.method == "OPTIONS") {
            req.fully_read = req.rest.empty() && !req.announces_body();
            answer(conn, req, 204);
        } else if (req.method == "POST") {
            do_post(conn, req, *st);
        } else {
            layer_error(conn, req, 501, "Unsupported method (" + req.method + ")");
        }
        // Unread bytes would turn our close into a reset that can eat the answer.
        if (!req.fully_read) conn.linger();
    } catch (...) {
        // One broken request ends only itself.
        logger().debug("webportal: request failed: %s", core::logging::Logger::describe_current_exception());
    }
}

constexpr auto IDLE_WAIT = std::chrono::seconds(2);

void request_thread(std::shared_ptr<State> st, int fd) {
    set_thread_name(REQUEST_THREAD_NAME);
    while (true) {
        handle_connection(st, fd);
        std::unique_lock lock(st->idle_mu);
        ++st->idle;
        bool got = st->idle_cv.wait_for(lock, IDLE_WAIT, [&] { return !st->handed.empty() || st->idle_quit; });
        --st->idle;
        if (!got || st->handed.empty()) return;
        fd = st->handed.back();
        st->handed.pop_back();
    }
}

// Gives the connection to an idle request thread, or to a new one.
void dispatch(const std::shared_ptr<State>& st, int fd) {
    {
        std::lock_guard lock(st->idle_mu);
        if (static_cast<std::size_t>(st->idle) > st->handed.size()) {
            st->handed.push_back(fd);
            st->idle_cv.notify_one();
            return;
        }
    }
    try {
        std::thread(request_thread, st, fd).detach();
    } catch (const std::system_error&) {
        ::close(fd);  // no thread to be had: drop this connection only
    }
}

}  // namespace

VeviviHttpServer::VeviviHttpServer(OnVevivi on_vevivi, VeviviHttpServerOptions options)
    : state_(std::make_shared<State>()) {
    int port = parse_vevivi_port(options.port).value_or(0);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw_errno("socket");
    state_->listen_fd = fd;
    int one = 1;
    // Our own closed connections leave TIME_WAIT entries on the port; they must
    // not keep a restarted station off it.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, VEVIVI_HOST, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) throw_errno("bind");
    if (::listen(fd, 128) < 0) throw_errno("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) throw_errno("getsockname");
    port_ = ntohs(addr.sin_port);
    if (::pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) < 0) throw_errno("pipe2");
    state_->max_body = options.max_body;
    state_->read_timeout = options.read_timeout;
    set_on_vevivi(std::move(on_vevivi));
    set_allowed_origin(std::move(options.allowed_origin));
}

VeviviHttpServer::~VeviviHttpServer() {
    try {
        shutdown();
        server_close();
    } catch (...) {
    }
}

void VeviviHttpServer::set_on_vevivi(OnVevivi on_vevivi) {
    state_->on_vevivi.store(std::make_shared<const OnVevivi>(std::move(on_vevivi)));
}

void VeviviHttpServer::set_allowed_origin(std::string origin) {
    std::string form = origin.empty() ? std::string() : serialized_origin(origin);
    state_->allowed_origin.store(std::make_shared<const std::string>(std::move(form)));
}

std::string VeviviHttpServer::allowed_origin() const {
    auto a = state_->allowed_origin.load();
    return a ? *a : std::string();
}

void VeviviHttpServer::serve_forever() {
    auto st = state_;
    {
        std::lock_guard lock(st->mu);
        if (st->stop_requested || st->closed) return;
        st->serving = true;
    }
    while (true) {
        pollfd fds[2] = {{st->listen_fd, POLLIN, 0}, {st->wake[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) break;
        if (fds[0].revents & POLLIN) {
            // Take every waiting connection before polling again.
            while (true) {
                int c = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                dispatch(st, c);
            }
        }
    }
    {
        std::lock_guard lock(st->idle_mu);
        st->idle_quit = true;
        st->idle_cv.notify_all();
    }
    std::lock_guard lock(st->mu);
    st->serving = false;
    st->cv.notify_all();
}

void VeviviHttpServer::shutdown() {
    std::unique_lock lock(state_->mu);
    state_->stop_requested = true;
    if (state_->wake[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(state_->wake[1], &b, 1);
    }
    state_->cv.wait(lock, [&] { return !state_->serving; });
}

void VeviviHttpServer::server_close() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->serving; });
    state_->closed = true;
    if (state_->listen_fd >= 0) {
        ::close(state_->listen_fd);
        state_->listen_fd = -1;
    }
}

// ---------------------------------------------------------------------------
// Port checks and reclaiming

bool local_port_in_use(int port) {
    auto p = parse_vevivi_port(port, {.allow_auto = false});
    if (!p) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    // Address reuse only lets TIME_WAIT leftovers pass; a listener still makes
    // the bind fail.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(*p));
    ::inet_pton(AF_INET, VEVIVI_HOST, &addr.sin_addr);
    bool in_use = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0;
    ::close(fd);
    return in_use;
}

std::vector<int> pids_listening_on_port(int port) {
    std::vector<int> out;
    auto p = parse_vevivi_port(port, {.allow_auto = false});
    if (!p) return out;
    struct stat sb{};
    if (::stat("/proc/net/tcp", &sb) != 0 || !S_ISREG(sb.st_mode)) return out;
    std::string hex = text::upper(text::fmt("%x", *p));
    while (hex.size() < 4) hex = "0" + hex;
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) continue;
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() < 10 || f[3] != "0A") continue;
            auto colon = f[1].rfind(':');
            if (colon == std::string::npos) continue;
            if (text::upper(f[1].substr(colon + 1)) == hex) inodes.insert(f[9]);
        }
    }
    if (inodes.empty()) return out;
    DIR* proc = ::opendir("/proc");
    if (!proc) throw_errno("/proc");
    while (dirent* e = ::readdir(proc)) {
        std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string fd_dir = "/proc/" + name + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        if (!fds) continue;
        while (dirent* d = ::readdir(fds)) {
            if (d->d_name[0] == '.') continue;
            auto link = read_link(fd_dir + "/" + d->d_name);
            if (!link || !link->starts_with("socket:[") || link->size() < 9) continue;
            if (inodes.count(link->substr(8, link->size() - 9))) {
                out.push_back(std::stoi(name));
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return out;
}

std::string proc_text(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    if (!in) return "";
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "";
    for (char& c : data)
        if (c == '\0') c = ' ';
    std::size_t bad_at = 0;
    std::string clean;
    std::string_view rest = data;
    // Invalid sequences become U+FFFD, byte by byte.
    while (!valid_utf8(rest, bad_at)) {
        clean.append(rest.substr(0, bad_at));
        clean += "\xEF\xBF\xBD";
        rest.remove_prefix(bad_at + 1);
    }
    clean.append(rest);
    return text::trim(clean);
}

bool pid_is_ours(int pid) {
    auto exe = exe_of("/proc/" + std::to_string(pid));
    if (!exe) return false;
    for (const auto& own : detail::own_executables())
        if (*exe == own) return true;
    return false;
}

bool pid_holds_instance_lock(int pid) {
    // Locks in force, as /proc/locks lists them: "N: FLOCK ADVISORY WRITE pid maj:min:ino ...".
    std::set<std::tuple<unsigned, unsigned, unsigned long>> locked;
    {
        std::ifstream in("/proc/locks");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ws(line);
            std::vector<std::string> f;
            for (std::string w; ws >> w;) f.push_back(w);
            if (f.size() < 6 || f[1] == "->" || f[1] != "FLOCK") continue;
            unsigned maj = 0, mnr = 0;
            unsigned long ino = 0;
            if (std::sscanf(f[5].c_str(), "%x:%x:%lu", &maj, &mnr, &ino) == 3) locked.insert({maj, mnr, ino});
        }
    }
    if (locked.empty()) return false;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) return false;
    bool holds = false;
    while (dirent* d = ::readdir(fds)) {
        if (d->d_name[0] == '.') continue;
        std::string entry = fd_dir + "/" + d->d_name;
        auto link = read_link(entry);
        if (!link || link->empty() || (*link)[0] != '/') continue;
        std::string base = link->substr(link->rfind('/') + 1);
        if (base != INSTANCE_LOCK_NAME && base != std::string(INSTANCE_LOCK_NAME) + " (deleted)") continue;
        struct stat sb{};
        if (::stat(entry.c_str(), &sb) != 0) continue;
        {
            // While we hold the lock ourselves nobody else can.
            std::lock_guard lock(lock_mu);
            if (own_locks.count({sb.st_dev, sb.st_ino})) continue;
        }
        if (locked.count({major(sb.st_dev), minor(sb.st_dev), static_cast<unsigned long>(sb.st_ino)})) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

namespace {

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sends a signal; a process that has gone is fine, a missing right is logged.
void signal_pid(int pid, int pidfd, int sig) {
    int rc = pidfd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0))
                        : ::kill(pid, sig);
    if (rc == 0 || errno == ESRCH) return;
    if (errno == EPERM) {
        logger().warning("无权限结束 PID %s sig=%s", pid, sig);
        return;
    }
    throw_errno("kill");
}

}  // namespace

bool reclaim_our_vevivi_port(int port) {
    auto p = parse_vevivi_port(port, {.allow_auto = false});
    if (!p) return false;
    if (!local_port_in_use(*p)) return true;
    std::vector<int> ours, live;
    bool foreign = false;
    int me = static_cast<int>(::getpid());
    for (int pid : pids_listening_on_port(*p)) {
        if (pid == 0 || pid == me) continue;
        if (!pid_is_ours(pid)) foreign = true;
        else if (pid_holds_instance_lock(pid)) live.push_back(pid);
        else ours.push_back(pid);
    }
    if (!live.empty()) logger().info("JS 桥端口 %s 由运行中的本应用实例占用，不结束 PID %s", *p, pid_list(live));
    if (foreign || !live.empty() || ours.empty()) {
        logger().info("JS 桥端口 %s 未回收 foreign=%s ours=%s holders=%s", *p, foreign, pid_list(ours),
                      pid_list(pids_listening_on_port(*p)));
        return false;
    }
    logger().info("JS 桥端口 %s 被本应用残留占用，结束 PID %s", *p, pid_list(ours));
    // Pin each process before signalling, and check again that it is still the
    // one we judged, so a reused pid is never hit.
    std::vector<std::pair<int, int>> targets;
    for (int pid : ours) {
        int fd = pidfd_open(pid);
        if (fd < 0 && errno == ESRCH) continue;
        if (fd >= 0 && (!pid_is_ours(pid) || pid_holds_instance_lock(pid))) {
            ::close(fd);
            continue;
        }
        targets.emplace_back(pid, fd);
    }
    struct Closer {
        std::vector<std::pair<int, int>>& t;
        ~Closer() {
            for (auto& [pid, fd] : t)
                if (fd >= 0) ::close(fd);
        }
    } closer{targets};
    for (auto& [pid, fd] : targets) signal_pid(pid, fd, SIGTERM);
    auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    while (Clock::now() < deadline) {
        if (!local_port_in_use(*p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& [pid, fd] : targets) signal_pid(pid, fd, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !local_port_in_use(*p);
}

// ---------------------------------------------------------------------------
// Single-instance lock

InstanceLock::~InstanceLock() {
    struct stat sb{};
    if (::fstat(fd_, &sb) == 0) {
        std::lock_guard lock(lock_mu);
        own_locks.erase({sb.st_dev, sb.st_ino});
    }
    ::close(fd_);
}

std::unique_ptr<InstanceLock> acquire_instance_lock(const std::string& data_dir) {
    std::string path = data_dir + "/" + INSTANCE_LOCK_NAME;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Error(text::fmt(_("Cannot open the lock file %s: %s"), path, std::strerror(errno)), ErrorKind::other);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        throw Error(text::fmt(_("Cannot lock the file %s: %s"), path, std::strerror(err)), ErrorKind::other);
    }
    struct stat sb{};
    if (::fstat(fd, &sb) == 0) {
        std::lock_guard lock(lock_mu);
        own_locks.insert({sb.st_dev, sb.st_ino});
    }
    return std::make_unique<InstanceLock>(fd, path);
}

// ---------------------------------------------------------------------------
// Lifecycle

namespace {
std::mutex lifecycle_mu;
std::shared_ptr<VeviviHttpServer> active;

void serve(const std::shared_ptr<VeviviHttpServer>& srv) {
    std::thread([srv] {
        set_thread_name(SERVE_THREAD_NAME);
        srv->serve_forever();
    }).detach();
}

void stop_locked(std::shared_ptr<VeviviHttpServer> srv) {
    auto target = srv ? srv : active;
    if (!target) return;
    try {
        target->shutdown();
        target->server_close();
    } catch (const std::exception&) {
        logger().exception("关闭 JS 桥 HTTP 失败");
    }
    if (active == target) active.reset();
}
}  // namespace

namespace detail {

void set_own_executables(std::vector<std::string> paths) {
    std::lock_guard lock(own_mu);
    own_paths.clear();
    for (auto& p : paths) {
        char real[PATH_MAX];
        own_paths.push_back(::realpath(p.c_str(), real) ? std::string(real) : p);
    }
}

std::vector<std::string> own_executables() {
    std::lock_guard lock(own_mu);
    if (!own_paths.empty()) return own_paths;
    auto self = exe_of("/proc/self");
    return self ? std::vector<std::string>{*self} : std::vector<std::string>{};
}

std::shared_ptr<VeviviHttpServer> active_vevivi() {
    std::lock_guard lock(lifecycle_mu);
    return active;
}

void log_port_holders(int port) {
    auto pids = pids_listening_on_port(port);
    if (pids.empty()) {
        logger().warning("JS 桥端口 %s 占用，但 /proc 未解析到监听 PID", port);
        return;
    }
    int me = static_cast<int>(::getpid());
    for (int pid : pids) {
        std::string cmdline = proc_text(pid, "cmdline");
        // Cut at 240 characters, not bytes, so no sequence is split.
        std::size_t chars = 0, cut = cmdline.size();
        for (std::size_t i = 0; i < cmdline.size(); ++i) {
            if ((static_cast<unsigned char>(cmdline[i]) & 0xC0) != 0x80) {
                if (chars == 240) { cut = i; break; }
                ++chars;
            }
        }
        logger().warning("JS 桥端口 %s 占用 PID=%s self=%s ours=%s comm=%s cmdline=%s", port, pid, pid == me,
                         pid_is_ours(pid), proc_text(pid, "comm"), cmdline.substr(0, cut));
    }
}

}  // namespace detail

std::pair<std::shared_ptr<VeviviHttpServer>, std::optional<int>> start_webportal(OnVevivi on_vevivi,
                                                                                  StartWebportalOptions options) {
    std::lock_guard lock(lifecycle_mu);
    int preferred = parse_vevivi_port(options.port).value_or(0);
    if (active) {
        if (preferred == 0 || preferred == active->port()) {
            active->set_on_vevivi(std::move(on_vevivi));
            active->set_allowed_origin(options.allowed_origin);
            logger().info("JS 桥 HTTP 复用 http://127.0.0.1:%s/dazo_vevivi requested=%s", active->port(), preferred);
            return {active, std::nullopt};
        }
        stop_locked(active);
    }
    std::optional<int> conflicted;
    std::shared_ptr<VeviviHttpServer> srv;
    auto make = [&](int port) {
        return std::make_shared<VeviviHttpServer>(on_vevivi,
                                                  VeviviHttpServerOptions{.port = port, .allowed_origin = options.allowed_origin});
    };
    try {
        srv = make(preferred);
    } catch (const std::system_error&) {
        if (preferred == 0) throw;
        detail::log_port_holders(preferred);
        if (reclaim_our_vevivi_port(preferred)) {
            try {
                srv = make(preferred);
                logger().info("JS 桥端口 %s 回收后重新监听", preferred);
            } catch (const std::system_error&) {
            }
        }
        if (!srv) {
            logger().warning("JS 桥端口 %s 不可用，改用系统分配", preferred);
            conflicted = preferred;
            srv = make(0);
        }
    }
    serve(srv);
    active = srv;
    logger().info("JS 桥 HTTP 已监听 http://127.0.0.1:%s/dazo_vevivi requested=%s", srv->port(), preferred);
    return {srv, conflicted};
}

void stop_webportal(std::shared_ptr<VeviviHttpServer> srv) {
    std::lock_guard lock(lifecycle_mu);
    stop_locked(std::move(srv));
}

}  // namespace tessal::services::webportal
