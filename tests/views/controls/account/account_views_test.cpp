// The account views driven as a user would: the account list (cards,
// avatars, the active badge, opening, removal after a confirmation), the
// "Session expired" dialog against the fake Dazo server, the switcher's
// menu and the add-account view.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "models/store.hpp"
#include "services/rpc/avatar.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/views/login/support.hpp"
#include "views/controls/account/accountnew.hpp"
#include "views/controls/account/accountroll.hpp"
#include "views/controls/account/accountswap.hpp"
#include "views/controls/account/repassgate.hpp"
#include "views/login/form.hpp"

namespace tessal::views::controls::account {
namespace {

using models::users::DazoUser;
using tests::FakeDazo;
using tests::FakeDazoOptions;
using tests::FakeReply;
using ui::testing::Element;

// A 48x48 PNG as a stored avatar.
std::string png_data_url() {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    png.resize(64, 0x42);
    return services::rpc::avatar::bytes_to_avatar_b64(png);
}

class AccountViews : public ::testing::Test {
protected:
    tessal::testing::FakeApp app;
    ui::testing::TestClient& c = app.client();

    DazoUser add(std::string username, std::string name, std::string session, bool active = false,
                 std::string host = "https://erp.example.com") {
        return app.add_account({.host = std::move(host),
                                .database = "prod",
                                .username = std::move(username),
                                .name = std::move(name),
                                .uid = 7,
                                .session_id = std::move(session)},
                               active);
    }
    std::vector<Element> cards() {
        std::vector<Element> out;
        for (auto& e : c.find_all_type("Container")) {
            auto row = e.child("content");
            if (e.listens("click") && row && !row->children().empty() && row->children()[0].type() == "CircleAvatar")
                out.push_back(e);
        }
        return out;
    }
    std::vector<Element> remove_buttons() {
        std::vector<Element> out;
        for (auto& e : c.find_all_type("IconButton"))
            if (e.str("tooltip") == "Remove account") out.push_back(e);
        return out;
    }
    // The texts shown inside a control, depth first.
    std::vector<std::string> texts_in(const Element& e) {
        std::vector<std::string> out;
        std::function<void(const Element&)> walk = [&](const Element& x) {
            if (x.type() == "Text") out.push_back(x.text());
            for (const auto& slot : {"controls", "content", "items"})
                for (auto& ch : x.children(slot)) walk(ch);
        };
        walk(e);
        return out;
    }
    std::optional<Element> dialog_titled(const std::string& title) {
        for (auto& d : c.dialogs())
            if (auto t = d.child("title"); t && t->text() == title) return d;
        return std::nullopt;
    }
};

TEST_F(AccountViews, TheListShowsACardPerAccountWithTheBadgeOnTheActiveOne) {
    add("anna", "Anna Berg", "s1");
    auto bo = app.add_account({.host = "http://192.168.1.5:8069",
                               .database = "shop",
                               .username = "bo",
                               .name = "",
                               .avatar = png_data_url()});
    app.store.make_active(bo.key());
    app.show(accountroll::build(app));
    EXPECT_EQ(c.top_view()->str("route"), "/user-list");
    EXPECT_TRUE(c.maybe_text("Manage accounts"));

    auto cs = cards();
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(texts_in(cs[0]), (std::vector<std::string>{"A", "Anna Berg", "anna \u00B7 https://erp.example.com"}));
    // No name: the username leads; the stored picture over the initial, which
    // the client shows when it cannot show the picture.
    EXPECT_EQ(texts_in(cs[1]), (std::vector<std::string>{"B", "bo", "bo \u00B7 http://192.168.1.5:8069", "Current"}));
    auto avatars = c.find_all_type("CircleAvatar");
    ASSERT_EQ(avatars.size(), 2u);
    EXPECT_TRUE(avatars[0].str("foreground_image_src_base64").empty());
    EXPECT_EQ(avatars[1].str("foreground_image_src_base64"), png_data_url().substr(png_data_url().find(',') + 1));
    EXPECT_EQ(c.find_all_text("Current").size(), 1u);

    c.click(c.find_text("Add account"));
    EXPECT_EQ(app.navigations(), std::vector<std::string>{"show_accountnew"});
}

TEST_F(AccountViews, AnEmptyStoreSaysNoAccountsUnderTheHeader) {
    app.show(accountroll::build(app));
    EXPECT_TRUE(c.maybe_text("No accounts"));
    EXPECT_TRUE(c.maybe_text("Add account"));
    EXPECT_TRUE(cards().empty());
}

TEST(AccountAvatar, TheInitialIsTheFirstLetterInCapitals) {
    const struct {
        const char* name;
        const char* username;
        const char* want;
    } cases[] = {
        {"anna", "x", "A"},
        {"", "bo", "B"},
        {"", "", "?"},
        {"\xC3\xA9mile", "", "\xC3\x89"},  // é → É
        {"\xC3\x9F"
         "ig",
         "", "SS"},                                        // ß → SS
        {"\xE5\xBC\xA0\xE4\xB8\x89", "", "\xE5\xBC\xA0"},  // a CJK name keeps its first character
        {"\xFF\xFE", "", "?"},                             // not UTF-8
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        DazoUser u{.host = "h", .database = "d", .username = k.username, .name = k.name};
        auto roll = accountroll::avatar(u);
        ASSERT_TRUE(roll->content());
        EXPECT_EQ(roll->content()->get("value"), k.want);
        EXPECT_EQ(roll->content()->get("size"), 16);
        auto swap = accountswap::detail::avatar(u);
        EXPECT_EQ(swap->content()->get("value"), k.want);
        EXPECT_EQ(swap->content()->get("size"), 12);
    }
    DazoUser u{.host = "h", .database = "d", .username = "a"};
    EXPECT_EQ(accountswap::detail::avatar(u, {.radius = 12})->content()->get("size"), 10);
    EXPECT_EQ(accountroll::avatar(u, {.radius = 40})->content()->get("size"), 36);
}

TEST_F(AccountViews, OpeningAnAccountWithASessionOpensItsShellElseAsksForThePassword) {
    auto anna = add("anna", "Anna", "live-session");
    auto bo = add("bo", "Bo", "   ");
    app.show(accountroll::build(app));
    c.click(cards()[0]);
    ASSERT_EQ(app.shells().size(), 1u);
    EXPECT_EQ(app.shells()[0]->key(), anna.key());
    EXPECT_TRUE(app.shells()[0]->active);  // the record make_active gave
    EXPECT_EQ(app.store.active()->key(), anna.key());

    c.click(cards()[1]);
    EXPECT_EQ(app.shells().size(), 1u);
    EXPECT_TRUE(dialog_titled("Session expired"));
    EXPECT_EQ(app.store.active()->key(), bo.key());
}

TEST_F(AccountViews, RemovingAsksFirstThenRebuildsOrLeadsToLogin) {
    auto anna = add("anna", "Anna", "s");
    auto bo = add("bo", "Bo", "s");
    app.show(accountroll::build(app));

    c.click(remove_buttons()[0]);
    auto ask = dialog_titled("Remove account");
    ASSERT_TRUE(ask);
    EXPECT_TRUE(ask->flag("modal"));
    c.click(c.find_text("Cancel"));
    EXPECT_FALSE(dialog_titled("Remove account"));
    EXPECT_EQ(app.store.all().size(), 2u);

    c.click(remove_buttons()[0]);
    c.click(c.find_text("Remove"));
    EXPECT_FALSE(dialog_titled("Remove account"));
    ASSERT_EQ(app.store.all().size(), 1u);
    EXPECT_EQ(app.store.all()[0].key(), bo.key());
    EXPECT_EQ(app.navigations(), std::vector<std::string>{"show_accounts"});

    // The last one: the login view replaces the list.
    app.clear_calls();
    app.show(accountroll::build(app));
    c.click(remove_buttons()[0]);
    c.click(c.find_text("Remove"));
    EXPECT_TRUE(app.store.all().empty());
    EXPECT_EQ(app.navigations(), std::vector<std::string>{"show_login"});
}

class ReAuthentication : public AccountViews {
protected:
    FakeDazo dazo{
        FakeDazoOptions{.users = {{.login = "anna", .password = " pw with blanks ", .uid = 9, .name = "Anna Berg"}}}};
    DazoUser anna;
    void SetUp() override {
        anna = app.add_account({.host = dazo.base_url(),
                                .database = "demo",
                                .username = "anna",
                                .name = "Anna",
                                .uid = 9,
                                .session_id = "",
                                .fcm_token = "fcm-1",
                                .ocn_token = "ocn-1"});
        app.show(ui::View::make({.route = "/user-list"}));
    }
    Element pwd() { return c.find_type("TextField"); }
    std::string error_text() {
        auto d = dialog_titled("Session expired");
        if (!d) return "<closed>";
        auto content = d->child("content");
        for (auto& t : content->children())
            if (t.type() == "Text" && t.prop("color") == "error" && c.visible(t)) return t.text();
        return "";
    }
};

TEST_F(ReAuthentication, ASuccessfulSignInStoresTheFreshSessionAndOpensTheShell) {
    repassgate::open_repassgate_dialog(app, anna);
    c.run_until_idle();
    auto d = dialog_titled("Session expired");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->flag("modal"));
    EXPECT_TRUE(c.maybe_text("Please re-enter your password"));
    EXPECT_TRUE(c.maybe_text("Anna\n" + dazo.base_url()));

