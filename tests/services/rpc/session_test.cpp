#include <gtest/gtest.h>

#include "services/rpc/session.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/services/rpc/rpc_test_support.hpp"

namespace {

using nlohmann::json;
using tessal::services::rpc::RpcError;
using tessal::tests::FakeDazo;
using tessal::tests::FakeDazoOptions;
using tessal::tests::FakeReply;
using tessal::tests::LogCapture;
using namespace tessal::services::rpc::session;
// Named for this file: a unity batch shares one anonymous namespace.
namespace session_detail = tessal::services::rpc::session::detail;

std::string message_of(const std::function<void()>& call, bool* need_http_auth = nullptr) {
    try {
        call();
    } catch (const RpcError& e) {
        if (need_http_auth) *need_http_auth = e.need_http_auth();
        return e.what();
    }
    return "<no error>";
}

TEST(VersionInfo, ReturnsTheServersRecord) {
    FakeDazo dazo;
    json v = version_info(dazo.base_url());
    EXPECT_EQ(v["server_version"], "17.0");
    EXPECT_EQ(v["server_version_info"][0], 17);
}

TEST(BasicAuthServer, AsksForCredentialsAndAcceptsThem) {
    FakeDazo dazo({.basic_auth = std::pair<std::string, std::string>{"ops", "p:w"}});
    bool need = false;
    EXPECT_EQ(message_of([&] { version_info(dazo.base_url()); }, &need), "Authentication required");
    EXPECT_TRUE(need);
    need = false;
    message_of([&] { list_databases(dazo.base_url(), {.http_user = "ops", .http_password = "bad"}); }, &need);
    EXPECT_TRUE(need);
    EXPECT_EQ(list_databases(dazo.base_url(), {.http_user = "ops", .http_password = "p:w"}),
              std::vector<std::string>{"demo"});
}

TEST(ListDatabases, KeepsTruthyNamesInOrder) {
    FakeDazo dazo;
    const struct {
        json result;
        std::vector<std::string> want;
    } cases[] = {
        {json::array({"alpha", "", nullptr, "beta"}), {"alpha", "beta"}},
        {json::array(), {}},
        {json::array({false, 0, "x", 3}), {"x", "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.dump());
        dazo.set_reply("/web/database/list", FakeReply::result(c.result));
        EXPECT_EQ(list_databases(dazo.base_url()), c.want);
    }
    for (const json& bad : {json::object({{"a", 1}}), json("alpha"), json()}) {
        SCOPED_TRACE(bad.dump());
        dazo.set_reply("/web/database/list", FakeReply::result(bad));
        EXPECT_EQ(message_of([&] { list_databases(dazo.base_url()); }), "Invalid server response");
    }
}

TEST(Authenticate, BuildsTheResultFromTheAnswer) {
    FakeDazo dazo({.users = {{.login = "alice", .password = "pw", .uid = 7, .name = "Alice A", .username = "alice.a"}},
                   .dbuuid_in_authenticate = true});
    AuthResult r =
        authenticate(dazo.base_url() + "/",
                     {.db = "demo", .login = "alice", .password = "pw", .http_user = "h", .http_password = "hp"});
    EXPECT_EQ(r.host, dazo.base_url() + "/");
    EXPECT_EQ(r.database, "demo");
    EXPECT_EQ(r.username, "alice.a");
    EXPECT_EQ(r.name, "Alice A");
    EXPECT_EQ(r.uid, 7);
    EXPECT_EQ(r.session_id.size(), 40u);
    EXPECT_EQ(r.avatar, dazo.base_url() + "//web/image?model=res.users&field=avatar_128&id=7");
    EXPECT_EQ(r.http_user, "h");
    EXPECT_EQ(r.http_password, "hp");
    EXPECT_EQ(r.database_uuid, "5f1c2d3e-8a9b-11ee-b9d1-0242ac120002");
    auto req = dazo.requests_to("/web/session/authenticate").at(0);
    EXPECT_EQ(req.json()["params"].dump(), R"({"db":"demo","login":"alice","password":"pw"})");
    // The new session is one the server accepts.
    EXPECT_TRUE(session_alive(dazo.base_url(), {.session_id = r.session_id}));
}

TEST(Authenticate, RejectedCredentialsAndAnswersWithoutUser) {
    FakeDazo dazo;
    EXPECT_EQ(message_of([&] { authenticate(dazo.base_url(), {.db = "demo", .login = "admin", .password = "x"}); }),
              "Access Denied");
    for (const json& uid : {json(0), json(false), json(nullptr)}) {
        SCOPED_TRACE(uid.dump());
        FakeReply reply = FakeReply::result({{"uid", uid}, {"name", "n"}});
        reply.headers.emplace_back("Set-Cookie", "session_id=zzz; Path=/");
        dazo.set_reply("/web/session/authenticate", reply);
        EXPECT_EQ(message_of([&] { authenticate(dazo.base_url(), {.db = "demo", .login = "a", .password = "b"}); }),
                  "Unable to log in");
    }
    // A truthy answer of the wrong type is a failure, not a crash.
    for (const json& odd : {json::array({1, 2}), json("yes"), json(5), json::object({{"uid", "seven"}})}) {
        SCOPED_TRACE(odd.dump());
        dazo.set_reply("/web/session/authenticate", FakeReply::result(odd));
        EXPECT_NE(message_of([&] { authenticate(dazo.base_url(), {.db = "demo", .login = "a", .password = "b"}); }),
                  "<no error>");
    }
}

TEST(Authenticate, SessionIdAndNameFallbacks) {
    const struct {
        const char* name;
        std::optional<std::string> cookie;
        json result;
        std::string session_id, username, display_name, uuid;
    } cases[] = {
        {"cookie wins",
         "from-cookie",
         {{"uid", 3}, {"session_id", "from-body"}, {"username", "u"}, {"name", "N"}},
         "from-cookie",
         "u",
         "N",
         ""},
        {"body when no cookie",
         std::nullopt,
         {{"uid", 3}, {"session_id", "from-body"}},
         "from-body",
         "login",
         "login",
         ""},
        {"neither", std::nullopt, {{"uid", 3}, {"name", ""}, {"dbuuid", "u-1"}}, "", "login", "login", "u-1"},
    };
    FakeDazo dazo;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReply reply = FakeReply::result(c.result);
        if (c.cookie) reply.headers.emplace_back("Set-Cookie", "session_id=" + *c.cookie + "; HttpOnly; Path=/");
        dazo.set_reply("/web/session/authenticate", reply);
        AuthResult r = authenticate(dazo.base_url(), {.db = "demo", .login = "login", .password = "pw"});
        EXPECT_EQ(r.session_id, c.session_id);
        EXPECT_EQ(r.username, c.username);
        EXPECT_EQ(r.name, c.display_name);
        EXPECT_EQ(r.database_uuid, c.uuid);
    }
}

// The session id goes back in the Cookie header of every later call: one that
// would add lines of its own there is no login. Of two session cookies, the
// one the web client's pages get is the session.
TEST(Authenticate, SessionIdsAtTheEdgesOfTheAnswer) {
    const struct {
        const char* name;
        std::vector<std::string> cookies;
        std::string body_id;
        std::optional<std::string> session_id;  // none: the login fails
    } cases[] = {
        {"CR LF in the answer's id", {}, "abc\r\nX-Injected: 1", std::nullopt},
        {"a lone LF", {}, "abc\ndef", std::nullopt},
        {"a semicolon and a blank", {}, "abc; other=1", std::nullopt},
        {"a cookie for another path first", {"session_id=shop; Path=/shop", "session_id=web; Path=/"}, "", "web"},
        {"the nearer of two paths", {"session_id=root; Path=/", "session_id=web; Path=/web"}, "", "web"},
    };
    FakeDazo dazo;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json result = {{"uid", 3}};
        if (!c.body_id.empty()) result["session_id"] = c.body_id;
        FakeReply reply = FakeReply::result(result);
        for (const auto& cookie : c.cookies) reply.headers.emplace_back("Set-Cookie", cookie);
        dazo.set_reply("/web/session/authenticate", reply);
        if (c.session_id) {
            EXPECT_EQ(authenticate(dazo.base_url(), {.db = "demo", .login = "login", .password = "pw"}).session_id,
                      *c.session_id);
        } else {
            EXPECT_EQ(message_of([&] { authenticate(dazo.base_url(), {.db = "demo", .login = "l", .password = "p"}); }),
                      "Unable to log in");
        }
    }
}

TEST(SessionAlive, AliveDeadAndTimeOut) {
    FakeDazo dazo;
    std::string sid = dazo.open_session(2);
    EXPECT_TRUE(session_alive(dazo.base_url(), {.session_id = sid}));
    EXPECT_FALSE(session_alive(dazo.base_url(), {.session_id = ""}));
    EXPECT_EQ(dazo.requests().size(), 1u);  // the empty session asked nothing

    LogCapture log("services.rpc.session");
    dazo.expire_sessions();
    EXPECT_FALSE(session_alive(dazo.base_url(), {.session_id = sid}));
    EXPECT_EQ(log.messages().back(), "session 探测失败: Session expired");

    for (const json& answer :
         {json::object({{"uid", false}}), json::object({{"uid", nullptr}}), json::array({1}), json()}) {
        SCOPED_TRACE(answer.dump());
        dazo.set_reply("/web/session/get_session_info", FakeReply::result(answer));
        EXPECT_FALSE(session_alive(dazo.base_url(), {.session_id = sid}));
    }
    for (int status : {401, 502}) {
        SCOPED_TRACE(status);
        dazo.set_reply("/web/session/get_session_info", FakeReply::html("x", status));
        EXPECT_FALSE(session_alive(dazo.base_url(), {.session_id = sid}));
        EXPECT_EQ(log.records().back().level, tessal::core::logging::INFO);
    }
    EXPECT_EQ(log.messages().back(), "session 探测失败: HTTP 502");
}

TEST(SessionAlive, ServerThatDoesNotAnswerInTimeKeepsTheSession) {
    // The check waits its full 20 s before it trusts the stored session.
    LogCapture log("services.rpc.session");
    tessal::tests::SilentServer silent;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(session_alive(silent.base_url(), {.session_id = "s"}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(19));
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records().back().level, tessal::core::logging::WARNING);
    EXPECT_EQ(log.records().back().message,
              "session 探测超时，暂信本地 session: Connection timed out! Please try again later");
}

TEST(FetchDatabaseUuid, TriesItsThreeSourcesInTurn) {
    FakeDazo dazo({.users = {{.login = "admin", .password = "admin", .uid = 2, .name = "A", .admin = true},
                             {.login = "clerk", .password = "c", .uid = 9, .name = "C", .admin = false}}});
    std::string admin = dazo.open_session(2);
    std::string clerk = dazo.open_session(9);
    const std::string uuid = "5f1c2d3e-8a9b-11ee-b9d1-0242ac120002";

    EXPECT_EQ(fetch_database_uuid(dazo.base_url(), {.session_id = ""}), "");
    EXPECT_TRUE(dazo.requests().empty());

    // 1: session info
    EXPECT_EQ(fetch_database_uuid(dazo.base_url(), {.session_id = admin}), uuid);
    EXPECT_EQ(dazo.requests().size(), 1u);

    // 2: the configuration parameter, when session info has none (or only blanks)
    dazo.configure([](FakeDazoOptions& o) { o.dbuuid_in_session_info = false; });
    EXPECT_EQ(fetch_database_uuid(dazo.base_url(), {.session_id = admin}), uuid);
    dazo.set_reply("/web/session/get_session_info", FakeReply::result({{"uid", 2}, {"dbuuid", "  "}}));
    EXPECT_EQ(fetch_database_uuid(dazo.base_url(), {.session_id = admin}), uuid);
    dazo.set_reply("/web/session/get_session_info", FakeReply::result({{"uid", 2}, {"dbuuid", " u-trim \n"}}));
    EXPECT_EQ(fetch_database_uuid(dazo.base_url(), {.session_id = admin}), "u-trim");
    dazo.clear_reply("/web/session/get_session_info");

    // 3: the account address, for a user who may not read the parameter
    LogCapture log("services.rpc.session");
    EXPECT_EQ(fetch_database_uuid(dazo.base_url(), {.session_id = clerk}), uuid);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].rfind("get_param(database.uuid) 失败（多为非管理员）: You are not allowed", 0), 0u);

    // parameter not set: false goes on to the account address
    dazo.configure([](FakeDazoOptions& o) { o.account_url = "https://accounts.dazo.com/x?client_id=acc-1"; });
    dazo.set_reply("/web/dataset/call_kw", FakeReply::result(false));
    EXPECT_EQ(fetch_database_uuid(dazo.base_url(), {.session_id = admin}), "acc-1");

    // every source failing gives "" and one line each
    dazo.expire_sessions();
    dazo.clear_reply("/web/dataset/call_kw");
    LogCapture all("services.rpc.session");
    EXPECT_EQ(fetch_database_uuid(dazo.base_url(), {.session_id = admin}), "");
    EXPECT_EQ(all.messages(),
              (std::vector<std::string>{"get_session_info 取 dbuuid 失败: Session expired",
                                        "get_param(database.uuid) 失败（多为非管理员）: Session expired",
                                        "/web/session/account 取 uuid 失败: Session expired"}));
}

