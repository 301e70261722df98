/*
 * Puts a way back to the stored accounts under the login form; the button keeps a raw pointer to
 * the host, which must therefore outlive it.
 */
#include "views/login/footer.hpp"

#include "controllers/app.hpp"
#include "core/translation/lingokit.hpp"
#include "models/store.hpp"
#include "ui/controls.hpp"

namespace tessal::views::login::footer {

std::vector<ui::ControlPtr> build_footer(controllers::app::AccountsHost& app) {
    if (app.store.all().empty()) return {};
    auto* a = &app;
    return {ui::TextButton::make({
        .text = _("Switch user"),
        .style = ui::json{{"color", ui::Colors::ON_PRIMARY}},
        .on_click = [a](ui::Event&) { a->show_accounts(); },
    })};
}

}  // namespace tessal::views::login::footer
