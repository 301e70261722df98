/*
 * Turns the store's recently used accounts into a popup menu: a row per account, then a divider
 * and an entry that opens the account list. Building reads the store and copies what each row
 * needs, so the menu is a snapshot and a later change shows only once it is built again. Picking a
 * row hands its account to accountroll::open_account.
 */
#include "views/controls/account/accountswap.hpp"

#include <algorithm>

#include "controllers/app.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "models/store.hpp"
#include "views/controls/account/accountroll.hpp"
#include "views/controls/account/avatar_common.hpp"

namespace tessal::views::controls::account::accountswap {

using controllers::app::AccountsHost;
using models::users::DazoUser;

namespace detail {

// With the default radius of 14 and the inset of 2, the initial is drawn at size 12.
ui::CircleAvatarPtr avatar(const DazoUser& u, AvatarOptions options) {
    return avatar_common::avatar_control(u, options.radius, 2);
}

}  // namespace detail

ui::PopupMenuButtonPtr build_accountswap(AccountsHost& app) {
    const std::vector<DazoUser> accounts = app.store.recent_webview_users();
    if (accounts.empty()) return nullptr;
    std::string active_key;
    // Only an active account with a non-blank session lends its key to the check mark below; one
    // whose session is blank is not marked as current.
    if (auto active = app.store.active(); active && !core::text::trim(active->session_id).empty()) {
        active_key = active->key();
    }

    // The click handlers outlive this call, so they hold the host by pointer, and the host must
    // outlive the menu. The account is captured by value because `accounts` is local.
    auto* a = &app;
    std::vector<ui::ControlPtr> items;
    for (const auto& u : accounts) {
        auto lines = ui::Column::make({
            .spacing = 0,
            .tight = true,
            .controls = {ui::Text::make({.value = u.display_name(),
                                         .size = 14,
                                         .weight = ui::FontWeight::W_500,
                                         .max_lines = 1,
                                         .overflow = ui::TextOverflow::ELLIPSIS}),
                         ui::Text::make({.value = u.host,
                                         .size = 12,
                                         .color = ui::Colors::ON_SURFACE_VARIANT,
                                         .max_lines = 1,
                                         .overflow = ui::TextOverflow::ELLIPSIS})},
            .expand = true,
        });
        items.push_back(ui::PopupMenuItem::make({
            .checked = u.key() == active_key,
            .on_click = [a, u](ui::Event&) { accountroll::open_account(*a, u); },
            .content =
                ui::Row::make({.spacing = 10, .tight = true, .controls = {detail::avatar(u), lines}, .width = 220}),
        }));
    }
    items.push_back(ui::PopupMenuItem::make());  // a divider
    items.push_back(ui::PopupMenuItem::make({
        .icon = ui::Icons::MANAGE_ACCOUNTS_OUTLINED,
        .on_click = [a](ui::Event&) { a->show_accounts(); },
        .content = ui::Text::make({.value = _("Manage accounts")}),
    }));
    return ui::PopupMenuButton::make({
        .icon = ui::Icons::SWITCH_ACCOUNT,
        .icon_color = ui::Colors::PRIMARY,
        .menu_position = ui::PopupMenuPosition::UNDER,
        .items = items,
        .tooltip = _("Recent visits"),
    });
}

}  // namespace tessal::views::controls::account::accountswap