TEST(UuidFromAccountUrl, ReadsClientId) {
    const struct {
        const char* url;
        const char* want;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"https://accounts.example.com/auth?client_id=abc-1&x=2", "abc-1"},
        {"https://accounts.example.com/auth?client_id=abc%2D1", "abc-1"},
        {"https://accounts.example.com/auth?client_id=+abc+", "abc"},
        {"https://accounts.example.com/auth?client_id=", ""},
        {"https://accounts.example.com/auth?x=1#/p?client_id=frag%2D1&y=2", "frag%2D1"},
        {"https://accounts.example.com/auth?client_id=&client_id=second", "second"},
        {"https://accounts.example.com/auth", ""},
        {"https://[::1/auth?client_id=still", "still"},
        {"https://a.example.com/p#x?client_id=&y&client_id=later", "later"},
        {"https://a.example.com/p#xclient_id=no", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(uuid_from_account_url(c.url), c.want);
    }
}

TEST(VeviviModules, CountThenStaticProbe) {
    FakeDazo dazo;
    std::string sid = dazo.open_session(2);
    LogCapture log("services.rpc.session");

    EXPECT_TRUE(vevivi_modules_installed(dazo.base_url(), {.session_id = sid}));
    EXPECT_EQ(log.messages().back(), "桥模块 search_count=1");
    auto call = dazo.requests_to("/web/dataset/call_kw").at(0).json()["params"];
    EXPECT_EQ(call.dump(),
              R"({"args":[[["name","in",["zorv_web_multiplatform","web_mobile"]],["state","=","installed"]]],)"
              R"("kwargs":{},"method":"search_count","model":"ir.module.module"})");

    dazo.configure([](FakeDazoOptions& o) { o.installed_addons = 2; });
    EXPECT_TRUE(vevivi_modules_installed(dazo.base_url(), {.session_id = sid}));

    // A count of 0 answers at once; the files are not probed.
    dazo.clear_requests();
    dazo.configure([](FakeDazoOptions& o) { o.installed_addons = 0; });
    EXPECT_FALSE(vevivi_modules_installed(dazo.base_url(), {.session_id = sid}));
    EXPECT_EQ(dazo.requests().size(), 1u);

    // A failed count falls back to the files.
    dazo.configure([](FakeDazoOptions& o) { o.installed_addons = 1; });
    dazo.set_reply("/web/dataset/call_kw", FakeReply::error({{"message", "Access Denied"}}));
    EXPECT_TRUE(vevivi_modules_installed(dazo.base_url(), {.session_id = sid}));
    auto m = log.messages();
    EXPECT_EQ(m[m.size() - 2], "桥模块 search_count 失败，改静态探测: Access Denied");
    EXPECT_EQ(m.back(), "桥模块静态探测命中 path=/zorv_web_multiplatform/static/description/icon.svg");

    // A count that is no integer also falls back, without a line of its own.
    dazo.set_reply("/web/dataset/call_kw", FakeReply::result("many"));
    EXPECT_TRUE(vevivi_modules_installed(dazo.base_url(), {.session_id = sid}));
}

