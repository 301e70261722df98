/*
 * Checks the local HTTP bridge from its parsing helpers up to whole exchanges over loopback
 * sockets. The fixture starts a server on its own thread with a Recorder as callback; a test
 * builds raw request text, sends it, then compares the parsed answer and the calls recorded so
 * far. The callback has returned or thrown before its answer is sent, so a snapshot taken after
 * the answer already holds that call. Server tests share one Recorder per test, filled from server
 * threads under its mutex. Starting, stopping and joining must stay paired, because a running
 * thread may not be overwritten or destroyed.
 */
#include "services/webportal.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <set>
#include <sstream>
#include <functional>
#include <thread>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "platform/host.hpp"
#include "services/webportal/internal.hpp"
#include "tests/services/webportal_support.hpp"

namespace wp = tessal::services::webportal;
namespace proc = tessal::core::process;
using json = nlohmann::json;
using namespace webportal_test;
using namespace std::chrono_literals;

namespace {

// The page origin that start() registers when the options carry none. Tests vary one part of it at
// a time, such as port 5556, to get an origin that must be refused.
const std::string ORIGIN = "http://127.0.0.1:5555";

// One call as the callback saw it. The thread and its name are taken inside the callback, so a
// test can tell where the call ran.
struct Call {
    std::string method;
    json args;
    // Empty when the body has no callbackId; a JSON null when the body has the key with the value
    // null. The two must stay distinct.
    std::optional<json> callback_id;
    std::string thread_name;
    std::thread::id thread;
};

// Keeps every call it receives. The callback holds a plain pointer to the recorder, so the
// recorder must outlive any server that was given it.
struct Recorder {
    std::mutex mu;
    std::vector<Call> calls;
    // When set, the callback throws after recording, so a failing call is still counted.
    bool raise = false;

    wp::OnVevivi callback() {
        return [this](const std::string& m, const json& a, const std::optional<json>& id) {
            std::string name = tessal::platform::host::this_thread_name();
            std::lock_guard l(mu);
            calls.push_back({m, a, id, name, std::this_thread::get_id()});
            if (raise) throw std::runtime_error("printer on fire");
        };
    }
    // Returns a copy, so a test can inspect the calls without holding the lock that server threads
    // need.
    std::vector<Call> snapshot() {
        std::lock_guard l(mu);
        return calls;
    }
};

// Builds a POST with a Content-Length counted in bytes. extra_headers is pasted in as it is, so
// each header in it must end with its own CRLF; the Host header is left to send().
std::string post(const std::string& target, const std::string& body, const std::string& extra_headers = "") {
    return "POST " + target + " HTTP/1.1\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string good_target() { return std::string("/dazo_vevivi?t=") + wp::vevivi_token(); }

// In the order the server writes them. Header names are compared as ordered lists, so a reordering
// here or in the server fails the tests.
const std::vector<std::string> CORS = {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                       "Access-Control-Allow-Headers", "Access-Control-Allow-Private-Network"};

// Puts the two headers that open every expected answer in front of the given ones.
std::vector<std::string> with_general(std::vector<std::string> rest) {
    std::vector<std::string> names = {"Server", "Date"};
    names.insert(names.end(), rest.begin(), rest.end());
    return names;
}

// Gives each test a fresh server and recorder. A test that needs other limits calls stop() and
// then start() with its own options.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void TearDown() override { stop(); }

    // Needs a preceding stop() if a server is running, since assigning over a joinable std::thread
    // ends the process. An empty origin is replaced by ORIGIN, so a test that wants no registered
    // origin has to clear it later through set_allowed_origin.
    void start(wp::VeviviHttpServerOptions options) {
        if (options.allowed_origin.empty()) options.allowed_origin = ORIGIN;
        server = std::make_shared<wp::VeviviHttpServer>(rec.callback(), options);
        serving = std::thread([s = server] { s->serve_forever(); });
    }
    // The shutdown has to come before the join, which would otherwise wait on serve_forever
    // without end. Resetting the pointer makes a second stop() do nothing.
    void stop() {
        if (!server) return;
        server->shutdown();
        server->server_close();
        serving.join();
        server.reset();
    }
    Answer send(const std::string& request) {
        return http_exchange(server->port(), with_host(request, server->port()));
    }

    // Declared before the server so that it is destroyed after it; the server's callback points
    // into it.
    Recorder rec;
    std::shared_ptr<wp::VeviviHttpServer> server;
    std::thread serving;
};

}  // namespace

