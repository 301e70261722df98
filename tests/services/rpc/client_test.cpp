#include <gtest/gtest.h>

#include <chrono>

#include <curl/curl.h>

#include "core/text.hpp"
#include "services/rpc/client.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/services/rpc/rpc_test_support.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tessal::ErrorKind;
using tessal::services::rpc::RpcError;
using tessal::tests::FakeDazo;
using tessal::tests::FakeReply;
using namespace tessal::services::rpc::client;
// Named for this file: a unity batch shares one anonymous namespace.
namespace client_detail = tessal::services::rpc::client::detail;

RpcError failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const RpcError& e) {
        return e;
    }
    ADD_FAILURE() << "no RpcError";
    return RpcError("none");
}

TEST(JsonRpc, SendsTheRequestForm) {
    FakeDazo dazo;
    ordered_json params = ordered_json::object();
    params["b"] = "\xC3\xA9";  // é
    params["a"] = 1;
    json_rpc(dazo.base_url() + "///", "/web/webclient/version_info", params);
    json_rpc(dazo.base_url(), "/web/webclient/version_info");
    auto reqs = dazo.requests_to("/web/webclient/version_info");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, R"({"jsonrpc": "2.0", "method": "call", "params": {"b": "\u00e9", "a": 1}, "id": 1})");
    EXPECT_EQ(reqs[1].body, R"({"jsonrpc": "2.0", "method": "call", "params": {}, "id": 1})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_FALSE(reqs[0].has_header("Cookie"));
    EXPECT_FALSE(reqs[0].has_header("Authorization"));
}

