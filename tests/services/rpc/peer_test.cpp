// The RPC client against a Dazo server written apart from it (dazo_peer.py):
// the request bodies and headers that server receives, and what the client
// makes of its answers — databases, login and its refusal, the session
// cookie, the session check, the database uuid, the add-on count and probe,
// the login page where JSON was expected, and the user picture.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "services/rpc/avatar.hpp"
#include "services/rpc/session.hpp"
#include "tests/fixtures/dazo_peer.hpp"

namespace tessal::services::rpc {
namespace {

using nlohmann::json;
using tests::DazoPeer;
using tests::DazoPeerOptions;

// Returns the text of the RpcError that call throws, or "(no error)" when it returns normally, so
// one EXPECT_EQ catches both a wrong message and a missing throw. Other exception types pass
// through. need_http_auth is written only when an RpcError is caught, so callers start it at the
// opposite of the value they expect.
std::string error_of(const std::function<void()>& call, bool* need_http_auth = nullptr) {
    try {
        call();
    } catch (const RpcError& e) {
        if (need_http_auth) *need_http_auth = e.need_http_auth();
        return e.what();
    }
    return "(no error)";
}

// What every JSON-RPC post must carry.
void expect_json_rpc_post(const json& request, const std::string& params_text) {
    SCOPED_TRACE(request["path"].get<std::string>());
    EXPECT_EQ(request["method"], "POST");
    // The body is compared as text, not as parsed JSON, so key order, the blanks after colons and
    // commas and the id of 1 are all part of the check. params_text is pasted in as it stands and
    // must already be JSON in that same spacing.
    EXPECT_EQ(request["body"],
              "{\"jsonrpc\": \"2.0\", \"method\": \"call\", \"params\": " + params_text + ", \"id\": 1}");
    EXPECT_TRUE(request["canonical"].get<bool>());
    // Comparing with a one-element list also fails when the header is missing or sent twice.
    EXPECT_EQ(DazoPeer::header(request, "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(DazoPeer::header(request, "Accept"), std::vector<std::string>{"application/json"});
}

std::string login_params(const std::string& db, const std::string& login) {
    // The password with its blanks, "é" and the emoji as \u escapes.
    return "{\"db\": \"" + db + "\", \"login\": \"" + login + "\", \"password\": \" Tajna \\u00e9\\ud83d\\ude00 \"}";
}

// The login that the peer accepts, against its "demo" database. It sends one request to
// /web/session/authenticate, which tests that count or index all requests have to allow for.
AuthResult log_in(const DazoPeer& peer) {
    return session::authenticate(peer.base_url(),
                                 {.db = "demo", .login = DazoPeer::LOGIN, .password = DazoPeer::PASSWORD});
}

TEST(AgainstDazoPeer, TheDatabaseListKeepsTheNamedEntriesInTheServersOrder) {
    // The empty string and the null are the entries that must be dropped. The other three are not
    // in alphabetical order, so a sorted result would fail.
    DazoPeer peer({.databases = json::array({"shop", "", "demo", nullptr, "archive"})});
    // The extra slash must not end up doubled in the path: the request is looked up below under
    // exactly /web/database/list.
    EXPECT_EQ(session::list_databases(peer.base_url() + "/"), (std::vector<std::string>{"shop", "demo", "archive"}));
    auto sent = peer.requests_to("/web/database/list");
    // ASSERT rather than EXPECT, because sent[0] would be read out of range if nothing had
    // arrived.
    ASSERT_EQ(sent.size(), 1u);
    expect_json_rpc_post(sent[0], "{}");
    EXPECT_TRUE(DazoPeer::header(sent[0], "Cookie").empty());
    EXPECT_TRUE(DazoPeer::header(sent[0], "Authorization").empty());

    // json::array() makes an empty array, where a bare {} would make null; an empty list must come
    // back as an empty result, not as an error.
    DazoPeer none({.databases = json::array()});
    EXPECT_TRUE(session::list_databases(none.base_url()).empty());
}

TEST(AgainstDazoPeer, ALoginTakesItsSessionFromTheCookieTheServerSet) {
    DazoPeer peer;
    const AuthResult r = log_in(peer);
    auto sent = peer.requests_to("/web/session/authenticate");
    ASSERT_EQ(sent.size(), 1u);
    expect_json_rpc_post(sent[0], login_params("demo", "cashier"));
    // The peer records the session id it issued with the request. Reading it as a string further
    // down would throw if it were null, hence the ASSERT.
    ASSERT_TRUE(sent[0]["issued_session"].is_string());

    EXPECT_EQ(r.host, peer.base_url());
    EXPECT_EQ(r.database, "demo");
    EXPECT_EQ(r.username, "cashier");
    EXPECT_EQ(r.name, DazoPeer::NAME);
    EXPECT_EQ(r.uid, DazoPeer::UID);
    EXPECT_EQ(r.session_id, sent[0]["issued_session"].get<std::string>());
    // The picture address is built from the host and the uid, here 7, and is what later calls pass
    // on as avatar_hint.
    EXPECT_EQ(r.avatar, peer.base_url() + "/web/image?model=res.users&field=avatar_128&id=7");
    EXPECT_EQ(r.http_user, "");
    EXPECT_EQ(r.database_uuid, DazoPeer::DATABASE_UUID);
}

TEST(AgainstDazoPeer, ARefusedLoginShowsTheServersOwnWords) {
    DazoPeer peer;
    // One case has a known database with a wrong password, the other the right password with an
    // unknown database. In both, the message of the RpcError has to be the server's text with
    // nothing added.
    const struct {
        const char* db;
        const char* password;
        const char* message;
    } cases[] = {
        {"demo", "Tajna", "Access Denied"},
        {"nope", DazoPeer::PASSWORD, "database \"nope\" does not exist"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.db);
        // Starts as true so that the false expected below can only come from the caught error: a
        // refused login must not be mistaken for a server that wants HTTP authentication.
        bool need_http_auth = true;
        EXPECT_EQ(error_of(
                      [&] {
                          session::authenticate(peer.base_url(),
                                                {.db = k.db, .login = DazoPeer::LOGIN, .password = k.password});
                      },
                      &need_http_auth),
                  k.message);
        EXPECT_FALSE(need_http_auth);
    }
}

TEST(AgainstDazoPeer, TheSessionCheckSendsTheSessionAsItsOnlyCookie) {
    DazoPeer peer;
    const AuthResult r = log_in(peer);
    // These three calls share one endpoint, and the checks below rely on their order: the live
    // session, an unknown one, then the live one again for the uuid. The login goes to another
    // path and is not among them.
    EXPECT_TRUE(session::session_alive(peer.base_url(), {.session_id = r.session_id}));
    EXPECT_FALSE(session::session_alive(peer.base_url(), {.session_id = "0123456789abcdef"}));
    EXPECT_EQ(session::fetch_database_uuid(peer.base_url(), {.session_id = r.session_id}), DazoPeer::DATABASE_UUID);

    auto checks = peer.requests_to("/web/session/get_session_info");
    ASSERT_EQ(checks.size(), 3u);
    for (const auto& check : checks) expect_json_rpc_post(check, "{}");
    // The whole header value is compared, so a further cookie beside session_id would fail here.
    EXPECT_EQ(DazoPeer::header(checks[0], "Cookie"), std::vector<std::string>{"session_id=" + r.session_id});
    EXPECT_EQ(DazoPeer::header(checks[1], "Cookie"), std::vector<std::string>{"session_id=0123456789abcdef"});
    EXPECT_EQ(DazoPeer::header(checks[2], "Cookie"), std::vector<std::string>{"session_id=" + r.session_id});
}

TEST(AgainstDazoPeer, ASessionCheckFailingWithTimeOutWordsKeepsTheSession) {
    // Only an error that speaks of a time-out leaves the session alive; other refusals end it. The
    // first two rows differ in wording and letter case, "timeout" against "Timed Out", and both
    // have to be recognised.
    const struct {
        const char* words;
        bool alive;
    } cases[] = {
        {"canceling statement due to statement timeout", true},
        {"Lock wait Timed Out", true},
        {"Session expired", false},
        {"Access Denied", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.words);
        // The option makes the session check fail but not the login, so log_in still yields a real
        // session id for the check.
        DazoPeer peer({.session_info_error = k.words});
        EXPECT_EQ(session::session_alive(peer.base_url(), {.session_id = log_in(peer).session_id}), k.alive);
    }
}

TEST(AgainstDazoPeer, TheAddOnIsCountedWithASessionAndProbedWithout) {
    // The search asks for either of the two module names and, as a second condition, the installed
    // state, so a module that is present but not installed is not counted.
    const std::string count_params =
        "{\"model\": \"ir.module.module\", \"method\": \"search_count\", \"args\": [[[\"name\", \"in\", "
        "[\"zorv_web_multiplatform\", \"web_mobile\"]], [\"state\", \"=\", \"installed\"]]], \"kwargs\": {}}";
    const std::string icon = "/zorv_web_multiplatform/static/description/icon.svg";
    const std::string script = "/web_mobile/static/src/js/services/core.js";
    // With a session the count decides alone and nothing is probed. Without one, the icon is asked
    // for first, and the script only if the icon is not there: with the add-on the list ends at
    // the icon, without it both paths are tried.
    const struct {
        bool addon;
        bool with_session;
        bool installed;
        std::vector<std::string> probed;
    } cases[] = {
        {true, true, true, {}},
        {false, true, false, {}},  // a count of 0 is the answer: no probe
        {true, false, true, {icon}},
        {false, false, false, {icon, script}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.addon ? "add-on" : "none") + (k.with_session ? " session" : ""));
        DazoPeer peer({.addon = k.addon});
        const std::string sid = k.with_session ? log_in(peer).session_id : "";
        // Two trailing slashes are added on purpose; the paths compared below must still start
        // with a single one.
        EXPECT_EQ(session::vevivi_modules_installed(peer.base_url() + "//", {.session_id = sid}), k.installed);

        auto counts = peer.requests_to("/web/dataset/call_kw");
        ASSERT_EQ(counts.size(), k.with_session ? 1u : 0u);
        if (k.with_session) {
            expect_json_rpc_post(counts[0], count_params);
            EXPECT_EQ(DazoPeer::header(counts[0], "Cookie"), std::vector<std::string>{"session_id=" + sid});
        }
        std::vector<std::string> probed;
        // The login and the count are POST requests, so the GET requests that remain are the
        // probes, kept in the order they were sent. Each must go out without a cookie.
        for (const auto& r : peer.requests()) {
            if (r["method"] != "GET") continue;
            probed.push_back(r["path"]);
            EXPECT_TRUE(DazoPeer::header(r, "Cookie").empty());
        }
        EXPECT_EQ(probed, k.probed);
    }
}

TEST(AgainstDazoPeer, BasicAuthTravelsWithEveryCallAndA401AsksForIt) {
    // The password itself holds a colon, a blank and the UTF-8 bytes of "é". In Basic credentials
    // the user ends at the first colon, so this splits into the user "gate" and the rest, as in
    // the options further down.
    DazoPeer peer({.basic_auth = "gate:k:ey \xC3\xA9"});
    bool need_http_auth = false;
    EXPECT_EQ(error_of([&] { session::list_databases(peer.base_url()); }, &need_http_auth), "Authentication required");
    EXPECT_TRUE(need_http_auth);
    // A password without its user is not sent.
    EXPECT_EQ(error_of([&] { session::version_info(peer.base_url(), {.http_password = "k:ey \xC3\xA9"}); }),
              "Authentication required");

    const session::HttpAuthOptions gate{.http_user = "gate", .http_password = "k:ey \xC3\xA9"};
    EXPECT_EQ(session::list_databases(peer.base_url(), gate), std::vector<std::string>{"demo"});
    EXPECT_EQ(session::version_info(peer.base_url(), gate)["server_serie"], "17.0");
    const AuthResult r = session::authenticate(peer.base_url(), {.db = "demo",
                                                                 .login = DazoPeer::LOGIN,
                                                                 .password = DazoPeer::PASSWORD,
                                                                 .http_user = gate.http_user,
                                                                 .http_password = gate.http_password});
    EXPECT_EQ(r.http_user, "gate");
    EXPECT_TRUE(session::session_alive(
        peer.base_url(),
        {.session_id = r.session_id, .http_user = gate.http_user, .http_password = gate.http_password}));
    // No session id is given, so this goes straight to the probe, and the icon being found keeps
    // it to one request.
    EXPECT_TRUE(session::vevivi_modules_installed(peer.base_url(),
                                                  {.http_user = gate.http_user, .http_password = gate.http_password}));
    auto avatar = avatar::ensure_avatar_b64({.host = r.host,
                                             .uid = r.uid,
                                             .session_id = r.session_id,
                                             .avatar_hint = r.avatar,
                                             .http_user = gate.http_user,
                                             .http_password = gate.http_password});
    EXPECT_TRUE(avatar.has_value());

    auto sent = peer.requests();
    // Two calls without usable credentials, then six with them: database list, version, login,
    // session check, icon probe and picture. A call added above shifts this count and the i < 2
    // split below.
    ASSERT_EQ(sent.size(), 8u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i]["path"].get<std::string>());
        // The user, a colon and the password make 12 bytes, which encode to 16 characters without
        // padding. The encoding is taken over UTF-8; Latin-1 would give "é" one byte and a
        // different ending.
        EXPECT_EQ(DazoPeer::header(sent[i], "Authorization"),
                  i < 2 ? std::vector<std::string>{} : std::vector<std::string>{"Basic Z2F0ZTprOmV5IMOp"});
    }
}

TEST(AgainstDazoPeer, TheLoginPageWhereJsonWasExpectedIsAnInvalidAnswer) {
    // The calls that return data turn the page into an RpcError, while the session check, the
    // uuid, and the picture report it as false, an empty string and nullopt without throwing. The
    // add-on check cannot read a count from such a page, so its true has to come from the probe.
    DazoPeer peer({.login_page = true});
    EXPECT_EQ(error_of([&] { session::list_databases(peer.base_url()); }), "Invalid server response");
    EXPECT_EQ(error_of([&] { session::version_info(peer.base_url()); }), "Invalid server response");
    EXPECT_EQ(error_of([&] { log_in(peer); }), "Invalid server response");
    EXPECT_FALSE(session::session_alive(peer.base_url(), {.session_id = "0123456789abcdef"}));
    EXPECT_EQ(session::fetch_database_uuid(peer.base_url(), {.session_id = "0123456789abcdef"}), "");
    // The add-on's file answered by the login page still counts as served.
    EXPECT_TRUE(session::vevivi_modules_installed(peer.base_url(), {.session_id = "0123456789abcdef"}));
    // Nor is the login page taken for a picture.
    EXPECT_EQ(avatar::ensure_avatar_b64({.host = peer.base_url(), .uid = 7, .session_id = "0123456789abcdef"}),
              std::nullopt);
}

TEST(AgainstDazoPeer, ThePictureIsFetchedWithTheSessionOnly) {
    DazoPeer peer;
    const AuthResult r = log_in(peer);
    const std::string picture = peer.picture();
    // The result is a complete data URI, with the picture's raw bytes in base64 after the prefix.
    const std::string want =
        "data:image/png;base64," +
        core::text::base64_encode(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size());
    EXPECT_EQ(
        avatar::ensure_avatar_b64({.host = r.host, .uid = r.uid, .session_id = r.session_id, .avatar_hint = r.avatar}),
        want);
    // Without a hint and with a slash after the host, the address is built from host and uid and
    // must lead to the same query as the hint did.
    EXPECT_EQ(avatar::ensure_avatar_b64({.host = r.host + "/", .uid = r.uid, .session_id = r.session_id}), want);
    auto images = peer.requests_to("/web/image");
    ASSERT_EQ(images.size(), 2u);
    for (const auto& image : images) {
        EXPECT_EQ(image["query"], "model=res.users&field=avatar_128&id=7");
        EXPECT_EQ(DazoPeer::header(image, "Accept"), std::vector<std::string>{"image/*,*/*"});
        EXPECT_EQ(DazoPeer::header(image, "Cookie"), std::vector<std::string>{"session_id=" + r.session_id});
        EXPECT_TRUE(DazoPeer::header(image, "Authorization").empty());
    }

    // A session the server no longer knows leads to its login page: no picture.
    EXPECT_EQ(avatar::ensure_avatar_b64({.host = r.host, .uid = r.uid, .session_id = "0123456789abcdef"}),
              std::nullopt);
    // The last recorded request is the login page, not the image: the client followed the
    // redirect, and the page it got there was not accepted as a picture.
    const json login_page = peer.requests().back();
    EXPECT_EQ(login_page["path"], "/web/login");
    // The address it was sent to is the one the shell takes for the login page.
    EXPECT_TRUE(session::is_dazo_web_login_url(peer.base_url() + login_page["path"].get<std::string>() + "?" +
                                               login_page["query"].get<std::string>()));
    // No session: nothing is asked.
    const std::size_t before = peer.requests().size();
    EXPECT_EQ(avatar::ensure_avatar_b64({.host = r.host, .uid = r.uid, .avatar_hint = r.avatar}), std::nullopt);
    // An unchanged count shows that nullopt was decided before any request, even though a usable
    // hint was given.
    EXPECT_EQ(peer.requests().size(), before);
}

}  // namespace
}  // namespace tessal::services::rpc
