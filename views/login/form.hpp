#pragma once
// The "/login" view: server fields, database discovery, credentials, the
// "Log in" press and the footer, in a logo pane and a form pane. The form pane
// is the one account connection form; the add-account view shows it too.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/users.hpp"
#include "ui/controls.hpp"
#include "views/controls/account/credentry.hpp"
#include "views/login/hostentries.hpp"

namespace tessal::controllers::app {
class AppState;
class AccountsHost;
}  // namespace tessal::controllers::app
namespace tessal::models::store {
class AccountStore;
}

namespace tessal::views::login::form {

using controllers::app::AccountsHost;
using controllers::app::AppState;
using controls::account::credentry::AuthFields;
using hostentries::ServerFields;
using models::users::DazoUser;

struct BuildOptions {
    // A blank form: `resume` is ignored.
    bool force_new = false;
    // A stored account to pre-fill from.
    std::optional<DazoUser> resume = std::nullopt;
};

// The view with the route "/login".
ui::ViewPtr build(AccountsHost& app, BuildOptions options = {});

// What the server check gives: where to send requests and how.
struct ServerAuth {
    std::string base_url;
    std::string http_user;
    std::string http_password;
    bool insecure = false;
    // base_url "|" http_user "|" "1"/"0": the database list on screen belongs
    // to this key. The password is not part of it.
    std::string cache_key() const;
};

// The state the form's rows, the database discovery and the login press
// share. It lives as long as the control returned by form() (which holds it).
class LoginScreen : public std::enable_shared_from_this<LoginScreen> {
public:
    struct Options {
        // Called on the UI loop once the account is stored and active.
        std::function<void()> on_success{};
        // Shown at the end of the form ("Switch user", "Manage accounts").
        std::vector<ui::ControlPtr> footer{};
        std::optional<DazoUser> resume = std::nullopt;
    };
    // The form pane: server, credential and HTTP rows, progress, error line,
    // "Log in" and the footer. The column holds its screen.
    static ui::ColumnPtr make_form(AppState& app, Options options);
    // The screen of a form, or of a view holding one; null for others.
    static std::shared_ptr<LoginScreen> of(const ui::ControlPtr& form_or_view);

    ui::ColumnPtr form() const { return form_.current(); }

    void set_busy(bool busy);
    void show_err(const std::string& msg);
    void hide_credentials();
    void hide_database_and_below();
    void show_credentials_if_db_selected();

    // Shows its own message and gives none when the address cannot be used.
    std::optional<ServerAuth> server_auth();
    void refresh_databases();
    void on_host_change();
    void on_database_select();
    void on_login();

    AppState& app;
    ServerFields server;
    AuthFields auth;
    ui::ProgressBarPtr progress;
    ui::TextPtr err;
    ui::FilledButtonPtr btn_login;
    // The cache key of the database list on screen, "" for none.
    std::string last_db_host;

    LoginScreen(AppState& app, Options options);  // use make_form()

private:
    ui::ColumnPtr build_controls();
    void set_err_shown(bool shown);
    void apply_databases(std::uint64_t request, const ServerAuth& sa, const std::vector<std::string>& names);
    void fail_databases(std::uint64_t request, std::exception_ptr error);

    Options options_;
    ui::ContainerPtr err_box_;
    ui::Ref<ui::Column> form_;  // the form holds the screen, not the other way
    // Numbers database-list requests: only the latest one's answer is shown.
    std::uint64_t db_request_ = 0;
};

}  // namespace tessal::views::login::form

namespace tessal::views::login {
using form::build;
using form::BuildOptions;
}  // namespace tessal::views::login
