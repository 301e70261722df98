#include "views/controls/navigation.hpp"

#include <memory>

#include "controllers/app.hpp"
#include "ui/page.hpp"
#include "views/controls/language/tonguepicker.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/controls/navigation/footrail.hpp"
#include "views/controls/navigation/siderail.hpp"
#include "views/controls/theme/darkswitch.hpp"

namespace tessal::views::controls::navigation {

namespace {

int event_index(const ui::Event& e) {
    if (e.data.is_number()) return e.data.get<int>();
    if (e.control) return e.control->get_or("selected_index", 0);
    return 0;
}

void open_place(controllers::app::Navigation& app, int place) {
    switch (place) {
        case NAV_HOME:
            return app.show_home();
        case NAV_SERVICES:
            return app.show_services();
        case NAV_DEVICES:
            return app.show_devices();
        case NAV_SETTINGS:
            return app.show_settings();
        default:
            return;
    }
}

// The rail and the bar show where the user is: the client marks the chosen
// destination at once, and a view that stays (the kept shell, shown again
// from below other screens) would still mark it. Its own place goes back
// before the chosen one opens.
// `own` is filled in once the control is built.
ui::Handler keep_own_place(controllers::app::Navigation* app, std::shared_ptr<ui::json> own) {
    return [app, own](ui::Event& e) {
        const int place = event_index(e);
        if (e.control) {
            e.control->set("selected_index", *own);
            e.control->update();
        }
        open_place(*app, place);
    };
}

}  // namespace

bool is_desktop_nav(controllers::app::AppState& app) {
    auto p = app.page.platform();
    if (p == ui::PagePlatform::ANDROID || p == ui::PagePlatform::ANDROID_TV || p == ui::PagePlatform::IOS) return false;
    double w = app.page.width();
    // An emulated device gets the chrome of its own width, also while the
    // window still has (or keeps) another size.
    if (app.emulator && !app.emulator->desktop_mode()) w = app.emulator->content_size().first;
    // Before the client reports a size the window is the desktop one it opens with.
    return w <= 0 || w >= DESKTOP_NAV_MIN_WIDTH;
}

ui::ViewPtr attach_primary_nav(controllers::app::Navigation& app, ui::ViewPtr view, AttachPrimaryNavOptions options) {
    auto* a = &app;
    // "none" first: no place is current.
    int header_index = options.selected_index ? *options.selected_index : -1;
    std::vector<ui::ControlPtr> actions = {language::tonguepicker::build_tonguepicker(app),
                                           theme::darkswitch::build_darkswitch(app.page, &app.settings)};
    auto header = options.subtitle
                      ? crownrail::build_crownrail(
                            {.title = crownrail::title_for_nav(header_index),
                             .subtitle = *options.subtitle,
                             .leading = ui::Icon::make({.name = crownrail::icon_for_nav(header_index), .size = 24}),
                             .actions = actions,
                             .app = a})
                      : crownrail::build_header_for_nav(header_index, {.actions = actions, .app = a});
    auto body = ui::Container::make({.content = options.body, .expand = true});
    view->set_padding(ui::padding::all(0));
    view->set_spacing(0);
    view->set_appbar(header);

    std::optional<double> place;
    if (options.selected_index) place = *options.selected_index;
    auto own = std::make_shared<ui::json>();
    if (is_desktop_nav(app)) {
        auto rail = siderail::build_siderail({
            .selected_index = place,
            .on_change = keep_own_place(a, own),
            .on_settings = [a](ui::Event&) { a->show_settings(); },
            .extended = false,
        });
        *own = rail->get("selected_index");
        view->set_navigation_bar(nullptr);
        view->set_controls({ui::Row::make({
            .spacing = 0,
            .vertical_alignment = ui::CrossAxisAlignment::STRETCH,
            .controls = {rail,
                         ui::VerticalDivider::make({.thickness = 1, .color = ui::Colors::OUTLINE_VARIANT, .width = 1}),
                         body},
            .expand = true,
        })});
    } else {
        auto bar = footrail::build_footrail({.selected_index = place, .on_change = keep_own_place(a, own)});
        *own = bar->get("selected_index");
        view->set_navigation_bar(bar);
        view->set_controls({body});
    }
    return view;
}

}  // namespace tessal::views::controls::navigation
