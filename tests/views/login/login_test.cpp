// The login view driven as a user would, against the fake Dazo server: the
// server fields and their filter, database discovery (basic auth, one and
// many databases, certificates, the list cache, late answers), the login
// press, the pre-fill from a stored account and the footer.
#include <gtest/gtest.h>

#include "models/store.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/views/login/support.hpp"
#include "views/login/form.hpp"

namespace tessal::views::login {
namespace {

using form::LoginScreen;
using models::users::DazoUser;
using tests::FakeDazo;
using tests::FakeDazoOptions;
using tests::FakeReply;
using ui::testing::Element;

class LoginView : public ::testing::Test {
protected:
    tessal::testing::FakeApp app;
    ui::testing::TestClient& c = app.client();
    std::shared_ptr<LoginScreen> s;

    void open(BuildOptions options = {}) {
        app.show(build(app, std::move(options)));
        s = LoginScreen::of(app.page.top_view());
        ASSERT_TRUE(s);
    }
    Element el(const ui::ControlPtr& control) { return c.element(control); }
    bool shown(const ui::ControlPtr& control) { return tests::views::shown(c, control); }
    // Types the address and leaves the field, as a user moving on does.
    void enter(const std::string& address) {
        c.type(el(s->server.host), address);
        c.blur(el(s->server.host));
    }
    // Host and port of a fake server, typed without a protocol.
    static std::string address_of(const FakeDazo& d) { return "127.0.0.1:" + std::to_string(d.port()); }
    std::vector<std::string> db_options() {
        std::vector<std::string> out;
        for (auto& o : el(s->auth.database).prop("options")) out.push_back(o.value("key", ""));
        return out;
    }
    std::string error_line() { return shown(s->err) ? el(s->err).text() : ""; }
    void log_in(const std::string& user, const std::string& password) {
        c.type(el(s->auth.username), user);
        c.type(el(s->auth.password), password);
        c.click(c.find_text("Log in"));
    }
};

TEST_F(LoginView, AFreshFormShowsOnlyTheServerAddressAndLogIn) {
    open();
    EXPECT_EQ(c.top_view()->str("route"), "/login");
    EXPECT_TRUE(shown(s->server.scheme));
    EXPECT_TRUE(shown(s->server.host));
    EXPECT_TRUE(shown(s->btn_login));
    for (const auto& hidden :
         std::vector<ui::ControlPtr>{s->auth.database_row, s->auth.username, s->auth.password, s->server.insecure,
                                     s->server.http_user, s->server.http_password, s->progress, s->err})
        EXPECT_FALSE(shown(hidden)) << hidden->type();
    EXPECT_EQ(el(s->server.scheme).str("value"), "http");
    EXPECT_FALSE(c.maybe_text("Switch user"));
    // Nothing was asked of any server.
    EXPECT_TRUE(app.navigations().empty());
}

TEST_F(LoginView, TheAddressFieldTakesWhatAnAddressMayHoldAndDropsTheRest) {
    open();
    const struct {
        const char* typed;
        const char* kept;
    } cases[] = {
        {"erp.example.com:8069", "erp.example.com:8069"},
        {"http://[::1]:8069", "http://[::1]:8069"},
        {"https://[fe80::1%25eth0]:8443", "https://[fe80::1%25eth0]:8443"},
        {"anna:p@ss!$&'()*+,;=~@erp.example.com", "anna:p@ss!$&'()*+,;=~@erp.example.com"},
        {"https://erp.example.com:8069/web/login?login=anna@example.org#home",
         "https://erp.example.com:8069/web/login?login=anna@example.org#home"},
        {"erp example.com", "erpexample.com"},
        {"erp\texample.com\n", "erpexample.com"},
        {"\xEF\xBD\x85rp.example.com", "rp.example.com"},          // a full-width letter
        {"\xE6\xB5\x8B\xE8\xAF\x95.example.com", ".example.com"},  // another script
        {"a<b>\"c\\d^e`f{g|h}", "abcdefgh"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.typed);
        c.type(el(s->server.host), k.typed);
        EXPECT_EQ(el(s->server.host).str("value"), k.kept);
    }
}

TEST(ServerFields, JoinProtocolAndAddressTheDropdownDeciding) {
    const struct {
        std::optional<std::string> scheme;
        const char* address;
        const char* want;
    } cases[] = {
        {"http", "", ""},
        {"https", "   ", ""},
        {"https", "  server1:8069  ", "https://server1:8069"},
        {"http", "HTTPS://Server1/web", "http://Server1/web"},
        {"https", "https://", ""},
        {"https", "///", ""},
        {"http", "//server1", "http://server1"},
        {"http", "https://http://x", "http://http://x"},
        {std::nullopt, "server1", "http://server1"},
        {"ftp", "server1", "http://server1"},
        {" HTTPS ", "server1", "https://server1"},
        {"https", "anna:secret@server1", "https://anna:secret@server1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.address);
        auto f = hostentries::build_hostentries();
        f.scheme->set_value(k.scheme);
        f.host->set_value(std::string(k.address));
        EXPECT_EQ(f.raw_url(), k.want);
    }
    auto f = hostentries::build_hostentries();
    EXPECT_EQ(f.controls().size(), 5u);
    EXPECT_EQ(f.extra_controls(), (std::vector<ui::ControlPtr>{f.http_user, f.http_password, f.insecure}));
}

TEST_F(LoginView, OneDatabaseIsChosenAndTheCredentialsAppear) {
    FakeDazo dazo;
    open();
    enter(address_of(dazo));
    EXPECT_TRUE(shown(s->auth.database_row));
    EXPECT_EQ(db_options(), std::vector<std::string>{"demo"});
    EXPECT_EQ(el(s->auth.database).str("value"), "demo");
    EXPECT_TRUE(shown(s->auth.username));
    EXPECT_TRUE(shown(s->auth.password));
    EXPECT_TRUE(shown(s->server.insecure));
    EXPECT_EQ(error_line(), "");
}

TEST_F(LoginView, ManyDatabasesWaitForAChoiceThatSurvivesTheSameListOnly) {
    FakeDazo a({.databases = {"shop", "demo", "archive"}});
    FakeDazo b({.databases = {"north", "south"}});
    open();
    enter(address_of(a));
    EXPECT_EQ(db_options(), (std::vector<std::string>{"shop", "demo", "archive"}));
    EXPECT_FALSE(el(s->auth.database).prop("value").is_string());
    EXPECT_FALSE(shown(s->auth.username));

    c.select(el(s->auth.database), "demo");
    EXPECT_TRUE(shown(s->auth.username));
    EXPECT_TRUE(shown(s->auth.password));

    // The same list again (another protocol choice): the choice stays.
    a.clear_requests();
    c.select(el(s->server.scheme), "http");
    EXPECT_EQ(el(s->auth.database).str("value"), "demo");

    // Another server whose list lacks it: the choice goes, the fields hide.
    enter(address_of(b));
    EXPECT_EQ(db_options(), (std::vector<std::string>{"north", "south"}));
    EXPECT_FALSE(el(s->auth.database).prop("value").is_string());
    EXPECT_FALSE(shown(s->auth.username));
}

TEST_F(LoginView, AServerWithoutDatabasesShowsNoListAndNoMessage) {
    FakeDazo dazo({.databases = {}});
    open();
    enter(address_of(dazo));
    EXPECT_FALSE(shown(s->auth.database_row));
    EXPECT_FALSE(shown(s->auth.username));
    EXPECT_EQ(error_line(), "");
    EXPECT_EQ(dazo.requests_to("/web/database/list").size(), 1u);
}

TEST_F(LoginView, TheListOnScreenIsNotFetchedAgainUntilTheServerChanges) {
    FakeDazo dazo;
    open();
    enter(address_of(dazo));
    ASSERT_EQ(dazo.requests_to("/web/database/list").size(), 1u);

    c.blur(el(s->server.host));                     // leaving the field again
    s->server.http_password->set_value("changed");  // the password is no part of the key
    c.blur(el(s->server.host));
    EXPECT_EQ(dazo.requests_to("/web/database/list").size(), 1u);

    // Emptying the address resets the form at once and forgets the list.
    c.type(el(s->server.host), "");
    EXPECT_FALSE(shown(s->auth.database_row));
    EXPECT_FALSE(shown(s->auth.username));
    enter(address_of(dazo));
    EXPECT_EQ(dazo.requests_to("/web/database/list").size(), 2u);
    EXPECT_TRUE(shown(s->auth.database_row));
}

TEST_F(LoginView, BasicAuthIsAskedForThenTheListComes) {
    FakeDazo dazo({.databases = {"demo", "test"}, .basic_auth = std::make_pair("gate", "k:ey 1")});
    open();
    enter(address_of(dazo));
    EXPECT_EQ(error_line(), "Authentication required");
    EXPECT_FALSE(shown(s->auth.database_row));
    EXPECT_TRUE(shown(s->server.http_user));
    EXPECT_TRUE(shown(s->server.http_password));

    c.type(el(s->server.http_user), "  gate ");     // trimmed
    c.type(el(s->server.http_password), "k:ey 1");  // sent as typed
    c.blur(el(s->server.host));
    EXPECT_EQ(db_options(), (std::vector<std::string>{"demo", "test"}));
    EXPECT_EQ(error_line(), "");
    EXPECT_TRUE(shown(s->server.http_user));  // they stay for the life of the view
}

TEST_F(LoginView, CredentialsInTheAddressGoToTheBasicAuthHeaderNotTheAddress) {
    FakeDazo dazo({.basic_auth = std::make_pair("gate", "p@ss:w!")});
    open();
    enter("gate:p@ss:w!@" + address_of(dazo));
    EXPECT_EQ(db_options(), std::vector<std::string>{"demo"});
    auto reqs = dazo.requests_to("/web/database/list");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].header("Authorization").empty());