TEST(JsonRpc, SessionCookieAndBasicAuthHeaders) {
    FakeDazo dazo;
    CookieJar jar{.cookies = {{.name = "tz", .value = "UTC", .domain = "127.0.0.1"}}};
    json_rpc(dazo.base_url(), "/web/webclient/version_info", std::nullopt,
             {.cookie_jar = jar, .session_id = "abc", .http_user = "", .http_password = "pw"});
    json_rpc(dazo.base_url(), "/web/webclient/version_info", std::nullopt, {.http_user = "ops", .http_password = ""});
    json_rpc(dazo.base_url(), "/web/webclient/version_info", std::nullopt, {.cookie_jar = jar});
    auto reqs = dazo.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header("Cookie"), "session_id=abc");  // exactly the one cookie
    EXPECT_FALSE(reqs[0].has_header("Authorization"));      // password alone sends nothing
    EXPECT_EQ(reqs[1].header("Authorization"),
              "Basic " + tessal::core::text::base64_encode(reinterpret_cast<const std::uint8_t*>("ops:"), 4));
    EXPECT_EQ(reqs[2].header("Cookie"), "tz=UTC");  // the jar speaks when there is no cookie of our own
    EXPECT_EQ(basic_header("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(JsonRpc, ReturnsResultAndTheCookiesTheServerSet) {
    FakeDazo dazo;
    auto r = json_rpc(dazo.base_url(), "/web/session/authenticate",
                      ordered_json{{"db", "demo"}, {"login", "admin"}, {"password", "admin"}});
    EXPECT_EQ(r.result["uid"], 2);
    auto sid = r.cookie_jar.get("session_id");
    ASSERT_TRUE(sid.has_value());
    EXPECT_EQ(sid->size(), 40u);

    dazo.set_reply("/x", {.status = 200, .content_type = "application/json", .body = R"({"jsonrpc": "2.0", "id": 1})"});
    auto none = json_rpc(dazo.base_url(), "/x");
    EXPECT_TRUE(none.result.is_null());
}

TEST(JsonRpc, FailuresBecomeRpcErrors) {
    FakeDazo dazo;
    const struct {
        const char* name;
        FakeReply reply;
        std::string message;
        ErrorKind kind;
        bool need_http_auth;
    } cases[] = {
        {"401", FakeReply::html("<html>no</html>", 401), "Authentication required", ErrorKind::refused, true},
        {"500", FakeReply::html("<html>oops</html>", 500), "HTTP 500", ErrorKind::refused, false},
        {"500 with JSON body", {.status = 500, .body = R"({"result": 1})"}, "HTTP 500", ErrorKind::refused, false},
        {"html", FakeReply::html("<!DOCTYPE html><html></html>"), "Invalid server response", ErrorKind::invalid, false},
        {"array", {.body = "[1, 2]"}, "Invalid server response", ErrorKind::invalid, false},
        {"empty", {.body = ""}, "Invalid server response", ErrorKind::invalid, false},
        {"data message wins", FakeReply::error({{"message", "Outer"}, {"data", {{"message", "Inner"}}}}), "Inner",
         ErrorKind::other, false},
        {"empty data message", FakeReply::error({{"message", "Outer"}, {"data", {{"message", ""}}}}), "Outer",
         ErrorKind::other, false},
        {"data not an object", FakeReply::error({{"message", "Outer"}, {"data", "text"}}), "Outer", ErrorKind::other,
         false},
        {"no message", FakeReply::error({{"code", 7}}), R"({"code":7})", ErrorKind::other, false},
        {"text error", FakeReply::error("went wrong"), "went wrong", ErrorKind::other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dazo.set_reply("/p", c.reply);
        RpcError e = failure_of([&] { json_rpc(dazo.base_url(), "/p"); });
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.need_http_auth(), c.need_http_auth);
    }
}

TEST(JsonRpc, EmptyErrorMembersAreNoError) {
    FakeDazo dazo;
    for (const char* body : {R"({"error": null, "result": 5})", R"({"error": {}, "result": 5})",
                             R"({"error": false, "result": 5})", R"({"error": "", "result": 5})"}) {
        SCOPED_TRACE(body);
        dazo.set_reply("/p", {.body = body});
        EXPECT_EQ(json_rpc(dazo.base_url(), "/p").result, 5);
    }
}

TEST(JsonRpc, BrokenCharactersAreRepairedBeforeParsing) {
    FakeDazo dazo;
    const struct {
        const char* name;
        std::string body;
        json result;
    } cases[] = {
        {"a byte that is no UTF-8", "{\"result\": \"caf\xE9 ok\"}", "caf\xEF\xBF\xBD ok"},
        {"an escaped lone high surrogate", R"({"result": "a\ud800b"})",
         "a\xEF\xBF\xBD"
         "b"},
        {"a lone low one in a name", R"({"result": {"\uDC00k": 1}})", {{"\xEF\xBF\xBDk", 1}}},
        {"a pair stays one character", R"({"result": "\ud83d\ude00\ud83d"})", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dazo.set_reply("/p", {.body = c.body});
        EXPECT_EQ(json_rpc(dazo.base_url(), "/p").result, c.result);
    }
}

// A bad session id is refused before it is sent: in the Cookie header a CR or
// LF would start header lines of its own.
TEST(JsonRpc, ASessionIdACookieCannotHoldIsNotSent) {
    FakeDazo dazo;
    for (const char* bad : {"abc\r\nX-Injected: 1", "abc\ndef", "a b", "a;b=1", "caf\xC3\xA9"}) {
        SCOPED_TRACE(bad);
        RpcError e = failure_of(
            [&] { json_rpc(dazo.base_url(), "/web/session/get_session_info", std::nullopt, {.session_id = bad}); });
        EXPECT_EQ(std::string(e.what()), "Unable to log in");
        EXPECT_EQ(e.kind(), ErrorKind::refused);
    }
    EXPECT_TRUE(dazo.requests().empty());
    json_rpc(dazo.base_url(), "/web/webclient/version_info", std::nullopt, {.session_id = "Ab-0_9.x~=="});
    ASSERT_EQ(dazo.requests().size(), 1u);
    EXPECT_EQ(dazo.requests()[0].header("Cookie"), "session_id=Ab-0_9.x~==");
}

// An answer whose body comes a few bytes at a time never lets one wait run
// out: the time-out bounds the whole call.
TEST(JsonRpc, AnAnswerThatTricklesInTimesOut) {
    constexpr std::size_t piece = 32;
    const std::string start = R"({"jsonrpc": "2.0", "id": 1, "result": ")";
    const std::string body = start + std::string(15 * piece - start.size() - 2, 'x') + "\"}";
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nX-Pad: ";
    head += std::string(piece - (head.size() + 4) % piece, 'p') + "\r\n\r\n";  // the head in whole pieces
    tessal::tests::TcpCapture server({.reply_after = "\"id\": 1}",
                                      .reply = head + body,
                                      .reply_chunk = piece,
                                      .reply_pause = std::chrono::milliseconds(100)});
    RpcError e = failure_of(
        [&] { json_rpc("http://" + server.endpoint(), "/web/session/authenticate", std::nullopt, {.timeout = 0.5}); });
    EXPECT_TRUE(e.is_timeout());
    EXPECT_EQ(std::string(e.what()), "Connection timed out! Please try again later");
}

TEST(JsonRpc, OversizedBodyIsRefused) {
    FakeDazo dazo;
    dazo.set_reply("/p", {.body = "{\"result\": \"" + std::string(MAX_RESPONSE_BYTES, 'x') + "\"}"});
    RpcError e = failure_of([&] { json_rpc(dazo.base_url(), "/p"); });
    EXPECT_EQ(std::string(e.what()), "Invalid server response");
}

TEST(JsonRpc, DeeplyNestedRepliesAreRefused) {
    FakeDazo dazo;
    const std::size_t deep = 200'000;  // about 400 KB
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"deep result", "{\"result\": " + std::string(deep, '[') + std::string(deep, ']') + "}"},
        {"deep error", "{\"error\": {\"data\": " + std::string(deep, '[') + std::string(deep, ']') + "}}"},
        {"one past the bound", "{\"result\": " + std::string(512, '[') + std::string(512, ']') + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dazo.set_reply("/p", {.body = c.body});
        RpcError e = failure_of([&] { json_rpc(dazo.base_url(), "/p"); });
        EXPECT_EQ(std::string(e.what()), "Invalid server response");
        EXPECT_EQ(e.kind(), ErrorKind::invalid);
    }
    // A reply nested as deep as real ones still reads.
    dazo.set_reply("/p", {.body = "{\"result\": " + std::string(100, '[') + std::string(100, ']') + "}"});
    EXPECT_EQ(json_rpc(dazo.base_url(), "/p").result.dump(), std::string(100, '[') + std::string(100, ']'));
}