TEST(WebportalPort, ParseTable) {
    struct Case {
        json raw;
        // Expected result with the default options, where 0 is a real answer and differs from no
        // value, which means the input was rejected.
        std::optional<int> with_auto;
        std::optional<int> without_auto;
    };
    // Null, false, 0 and blank text count as automatic, giving 0 or, when that is not allowed, no
    // value. Text is trimmed and may have leading zeros, so its length says nothing about its
    // size: "000000000000000443" is 443. Signs, fractions (even 8080.0), true, arrays and values
    // above 65535 are rejected in both modes, including numbers too large for a signed 64-bit
    // integer.
    const std::vector<Case> cases = {
        {nullptr, 0, std::nullopt},
        {false, 0, std::nullopt},
        {true, std::nullopt, std::nullopt},
        {0, 0, std::nullopt},
        {"0", 0, std::nullopt},
        {"", 0, std::nullopt},
        {"   ", 0, std::nullopt},
        {" 18069 ", 18069, 18069},
        {"018069", 18069, 18069},
        {"+80", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"80a", std::nullopt, std::nullopt},
        {8080.0, std::nullopt, std::nullopt},
        {-5, std::nullopt, std::nullopt},
        {1, 1, 1},
        {65535, 65535, 65535},
        {65536, std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"000000000000000443", 443, 443},
        {json::array({80}), std::nullopt, std::nullopt},
        {std::uint64_t{1} << 63, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wp::parse_vevivi_port(c.raw), c.with_auto) << c.raw.dump();
        EXPECT_EQ(wp::parse_vevivi_port(c.raw, {.allow_auto = false}), c.without_auto) << c.raw.dump();
    }
}

TEST(WebportalPort, OriginsTargetsAndToken) {
    // Scheme and host are lowered, user info, path, query and fragment dropped, and a port is
    // removed only when it is the scheme's default: 443 goes from https but 8443 stays. An input
    // that yields no usable origin gives an empty string.
    const std::vector<std::pair<std::string, std::string>> origins = {
        {"http://127.0.0.1:5555/web#home", "http://127.0.0.1:5555"},
        {"HTTPS://ERP.Example.com:443/odd/path?x=1", "https://erp.example.com"},
        {"http://erp.example.com:80", "http://erp.example.com"},
        {"https://erp.example.com:8443", "https://erp.example.com:8443"},
        {"http://user:pw@Shop.Local:8069/", "http://shop.local:8069"},
        {"http://[::1]:8069/x", "http://[::1]:8069"},
        {"null", ""},
        {"erp.example.com", ""},
        {"http://host:99999", ""},
    };
    for (const auto& [in, out] : origins) EXPECT_EQ(wp::serialized_origin(in), out) << in;

    // Parameters after a semicolon are cut from the last segment only, so "/a;b/dazo_vevivi" is
    // unchanged. A full URL is reduced to its path, which is empty if it has none, and a trailing
    // slash is kept, making it a different path.
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"/dazo_vevivi", "/dazo_vevivi"},         {"/dazo_vevivi?t=1&x=2", "/dazo_vevivi"},
        {"/dazo_vevivi#frag", "/dazo_vevivi"},    {"/dazo_vevivi;p=1", "/dazo_vevivi"},
        {"/a;b/dazo_vevivi", "/a;b/dazo_vevivi"}, {"http://127.0.0.1:18069/dazo_vevivi?t=2", "/dazo_vevivi"},
        {"http://127.0.0.1:18069", ""},           {"/dazo_vevivi/", "/dazo_vevivi/"},
    };
    for (const auto& [in, out] : paths) EXPECT_EQ(wp::detail::target_path(in), out) << in;

    // The first of two equal names wins, and its value is percent-decoded: %63 is "c", so "ab%63d"
    // becomes "abcd".
    EXPECT_EQ(wp::detail::target_query_param("/x?a=1&t=ab%63d&t=zz", "t"), "abcd");
    // A name without a value is present and empty, unlike a missing name, which gives no value at
    // all.
    EXPECT_EQ(wp::detail::target_query_param("/x?t", "t"), "");
    // Names must match whole, so "tt" is not "t", and what follows the # is not searched.
    EXPECT_EQ(wp::detail::target_query_param("/x?tt=1#t=2", "t"), std::nullopt);
    EXPECT_EQ(wp::detail::target_query_param("/x", "t"), std::nullopt);

    const std::string& token = wp::vevivi_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // Compares addresses: both calls return the same string object, so the token in a page's
    // script and the one the server checks agree.
    EXPECT_EQ(&token, &wp::vevivi_token());
    std::string js = wp::boot_js_for_port(18123);
    // The script joins the port in at run time from its variable p, while the token is already
    // written out in the text.
    EXPECT_NE(js.find("http://127.0.0.1:\"+p+\"/dazo_vevivi?t=" + token), std::string::npos) << js;
    EXPECT_NE(js.find("var p=18123;"), std::string::npos);
}

