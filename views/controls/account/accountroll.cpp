/*
 * Shows the stored accounts as rows and lets the user open, remove or add one. Opening a row makes
 * that account active in the store and then goes to the shell or, without a session, to the
 * password gate. Removing goes through a confirmation dialog, after which the list is rebuilt or
 * the login screen appears. Row and dialog callbacks work on copies of the account or its key,
 * while the host is held by pointer and must outlive them.
 */
#include "views/controls/account/accountroll.hpp"

#include <algorithm>
#include <memory>

#include "controllers/app.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/store.hpp"
#include "ui/page.hpp"
#include "views/controls/account/avatar_common.hpp"
#include "views/controls/account/repassgate.hpp"
#include "views/controls/navigation.hpp"

namespace tessal::views::controls::account::accountroll {

namespace {

ui::ControlPtr current_badge() {
    return ui::Container::make({
        .bgcolor = "secondary_container",
        .border_radius = ui::border_radius::all(12),
        .padding = ui::padding::symmetric(10, 4),
        .content = ui::Text::make(
            {.value = _("Current"), .size = 12, .weight = ui::FontWeight::W_500, .color = "on_secondary_container"}),
    });
}

// The store is asked again after the removal, so the choice reflects what is left: of two
// accounts, removing one runs refresh, and removing the other shows the login screen. An empty
// refresh is allowed and leaves the current screen as it is.
void remove_account(AccountsHost& app, const std::string& key, const std::function<void()>& refresh) {
    app.store.remove(key);
    if (!app.store.all().empty()) {
        if (refresh) refresh();
    } else {
        app.show_login();
    }
}

// Removing is for good (the sealed session and passwords go with it): ask first.
void confirm_remove(AccountsHost& app, const DazoUser& u, std::function<void()> refresh) {
    auto* a = &app;
    // The buttons must close a dialog that can only be made after them, as it takes them as its
    // actions. They share this holder instead, which is filled once the dialog exists and before
    // it is shown.
    auto dlg = std::make_shared<ui::Ref<ui::AlertDialog>>();
    auto cancel = ui::TextButton::make({.text = _("Cancel"), .on_click = [a, dlg](ui::Event&) {
                                            if (auto d = dlg->current()) a->page.close(d);
                                        }});
    // Copied because u is only a reference, while the handler runs later, when the caller's
    // account may be gone.
    const std::string key = u.key();
    auto remove = ui::FilledButton::make({
        .text = _("Remove"),
        .style = ui::json{{"bgcolor", ui::Colors::ERROR}, {"color", "on_error"}},
        .on_click =
            [a, dlg, key, refresh](ui::Event&) {
                // The dialog is closed before the removal, because remove_account may replace the
                // screen under it with the rebuilt list or the login view.
                if (auto d = dlg->current()) a->page.close(d);
                remove_account(*a, key, refresh);
            },
    });
    auto message = core::text::fmt(_("Remove the account %s from this station?"), u.label());
    // Modal, so the question has to be answered with one of the two buttons.
    auto d = ui::AlertDialog::make({
        .modal = true,
        .actions_alignment = ui::MainAxisAlignment::END,
        .title = ui::Text::make({.value = _("Remove account")}),
        .content = ui::Column::make(
            {.spacing = 8, .tight = true, .controls = {ui::Text::make({.value = message})}, .width = 360}),
        .actions = {cancel, remove},
    });
    *dlg = d;
    app.page.show_dialog(d);
}

}  // namespace

void open_account(AccountsHost& app, const DazoUser& account) {
    // The store's record, fresher than the one a screen captured; that one
    // when the account is gone meanwhile.
    DazoUser activated = app.store.make_active(account.key()).value_or(account);
    // A session id made only of whitespace counts as none. The account has already been made
    // active at this point, so it stays the active one even if the user leaves the password gate
    // without signing in.
    if (!core::text::trim(activated.session_id).empty()) {
        app.show_shell(activated);
    } else {
        repassgate::open_repassgate_dialog(app, activated);
    }
}

ui::CircleAvatarPtr avatar(const DazoUser& u, AvatarOptions options) {
    return avatar_common::avatar_control(u, options.radius, 4);
}

namespace {

struct AccountRowOptions {
    // Called after a removal while accounts remain.
    std::function<void()> refresh{};
};

// Lays out avatar, two text lines and trailing controls, with the whole row clickable to open the
// account. The handlers copy u, since the vector it comes from ends with build(). A copy that has
// aged does little harm, because open_account looks the record up again by its key.
ui::ControlPtr account_row(AccountsHost& app, const DazoUser& u, AccountRowOptions options) {
    auto* a = &app;
    std::vector<ui::ControlPtr> trailing;
    if (u.active) trailing.push_back(current_badge());
    trailing.push_back(ui::IconButton::make({
        .icon = ui::Icons::DELETE_OUTLINE,
        .icon_color = ui::Colors::ERROR,
        .on_click = [a, u, refresh = options.refresh](ui::Event&) { confirm_remove(*a, u, refresh); },
        .tooltip = _("Remove account"),
    }));

    // Expanding gives the text all the width the avatar and trailing controls leave, which pushes
    // those controls to the right edge. Long names are cut to one line with an ellipsis, so row
    // heights stay even.
    auto lines = ui::Column::make({
        .spacing = 2,
        .controls = {ui::Text::make({.value = u.display_name(),
                                     .size = 16,
                                     .weight = ui::FontWeight::W_500,
                                     .max_lines = 1,
                                     .overflow = ui::TextOverflow::ELLIPSIS}),
                     ui::Text::make({.value = u.username + " \u00B7 " + u.host,
                                     .size = 13,
                                     .color = ui::Colors::ON_SURFACE_VARIANT,
                                     .max_lines = 1,
                                     .overflow = ui::TextOverflow::ELLIPSIS})},
        .expand = true,
    });
    std::vector<ui::ControlPtr> row{avatar(u), lines};
    // Order carries over from trailing: the badge of the active account comes first, then the
    // delete button, so the delete buttons line up across rows.
    for (auto& t : trailing) row.push_back(t);

    return ui::Container::make({
        .border = ui::border::all(1, ui::Colors::OUTLINE_VARIANT),
        .border_radius = ui::border_radius::all(12),
        .padding = ui::padding::symmetric(16, 12),
        .ink = true,
        .on_click = [a, u](ui::Event&) { open_account(*a, u); },
        .content =
            ui::Row::make({.spacing = 16, .vertical_alignment = ui::CrossAxisAlignment::CENTER, .controls = row}),
    });
}

}  // namespace

ui::ViewPtr build(AccountsHost& app) {
    auto* a = &app;
    // Refreshing means showing the accounts view afresh, which runs after a removal and reads the
    // store again, so the badge and rows match what is left.
    std::function<void()> refresh = [a] { a->show_accounts(); };
    const std::vector<DazoUser> users = app.store.all();

    std::vector<ui::ControlPtr> cards;
    // An empty store still gives a usable view: a notice takes the place of the rows, and the
    // header keeps its button for adding an account.
    if (users.empty()) {
        cards.push_back(ui::Text::make({.value = _("No accounts"), .color = ui::Colors::ON_SURFACE_VARIANT}));
    } else {
        for (const auto& u : users) cards.push_back(account_row(app, u, {.refresh = refresh}));
    }

    auto header = ui::Row::make({
        .spacing = 16,
        .vertical_alignment = ui::CrossAxisAlignment::CENTER,
        .controls = {ui::Text::make({.value = _("Manage accounts"),
                                     .size = 22,
                                     .weight = ui::FontWeight::BOLD,
                                     .max_lines = 1,
                                     .overflow = ui::TextOverflow::ELLIPSIS,
                                     .expand = true}),
                     ui::FilledButton::make({.text = _("Add account"),
                                             .icon = ui::Icons::PERSON_ADD,
                                             .on_click = [a](ui::Event&) { a->show_accountnew(); }})},
    });
    // Only this column scrolls. It expands to the height left under the header, so the title and
    // the add button stay in place however many accounts there are.
    auto list = ui::Column::make({.spacing = 8,
                                  .horizontal_alignment = ui::CrossAxisAlignment::STRETCH,
                                  .scroll = ui::ScrollMode::AUTO,
                                  .controls = cards,
                                  .expand = true});
    auto body = ui::Container::make({
        .padding = ui::padding::all(24),
        .content = ui::Column::make({.spacing = 16,
                                     .horizontal_alignment = ui::CrossAxisAlignment::STRETCH,
                                     .controls = {header, list},
                                     .expand = true}),
        .expand = true,
    });
    auto view = ui::View::make({.route = "/user-list", .padding = ui::padding::all(0)});
    return navigation::attach_primary_nav(app, view, {.selected_index = navigation::NAV_HOME, .body = body});
}

}  // namespace tessal::views::controls::account::accountroll