TEST(JsonRpc, TimeOutsAreToldApartByKind) {
    tessal::tests::SilentServer silent;
    auto start = std::chrono::steady_clock::now();
    RpcError e =
        failure_of([&] { json_rpc(silent.base_url(), "/web/webclient/version_info", std::nullopt, {.timeout = 0.3}); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(e.is_timeout());
    EXPECT_EQ(std::string(e.what()), "Connection timed out! Please try again later");

    FakeDazo dazo;
    dazo.set_reply("/slow", {.hang = true});
    RpcError hung = failure_of([&] { json_rpc(dazo.base_url(), "/slow", std::nullopt, {.timeout = 0.3}); });
    EXPECT_TRUE(hung.is_timeout());
}

TEST(JsonRpc, ConnectionFailuresNameTheirReason) {
    // Nobody there: the cashier reads which address to check, the library's
    // own words go to the log.
    tessal::tests::LogCapture log("services.rpc.client");
    const std::string nobody = "http://127.0.0.1:" + std::to_string(tessal::tests::closed_port());
    RpcError refused = failure_of([&] { json_rpc(nobody + "/", "/web/database/list"); });
    EXPECT_EQ(std::string(refused.what()), "Connection failed: the server cannot be reached at " + nobody);
    EXPECT_FALSE(refused.is_timeout());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].rfind("连接失败 " + nobody + ": ", 0), 0u) << log.messages()[0];
    EXPECT_GT(log.messages()[0].size(), ("连接失败 " + nobody + ": ").size()) << "the library's reason";

    RpcError scheme = failure_of([&] { json_rpc("ftp://127.0.0.1", "/web/database/list"); });
    EXPECT_EQ(std::string(scheme.what()).rfind("Connection failed: ", 0), 0u) << scheme.what();

    tessal::tests::FakeDazo dazo;
    // A GET redirect loop ends as a connection failure, not as something else.
    dazo.set_reply("/loop", FakeReply::redirect("/loop", 307));
    RpcError loop = failure_of([&] { http_get(dazo.base_url() + "/loop"); });
    EXPECT_EQ(std::string(loop.what()).rfind("Connection failed: ", 0), 0u) << loop.what();
}