TEST(VeviviModules, ProbeWithoutSession) {
    FakeDazo dazo({.installed_addons = 0});
    LogCapture log("services.rpc.session");
    EXPECT_FALSE(vevivi_modules_installed(dazo.base_url() + "//"));
    EXPECT_TRUE(dazo.requests_to("/web/dataset/call_kw").empty());
    auto reqs = dazo.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/zorv_web_multiplatform/static/description/icon.svg");
    EXPECT_EQ(reqs[1].path, "/web_mobile/static/src/js/services/core.js");
    EXPECT_FALSE(reqs[0].has_header("Cookie"));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"未检测到桥接模块 zorv_web_multiplatform, web_mobile"});

    // the second file alone, reached through a redirect
    dazo.set_reply("/web_mobile/static/src/js/services/core.js", FakeReply::redirect("/real.js"));
    dazo.set_reply("/real.js", {.status = 200, .content_type = "application/javascript", .body = "x"});
    EXPECT_TRUE(vevivi_modules_installed(dazo.base_url()));
}

TEST(HttpResourceOk, StatusDecides) {
    FakeDazo dazo;
    const struct {
        int status;
        bool want;
    } cases[] = {{200, true}, {204, true}, {404, false}, {401, false}, {500, false}};
    LogCapture log("services.rpc.session");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        dazo.set_reply("/f", {.status = c.status, .content_type = "text/plain", .body = "b"});
        EXPECT_EQ(session_detail::http_resource_ok(dazo.base_url(), "/f", {.http_user = "u", .http_password = "p"}),
                  c.want);
    }
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(dazo.requests().back().header("Authorization"), "Basic dTpw");

    std::string closed = "http://127.0.0.1:" + std::to_string(tessal::tests::closed_port());
    EXPECT_FALSE(session_detail::http_resource_ok(closed, "/f"));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].rfind("桥模块静态探测失败 path=/f: Connection failed: ", 0), 0u);
}

