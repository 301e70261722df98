/*
 * Runs a password prompt that renews an account's session. The dialog is built on the UI loop;
 * "Log in" checks the input there and starts a worker, which authenticates, stores the new record
 * and posts the outcome back to the loop. Success closes the dialog, opens the shell and starts a
 * second worker for the picture; failure shows the message and unlocks the buttons for another
 * try. One Gate, owned by the dialog, carries the state between these steps.
 */
#include "views/controls/account/repassgate.hpp"

#include <memory>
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
#include "ui/controls.hpp"
#include "views/controls/account/signin.hpp"
#include "ui/page.hpp"
#include "views/controls/account/avatar_common.hpp"

namespace tessal::views::controls::account::repassgate {

namespace {

namespace rpc = services::rpc;
using controllers::app::AccountsHost;
using models::users::DazoUser;

constexpr core::logging::ModuleLogger log{"views.controls.account.repassgate"};

// An exception with blank text would leave an empty error line, so a general message replaces it.
std::string message_of(const std::exception& e) {
    std::string m = core::text::trim(e.what());
    return m.empty() ? _("Unexpected error") : m;
}

// The dialog's state. The dialog holds it; handlers reach it weakly. Its
// controls change on the UI loop only: workers post their results there.
struct Gate : std::enable_shared_from_this<Gate> {
    AccountsHost* app = nullptr;
    DazoUser user;
    ui::Ref<ui::AlertDialog> dlg;
    ui::TextFieldPtr pwd;
    ui::TextPtr err;
    ui::ProgressBarPtr busy;
    ui::TextButtonPtr btn_cancel;
    ui::FilledButtonPtr btn_ok;

    void close_dlg() {
        // This dialog, not whichever is on top now.
        if (auto d = dlg.current()) app->page.close(d);
    }

    // Both buttons are locked while a worker runs, which keeps a second click from starting a
    // parallel sign-in. The closing update also sends the changes callers made just before.
    void set_busy(bool v) {
        busy->set_visible(v);
        btn_ok->set_disabled(v);
        btn_cancel->set_disabled(v);
        app->page.update();
    }

    // The text is set before set_busy, whose page update then shows the message and the unlocked
    // buttons together.
    void fail(const std::string& text) {
        err->set_value(text);
        err->set_visible(true);
        set_busy(false);
    }

    void on_ok() {
        // Sent exactly as typed: blanks may belong to a password.
        const std::string password = pwd->value().value_or("");
        // Trimming serves this test alone: a password of blanks is refused, while " abc " is sent
        // with its blanks.
        if (core::text::trim(password).empty()) {
            err->set_value(_("Please enter your password"));
            err->set_visible(true);
            app->page.update();
            return;
        }
        err->set_visible(false);
        set_busy(true);
        // The worker gets a strong reference, so the Gate lives until the work is done even if the
        // dialog goes away first.
        auto self = shared_from_this();
        app->page.run_thread([self, password] { self->work(password); });
    }

    // Runs on a worker thread: it may call the server and the store, but it leaves the controls
    // alone and posts signed_in or fail to the loop instead.
    void work(const std::string& password) {
        auto& page = app->page;
        auto self = shared_from_this();
        try {
            // The server's stored certificate choice holds for this call too.
            bool insecure = user.trust_self_signed;
            // The server's entry wins over the flag kept with the account, which is just the
            // fallback when the store has no entry for this host.
            if (auto stored = app->store.get_server(user.host)) insecure = stored->trust_self_signed;
            // The result is dropped, but the order counts: an exception here ends the attempt
            // before the password is sent.
            rpc::session::version_info(
                user.host,
                {.http_user = user.http_user, .http_password = user.http_password, .insecure_ssl = insecure});
            auto result = rpc::session::authenticate(user.host, {.db = user.database,
                                                                 .login = user.username,
                                                                 .password = password,
                                                                 .http_user = user.http_user,
                                                                 .http_password = user.http_password,
                                                                 .insecure_ssl = insecure});
            // account_of fills in neither the web view id nor the push tokens, so they are carried
            // over from the old record before it is stored.
            DazoUser fresh = signin::account_of(result, insecure);
            fresh.webview_uuid = user.webview_uuid;
            fresh.fcm_token = user.fcm_token;
            fresh.ocn_token = user.ocn_token;
            // Stored before signed_in is posted, so the account is already saved and active when
            // the shell opens.
            app->store.upsert(fresh, {.make_active = true});
            asio::post(page.loop(), [self, fresh, insecure] { self->signed_in(fresh, insecure); });
        } catch (const rpc::RpcError& e) {
            log().warning("会话重新登录失败 host=%s db=%s login=%s err=%s", rpc::client::redact_userinfo(user.host),
                          user.database, user.username, e.what());
            // The text is copied into the handler because the exception is gone by the time the
            // loop runs it.
            asio::post(page.loop(), [self, text = std::string(e.what())] { self->fail(text); });
        } catch (const std::exception& e) {
            log().exception("会话重新登录失败 host=%s db=%s login=%s", rpc::client::redact_userinfo(user.host),
                            user.database, user.username);
            asio::post(page.loop(), [self, text = message_of(e)] { self->fail(text); });
        }
    }