// Sends each request and compares status line, header order and body exactly, then checks whether
// the callback was reached.
TEST_F(ServerTest, WireFormOfEveryAnswer) {
    struct Case {
        std::string name;
        std::string request;
        std::string status_line;
        std::vector<std::string> headers;
        std::optional<std::string> body;  // none: only checked to start with "{"ok": false"
        bool reaches_callback;
    };
    std::string token = wp::vevivi_token();
    // Same length as the real token but different from the first character on: all "b" if the
    // token starts with "a", otherwise all "a".
    std::string other_token(token.size(), token[0] == 'a' ? 'b' : 'a');
    // When an Origin header is present it decides alone: the registered one passes without a
    // token, a foreign one fails even with the right token. Without the header the token decides.
    // A wrong path gives 404 despite a right token, and OPTIONS gets 204 on any of the tried paths
    // and origins. The unsupported method and the broken request line are answered without the
    // CORS headers and with a Connection header instead.
    const std::vector<Case> cases = {
        {"options on the endpoint", "OPTIONS /dazo_vevivi HTTP/1.1\r\nOrigin: http://evil.test\r\n\r\n",
         "HTTP/1.0 204 No Content", with_general(CORS), "", false},
        {"options elsewhere", "OPTIONS /other HTTP/1.1\r\n\r\n", "HTTP/1.0 204 No Content", with_general(CORS), "",
         false},
        {"accepted call", post(good_target(), R"({"method":"ping"})", "Origin: " + ORIGIN + "\r\n"), "HTTP/1.0 200 OK",
         with_general({CORS[0], CORS[1], CORS[2], CORS[3], "Content-Type", "Content-Length"}), R"({"ok":true})", true},
        {"no origin header, right token", post(good_target() + "&x=1", "{}"), "HTTP/1.0 200 OK",
         with_general({CORS[0], CORS[1], CORS[2], CORS[3], "Content-Type", "Content-Length"}), R"({"ok":true})", true},
        {"foreign origin", post(good_target(), "{}", "Origin: http://127.0.0.1:5556\r\n"), "HTTP/1.0 403 Forbidden",
         with_general(CORS), R"({"ok":false})", false},
        {"null origin", post(good_target(), "{}", "Origin: null\r\n"), "HTTP/1.0 403 Forbidden", with_general(CORS),
         R"({"ok":false})", false},
        {"registered origin, no token", post("/dazo_vevivi", "{}", "Origin: " + ORIGIN + "\r\n"), "HTTP/1.0 200 OK",
         with_general({CORS[0], CORS[1], CORS[2], CORS[3], "Content-Type", "Content-Length"}), R"({"ok":true})", true},
        {"foreign origin, right token", post(good_target(), "{}", "Origin: http://evil.test\r\n"),
         "HTTP/1.0 403 Forbidden", with_general(CORS), R"({"ok":false})", false},
        {"no origin, no token", post("/dazo_vevivi", "{}"), "HTTP/1.0 403 Forbidden", with_general(CORS),
         R"({"ok":false})", false},
        {"wrong token", post("/dazo_vevivi?t=" + other_token, "{}"), "HTTP/1.0 403 Forbidden", with_general(CORS),
         R"({"ok":false})", false},
        {"token prefix only", post("/dazo_vevivi?t=" + token.substr(0, 31), "{}"), "HTTP/1.0 403 Forbidden",
         with_general(CORS), R"({"ok":false})", false},
        {"trailing slash", post("/dazo_vevivi/?t=" + token, "{}"), "HTTP/1.0 404 Not Found", with_general(CORS), "",
         false},
        {"capitals", post("/DAZO_VEVIVI?t=" + token, "{}"), "HTTP/1.0 404 Not Found", with_general(CORS), "", false},
        {"not utf-8", post(good_target(), "{\"method\":\"a\xff\"}"), "HTTP/1.0 400 Bad Request", with_general(CORS),
         std::nullopt, false},
        {"not json", post(good_target(), "{method:"), "HTTP/1.0 400 Bad Request", with_general(CORS), std::nullopt,
         false},
        {"json array", post(good_target(), "[1,2]"), "HTTP/1.0 400 Bad Request", with_general(CORS), std::nullopt,
         false},
        {"json text", post(good_target(), "\"x\""), "HTTP/1.0 400 Bad Request", with_general(CORS), std::nullopt,
         false},
        {"get", "GET /dazo_vevivi HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented",
         with_general({"Connection", "Content-Type", "Content-Length"}), "Unsupported method (GET)", false},
        {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.0 400 Bad Request",
         with_general({"Connection", "Content-Type", "Content-Length"}), "Bad request syntax", false},
    };
    // A running total, compared after each case, so a call that slips through is reported under
    // the case that caused it.
    std::size_t expected_calls = 0;
    for (const auto& c : cases) {
        Answer a = send(c.request);
        EXPECT_EQ(a.status_line, c.status_line) << c.name << "\n" << a.raw;
        EXPECT_EQ(a.header_names(), c.headers) << c.name << "\n" << a.raw;
        if (c.body) {
            EXPECT_EQ(a.body, *c.body) << c.name;
        } else {
            // The error text depends on what was wrong with the body, so just its start is fixed.
            // This form has a space after the colon, unlike the short {"ok":false} of the other
            // refusals.
            EXPECT_TRUE(a.body.starts_with(R"({"ok": false, "error": ")")) << c.name << ": " << a.body;
            EXPECT_TRUE(json::parse(a.body)["error"].is_string()) << c.name;
        }
        if (c.reaches_callback) ++expected_calls;
        EXPECT_EQ(rec.snapshot().size(), expected_calls) << c.name;
    }
    // Header values of the accepted call.
    Answer a = send(post(good_target(), "{}"));
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(a.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    // The length of {"ok":true} in bytes.
    EXPECT_EQ(a.header("Content-Length"), "11");
    // "Tue, 15 Dec 2026 03:42:22 GMT"
    std::string date = a.header("Date");
    // The fixed-width HTTP date: 3 letters of weekday, comma and space, then day, month, year,
    // time and zone add up to 29.
    ASSERT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(3, 2), ", ") << date;
    EXPECT_TRUE(date.ends_with(" GMT")) << date;
    std::tm tm{};
    std::istringstream date_in(date);
    // Day and month names in the header are English, so the parse must not follow the machine's
    // locale.
    date_in.imbue(std::locale::classic());
    date_in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
    EXPECT_FALSE(date_in.fail()) << date;
}

TEST_F(ServerTest, CallbackReceivesNormalisedFields) {
    struct Case {
        std::string body;
        std::string method;
        json args;
        std::optional<json> callback_id;
    };
    // An args string is parsed as JSON and used if it holds an object, so "{\"n\":5}" arrives as
    // {"n":5}; anything that is not an object becomes an empty one. Null, false, 0, "" and [] as
    // method become empty text, while 12 becomes "12" and true becomes "True". callbackId is
    // passed on with its JSON type unchanged.
    const std::vector<Case> cases = {
        {R"({"method":"print","args":{"a":[1,2]},"callbackId":"cb-1"})", "print", {{"a", {1, 2}}}, json("cb-1")},
        {R"({"method":"x","args":"{\"n\":5}","callbackId":7})", "x", {{"n", 5}}, json(7)},
        {R"({"method":null,"args":"not json","callbackId":null})", "", json::object(), json(nullptr)},
        {R"({"method":false,"args":"[1]"})", "", json::object(), std::nullopt},
        {R"({"method":0,"args":5})", "", json::object(), std::nullopt},
        {R"({"method":"","args":null})", "", json::object(), std::nullopt},
        {R"({"method":[],"args":[1]})", "", json::object(), std::nullopt},
        {R"({"method":12,"args":{}})", "12", json::object(), std::nullopt},
        {R"({"method":true})", "True", json::object(), std::nullopt},
        {R"({"method":"\u00e9t\u00e9"})", "\xC3\xA9t\xC3\xA9", json::object(), std::nullopt},
        {R"({"callbackId":{"k":[1]}})", "", json::object(), json{{"k", {1}}}},
    };
    for (const auto& c : cases) {
        Answer a = send(post(good_target(), c.body));
        ASSERT_EQ(a.status_line, "HTTP/1.0 200 OK") << c.body;
        auto calls = rec.snapshot();
        ASSERT_FALSE(calls.empty());
        const Call& got = calls.back();
        EXPECT_EQ(got.method, c.method) << c.body;
        EXPECT_EQ(got.args, c.args) << c.body;
        EXPECT_EQ(got.callback_id, c.callback_id) << c.body;
        // Exactly 15 characters, the most that Linux keeps of a thread name.
        EXPECT_EQ(got.thread_name, "dazo-bridge-htt");
        EXPECT_NE(got.thread, std::this_thread::get_id());
    }
}

// The one-pass reading of a body gives what the full parser gives, value and
// kind alike, and leaves to it every text it does not take as it would.
TEST(WebportalBody, PlainReadingAgreesWithTheFullParser) {
    const std::string long_text(70000, 'Q');
    // Texts the quick reader must accept. They include the largest unsigned and the smallest
    // signed 64-bit integers, negative zero and a repeated key, which has to resolve as
    // json::parse resolves it.
    const std::vector<std::string> taken = {
        R"({"method":"posPrintReceipt","callbackId":"b-1","args":{"format":"escpos","payload_base64":")" + long_text +
            R"("}})",
        " \t\r\n{ \"a\" : [ 1 , -2 , 0 , -0 , 18446744073709551615 , -9223372036854775808 ] } \n",
        R"({"f":[0.5,-1.25e3,1E-2,2e+2,123456789012345678901234567890.5]})",
        R"({"s":"q\"b\\s\/l\b\f\n\r\t","e":"","u":"Ã©tÃ© â¬"})",
        R"({"dup":1,"dup":{"x":[]},"z":{},"n":null,"t":true,"f":false})",
        R"([[[],[{}]],{"a":{"b":{"c":[1,[2,[3]]]}}}])",
        R"("just a string")",
        "42",
        "-7",
        "true",
        "null",
    };
    for (const auto& text : taken) {
        auto plain = wp::internal::read_plain_json(text);
        ASSERT_TRUE(plain) << text.substr(0, 80);
        const json full = json::parse(text);
        EXPECT_EQ(*plain, full) << text.substr(0, 80);
        // Equality alone is too weak, because the library treats 1 and 1.0 as equal; the dumped
        // text tells them apart.
        EXPECT_EQ(plain->dump(), full.dump()) << text.substr(0, 80);
        // Kinds of numbers as the full parser makes them (signed, unsigned, double).
        std::vector<const json*> left = {&*plain}, right = {&full};
        while (!left.empty()) {
            const json* a = left.back();
            const json* b = right.back();
            left.pop_back();
            right.pop_back();
            ASSERT_EQ(a->type(), b->type()) << text.substr(0, 80);
            if (a->is_structured())
                for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
                    left.push_back(&*ia);
                    right.push_back(&*ib);
                }
        }
    }
    const std::vector<std::string> left_to_full = {
        "",
        " ",
        "{",
        "}",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a:1}",
        "[1 2]",
        "01",
        "1.",
        ".5",
        "-",
        "1e",
        "+1",
        "tru",
        "nul",
        "[true false]",
        "\xEF\xBB\xBF{}",
        R"({"u":"\u00e9"})",
        R"(["\x"])",
        "[\"tab\there\"]",
        "\"open",
        "18446744073709551616",
        "-9223372036854775809",
        "1e999",
        "1e-400",
        "{} {}",
        "[1]x",
        "NaN",
    };
    for (const auto& text : left_to_full) EXPECT_FALSE(wp::internal::read_plain_json(text)) << text;
}