    // A filled HTTP field wins over the embedded one.
    s->server.http_user->set_value("other");
    c.blur(el(s->server.host));
    EXPECT_EQ(error_line(), "Authentication required");
}

TEST_F(LoginView, APastedLoginAddressReachesItsServer) {
    FakeDazo dazo;
    open();
    enter("http://127.0.0.1:" + std::to_string(dazo.port()) + "/web/login?login=anna@example.org");
    EXPECT_EQ(db_options(), std::vector<std::string>{"demo"});
    EXPECT_EQ(error_line(), "");
}

TEST_F(LoginView, ASelfSignedServerNeedsTrustWhichIsStoredWithTheServer) {
    FakeDazo dazo({.https = true});
    open();
    c.select(el(s->server.scheme), "https");
    enter(address_of(dazo));
    const std::string msg = error_line();
    EXPECT_TRUE(msg.find("SSL") != std::string::npos || msg.find("ertificate") != std::string::npos) << msg;
    EXPECT_TRUE(shown(s->server.insecure));
    EXPECT_FALSE(shown(s->auth.database_row));
    EXPECT_TRUE(dazo.requests_to("/web/database/list").empty());

    c.check(el(s->server.insecure), true);
    EXPECT_EQ(db_options(), std::vector<std::string>{"demo"});
    EXPECT_EQ(error_line(), "");
    log_in("admin", "admin");
    EXPECT_EQ(app.navigations(), std::vector<std::string>{"show_home"});
    auto server = app.store.get_server(dazo.base_url());
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->trust_self_signed);
    // This server names no uuid in its login answer: none is recorded.
    EXPECT_EQ(app.store.get_database_uuid(dazo.base_url(), "demo"), "");
}

