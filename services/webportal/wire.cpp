// HTTP/1.0 wire code of the bridge: reading a request head, writing answers.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "core/jsonwrite.hpp"
#include "core/text.hpp"
#include "platform/net.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal::internal {

namespace text = tessal::core::text;
namespace net = tessal::platform::net;

namespace {

// Bounds the head up to its blank line. read_head tests the buffer before each read of at most
// 65536 bytes, so the buffer itself can grow past this by one read.
constexpr std::size_t MAX_HEAD = 64 * 1024;
constexpr const char* SERVER_HEADER = "tessal-webportal";
// After an answer the rest of the request is drained for at most this long, so
// that unread body bytes do not turn the close into a reset that eats the answer.
constexpr std::chrono::milliseconds LINGER{2000};
constexpr std::size_t LINGER_BYTES = 4 * VEVIVI_MAX_BODY;

// The date changes once a second: each thread formats it once for that second.
void append_http_date(std::string& out) {
    static const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Per-thread storage lets acceptors format without a lock; the -1 makes a thread's first call
    // format.
    thread_local std::time_t formatted_for = -1;
    thread_local char buf[64];
    thread_local int len = 0;
    const std::time_t now = std::time(nullptr);
    if (now != formatted_for) {
        using namespace std::chrono;
        const sys_seconds at{seconds{now}};
        const sys_days day = floor<days>(at);
        const year_month_day date{day};
        const hh_mm_ss time{at - day};
        // The English name tables keep the text independent of the locale. c_encoding() counts
        // from Sunday as 0, while months count from 1, hence the subtraction: time 0 has weekday 4
        // and month 1 and gives "Thu, 01 Jan 1970 00:00:00 GMT".
        len =
            std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", day_names[weekday{day}.c_encoding()],
                          static_cast<unsigned>(date.day()), month_names[static_cast<unsigned>(date.month()) - 1],
                          static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                          static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
        formatted_for = now;
    }
    // A negative snprintf result counts as length 0, so a failed format appends nothing instead of
    // a huge size.
    out.append(buf, static_cast<std::size_t>(std::max(len, 0)));
}

const char* reason(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

// Goes out with every answer(), refusals included, so a page can read why its call failed. It
// admits no caller: do_post tests the Origin or the token itself.
void write_cors(std::string& out) {
    out +=
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n"
        "Access-Control-Allow-Private-Network: true\r\n";
}

// The text stops after the Date line without the blank line, so the caller can add headers and
// must then end the head itself. `room` only reserves space for the body.
std::string status_and_general(int code, std::size_t room = 0) {
    std::string out;
    out.reserve(256 + room);
    out += "HTTP/1.0 ";
    out += std::to_string(code);
    out += ' ';
    out += reason(code);
    out += "\r\nServer: ";
    out += SERVER_HEADER;
    out += "\r\nDate: ";
    append_http_date(out);
    out += "\r\n";
    return out;
}

// The message goes into the body alone; the status line takes its words from reason(). Client text
// in it, such as the method of a 501, therefore cannot add a header line.
std::string layer_error_text(int code, const std::string& message) {
    std::string out = status_and_general(code);
    out += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(message.size()) + "\r\n\r\n" + message;
    return out;
}

}  // namespace

// `name` must be given in lower case, because read_head stores the names that way and the
// comparison is exact. Of repeated headers the first one wins.
std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

Connection::~Connection() { net::close(fd_); }

// The deadline is a point in time shared by all reads of the connection, so a client sending one
// byte at a time does not extend it.
Connection::Read Connection::read_some(std::string& into, std::size_t max) {
    return net::read_some(fd_, into, max, deadline_);
}

bool Connection::write_all(std::string_view data) { return net::write_all(fd_, data); }

void Connection::shut_send() { net::shut_send(fd_); }

// Sending ends first, so the client sees the end of the answer while its leftover bytes are
// dropped. The deadline must be renewed: after a 408 the old one has already passed and the drain
// would stop at once. It ends at the client's close, an error, the time limit or the byte limit.
void Connection::linger() {
    shut_send();
    deadline_ = Clock::now() + LINGER;
    std::size_t dropped = 0;
    std::string sink;
    while (dropped < LINGER_BYTES) {
        sink.clear();
        if (read_some(sink, 65536) != Read::data) break;
        dropped += sink.size();
    }
}

// Collects bytes until a blank line, then splits the head into request line and headers. For "POST
// / HTTP/1.0\r\nHost: a\r\n\r\n{}" `end` is 24 and sep_len 4, so req.rest starts at 28 with "{}".
// The whole buffer is searched after each read, which finds a separator split between two reads.
HeadResult read_head(Connection& conn, Request& req) {
    std::string buf;
    std::size_t end = std::string::npos, sep_len = 0;
    while (true) {
        if (auto p = buf.find("\r\n\r\n"); p != std::string::npos) {
            end = p;
            sep_len = 4;
        } else if (auto q = buf.find("\n\n"); q != std::string::npos) {
            end = q;
            sep_len = 2;
        }
        if (end != std::string::npos) break;
        if (buf.size() > MAX_HEAD) return HeadResult::too_large;
        auto r = conn.read_some(buf, 65536);
        // A client that sent nothing is reported as closed, so handle_connection drops it without
        // a 408.
        if (r == Connection::Read::timeout) return buf.empty() ? HeadResult::closed : HeadResult::timeout;
        if (r != Connection::Read::data) return HeadResult::closed;
    }
    // The blank line can arrive in the same read that crosses the limit, which the test in the
    // loop does not see.
    if (end > MAX_HEAD) return HeadResult::too_large;
    // These bytes already belong to the body; read_body takes them before it reads more.
    req.rest = buf.substr(end + sep_len);
    const std::string_view head(buf.data(), end);
    std::size_t pos = 0;
    // The next line of the head, its CR dropped; false past the last.
    auto next_line = [&](std::string_view& line) {
        if (pos > head.size()) return false;
        const auto nl = head.find('\n', pos);
        line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // One past the end marks the last line as taken: "a\nb" moves pos from 0 to 2, then to 4,
        // and the next call returns false.
        pos = nl == std::string_view::npos ? head.size() + 1 : nl + 1;
        return true;
    };
    std::string_view line;
    next_line(line);
    req.line = std::string(line);
    auto words = text::split(req.line, ' ');
    if (words.size() != 3 || words[0].empty() || words[1].empty() || !words[2].starts_with("HTTP/"))
        return HeadResult::malformed;
    req.method = std::move(words[0]);
    req.target = std::move(words[1]);
    while (next_line(line)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return HeadResult::malformed;
        req.headers.emplace_back(text::lower(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
    }
    return HeadResult::ok;
}

// Without content_headers no length is sent, and the closing connection marks the end of the body.
void answer(Connection& conn, const Request& req, int code, std::string_view body, bool content_headers) {
    std::string out = status_and_general(code, body.size());
    write_cors(out);
    if (content_headers) {
        out += "Content-Type: application/json\r\nContent-Length: ";
        out += std::to_string(body.size());
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    if (log().enabled_for(core::logging::DEBUG)) log().debug("webportal: \"%s\" %s -", loggable_line(req.line), code);
    conn.write_all(out);
}

void layer_error(Connection& conn, int code, const std::string& message) {
    log().debug("webportal: code %d, message %s", code, message);
    conn.write_all(layer_error_text(code, message));
}

// Takes over the descriptor and closes it, since acceptor_loop builds no Connection for a refused
// client.
void refuse_busy(int fd) {
    // The socket is fresh: its send buffer takes the short answer at once.
    const std::string out = layer_error_text(503, "Server busy");
    net::send_now(fd, out);
    net::shut_send(fd);
    net::close(fd);
}

void bad_body(Connection& conn, const Request& req, const std::string& error) {
    nlohmann::ordered_json ack;
    ack["ok"] = false;
    ack["error"] = error;
    std::string body;
    try {
        body = core::jsonwrite::dumps(ack, {.ensure_ascii = true, .spaced = true});
    } catch (const std::exception&) {
        // The error may carry text the writer throws on; the client then still gets a valid JSON
        // answer.
        body = "{\"ok\": false, \"error\": \"invalid body\"}";
    }
    answer(conn, req, 400, body);
}

// Masks each token value in the query and keeps the rest: with K as the key, "/x?a=1&K=abc
// HTTP/1.0" becomes "/x?a=1&K=*** HTTP/1.0".
std::string loggable_line(std::string_view line) {
    std::string out(line);
    const auto q = out.find('?');
    if (q == std::string::npos) return out;
    const std::string key = std::string(VEVIVI_TOKEN_PARAM) + "=";
    std::size_t pos = q + 1;
    while (pos < out.size()) {
        const auto end = out.find_first_of("& #", pos);
        const std::size_t stop = end == std::string::npos ? out.size() : end;
        if (out.compare(pos, key.size(), key) == 0) {
            out.replace(pos + key.size(), stop - pos - key.size(), "***");
            // The replacement changes the length of `out`, so the position is counted from the key
            // plus the three stars, not from `stop`.
            pos += key.size() + 3;
        } else {
            pos = stop;
        }
        if (pos >= out.size() || out[pos] != '&') break;
        ++pos;
    }
    return out;
}

// The port must be present and equal: for 8080 "LOCALHOST:8080" passes, "localhost" does not.
bool host_is_ours(const std::optional<std::string>& host, int port) {
    if (!host) return false;
    const std::string h = text::lower(text::trim(*host));
    const std::string p = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (h == name + p) return true;
    return false;
}

// Counts brackets outside strings without recursion, so deep nesting is found before the parser
// runs. It stops at the first level past the limit: "[[[[" with limit 2 returns 3.
int json_depth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace tessal::services::webportal::internal
