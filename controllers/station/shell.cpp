// The shell gate, the kept shell view of one account and the memory of its
// last address.
#include "controllers/station.hpp"

#include <exception>
#include <mutex>

#include "controllers/station/internal.hpp"
#include "core/address.hpp"
#include "models/storefile.hpp"
#include "platform/android/services.hpp"
#include "services/droidportal.hpp"
#include "services/upgradeclock.hpp"
#include "views/controls/account/repassgate.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/controls/navigation.hpp"
#include "views/settings/dialogs.hpp"

namespace tessal::controllers::app {

using namespace internal;

namespace {

// Scheme, host (lower case) and port (the scheme's default when none) of an
// address; none when it has no host.
std::optional<std::string> url_origin(std::string_view url) {
    // The web view's own reading of the address, so that the check names the host it loads.
    const auto u = core::address::parse(url);
    if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
    return u->scheme + "://" + u->host + ":" + std::to_string(u->effective_port());
}

}  // namespace

// ---------------------------------------------------------------------------
// The shell address memory

void StationController::remember_shell_url(const std::string& user_key, const std::string& url) {
    std::string u = core::text::trim(url);
    if (u.empty() || rpc::is_dazo_web_login_url(u)) return;
    std::lock_guard l(shell_mu_);
    shell_url_user_key_ = user_key;
    shell_last_url_ = u;
}

std::string StationController::shell_start_url(const DazoUser& user) {
    std::optional<std::string> last;
    {
        std::lock_guard l(shell_mu_);
        if (shell_url_user_key_ == user.key() && shell_last_url_ && !shell_last_url_->empty()) last = shell_last_url_;
    }
    // The remembered page must be on the account's own server: a prefix of
    // the host text would let "https://erp.example.com.evil.net" through.
    if (last) {
        auto origin = url_origin(*last);
        if (origin && origin == url_origin(user.host) && !rpc::is_dazo_web_login_url(*last)) return *last;
    }
    return user.web_url();
}

void StationController::clear_shell_url() {
    std::lock_guard l(shell_mu_);
    shell_last_url_.reset();
    shell_url_user_key_.reset();
}

std::optional<std::string> StationController::shell_last_url() const {
    std::lock_guard l(shell_mu_);
    return shell_last_url_;
}

std::optional<std::string> StationController::shell_kept_user_key() const { return shell_kept_user_key_; }

// ---------------------------------------------------------------------------
// Kept shell view

void StationController::discard_shell_cache() {
    if (!page.on_loop()) {
        on_ui([this] { discard_shell_cache(); });
        return;
    }
    set_shell_webview_visible(false);
    shell_kept_view_ = nullptr;
    shell_kept_user_key_.reset();
    shell_nav_body_ = nullptr;
    shell_chrome_desktop_.reset();
    shell_chrome_look_.reset();
    bind_shell_webview(nullptr);
    bind_address_bar_lingokit(nullptr);
}

void StationController::bind_shell_nav_body(ui::ControlPtr body) { shell_nav_body_ = std::move(body); }
// Both builders of the chrome note its form as they build it: its look is the one of that moment.
void StationController::note_shell_chrome_desktop(bool desktop) {
    shell_chrome_desktop_ = desktop;
    shell_chrome_look_ = chrome_look();
}

StationController::ChromeLook StationController::chrome_look() const {
    return {.lang = core::translation::lingokit::get_lang(), .dark = page.theme_mode() == ui::theme_mode::DARK};
}
void StationController::bind_shell_webview(ui::ControlPtr wv) { shell_webview_ = std::move(wv); }

std::optional<DazoUser> StationController::account_of(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    for (auto& u : store.all())
        if (u.key() == *key) return u;
    return std::nullopt;
}

void StationController::relayout_shell_chrome() {
    auto body = shell_nav_body_;
    // The shell shows the account it was opened for, whichever is active
    // now: it stays filed under that account.
    auto key = shell_kept_user_key_;
    if (!body || !key) {
        auto user = key ? account_of(key) : store.active();
        discard_shell_cache();
        show_shell(user);
        return;
    }
    bool want_desktop = views::controls::navigation::is_desktop_nav(*this);
    shell_kept_view_ = nullptr;
    log().info("重挂壳导航 chrome desktop=%s user=%s", want_desktop, *key);
    navigate([this, body, want_desktop]() -> ui::ControlPtr {
        auto view = ui::View::make({.route = "/shell", .padding = 0});
        auto shown = views::controls::navigation::attach_primary_nav(*this, view,
                                                                     {.selected_index = std::nullopt, .body = body});
        note_shell_chrome_desktop(want_desktop);
        return shown;
    });
}

void StationController::restore_shell_view(bool keep_splash) {
    auto shell = shell_kept_view_;
    if (!shell) return;
    std::string from_route = route_of(page.top_view());
    if (!keep_splash) show_nav_splash();
    page.set_views({shell});
    set_shell_webview_visible(true);
    log_route_change("复用壳", from_route, "/shell", stack_routes(page),
                     core::text::fmt("keep_splash=%s", keep_splash));
    page.update();
    if (emulator) {
        emulator->apply({.center = false, .resize_window = false});
        log().info("复用壳后尺寸 %s", viewport_summary());
    }
    page.run_task([this, gen = nav_gen_.load()]() -> asio::awaitable<void> { return hide_nav_splash_soon(gen); });
}

void StationController::navigate_restore_shell() {
    page.run_task([this]() -> asio::awaitable<void> {
        long long gen = ++nav_gen_;
        auto user = account_of(shell_kept_user_key_);
        show_nav_splash({.status_text = user ? std::optional<std::string>(sign_in_status(*user)) : std::nullopt});
        // Yield so the splash goes out, then give the client a moment to draw it
        // before the view is put back; a newer navigation may take over here.
        co_await ui::sleep(std::chrono::milliseconds(0));
        co_await ui::sleep(std::chrono::milliseconds(50));
        if (nav_gen_.load() != gen) co_return;
        if (!shell_kept_view_) {
            hide_nav_splash();  // the kept view went meanwhile: no splash left hanging
            co_return;
        }
        restore_shell_view(true);
    });
}

// ---------------------------------------------------------------------------
// Shell gate

void StationController::show_shell(std::optional<DazoUser> user) {
    if (!user) {
        on_ui([this] { open_shell_body(std::nullopt); });
        return;
    }
    show_nav_splash({.status_text = sign_in_status(*user)});
    page.run_thread([this, u = *user] {
        std::exception_ptr failure;
        try {
            if (!ensure_live_session(u) || !ensure_vevivi_modules(u)) {
                page.run_task(
                    [this, gen = nav_gen_.load()]() -> asio::awaitable<void> { return hide_nav_splash_soon(gen); });
                return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A check that fails outright must not leave the splash up for good.
            std::string msg = error_text(failure);
            log().error("进壳检查异常 user=%s %s", u.key(), msg);
            on_ui([this, msg] {
                hide_nav_splash();
                snack(msg);
            });
            return;
        }
        page.run_task([this, u]() -> asio::awaitable<void> {
            std::exception_ptr failure;
            try {
                auto p = page.platform();
                if (p == PagePlatform::ANDROID || p == PagePlatform::ANDROID_TV) {
                    // The System WebView's version picks the shell's web view; its answer is not looked at here.
                    co_await services::droidportal::ensure_droidportal(*page_host_, android_webview_major);
                }
                open_shell_body(u);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                log().error("进壳失败 user=%s %s", u.key(), error_text(failure));
                hide_nav_splash();
                snack(error_text(failure));
            }
        });
    });
}

void StationController::open_shell_body(std::optional<DazoUser> user) {
    shell_web_login_handled_ = false;
    if (user) store.touch_last_webview(user->key());
    std::optional<std::string> key = user ? std::optional<std::string>(user->key()) : std::nullopt;
    if (key != shell_kept_user_key_) {
        if (shell_kept_user_key_)
            log().info("换用户丢弃壳 kept=%s now=%s", *shell_kept_user_key_, key.value_or("None"));
        discard_shell_cache();
    }
    if (shell_kept_view_ && shell_kept_user_key_ == key) {
        // A language or theme switched on another screen left the kept
        // chrome as it was built; the page itself stays loaded either way.
        const bool look_changed = shell_chrome_look_ != chrome_look();
        if (look_changed || shell_chrome_desktop_ != views::controls::navigation::is_desktop_nav(*this)) {
            relayout_shell_chrome();
            if (look_changed) refresh_address_bar_lingokit();
        } else {
            log().info("复用壳 WebView user=%s", key.value_or("None"));
            navigate_restore_shell();
        }
        services::upgradeclock::schedule_update_check(*this);
        return;
    }
    log().info("新建壳 WebView user=%s had_view=%s kept_key=%s", key.value_or("None"), bool(shell_kept_view_),
               shell_kept_user_key_.value_or("None"));
    shell_kept_user_key_ = key;
    auto shared = user ? std::make_shared<DazoUser>(*user) : nullptr;
    navigate(
        [this, shared] { return options_.build_shell(*this, shared); },
        {.status_text = user ? std::optional<std::string>(sign_in_status(*user)) : std::nullopt, .hold_splash = true});
    if (user && !user->session_id.empty()) page.run_thread([&st = store, u = *user] { ensure_database_uuid(st, u); });
    services::upgradeclock::schedule_update_check(*this);
}

bool StationController::ensure_live_session(const DazoUser& user) {
    if (user.session_id.empty()) {
        log().info("无 session，弹出重登 user=%s", user.key());
        on_ui([this, user] {
            discard_shell_cache();
            views::controls::account::repassgate::open_repassgate_dialog(*this, user);
        });
        return false;
    }
    if (rpc::session_alive(user.host, session_options(user))) {
        log().info("session 仍有效 user=%s", user.key());
        return true;
    }
    log().info("session 已过期，清除并弹出重登 user=%s", user.key());
    store.clear_session(user.key());
    clear_shell_url();
    on_ui([this, user] {
        discard_shell_cache();
        views::controls::account::repassgate::open_repassgate_dialog(*this, user);
    });
    return false;
}

bool StationController::ensure_vevivi_modules(const DazoUser& user) {
    if (rpc::vevivi_modules_installed(user.host, session_options(user))) return true;
    log().warning("未安装桥接模块，阻止进壳 user=%s host=%s", user.key(), user.host);
    on_ui([this] { views::settings::dialogs::show_vevivi_module_missing_dialog(*this); });
    return false;
}

bool StationController::handle_shell_web_login(DazoUser& user, const std::string& url) {
    if (!rpc::is_dazo_web_login_url(url)) return false;
    if (shell_web_login_handled_) return true;
    shell_web_login_handled_ = true;
    log().info("壳内检测到 Dazo 登录页，改走 Vexl 重登 url=%s user=%s", url, user.key());
    store.clear_session(user.key());
    clear_shell_url();
    discard_shell_cache();
    show_home();
    user.session_id = "";
    views::controls::account::repassgate::open_repassgate_dialog(*this, user);
    return true;
}

// Needs only the store, which outlives the controller: the fill may still run when it goes.
void StationController::ensure_database_uuid(models::store::AccountStore& store, const DazoUser& user) {
    try {
        if (!store.get_database_uuid(user.host, user.database).empty()) return;
        std::string uuid = rpc::fetch_database_uuid(user.host, session_options(user));
        if (!uuid.empty()) store.set_database_uuid(user.host, user.database, uuid);
        else log().warning("未能拉取 database.uuid host=%s db=%s", user.host, user.database);
    } catch (...) {
        log().exception("补全 database.uuid 异常 host=%s db=%s", user.host, user.database);
    }
}

}  // namespace tessal::controllers::app