    c.type(pwd(), " pw with blanks ");
    c.click(c.find_text("Log in"));
    EXPECT_FALSE(dialog_titled("Session expired"));
    auto sent = dazo.requests_to("/web/session/authenticate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json()["params"]["password"], " pw with blanks ");  // as typed

    ASSERT_EQ(app.shells().size(), 1u);
    const DazoUser fresh = *app.shells()[0];
    EXPECT_FALSE(fresh.session_id.empty());
    EXPECT_EQ(fresh.name, "Anna Berg");
    EXPECT_EQ(fresh.webview_uuid, anna.webview_uuid);
    EXPECT_EQ(fresh.fcm_token, "fcm-1");
    EXPECT_EQ(fresh.ocn_token, "ocn-1");
    EXPECT_EQ(fresh.last_webview_at, 0);
    EXPECT_TRUE(fresh.active);
    auto stored = app.store.active();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->key(), anna.key());
    EXPECT_EQ(stored->session_id, fresh.session_id);
    EXPECT_EQ(stored->avatar.rfind("data:image/", 0), 0u);  // downloaded after the shell was asked for
}

TEST_F(ReAuthentication, AWrongPasswordKeepsTheDialogOpenWithTheServersMessage) {
    repassgate::open_repassgate_dialog(app, anna);
    c.run_until_idle();
    c.type(pwd(), "nope");
    c.click(c.find_text("Log in"));
    EXPECT_EQ(error_text(), "Access Denied");
    EXPECT_EQ(pwd().str("value"), "nope");
    EXPECT_FALSE(c.find_text("Log in").flag("disabled"));
    EXPECT_FALSE(c.find_text("Cancel").flag("disabled"));
    for (auto& ch : dialog_titled("Session expired")->child("content")->children())
        if (ch.type() == "ProgressBar") {
            EXPECT_FALSE(c.visible(ch));
        }
    EXPECT_TRUE(app.shells().empty());
    EXPECT_TRUE(app.store.active()->session_id.empty());
}

TEST_F(ReAuthentication, AnUnreachableServerFailsBeforeThePasswordIsSent) {
    dazo.set_reply("/web/webclient/version_info", FakeReply::html("gone", 502));
    repassgate::open_repassgate_dialog(app, anna);
    c.run_until_idle();
    c.type(pwd(), "pw");
    c.click(c.find_text("Log in"));
    EXPECT_EQ(error_text(), "HTTP 502");
    EXPECT_TRUE(dazo.requests_to("/web/session/authenticate").empty());
}

TEST_F(ReAuthentication, ABlankPasswordIsRefusedWithoutAServer) {
    repassgate::open_repassgate_dialog(app, anna);
    c.run_until_idle();
    c.type(pwd(), "   ");
    c.click(c.find_text("Log in"));
    EXPECT_EQ(error_text(), "Please enter your password");
    EXPECT_TRUE(dazo.requests().empty());
}

TEST_F(ReAuthentication, CancelClosesTheDialogAndChangesNothing) {
    repassgate::open_repassgate_dialog(app, anna);
    c.run_until_idle();
    EXPECT_THROW(c.dismiss(*dialog_titled("Session expired")), std::exception);  // modal
    c.click(c.find_text("Cancel"));
    EXPECT_FALSE(dialog_titled("Session expired"));
    EXPECT_TRUE(app.store.active()->session_id.empty());
    EXPECT_TRUE(app.shells().empty());
}

TEST_F(ReAuthentication, OpenedFromAWorkerItIsBuiltOnTheUiLoop) {
    std::thread worker([&] { repassgate::open_repassgate_dialog(app, anna); });
    worker.join();
    c.run_until_idle();
    EXPECT_TRUE(dialog_titled("Session expired"));
}

TEST_F(ReAuthentication, SuccessClosesItsOwnDialogNotTheOneOnTop) {
    tests::views::SlowProxy slow(dazo.base_url(), std::chrono::milliseconds(300));
    DazoUser via_proxy = anna;
    via_proxy.host = slow.base_url();
    repassgate::open_repassgate_dialog(app, via_proxy);
    c.run_until_idle();
    c.type(pwd(), " pw with blanks ");
    // Another dialog opens while the sign-in is on its way.
    auto other = ui::AlertDialog::make({.modal = true, .title = ui::Text::make({.value = "Bridge add-on missing"})});
    app.page.run_task([&]() -> asio::awaitable<void> {
        co_await ui::sleep(std::chrono::milliseconds(100));
        app.page.show_dialog(other);
    });
    c.click(c.find_text("Log in"));
    EXPECT_FALSE(dialog_titled("Session expired"));
    EXPECT_TRUE(dialog_titled("Bridge add-on missing"));
    EXPECT_EQ(app.shells().size(), 1u);
}

struct ShellFails : tessal::testing::FakeApp {
    void show_shell(std::optional<DazoUser> user) override {
        FakeApp::show_shell(user);
        throw tessal::Error("The shell cannot open");
    }
};

TEST(ReAuthenticationAfterClose, AFailureOnceTheDialogIsGoneReachesASnackBar) {
    FakeDazo dazo;
    ShellFails app;
    auto admin = app.add_account({.host = dazo.base_url(), .database = "demo", .username = "admin"});
    app.show(ui::View::make({.route = "/home"}));
    repassgate::open_repassgate_dialog(app, admin);
    app.client().run_until_idle();
    app.client().type(app.client().find_type("TextField"), "admin");
    app.client().click(app.client().find_text("Log in"));
    EXPECT_TRUE(app.client().dialogs().empty());
    EXPECT_EQ(app.snacks(), std::vector<std::string>{"The shell cannot open"});
}

TEST_F(AccountViews, TheSwitcherOffersRecentAccountsCheckingTheLiveActiveOne) {
    EXPECT_EQ(accountswap::build_accountswap(app), nullptr);
    auto anna = add("anna", "Anna", "s1");
    auto bo = add("bo", "", "  ", false, "http://shop.example.com");
    auto cy = add("cy", "Cy", "s3");  // never opened in the shell
    app.store.touch_last_webview(anna.key());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    app.store.touch_last_webview(bo.key());
    app.store.make_active(anna.key());

    auto menu = accountswap::build_accountswap(app);
    ASSERT_TRUE(menu);
    app.show(ui::View::make({.route = "/home", .controls = {menu}}));
    auto button = c.element(menu);
    EXPECT_EQ(button.str("icon"), "switch_account");
    EXPECT_EQ(button.str("tooltip"), "Recent visits");
    auto items = button.children("items");
    ASSERT_EQ(items.size(), 4u);  // bo, anna, divider, Manage accounts
    EXPECT_EQ(texts_in(items[0]), (std::vector<std::string>{"B", "bo", "http://shop.example.com"}));
    EXPECT_EQ(texts_in(items[1]), (std::vector<std::string>{"A", "Anna", "https://erp.example.com"}));
    EXPECT_FALSE(items[0].flag("checked"));
    EXPECT_TRUE(items[1].flag("checked"));
    EXPECT_TRUE(items[2].text().empty());
    EXPECT_FALSE(items[2].child("content"));
    EXPECT_EQ(texts_in(items[3]), std::vector<std::string>{"Manage accounts"});
    EXPECT_FALSE(items[3].flag("checked"));

    c.open_menu(button);
    c.click(items[1]);
    ASSERT_EQ(app.shells().size(), 1u);
    EXPECT_EQ(app.shells()[0]->key(), anna.key());
    c.open_menu(button);
    c.click(items[0]);  // a blank session: the password is asked for
    EXPECT_TRUE(dialog_titled("Session expired"));
    EXPECT_EQ(app.store.active()->key(), bo.key());
    c.click(c.find_text("Cancel"));
    c.open_menu(button);
    c.click(items[3]);
    EXPECT_EQ(app.navigations().back(), "show_accounts");

    // An active account with a blank session checks nothing.
    auto again = accountswap::build_accountswap(app);
    for (auto& item : again->items()) EXPECT_FALSE(item->get("checked") == true);
}

TEST_F(AccountViews, TheAddAccountViewAddsThroughTheLoginForm) {
    FakeDazo dazo;
    app.show(accountnew::build(app));
    EXPECT_EQ(c.top_view()->str("route"), "/user-add");
    // The header says where the user is: in Home, adding an account.
    EXPECT_EQ(c.find_all_text("Add account").size(), 2u) << "the header's subtitle and the card's title";
    EXPECT_TRUE(c.maybe_text("Home"));
    EXPECT_FALSE(c.maybe_text("Overview"));
    EXPECT_FALSE(c.maybe_text("Manage accounts"));  // nothing stored yet
    auto form = login::form::LoginScreen::of(c.page().top_view());
    ASSERT_TRUE(form);

    c.type(c.element(form->server.host), "127.0.0.1:" + std::to_string(dazo.port()));
    c.blur(c.element(form->server.host));
    c.type(c.element(form->auth.username), "admin");
    c.type(c.element(form->auth.password), "admin");
    c.click(c.find_text("Log in"));
    EXPECT_EQ(app.navigations(), std::vector<std::string>{"show_home"});
    EXPECT_EQ(app.store.all().size(), 1u);

    app.show(accountnew::build(app));
    EXPECT_EQ(c.find_all_text("Manage accounts").size(), 1u);
    c.click(c.find_text("Manage accounts"));
    EXPECT_EQ(app.navigations().back(), "show_accounts");
}

TEST(AddAccountLayout, TheCardStandsInTheMiddleOnDesktopAndTopLeftOnPhones) {
    for (const auto& [width, align] :
         {std::pair{1280.0, ui::alignment::CENTER}, std::pair{400.0, ui::alignment::TOP_LEFT}}) {
        SCOPED_TRACE(width);
        tessal::testing::FakeApp app({.client = {.width = width, .height = 800}});
        app.show(accountnew::build(app));
        auto titles = app.client().find_all_text("Add account");
        ASSERT_FALSE(titles.empty());
        auto card = titles.back().parent();  // the card's title, after the header's subtitle
        ASSERT_TRUE(card);
        EXPECT_EQ(card->prop("width"), 420);
        EXPECT_EQ(card->parent()->prop("alignment"), align);
    }
}

}  // namespace
}  // namespace tessal::views::controls::account
