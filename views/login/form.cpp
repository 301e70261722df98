/*
 * Turns a typed server address into a list of databases, and a login into a stored, active
 * account. Field events read the address through server_auth(), a worker thread makes the network
 * call, and the outcome is posted back to the page loop to change the controls. db_request_
 * numbers the list requests so that a late answer is dropped, and last_db_host remembers which
 * server the list came from. The form column owns the screen; event handlers hold it weakly,
 * running work strongly.
 */
#include "views/login/form.hpp"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>

#include "controllers/app.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/theme.hpp"
#include "core/translation/lingokit.hpp"
#include "models/store.hpp"
#include "services/rpc/client.hpp"
#include "services/rpc/session.hpp"
#include "services/rpc/url.hpp"
#include "ui/page.hpp"
#include "views/controls/account/avatar_common.hpp"
#include "views/controls/account/signin.hpp"
#include "views/controls/fluidframe.hpp"
#include "views/login/footer.hpp"
#include "views/login/header.hpp"

namespace tessal::views::login::form {

namespace {

namespace rpc = services::rpc;
using core::text::trim;

constexpr core::logging::ModuleLogger log{"views.login.form"};

// An unset field reads the same as an empty one, so callers need a single test.
std::string value_of(const ui::TextField& f) { return f.value().value_or(""); }

// The address for a log line: never a credential.
std::string loggable(const std::string& url) { return rpc::client::redact_userinfo(url); }

// What the user reads for a failure that is no server error: its message,
// never a stack or a type name.
std::string message_of(const std::exception& e) {
    // A message of blanks counts as empty once trimmed, so the error box never opens without text.
    std::string m = trim(e.what());
    return m.empty() ? _("Unexpected error") : m;
}

}  // namespace

// For base B, user "joe" and insecure set, the key is "B|joe|1". The two bars are there even when
// the parts are empty, so a key never equals the "" that stands for no list.
std::string ServerAuth::cache_key() const { return base_url + "|" + http_user + "|" + (insecure ? "1" : "0"); }

namespace {

// Pre-fills the two groups from a stored account (no password, no fetch).
void apply_resume(ServerFields& server, AuthFields& auth, const DazoUser& resume) {
    const std::string host = trim(resume.host);
    std::string scheme;
    std::string netloc;
    try {
        auto parts = rpc::url::split_url(host, false);
        scheme = parts.scheme;
        netloc = parts.netloc.value_or("");
    } catch (const std::exception&) {
        // An authority that does not parse: keep the text without its scheme.
    }
    // The dropdown offers only lower-case "http" and "https", so "HTTPS" is lowered to match, and
    // a missing or other scheme becomes "http".
    std::string protocol = core::text::lower(scheme);
    if (protocol != "http" && protocol != "https") protocol = "http";
    server.scheme->set_value(protocol);
    // With no authority from the split, the stored text itself goes into the field, minus its
    // scheme, which has its own dropdown.
    if (netloc.empty()) {
        netloc = core::text::replace_all(core::text::replace_all(host, "https://", ""), "http://", "");
    }
    server.host->set_value(netloc);

    const std::string database = trim(resume.database);
    // The stored database becomes the only option, so the user can log in before a list is
    // fetched. last_db_host stays empty, so the next refresh still asks the server.
    if (!database.empty()) {
        auth.database->set_options(ui::DropdownOptions{{database, database}});
        auth.database->set_value(database);
        auth.database_row->set_visible(true);
        auth.username->set_visible(true);
        auth.password->set_visible(true);
        server.insecure->set_visible(true);
    }
    auth.username->set_value(resume.username);
    // The password is blanked here; build_controls() may fill it from the store afterwards, so
    // this has to run first.
    if (!resume.http_user.empty()) {
        server.http_user->set_value(resume.http_user);
        server.http_user->set_visible(true);
        server.http_password->set_value("");
        server.http_password->set_visible(true);
    }
}

}  // namespace

LoginScreen::LoginScreen(AppState& app_, Options options) : app(app_), options_(std::move(options)) {}

// Building is a second step after construction because build_controls() uses shared_from_this(),
// which works only once a shared_ptr owns the screen. The local pointer ends here; the returned
// column keeps the screen alive.
ui::ColumnPtr LoginScreen::make_form(AppState& app, Options options) {
    auto s = std::make_shared<LoginScreen>(app, std::move(options));
    return s->build_controls();
}

// Searches the control and then its slots depth first, and the first screen found wins. The
// any_cast on a pointer gives null for data of another type instead of throwing, so unrelated
// controls are simply passed over.
std::shared_ptr<LoginScreen> LoginScreen::of(const ui::ControlPtr& c) {
    if (!c) return nullptr;
    if (auto* s = std::any_cast<std::shared_ptr<LoginScreen>>(&c->data)) return *s;
    for (const auto& name : c->slot_names()) {
        for (const auto& child : c->slot(name)) {
            if (auto s = of(child)) return s;
        }
    }
    return nullptr;
}

ui::ColumnPtr LoginScreen::build_controls() {
    server = hostentries::build_hostentries();
    auth = controls::account::credentry::build_credentry();
    if (options_.resume) {
        const DazoUser& r = *options_.resume;
        apply_resume(server, auth, r);
        // Secrets come back only from the store, where they are sealed; the
        // field then cannot show it in clear.
        if (auto stored = app.store.get_server(r.host)) {
            // The saved password is taken only when the server entry names the same HTTP user as
            // the account; otherwise it would be paired with the wrong name, so the field stays
            // blank.
            if (!r.http_user.empty() && stored->http_user == r.http_user && !stored->http_password.empty()) {
                server.http_password->set_value(stored->http_password);
                server.http_password->set_can_reveal_password(false);
            }
            server.insecure->set_value(stored->trust_self_signed);
        }
    }

    progress = ui::ProgressBar::make({.visible = false});
    err = ui::Text::make(
        {.value = "", .size = 14, .weight = ui::FontWeight::W_500, .color = ui::Colors::ERROR, .visible = false});
    last_db_host.clear();

    // The handlers sit on controls inside the column that owns the screen. A strong pointer in
    // them would close a cycle and neither would be freed; with the weak one, an event after the
    // screen is gone does nothing.
    std::weak_ptr<LoginScreen> weak = weak_from_this();
    auto with = [weak](void (LoginScreen::*op)()) {
        return [weak, op](ui::Event&) {
            if (auto s = weak.lock()) ((*s).*op)();
        };
    };
    // The list is fetched when the address field loses focus, not on each keystroke; the change
    // handler only deals with a field that has been emptied.
    server.host->set_on_blur(with(&LoginScreen::refresh_databases));
    server.host->set_on_change(with(&LoginScreen::on_host_change));
    server.scheme->set_on_change(with(&LoginScreen::refresh_databases));
    server.insecure->set_on_change(with(&LoginScreen::refresh_databases));
    auth.database->set_on_change(with(&LoginScreen::on_database_select));

    btn_login = ui::FilledButton::make({
        .text = _("Log in"),
        .style = ui::json{{"bgcolor", ui::Colors::SECONDARY},
                          {"color", "on_secondary"},
                          {"shape", {{"radius", 4}}},
                          {"padding", ui::padding::symmetric(0, 14)}},
        .on_click = with(&LoginScreen::on_login),
        .expand = true,
    });

    std::vector<ui::ControlPtr> rows = server.primary_controls();
    for (auto& c : auth.controls()) rows.push_back(c);
    for (auto& c : server.extra_controls()) rows.push_back(c);
    rows.push_back(progress);
    // On its own field-coloured plate: the error colour does not read on
    // the brand colour of the page.
    err_box_ = ui::Container::make({.bgcolor = ui::Colors::SURFACE_CONTAINER_HIGHEST,
                                    .border_radius = ui::border_radius::all(4),
                                    .padding = ui::padding::symmetric(12, 10),
                                    .content = err,
                                    .visible = false});
    rows.push_back(err_box_);
    rows.push_back(btn_login);
    for (auto& c : options_.footer) rows.push_back(c);
    auto form =
        ui::Column::make({.spacing = 12, .horizontal_alignment = ui::CrossAxisAlignment::STRETCH, .controls = rows});
    // The owning reference, and what of() looks for: the stored type must stay exactly
    // std::shared_ptr<LoginScreen>, or the any_cast there finds nothing.
    form->data = shared_from_this();
    form_ = form;
    return form;
}

// Text and plate start hidden and must change together, or the text stays invisible inside its
// plate. The page is not updated here; that is left to the caller.
void LoginScreen::set_err_shown(bool shown) {
    err->set_visible(shown);
    err_box_->set_visible(shown);
}

// The disabled button is what prevents a second login during the first, as on_login() makes no
// check of its own. The fields stay editable.
void LoginScreen::set_busy(bool busy) {
    progress->set_visible(busy);
    btn_login->set_disabled(busy);
    app.page.update();
}

void LoginScreen::show_err(const std::string& msg) {
    err->set_value(msg);
    set_err_shown(true);
    app.page.update();
}

// The certificate checkbox stays while the database row is shown. An unset visibility counts as
// shown.
void LoginScreen::hide_credentials() {
    auth.username->set_visible(false);
    auth.password->set_visible(false);
    if (!auth.database_row->visible().value_or(true)) server.insecure->set_visible(false);
}

// The value is cleared along with the row because on_login() reads it whether or not the row is
// visible. The row is hidden before hide_credentials(), which looks at it to decide on the
// certificate checkbox.
void LoginScreen::hide_database_and_below() {
    auth.database_row->set_visible(false);
    auth.database->set_options(ui::DropdownOptions{});
    auth.database->set_value(std::nullopt);
    hide_credentials();
}

void LoginScreen::show_credentials_if_db_selected() {
    const bool show = !trim(auth.database->value().value_or("")).empty();
    auth.username->set_visible(show);
    auth.password->set_visible(show);
    server.insecure->set_visible(show);
}

// Reads the fields anew on each call and changes the form when it fails. An emptied address resets
// the rows without a message; one that cannot be normalized shows the error and moves the focus
// back to the field. Callers just return on none.
std::optional<ServerAuth> LoginScreen::server_auth() {
    const std::string raw = server.raw_url();
    if (trim(value_of(*server.host)).empty()) {
        hide_database_and_below();
        last_db_host.clear();
        ++db_request_;  // an answer still on its way is for an address that is gone
        app.page.update();
        return std::nullopt;
    }
    // Credentials embedded in the address come out separately, to stand in for HTTP fields left
    // empty.
    auto split = rpc::url::split_embedded_basic_auth(raw);
    ServerAuth sa;
    try {
        sa.base_url = rpc::url::normalize_server_url(split.url);
    } catch (const rpc::RpcError& e) {
        show_err(e.what());
        // The task looks the field up when it runs and skips the focus if the field is gone by
        // then.
        ui::Ref<ui::TextField> host = server.host;
        app.page.run_task([host]() -> asio::awaitable<void> {
            if (auto f = host.current()) co_await f->focus();
        });
        return std::nullopt;
    }
    // Name and password fall back independently: a typed "joe" with "ann:pw" in the address gives
    // joe and pw. Only the name is trimmed, since blanks can belong to a password.
    const std::string typed_user = value_of(*server.http_user);
    sa.http_user = trim(!typed_user.empty() ? typed_user : split.user);
    const std::string typed_password = value_of(*server.http_password);
    sa.http_password = !typed_password.empty() ? typed_password : split.password;
    sa.insecure = server.insecure->value().value_or(false);
    return sa;
}

void LoginScreen::refresh_databases() {
    auto sa = server_auth();
    if (!sa) return;
    // The list on screen already belongs to this server. The visibility test matters after a
    // failure, which hides the row but leaves the key, so the same address can be tried again.
    if (last_db_host == sa->cache_key() && auth.database_row->visible().value_or(true)) return;
    set_err_shown(false);
    // Taking a new number makes the answers of all earlier requests stale.
    const std::uint64_t request = ++db_request_;
    auto self = shared_from_this();
    app.page.run_thread([self, request, sa = *sa] {
        std::vector<std::string> names;
        std::exception_ptr error;
        try {
            names = rpc::session::list_databases(
                sa.base_url,
                {.http_user = sa.http_user, .http_password = sa.http_password, .insecure_ssl = sa.insecure});
        } catch (...) {
            // An exception cannot leave the worker by itself, so it is carried to the loop and
            // rethrown in fail_databases() to be sorted by type.
            error = std::current_exception();
        }
        asio::post(self->app.page.loop(), [self, request, sa, names = std::move(names), error] {
            if (error) {
                self->fail_databases(request, error);
            } else {
                self->apply_databases(request, sa, names);
            }
        });
    });
}

void LoginScreen::apply_databases(std::uint64_t request, const ServerAuth& sa, const std::vector<std::string>& names) {
    if (request != db_request_) return;  // a newer request owns the list
    // Recorded even for an empty list: the row is then hidden, so a refresh asks again despite the
    // equal key.
    last_db_host = sa.cache_key();
    if (names.empty()) {
        hide_database_and_below();
        app.page.update();
        return;
    }
    ui::DropdownOptions options;
    options.reserve(names.size());
    for (const auto& n : names) options.push_back({n, n});
    auth.database->set_options(options);
    auth.database_row->set_visible(true);
    // A single database is selected at once, which brings up the credentials without a click. With
    // "a" and "b" on offer, an earlier choice of "b" is kept and one of "c" is cleared.
    if (names.size() == 1) {
        auth.database->set_value(names.front());
    } else if (auto current = auth.database->value();
               current && std::find(names.begin(), names.end(), *current) == names.end()) {
        auth.database->set_value(std::nullopt);
    }
    // Has to come after the selection is settled, because it reads the dropdown's value.
    show_credentials_if_db_selected();
    app.page.update();
}

void LoginScreen::fail_databases(std::uint64_t request, std::exception_ptr error) {
    if (request != db_request_) return;
    // Hiding comes first because it also hides the certificate checkbox, which the branch for
    // certificate errors may show again.
    hide_database_and_below();
    try {
        std::rethrow_exception(error);
    } catch (const rpc::RpcError& e) {
        if (e.need_http_auth()) {
            server.http_user->set_visible(true);
            server.http_password->set_visible(true);
            show_err(_("Authentication required"));
        } else {
            const std::string text = e.what();
            const std::string upper = core::text::upper(text);
            // The failure is recognised by its text in any case, so "certificate verify failed"
            // matches. Ticking the revealed checkbox changes the cache key and fetches the list
            // again.
            if (upper.find("CERTIFICATE") != std::string::npos || upper.find("SSL") != std::string::npos) {
                server.insecure->set_visible(true);
            }
            show_err(text);
        }
    } catch (const std::exception& e) {
        log().exception("数据库列表获取失败");
        show_err(message_of(e));
    } catch (...) {
        log().exception("数据库列表获取失败");
        show_err(_("Unexpected error"));
    }
    app.page.update();
}

// Runs on every edit but acts only once the field is blank, so a half-typed address leaves the
// rows alone. The new request number keeps a pending answer from bringing the list back.
void LoginScreen::on_host_change() {
    if (!trim(value_of(*server.host)).empty()) return;
    last_db_host.clear();
    ++db_request_;
    hide_database_and_below();
    set_err_shown(false);
    app.page.update();
}

void LoginScreen::on_database_select() {
    show_credentials_if_db_selected();
    app.page.update();
}

void LoginScreen::on_login() {
    // The old error goes before server_auth() runs, as that may show one of its own.
    set_err_shown(false);
    auto sa = server_auth();
    if (!sa) return;
    // Database and login name are sent trimmed, while the password is only tested for being empty.
    // With no database chosen the login stops here, before the button is disabled.
    const std::string db_v = trim(auth.database->value().value_or(""));
    const std::string login_v = trim(value_of(*auth.username));
    if (db_v.empty() || login_v.empty() || value_of(*auth.password).empty()) {
        show_err(_("Please fill in database, username and password"));
        return;
    }
    set_busy(true);
    auto self = shared_from_this();
    app.page.run_thread([self, sa = *sa, db_v, login_v] {
        auto& page = self->app.page;
        // Runs the outcome first and frees the button afterwards, both on the page loop. The
        // captured self keeps the screen valid for set_busy() even if the outcome replaces the
        // view and drops the form.
        auto finish = [self, &page](std::function<void()> then) {
            asio::post(page.loop(), [self, then = std::move(then)] {
                if (then) then();
                self->set_busy(false);
            });
        };
        try {
            // The result is not used: a server that fails here ends the attempt before the
            // password is read and sent.
            rpc::session::version_info(
                sa.base_url,
                {.http_user = sa.http_user, .http_password = sa.http_password, .insecure_ssl = sa.insecure});
            // Read as typed when it is sent: an edit while busy still counts.
            const std::string password = value_of(*self->auth.password);
            auto result = rpc::session::authenticate(sa.base_url, {.db = db_v,
                                                                   .login = login_v,
                                                                   .password = password,
                                                                   .http_user = sa.http_user,
                                                                   .http_password = sa.http_password,
                                                                   .insecure_ssl = sa.insecure});
            const DazoUser user = controls::account::signin::account_of(result, sa.insecure);
            // The account is stored before finish() posts the success, so the screen opened next
            // finds it active.
            self->app.store.upsert(user, {.make_active = true});
            if (!result.database_uuid.empty()) {
                self->app.store.set_database_uuid(user.host, user.database, result.database_uuid);
            }
            finish([self] {
                if (self->options_.on_success) self->options_.on_success();
            });
            // The picture is fetched in a thread of its own after the success is posted, so a slow
            // server does not delay the next screen. No picture, or an empty one, leaves the
            // account as stored.
            const bool insecure = sa.insecure;
            page.run_thread([self, user, insecure] {
                auto b64 = controls::account::signin::fetch_avatar(user, insecure);
                if (!b64 || b64->empty()) return;
                // The screen opened after the login is there by now: its avatar gets the picture.
                if (auto stored = self->app.store.update_details(user.key(), {.avatar = *b64}))
                    controls::account::avatar_common::show_stored_picture(self->app.page, *stored);
            });
        } catch (const rpc::RpcError& e) {
            log().warning("登录失败 host=%s db=%s login=%s err=%s", loggable(sa.base_url), db_v, login_v, e.what());
            // Copied out of the exception, which no longer exists when the posted function runs.
            const bool need_auth = e.need_http_auth();
            const std::string text = e.what();
            finish([self, need_auth, text] {
                if (need_auth) {
                    self->server.http_user->set_visible(true);
                    self->server.http_password->set_visible(true);
                    self->show_err(_("Authentication required"));
                } else {
                    self->show_err(text);
                }
            });
        } catch (const std::exception& e) {
            log().exception("登录失败 host=%s db=%s login=%s", loggable(sa.base_url), db_v, login_v);
            const std::string text = message_of(e);
            finish([self, text] { self->show_err(text); });
        }
    });
}

ui::ViewPtr build(AccountsHost& app, BuildOptions options) {
    namespace ff = controls::fluidframe;
    LoginScreen::Options so;
    // The raw pointer requires the host to outlive the form.
    so.on_success = [a = &app] { a->show_home(); };
    // A blank form wins over a given account, so force_new with resume pre-fills nothing.
    if (options.resume && !options.force_new) so.resume = std::move(options.resume);
    // The footer reads the store before anything else is built.
    so.footer = footer::build_footer(app);
    auto form = LoginScreen::make_form(app, std::move(so));

    auto logo = ui::Column::make({.spacing = 8,
                                  .alignment = ui::MainAxisAlignment::CENTER,
                                  .horizontal_alignment = ui::CrossAxisAlignment::CENTER,
                                  .controls = header::build_header(),
                                  .expand = true});
    auto logo_pane = ff::col_box(
        logo,
        {.col = ff::COL_STACK_THEN_HALF, .alignment = ui::alignment::CENTER, .padding = ui::padding::only(0, 0, 8, 0)});
    // The form fills its half (an aligned pane would shrink it to its
    // narrowest field); the row centres both panes vertically.
    auto form_pane = ff::col_box(form, {.col = ff::COL_STACK_THEN_HALF});
    auto row = ff::responsive_row({logo_pane, form_pane}, {.breakpoints = ff::DEFAULT_BREAKPOINTS});
    // The view has no padding of its own; the 24 around the panes is applied by the page body.
    auto view = ui::View::make({.route = "/login",
                                .padding = ui::padding::all(0),
                                .bgcolor = ui::Colors::PRIMARY,
                                .controls = core::theme::brand_page_body(row, {.padding = 24})});
    return view;
}

}  // namespace tessal::views::login::form