// One end of a socket pair is served as an accepted connection is: the same
// answers, the call on the serving thread, and the socket closed afterwards.
TEST_F(ServerTest, SocketPairIsServedLikeAConnection) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {post(good_target(), R"({"method":"print","args":{"n":1}})"), "HTTP/1.0 200 OK"},
        {post(good_target(), "[1]"), "HTTP/1.0 400 Bad Request"},
        {post("/dazo_vevivi?t=wrong", "{}"), "HTTP/1.0 403 Forbidden"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
    };
    for (const auto& [request, status] : cases) {
        // The same bytes that send() puts on the wire, so the two answers can be compared
        // directly.
        const std::string sent = with_host(request, server->port());
        const Answer tcp = send(request);
        int fds[2];
        ASSERT_TRUE(connected_pair(fds));
        ASSERT_TRUE(net::write_all(fds[0], sent));
        // The whole request is written and the sending side closed before serving starts, because
        // serve_connection runs on this very thread and nobody could send more while it works.
        net::shut_send(fds[0]);
        // Taken after the TCP exchange, which has already added its own call for the 200 case, so
        // the difference counts the pair's call alone.
        const auto before = rec.snapshot().size();
        // Returns once the connection has been answered and closed, which lets the read on the
        // other end finish.
        server->serve_connection(fds[1]);
        const Answer pair = parse_answer(read_to_close(fds[0]));
        net::close(fds[0]);
        EXPECT_EQ(tcp.status_line, status) << request;
        EXPECT_EQ(pair.status_line, tcp.status_line) << request;
        EXPECT_EQ(pair.body, tcp.body) << request;
        EXPECT_EQ(pair.header_names(), tcp.header_names()) << request;
        const auto calls = rec.snapshot();
        if (status.find(" 200 ") != std::string::npos) {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back().thread, std::this_thread::get_id());
        } else {
            EXPECT_EQ(calls.size(), before) << request;
        }
        // Served and closed: the descriptor is free again.
        EXPECT_FALSE(net::is_open(fds[1]));
    }
}