TEST_F(LoginView, AnAddressThatCannotBeUsedSaysSoAndAsksNothing) {
    FakeDazo dazo;
    open();
    for (const char* typed : {"https://", "///", "[::1"}) {
        SCOPED_TRACE(typed);
        enter(typed);
        EXPECT_TRUE(error_line() == "Server URL is required" || error_line() == "Invalid server address")
            << error_line();
        EXPECT_FALSE(shown(s->auth.database_row));
    }
    EXPECT_FALSE(c.invocations("focus").empty());
    EXPECT_TRUE(dazo.requests().empty());
}

TEST_F(LoginView, ServerDownShowsTheConnectionFailure) {
    int port;
    {
        FakeDazo gone;
        port = gone.port();
    }
    open();
    enter("127.0.0.1:" + std::to_string(port));
    // What the cashier can check, not the network library's words.
    EXPECT_EQ(error_line(),
              "Connection failed: the server cannot be reached at http://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(shown(s->auth.database_row));
    EXPECT_FALSE(shown(s->server.insecure));
}

TEST_F(LoginView, ALateAnswerNeverReplacesTheListOfTheNewerAddress) {
    FakeDazo old_server({.databases = {"old"}});
    FakeDazo new_server({.databases = {"new1", "new2"}});
    tests::views::SlowProxy slow(old_server.base_url(), std::chrono::milliseconds(400));
    open();
    // Both requests leave before either answer is in.
    s->server.host->set_value(slow.base_url().substr(7));
    s->refresh_databases();
    s->server.host->set_value(address_of(new_server));
    s->refresh_databases();
    c.run_until_idle();
    ASSERT_EQ(old_server.requests_to("/web/database/list").size(), 1u);  // it did answer, late
    EXPECT_EQ(db_options(), (std::vector<std::string>{"new1", "new2"}));

    // Nor does a late failure put its message over the newer list.
    {
        FakeDazo doomed;
        s->server.host->set_value(address_of(doomed));
    }
    s->refresh_databases();
    s->server.host->set_value(address_of(new_server));
    s->server.http_user->set_value("x");  // another key, so it is fetched again
    s->refresh_databases();
    c.run_until_idle();
    EXPECT_EQ(db_options(), (std::vector<std::string>{"new1", "new2"}));
    EXPECT_EQ(error_line(), "");
}

TEST_F(LoginView, LoggingInStoresTheActiveAccountWithItsUuidAndAvatar) {
    FakeDazo dazo({.users = {{.login = "anna", .password = "  s3cret ", .uid = 7, .name = "Anna Berg"}},
                   .dbuuid_in_authenticate = true});
    open();
    enter(address_of(dazo));
    log_in("  anna ", "  s3cret ");
    EXPECT_EQ(app.navigations(), std::vector<std::string>{"show_home"});
    auto auth = dazo.requests_to("/web/session/authenticate");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].json()["params"]["login"], "anna");
    EXPECT_EQ(auth[0].json()["params"]["password"], "  s3cret ");
    EXPECT_EQ(auth[0].json()["params"]["db"], "demo");

    auto active = app.store.active();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->key(), "anna@" + dazo.base_url() + "|demo");
    EXPECT_EQ(active->name, "Anna Berg");
    EXPECT_EQ(active->uid, 7);
    EXPECT_FALSE(active->session_id.empty());
    EXPECT_EQ(app.store.get_database_uuid(dazo.base_url(), "demo"), "5f1c2d3e-8a9b-11ee-b9d1-0242ac120002");
    EXPECT_EQ(active->avatar.rfind("data:image/png;base64,", 0), 0u) << active->avatar;
    EXPECT_FALSE(shown(s->progress));
    EXPECT_FALSE(el(s->btn_login).flag("disabled"));
}