TEST(JsonRpc, ARedirectIsAnErrorNamingTheNewAddress) {
    // A 307 or 308 would have the client post the login and password again, to the new host.
    FakeDazo dazo;
    FakeDazo other({.host = "127.0.0.2"});
    const std::string elsewhere = other.base_url() + "/web/session/authenticate";
    const ordered_json login = {{"db", "demo"}, {"login", "admin"}, {"password", "admin"}};
    for (int status : {301, 302, 303, 307, 308}) {
        dazo.set_reply("/web/session/authenticate", FakeReply::redirect(elsewhere, status));
        RpcError e = failure_of([&] { json_rpc(dazo.base_url(), "/web/session/authenticate", login); });
        EXPECT_EQ(std::string(e.what()), "The server redirected to " + elsewhere) << status;
        EXPECT_FALSE(e.need_http_auth());
    }
    // Within the same server too: the post is never sent twice.
    dazo.set_reply("/web/session/authenticate", FakeReply::redirect("/web/session/authenticate2", 308));
    RpcError same = failure_of([&] { json_rpc(dazo.base_url(), "/web/session/authenticate", login); });
    EXPECT_EQ(std::string(same.what()), "The server redirected to " + dazo.base_url() + "/web/session/authenticate2");
    // Credentials in the new address are not repeated in the message.
    dazo.set_reply("/web/session/authenticate", FakeReply::redirect("http://u:pw@127.0.0.2:1/x", 307));
    RpcError named = failure_of([&] { json_rpc(dazo.base_url(), "/web/session/authenticate", login); });
    EXPECT_EQ(std::string(named.what()), "The server redirected to http://***@127.0.0.2:1/x");
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(dazo.requests_to("/web/session/authenticate").size(), 7u);
}

TEST(JsonRpc, SelfSignedCertificateIsRefused) {
    FakeDazo dazo({.https = true});
    RpcError e = failure_of([&] { json_rpc(dazo.base_url(), "/web/webclient/version_info"); });
    std::string upper = tessal::core::text::upper(e.what());
    EXPECT_NE(upper.find("SSL"), std::string::npos) << e.what();
    EXPECT_NE(upper.find("CERTIFICATE"), std::string::npos) << e.what();
    EXPECT_TRUE(dazo.requests().empty());
}

TEST(JsonRpc, TrustedSelfSignedCertificateIsUsedOverTls) {
    FakeDazo dazo({.https = true});
    auto r = json_rpc(dazo.base_url(), "/web/webclient/version_info", std::nullopt, {.insecure_ssl = true});
    EXPECT_EQ(r.result["server_version"], "17.0");
    // The server's port speaks only TLS: plain HTTP to it never gets through.
    dazo.clear_requests();
    const std::string plain = "http" + dazo.base_url().substr(std::string("https").size());
    failure_of([&] { json_rpc(plain, "/web/webclient/version_info"); });
    EXPECT_TRUE(dazo.requests().empty());
}

// What each transfer sets. On Windows a revocation list that cannot be reached
// must not fail the handshake, and the check must not be switched off either
// (a certificate found revoked is refused): best effort, with no other option.
TEST(JsonRpc, TlsOptionsForVerifiedAndTrustedServers) {
#ifdef _WIN32
    const long ssl_options = CURLSSLOPT_REVOKE_BEST_EFFORT;
#else
    const long ssl_options = 0;
#endif
    for (bool insecure : {false, true}) {
        SCOPED_TRACE(insecure ? "trusted self-signed" : "verified");
        const auto tls = client_detail::ssl_context(insecure);
        EXPECT_EQ(tls.verify_peer, !insecure);
        EXPECT_EQ(tls.verify_host, !insecure);
        EXPECT_EQ(tls.ssl_options, ssl_options);
        EXPECT_EQ(tls.ssl_options & CURLSSLOPT_NO_REVOKE, 0);
    }
}

TEST(HttpGet, FollowsRedirectsAndReportsTheFinalStatus) {
    FakeDazo dazo;
    dazo.set_reply("/old", FakeReply::redirect("/web_mobile/static/src/js/services/core.js"));
    auto r = http_get(dazo.base_url() + "/old");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "/** core */");
    EXPECT_EQ(http_get(dazo.base_url() + "/missing").status, 404);
    RpcError big = failure_of([&] { http_get(dazo.base_url() + "/old", {.max_bytes = 4}); });
    EXPECT_FALSE(big.is_timeout());
}