TEST(HttpsServer, SelfSignedCertificateIsRefusedEverywhere) {
    FakeDazo dazo({.https = true});
    std::string sid = dazo.open_session(2);
    EXPECT_FALSE(session_alive(dazo.base_url(), {.session_id = sid}));
    EXPECT_EQ(fetch_database_uuid(dazo.base_url(), {.session_id = sid}), "");
    EXPECT_FALSE(vevivi_modules_installed(dazo.base_url(), {.session_id = sid}));
    EXPECT_TRUE(dazo.requests().empty());
}

TEST(HttpsServer, TrustChoiceReachesEveryCall) {
    FakeDazo dazo({.https = true});
    std::string sid = dazo.open_session(2);
    EXPECT_EQ(list_databases(dazo.base_url(), {.insecure_ssl = true}), std::vector<std::string>{"demo"});
    EXPECT_TRUE(session_alive(dazo.base_url(), {.session_id = sid, .insecure_ssl = true}));
    EXPECT_NE(fetch_database_uuid(dazo.base_url(), {.session_id = sid, .insecure_ssl = true}), "");
    EXPECT_TRUE(vevivi_modules_installed(dazo.base_url(), {.session_id = sid, .insecure_ssl = true}));
    dazo.set_reply("/web/dataset/call_kw", FakeReply::error("x"));  // the file probe too
    EXPECT_TRUE(vevivi_modules_installed(dazo.base_url(), {.session_id = sid, .insecure_ssl = true}));
}