TEST_F(LoginView, AWrongPasswordShowsTheServersWordsAndStoresNothing) {
    FakeDazo dazo;
    tests::views::ViewLog log;
    open();
    enter(address_of(dazo));
    log_in("admin", "wrong-Pa55");
    EXPECT_EQ(error_line(), "Access Denied");
    EXPECT_TRUE(app.store.all().empty());
    EXPECT_TRUE(app.navigations().empty());
    EXPECT_FALSE(shown(s->progress));
    EXPECT_FALSE(el(s->btn_login).flag("disabled"));
    // The failure is logged, without the password.
    auto lines = log.all();
    ASSERT_FALSE(lines.empty());
    for (auto& r : log.handler->records) {
        EXPECT_EQ(r.message.find("wrong-Pa55"), std::string::npos) << r.message;
        EXPECT_EQ(r.failure.value_or("").find("wrong-Pa55"), std::string::npos);
    }
}

TEST_F(LoginView, AFailingVersionCallStopsBeforeThePasswordIsSent) {
    FakeDazo dazo;
    open();
    enter(address_of(dazo));
    dazo.set_reply("/web/webclient/version_info", FakeReply::html("<h1>down for maintenance</h1>", 503));
    log_in("admin", "admin");
    EXPECT_EQ(error_line(), "HTTP 503");
    EXPECT_TRUE(dazo.requests_to("/web/session/authenticate").empty());
    EXPECT_TRUE(app.store.all().empty());
}