TEST(HttpGet, FollowsRedirectsOnlyWithinTheSameOrigin) {
    FakeDazo dazo;
    FakeDazo other({.host = "127.0.0.2"});
    const HttpGetOptions with_session{.headers = {{"Cookie", "session_id=s3cret"}, {"Authorization", "Basic dTpw"}}};
    const std::string hosts[] = {
        other.base_url() + "/web/image",
        // Another port or scheme of the same host is another origin.
        "http://127.0.0.1:" + std::to_string(other.port()) + "/web/image",
        "https://127.0.0.1:" + std::to_string(dazo.port()) + "/web/image",
    };
    for (const auto& target : hosts) {
        dazo.set_reply("/away", FakeReply::redirect(target, 302));
        RpcError e = failure_of([&] { http_get(dazo.base_url() + "/away", with_session); });
        EXPECT_EQ(std::string(e.what()), "The server redirected to " + target);
    }
    // After a redirect within the server, one elsewhere is still refused.
    dazo.set_reply("/hop", FakeReply::redirect("/away", 301));
    EXPECT_NE(
        std::string(failure_of([&] { http_get(dazo.base_url() + "/hop", with_session); }).what()).find("redirected"),
        std::string::npos);
    EXPECT_TRUE(other.requests().empty());

    // The update check's rule: from https to any https address, never to http.
    FakeDazo secure({.https = true});
    secure.set_reply("/down", FakeReply::redirect(dazo.base_url() + "/web/image", 302));
    RpcError down = failure_of([&] {
        http_get(secure.base_url() + "/down", {.ca_file = secure.cert_path(), .redirects = Redirects::https_only});
    });
    EXPECT_EQ(std::string(down.what()), "The server redirected to " + dazo.base_url() + "/web/image");
    EXPECT_TRUE(dazo.requests_to("/web/image").empty());
    secure.set_reply("/up", FakeReply::redirect(secure.base_url() + "/web/image", 302));
    EXPECT_EQ(
        http_get(secure.base_url() + "/up", {.ca_file = secure.cert_path(), .redirects = Redirects::https_only}).status,
        200);
}

TEST(HttpGet, AnAddressIsSentAsItWasChecked) {
    // libcurl reads a C string; the reader refuses the NUL instead.
    FakeDazo here;
    FakeDazo other({.host = "127.0.0.2"});
    const std::string with_nul = "http://127.0.0.2:" + std::to_string(other.port()) + std::string(1, '\0') +
                                 "@127.0.0.1:" + std::to_string(here.port()) + "/web/image";
    RpcError e = failure_of([&] { http_get(with_nul, {.headers = {{"Cookie", "session_id=s3cret"}}}); });
    EXPECT_EQ(std::string(e.what()).rfind("Connection failed: ", 0), 0u) << e.what();
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(here.requests().empty());
    // What goes on the wire is the reader's form of the address.
    EXPECT_EQ(http_get("HTTP://127.0.0.1:" + std::to_string(here.port()) + "/a/../web\\image").status, 200);
    ASSERT_EQ(here.requests().size(), 1u);
    EXPECT_EQ(here.requests()[0].path, "/web/image");
}

TEST(TextHelpers, StripAndRepairAndRedact) {
    EXPECT_EQ(tessal::core::text::strip_unicode_space("\xE3\x80\x80\xC2\xA0 a b\t\xE2\x80\x83"), "a b");
    EXPECT_EQ(tessal::core::text::strip_unicode_space("\xE3\x80\x80"), "");
    EXPECT_EQ(tessal::core::text::repair_utf8("a\xFF"
                                              "b\xE6\x97"
                                              "c"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c");
    EXPECT_EQ(tessal::core::text::repair_utf8("\xE6\x97\xA5"), "\xE6\x97\xA5");
    EXPECT_EQ(redact_userinfo("https://u:p@h/x@y"), "https://***@h/x@y");
    EXPECT_EQ(redact_userinfo("https://h/x@y"), "https://h/x@y");
}

}  // namespace