TEST(IsDazoWebLoginUrl, PathDecides) {
    const struct {
        const char* url;
        bool want;
    } cases[] = {
        {"", false},
        {"   ", false},
        {"about:blank", false},
        {"ABOUT:BLANK", false},
        {"  about:blank  ", false},
        {"https://erp.example.com/web/login", true},
        {"https://erp.example.com/web/login/", true},
        {"https://erp.example.com/web/login?redirect=%2Fweb%3F", true},
        {"https://erp.example.com/web/login#top", true},
        {"https://erp.example.com/demo/web/login", true},
        {"https://erp.example.com/fr_BE/web/login/totp", true},
        {"/web/login", true},
        {"erp.example.com/web/login", true},
        {"http://erp.example.com/web/login;jsessionid=1", true},
        {"https://erp.example.com/web/loginx", false},
        {"https://erp.example.com/web/login.html", false},
        {"https://erp.example.com/web/login%2F", false},
        {"https://erp.example.com/WEB/LOGIN", false},
        {"https://erp.example.com/web?next=/web/login", false},
        {"https://erp.example.com/web#/web/login", false},
        {"https://erp.example.com/web/loginx/web/login", false},
        {"https://erp.example.com/web/lo\tgin", true},
        {"\xE3\x80\x80https://erp.example.com/web/login\xE3\x80\x80", true},
        // a page-supplied address that cannot be parsed is no login page
        {"https://[::1/web/login", false},
        {"https://erp]/web/login", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_dazo_web_login_url(c.url), c.want);
    }
}

}  // namespace