TEST_F(LoginView, ServerGoneAtLoginShowsTheConnectionFailure) {
    auto dazo = std::make_unique<FakeDazo>();
    open();
    enter(address_of(*dazo));
    dazo.reset();
    log_in("admin", "admin");
    EXPECT_NE(error_line().find("Connection failed"), std::string::npos) << error_line();
    EXPECT_TRUE(app.store.all().empty());
    EXPECT_FALSE(el(s->btn_login).flag("disabled"));
}

TEST_F(LoginView, BasicAuthDemandedAtLoginShowsTheHttpFields) {
    FakeDazo dazo;
    open();
    enter(address_of(dazo));
    dazo.configure([](FakeDazoOptions& o) { o.basic_auth = std::make_pair("gate", "key"); });
    log_in("admin", "admin");
    EXPECT_EQ(error_line(), "Authentication required");
    EXPECT_TRUE(shown(s->server.http_user));
    EXPECT_TRUE(shown(s->server.http_password));
    EXPECT_TRUE(app.store.all().empty());
}

TEST_F(LoginView, MissingCredentialsAreRefusedBeforeAnyRequest) {
    FakeDazo dazo;
    open();
    enter(address_of(dazo));
    dazo.clear_requests();
    c.type(el(s->auth.username), "admin");
    c.click(c.find_text("Log in"));
    EXPECT_EQ(error_line(), "Please fill in database, username and password");
    EXPECT_TRUE(dazo.requests().empty());
    EXPECT_FALSE(shown(s->progress));
}

TEST_F(LoginView, BusyStateShowsTheBarAndLocksTheButton) {
    open();
    s->set_busy(true);
    c.run_until_idle();
    EXPECT_TRUE(shown(s->progress));
    EXPECT_TRUE(el(s->btn_login).flag("disabled"));
    s->set_busy(false);
    c.run_until_idle();
    EXPECT_FALSE(shown(s->progress));
    EXPECT_FALSE(el(s->btn_login).flag("disabled"));
}