    // On the UI loop, after the account is stored.
    void signed_in(const DazoUser& fresh, bool insecure) {
        close_dlg();
        try {
            app->show_shell(fresh);
            auto* store = &app->store;
            auto* page = &app->page;
            // The picture is fetched after the shell was asked for, so a slow download does not
            // hold it up. This worker captures the store and the page by pointer instead of the
            // Gate, so both must outlive it.
            app->page.run_thread([store, page, fresh, insecure] {
                auto b64 = signin::fetch_avatar(fresh, insecure);
                if (!b64 || b64->empty()) return;
                // Screen avatars are refreshed from the record the store returns; when it returns
                // none, they are left as they are.
                if (auto stored = store->update_details(fresh.key(), {.avatar = *b64}))
                    avatar_common::show_stored_picture(*page, *stored);
            });
        } catch (const std::exception& e) {
            // The dialog is gone: the user reads it in a snack bar.
            log().exception("会话重新登录后打开账户失败 host=%s", rpc::client::redact_userinfo(fresh.host));
            app->snack(message_of(e));
        }
    }
};

void build_and_show(AccountsHost& app, const DazoUser& user) {
    auto gate = std::make_shared<Gate>();
    gate->app = &app;
    gate->user = user;
    // The Gate owns the buttons and the buttons own their handlers, so a strong capture would form
    // a cycle that is never freed.
    std::weak_ptr<Gate> weak = gate;

    gate->pwd = ui::TextField::make();
    gate->pwd->set_label(_("Password"));
    gate->pwd->set_password(true);
    gate->pwd->set_can_reveal_password(true);
    gate->pwd->set_autofocus(true);
    gate->pwd->set_prefix_icon(ui::Icons::LOCK_OUTLINE);
    gate->pwd->set_props(core::theme::login_field_style());

    gate->err = ui::Text::make({.value = "", .size = 13, .color = ui::Colors::ERROR, .visible = false});
    gate->busy = ui::ProgressBar::make({.visible = false});
    gate->btn_cancel = ui::TextButton::make({.text = _("Cancel"), .on_click = [weak](ui::Event&) {
                                                 if (auto g = weak.lock()) g->close_dlg();
                                             }});
    gate->btn_ok = ui::FilledButton::make({
        .text = _("Log in"),
        .style = ui::json{{"bgcolor", ui::Colors::PRIMARY}, {"color", ui::Colors::ON_PRIMARY}},
        .on_click =
            [weak](ui::Event&) {
                if (auto g = weak.lock()) g->on_ok();
            },
    });

    const std::string who = !user.name.empty() ? user.name : user.username;
    auto dlg = ui::AlertDialog::make({
        .modal = true,
        .actions_alignment = ui::MainAxisAlignment::END,
        .title = ui::Text::make({.value = _("Session expired")}),
        .content = ui::Column::make({
            .spacing = 12,
            .tight = true,
            .controls = {ui::Text::make({.value = _("Please re-enter your password")}),
                         ui::Text::make(
                             {.value = who + "\n" + user.host, .size = 13, .color = ui::Colors::ON_SURFACE_VARIANT}),
                         gate->pwd, gate->busy, gate->err},
            .width = 320,
        }),
        .actions = {gate->btn_cancel, gate->btn_ok},
    });
    // This hands the Gate to the dialog. Without it the Gate would end with this function, and the
    // handlers' weak.lock() would find nothing.
    dlg->data = gate;
    gate->dlg = dlg;
    app.page.show_dialog(dlg);
}

}  // namespace

void open_repassgate_dialog(AccountsHost& app, const DazoUser& user) {
    // Controls are made and shown on the UI loop; a worker only asks for it.
    if (app.page.on_loop()) {
        build_and_show(app, user);
        return;
    }
    // The account is copied because the caller's reference may be gone when the loop gets to it;
    // the host is passed by address and must still exist then.
    asio::post(app.page.loop(), [a = &app, user] { build_and_show(*a, user); });
}

}  // namespace tessal::views::controls::account::repassgate