TEST_F(ServerTest, MissingOrUnusableLengthMeansEmptyObject) {
    std::string t = good_target();
    // Two of the bodies name the method "x", so an empty method in the recorded call shows that
    // the body was not read. The chunked body is not decoded either: its raw text is not JSON and
    // would have led to a 400.
    const std::vector<std::string> requests = {
        "POST " + t + " HTTP/1.1\r\n\r\n",
        "POST " + t + " HTTP/1.1\r\nContent-Length: abc\r\n\r\n{\"method\":\"x\"}",
        "POST " + t + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "POST " + t + " HTTP/1.1\r\nContent-Length: -4\r\n\r\n{\"method\":\"x\"}",
        "POST " + t + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n",
    };
    for (const auto& r : requests) {
        Answer a = send(r);
        EXPECT_EQ(a.status_line, "HTTP/1.0 200 OK") << r;
        auto calls = rec.snapshot();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().method, "") << r;
        EXPECT_EQ(calls.back().args, json::object()) << r;
        EXPECT_EQ(calls.back().callback_id, std::nullopt) << r;
    }
    EXPECT_EQ(rec.snapshot().size(), requests.size());
}

TEST_F(ServerTest, OriginFormsOfTheRegisteredPage) {
    const std::vector<std::pair<std::string, bool>> origins = {
        {"http://127.0.0.1:5555", true},
        {"HTTP://127.0.0.1:5555", true},
        {"http://127.0.0.1:5555/", true},
        {"http://127.0.0.1:5556", false},
        {"https://127.0.0.1:5555", false},
        {"http://localhost:5555", false},
        {"", false},
    };
    for (const auto& [origin, ok] : origins) {
        Answer a = send(post(good_target(), "{}", "Origin: " + origin + "\r\n"));
        EXPECT_EQ(a.status_line, ok ? "HTTP/1.0 200 OK" : "HTTP/1.0 403 Forbidden") << origin;
    }
    // The new origin is stored in its normalised form, so a browser header with or without the
    // default port 443 matches it.
    server->set_allowed_origin("HTTPS://Erp.Example.com:443/web");
    EXPECT_EQ(server->allowed_origin(), "https://erp.example.com");
    EXPECT_EQ(send(post(good_target(), "{}", "Origin: https://ERP.example.com:443\r\n")).status_line,
              "HTTP/1.0 200 OK");
    EXPECT_EQ(send(post(good_target(), "{}", "Origin: https://erp.example.com\r\n")).status_line, "HTTP/1.0 200 OK");
    // Setting an origin replaces the earlier one; it does not add to a list.
    EXPECT_EQ(send(post(good_target(), "{}", "Origin: " + ORIGIN + "\r\n")).status_line, "HTTP/1.0 403 Forbidden");
    // With no origin registered, a request that carries an Origin header is refused, even with the
    // right token.
    server->set_allowed_origin("");
    EXPECT_EQ(send(post(good_target(), "{}", "Origin: https://erp.example.com\r\n")).status_line,
              "HTTP/1.0 403 Forbidden");
}