TEST_F(LoginView, APreFillTakesProtocolAddressDatabaseAndUsername) {
    const struct {
        const char* host;
        const char* database;
        const char* protocol;
        const char* address;
    } cases[] = {
        {"https://erp.example.com:8443", "prod", "https", "erp.example.com:8443"},
        {"HTTP://erp.example.com", "prod", "http", "erp.example.com"},
        {"erp.example.com:8069", "", "http", "erp.example.com:8069"},
        {"https://erp.example.com/odd/path?q=1", "  ", "https", "erp.example.com"},
        {"ftp://files.example.com", "prod", "http", "files.example.com"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.host);
        open({.resume = DazoUser{.host = k.host, .database = k.database, .username = "anna"}});
        EXPECT_EQ(el(s->server.scheme).str("value"), k.protocol);
        EXPECT_EQ(el(s->server.host).str("value"), k.address);
        EXPECT_EQ(el(s->auth.username).str("value"), "anna");
        EXPECT_EQ(el(s->auth.password).str("value"), "");
        const bool with_db = !std::string(k.database).empty() && std::string(k.database) != "  ";
        EXPECT_EQ(shown(s->auth.database_row), with_db);
        EXPECT_EQ(shown(s->auth.username), with_db);
        EXPECT_EQ(shown(s->server.insecure), with_db);
        if (with_db) {
            EXPECT_EQ(db_options(), std::vector<std::string>{k.database});
            EXPECT_EQ(el(s->auth.database).str("value"), k.database);
        }
        EXPECT_FALSE(shown(s->server.http_user));
    }
    // force_new ignores the account.
    open({.force_new = true,
          .resume = DazoUser{.host = "https://erp.example.com", .database = "prod", .username = "anna"}});
    EXPECT_EQ(el(s->server.host).str("value"), "");
    EXPECT_FALSE(shown(s->auth.database_row));
}

TEST_F(LoginView, TheStoredHttpPasswordIsPreFilledFromTheStoreAndCannotBeRevealed) {
    auto stored = app.add_account({.host = "https://erp.example.com",
                                   .database = "prod",
                                   .username = "anna",
                                   .session_id = "s",
                                   .http_user = "gate",
                                   .http_password = "gate-secret",
                                   .trust_self_signed = true});
    // The record handed in carries no password: only the store gives it.
    DazoUser resume = stored;
    resume.http_password = "";
    open({.resume = resume});
    EXPECT_TRUE(shown(s->server.http_user));
    EXPECT_EQ(el(s->server.http_user).str("value"), "gate");
    EXPECT_EQ(el(s->server.http_password).str("value"), "gate-secret");
    EXPECT_TRUE(el(s->server.http_password).flag("password"));
    EXPECT_FALSE(el(s->server.http_password).flag("can_reveal_password"));
    EXPECT_TRUE(el(s->server.insecure).flag("value"));  // the server's certificate choice

    // An account of a server not stored: the HTTP user alone, no password.
    open({.resume = DazoUser{.host = "https://other.example.com",
                             .database = "x",
                             .username = "a",
                             .http_user = "gate",
                             .http_password = "from-elsewhere"}});
    EXPECT_TRUE(shown(s->server.http_password));
    EXPECT_EQ(el(s->server.http_password).str("value"), "");
}

TEST_F(LoginView, SwitchUserShowsWhileAccountsAreStored) {
    open();
    EXPECT_FALSE(c.maybe_text("Switch user"));
    app.add_account({.host = "https://a.example.com", .database = "d", .username = "u1"});
    app.add_account({.host = "https://b.example.com", .database = "d", .username = "u2"});
    open();
    EXPECT_EQ(c.find_all_text("Switch user").size(), 1u);
    c.click(c.find_text("Switch user"));
    EXPECT_EQ(app.navigations(), std::vector<std::string>{"show_accounts"});
}

TEST_F(LoginView, PanesStackOnNarrowWindowsAndStandSideBySideOnWide) {
    open();
    auto row = c.find_type("ResponsiveRow");
    auto panes = row.children();
    ASSERT_EQ(panes.size(), 2u);
    for (auto& p : panes) {
        EXPECT_EQ(p.prop("col")["xs"], 12);
        EXPECT_EQ(p.prop("col")["sm"], 6);
    }
    EXPECT_EQ(row.prop("breakpoints")["sm"], 576);
    // The logo pane comes first, the form pane holds the "Log in" button.
    EXPECT_TRUE(c.element(s->form()).parent() == panes[1]);
}

}  // namespace
}  // namespace tessal::views::login
