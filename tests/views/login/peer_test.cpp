// The login view against a Dazo server written apart from the station
// (dazo_peer.py): what the server is asked in which order, and what the form
// and the account store make of its answers.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "models/store.hpp"
#include "tests/fixtures/dazo_peer.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "tests/views/login/support.hpp"
#include "views/login/form.hpp"

namespace tessal::views::login {
namespace {

using form::LoginScreen;
using nlohmann::json;
using tests::DazoPeer;
using tests::DazoPeerOptions;
using ui::testing::Element;

// Each test gets a fresh FakeApp showing the login view and starts its own DazoPeer with the
// answers it needs. A test enters the peer's address, logs in if the case calls for it, then
// compares the form, the account store and the peer's record of requests. The helpers check right
// after the blur or click without waiting, so they rely on the test client having finished the
// calls by then.
class LoginAgainstPeer : public ::testing::Test {
protected:
    tessal::testing::FakeApp app;
    // Refers into app, so app has to stay declared above it.
    ui::testing::TestClient& c = app.client();
    std::shared_ptr<LoginScreen> s;

    void SetUp() override {
        app.show(build(app, {}));
        s = LoginScreen::of(app.page.top_view());
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests may use s
        // unchecked.
        ASSERT_TRUE(s);
    }
    Element el(const ui::ControlPtr& control) { return c.element(control); }
    bool shown(const ui::ControlPtr& control) { return tests::views::shown(c, control); }
    // The address goes in without a scheme, and the blur stands for leaving the field, which is
    // when the form asks for the databases.
    void enter(const DazoPeer& peer) {
        c.type(el(s->server.host), "127.0.0.1:" + std::to_string(peer.port()));
        c.blur(el(s->server.host));
    }
    // A hidden error line counts as empty, so comparing with "" also passes when old text is left
    // in a control that isn't shown.
    std::string error_line() { return shown(s->err) ? el(s->err).text() : ""; }
    std::vector<std::string> db_options() {
        std::vector<std::string> out;
        for (auto& o : el(s->auth.database).prop("options")) out.push_back(o.value("key", ""));
        return out;
    }
    // Needs a chosen database first: the username field stays hidden without one.
    void log_in(const std::string& user, const std::string& password) {
        c.type(el(s->auth.username), user);
        c.type(el(s->auth.password), password);
        c.click(c.find_text("Log in"));
    }
    static std::vector<std::string> paths(const DazoPeer& peer) {
        std::vector<std::string> out;
        for (auto& r : peer.requests()) out.push_back(r["path"]);
        return out;
    }
};

TEST_F(LoginAgainstPeer, ALoginStoresWhatTheServerAnsweredWithItsSessionCookieAndPicture) {
    DazoPeer peer;
    enter(peer);
    // Nobody picked this database; the form filled it in from the list. Logging in depends on it,
    // hence the ASSERT.
    ASSERT_EQ(el(s->auth.database).str("value"), "demo");
    log_in("  cashier ", DazoPeer::PASSWORD);
    EXPECT_EQ(error_line(), "");
    EXPECT_EQ(app.navigations(), std::vector<std::string>{"show_home"});

    // The picture comes last because its request carries the session that the authenticate answer
    // issued.
    EXPECT_EQ(paths(peer), (std::vector<std::string>{"/web/database/list", "/web/webclient/version_info",
                                                     "/web/session/authenticate", "/web/image"}));
    auto sent = peer.requests();
    // The username goes stripped, the password exactly as typed.
    EXPECT_EQ(sent[2]["body"],
              "{\"jsonrpc\": \"2.0\", \"method\": \"call\", \"params\": {\"db\": \"demo\", \"login\": \"cashier\", "
              "\"password\": \" Tajna \\u00e9\\ud83d\\ude00 \"}, \"id\": 1}");
    const std::string sid = sent[2]["issued_session"];
    EXPECT_EQ(DazoPeer::header(sent[3], "Cookie"), std::vector<std::string>{"session_id=" + sid});

    auto active = app.store.active();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->host, peer.base_url());
    EXPECT_EQ(active->database, "demo");
    EXPECT_EQ(active->username, "cashier");
    EXPECT_EQ(active->name, DazoPeer::NAME);
    EXPECT_EQ(active->uid, DazoPeer::UID);
    EXPECT_EQ(active->session_id, sid);
    EXPECT_EQ(app.store.get_database_uuid(peer.base_url(), "demo"), DazoPeer::DATABASE_UUID);
    const std::string picture = peer.picture();
    EXPECT_EQ(active->avatar,
              "data:image/png;base64," +
                  core::text::base64_encode(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()));
    // The form has to be usable again after the login: no progress shown, button enabled.
    EXPECT_FALSE(shown(s->progress));
    EXPECT_FALSE(el(s->btn_login).flag("disabled"));
}

TEST_F(LoginAgainstPeer, ARefusedLoginShowsTheServersWordsAndStoresNothing) {
    DazoPeer peer;
    enter(peer);
    // The peer's password has spaces around it and more characters after this word, so this one is
    // refused.
    log_in("cashier", "Tajna");
    EXPECT_EQ(error_line(), "Access Denied");
    EXPECT_TRUE(app.store.all().empty());
    EXPECT_TRUE(app.navigations().empty());
    // Nothing follows the refusal; in particular no picture is asked for.
    EXPECT_EQ(paths(peer).back(), "/web/session/authenticate");
    EXPECT_FALSE(el(s->btn_login).flag("disabled"));
}

TEST_F(LoginAgainstPeer, TheDatabaseListOffersTheNamedEntriesForAChoice) {
    // The empty name and the null must be dropped without upsetting the order of the others.
    DazoPeer peer({.databases = json::array({"shop", "", nullptr, "demo"})});
    enter(peer);
    EXPECT_EQ(db_options(), (std::vector<std::string>{"shop", "demo"}));
    // With two names left the form doesn't choose by itself, and the username waits for the
    // choice.
    EXPECT_FALSE(el(s->auth.database).prop("value").is_string());
    EXPECT_FALSE(shown(s->auth.username));
    EXPECT_EQ(error_line(), "");
}

TEST_F(LoginAgainstPeer, AServerAnsweringWithItsLoginPageIsAnInvalidAnswer) {
    DazoPeer peer({.login_page = true});
    enter(peer);
    EXPECT_EQ(error_line(), "Invalid server response");
    EXPECT_FALSE(shown(s->auth.database_row));
    EXPECT_FALSE(shown(s->server.insecure));
}

TEST_F(LoginAgainstPeer, BasicAuthIsAskedForThenSentWithEveryCall) {
    // The user name ends at the first colon, so the password is "k:ey é" with a colon of its own;
    // \xC3\xA9 is é in UTF-8.
    DazoPeer peer({.basic_auth = "gate:k:ey \xC3\xA9"});
    enter(peer);
    EXPECT_EQ(error_line(), "Authentication required");
    ASSERT_TRUE(shown(s->server.http_user));
    ASSERT_TRUE(shown(s->server.http_password));

    c.type(el(s->server.http_user), " gate ");
    c.type(el(s->server.http_password), "k:ey \xC3\xA9");
    // The address is unchanged, yet leaving the field again repeats the database request, now with
    // the credentials.
    c.blur(el(s->server.host));
    ASSERT_EQ(el(s->auth.database).str("value"), "demo");
    log_in("cashier", DazoPeer::PASSWORD);
    EXPECT_EQ(app.navigations(), std::vector<std::string>{"show_home"});
    auto active = app.store.active();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->http_user, "gate");
    // rfind from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(active->avatar.rfind("data:image/png;base64,", 0), 0u) << active->avatar;

    auto sent = peer.requests();
    // The refused list request, the repeated one, then version, authenticate and picture.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(DazoPeer::header(sent[0], "Authorization").empty());
    // From the second request on, each must carry the base64 of user, colon and password. The
    // stripped user name and the UTF-8 password make 12 bytes, hence 16 characters without
    // padding.
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_EQ(DazoPeer::header(sent[i], "Authorization"), std::vector<std::string>{"Basic Z2F0ZTprOmV5IMOp"})
            << sent[i]["path"];
}

}  // namespace
}  // namespace tessal::views::login