TEST_F(ServerTest, CallbackFailureIsLoggedAndAnswered500) {
    // Attached before the request, because the log line is written while the failing call is
    // handled.
    ScopedCapture cap;
    rec.raise = true;
    Answer a = send(post(good_target(), R"({"method":"open_drawer"})"));
    EXPECT_EQ(a.status_line, "HTTP/1.0 500 Internal Server Error");
    EXPECT_EQ(a.header_names(), with_general(CORS));
    EXPECT_EQ(a.body, R"({"ok":false})");
    int errors = 0;
    for (auto& l : cap->snapshot()) {
        // The capture takes everything from DEBUG up, so lower levels are skipped and only the
        // failure itself is counted.
        if (l.level < tessal::core::logging::ERROR) continue;
        ++errors;
        EXPECT_EQ(l.message, "webportal 处理失败 method=open_drawer");
        EXPECT_TRUE(l.has_failure);
    }
    EXPECT_EQ(errors, 1);
    rec.raise = false;
    // A throwing callback costs just its own request; the server goes on answering.
    EXPECT_EQ(send(post(good_target(), "{}")).status_line, "HTTP/1.0 200 OK");
}

TEST_F(ServerTest, BodyCapAndReadTimeout) {
    // SetUp has already started a server with default limits, and limits are passed at
    // construction, so it has to be replaced.
    stop();
    start({.max_body = 1024, .read_timeout = 300ms});
    // 11 characters of opening, 2000 of text and 2 of closing make 2013 bytes, above the cap of
    // 1024.
    std::string big = "{\"method\":\"" + std::string(2000, 'x') + "\"}";
    Answer a = send(post(good_target(), big));
    EXPECT_EQ(a.status_line, "HTTP/1.0 413 Payload Too Large") << a.raw;
    EXPECT_EQ(a.body, R"({"ok":false})");
    // With 1000 characters of text the body is 1013 bytes and stays under the cap.
    std::string fits = "{\"method\":\"" + std::string(1000, 'x') + "\"}";
    EXPECT_EQ(send(post(good_target(), fits)).status_line, "HTTP/1.0 200 OK");

    // Announces more than it sends and keeps the connection open.
    auto t0 = std::chrono::steady_clock::now();
    int fd = connect_to(server->port());
    // Announces 100 bytes and sends 10. The sending side stays open, so the server sees no end of
    // input and has to give up by its own time limit.
    std::string partial =
        with_host("POST " + good_target() + " HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"method\":", server->port());
    ASSERT_TRUE(net::write_all(fd, partial));
    Answer slow = parse_answer(read_to_close(fd));
    net::close(fd);
    EXPECT_EQ(slow.status_line, "HTTP/1.0 408 Request Timeout");
    // Its own time-out ended it, not the default one.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, wp::VEVIVI_READ_TIMEOUT);

    // A head that never ends.
    fd = connect_to(server->port());
    // No blank line ever follows, so this stalls while the head is being read, where the limit
    // must apply as well as in the body.
    std::string head = "POST " + good_target() + " HTTP/1.1\r\nX: ";
    net::write_all(fd, head);
    Answer stalled = parse_answer(read_to_close(fd));
    net::close(fd);
    EXPECT_EQ(stalled.status_line, "HTTP/1.0 408 Request Timeout");
    // Of all the requests in this test, the one that fitted under the cap is the only one to reach
    // the callback.
    EXPECT_EQ(rec.snapshot().size(), 1u);
}

TEST_F(ServerTest, ConcurrentCallsRunOnTheirOwnThreads) {
    // The callback holds each call until both are inside it.
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    std::set<std::thread::id> threads;
    // Takes the recorder's place and refers to locals of this test, so both requests must be
    // finished before the test returns; the two joins see to that.
    server->set_on_vevivi([&](const std::string&, const json&, const std::optional<json>&) {
        std::unique_lock l(mu);
        ++inside;
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        // If the server handled calls one after another, the first would wait here for 5 seconds,
        // throw, and be answered with 500 instead of 200.
        if (!cv.wait_for(l, 5s, [&] { return inside >= 2; })) throw std::runtime_error("alone");
    });
    Answer a1, a2;
    std::thread c1([&] { a1 = send(post(good_target(), "{}")); });
    std::thread c2([&] { a2 = send(post(good_target(), "{}")); });
    c1.join();
    c2.join();
    EXPECT_EQ(a1.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(a2.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(threads.size(), 2u);
}

// A replaced callback (and the page it holds) is freed by the thread that
// replaced it, and only once no call is inside it.
TEST_F(ServerTest, ReplacedCallbackIsFreedByTheReplacingThreadAfterItsCalls) {
    // Reports its own destruction. It is held by a shared_ptr, so copies of the callback share one
    // probe and on_free runs once, when the last copy goes.
    struct Probe {
        std::function<void()> on_free;
        ~Probe() { on_free(); }
    };
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::atomic<bool> freed{false};
    std::thread::id freed_on;
    auto probe = std::make_shared<Probe>();
    probe->on_free = [&] {
        freed_on = std::this_thread::get_id();
        freed = true;
    };
    server->set_on_vevivi(
        [probe, &mu, &cv, &inside, &release](const std::string& m, const json&, const std::optional<json>&) {
            if (m != "hold") return;
            std::unique_lock l(mu);
            inside = true;
            cv.notify_all();
            cv.wait_for(l, 20s, [&] { return release; });
        });
    // Drops the test's own reference, leaving the callback as the owner; otherwise the probe would
    // outlive the replacement and the test would show nothing.
    probe.reset();
    // Finished calls come first, so that a leftover copy of the callback on one of their threads
    // would show up later as a wrong or late release.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(post(good_target(), "{}")).status_line, "HTTP/1.0 200 OK");
    Answer held;
    std::thread caller([&] { held = send(post(good_target(), R"({"method":"hold"})")); });
    {
        // The replacement must not begin before the held call is inside the old callback, or there
        // would be nothing for it to wait on.
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return inside; }));
    }
    std::thread::id setter_id;
    // Runs on its own thread because the replacement is expected to wait for the held call, and
    // this thread is the one that later lets that call go.
    std::thread setter([&] {
        setter_id = std::this_thread::get_id();
        server->set_on_vevivi(rec.callback());
    });
    // The new callback serves while the old one still holds its call.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rec.snapshot().empty() && std::chrono::steady_clock::now() < deadline) send(post(good_target(), "{}"));
    // A recorded call proves the new callback is already in use, while the old one is still
    // occupied.
    EXPECT_FALSE(rec.snapshot().empty());
    EXPECT_FALSE(freed.load()) << "freed while a call is inside it";
    {
        // Changed under the mutex so that the waiting call cannot miss it between testing the flag
        // and going to sleep.
        std::lock_guard l(mu);
        release = true;
    }
    cv.notify_all();
    caller.join();
    setter.join();
    EXPECT_EQ(held.status_line, "HTTP/1.0 200 OK");
    EXPECT_TRUE(freed.load());
    // Both ids were written on other threads; the joins above make them readable here.
    EXPECT_EQ(freed_on, setter_id);
}

TEST(WebportalServer, UnusablePortAsksTheSystem) {
    // Both values lie outside the range of a TCP port, one above and one below.
    for (int port : {70000, -1}) {
        // Never served: the constructor alone already takes the port, which is why it can be read
        // and found in use right away.
        wp::VeviviHttpServer s({}, {.port = port});
        EXPECT_GT(s.port(), 0);
        EXPECT_TRUE(wp::local_port_in_use(s.port()));
    }
    int port = tessal::tests::TcpCapture::unused_port();
    wp::VeviviHttpServer held({}, {.port = port});
    EXPECT_EQ(held.port(), port);
    // A valid port that is taken is an error, unlike an invalid one, which is replaced by a system
    // port. The first server has to stay alive here to keep the port occupied.
    EXPECT_THROW(wp::VeviviHttpServer({}, {.port = port}), std::system_error);
}
