/*
 * Builds the header of a screen in two forms: an app bar, and a fixed-height row for places where
 * the app bar cannot be used. A table of places supplies title, subtitle and icon by index;
 * build_header_for_nav looks them up and passes them to build_crownrail, which makes the title
 * block and appends the about button. appbar_as_bar then takes a finished app bar apart and lays
 * the same controls out in a row. Both forms share the bottom line and the default background, so
 * a screen looks alike in either.
 */
#include "views/controls/navigation/crownrail.hpp"

#include "core/translation/lingokit.hpp"
#include "views/controls/about.hpp"

namespace tessal::views::controls::navigation::crownrail {

namespace {

// The texts are calls of `_` on literals, made when shown: the message
// list is taken from literal arguments of `_` only.
using Text = std::string (*)();
// The texts are plain function pointers, so the lambdas in the table must not capture anything.
struct PlaceRow {
    Text title;
    Text subtitle;
    const char* icon;
};
// Index 0…3, then the defaults of any other index.
const PlaceRow PLACES[] = {
    {[] { return _("Home"); }, [] { return _("Overview"); }, ui::Icons::HOME},
    {[] { return _("Services"); }, [] { return _("Local device services"); }, ui::Icons::MISCELLANEOUS_SERVICES},
    {[] { return _("Devices"); }, [] { return _("Connected devices"); }, ui::Icons::DEVICES},
    {[] { return _("Settings"); }, [] { return _("App preferences"); }, ui::Icons::SETTINGS},
    {[] { return _("Dazo"); }, [] { return std::string(); }, ui::Icons::APPS},
};

// Index 3 gives Settings, while 4 and -1 both give the last row; attach_primary_nav passes -1 when
// no place is current. A new place needs its row before the defaults and both numbers here raised.
const PlaceRow& place(int index) { return index >= 0 && index <= 3 ? PLACES[index] : PLACES[4]; }

const char* const TITLE_WEIGHT = ui::FontWeight::W_500;

ui::json bottom_hairline() {
    return ui::border::only(std::nullopt, std::nullopt, std::nullopt, ui::border::side(1, ui::Colors::OUTLINE_VARIANT));
}

}  // namespace

std::string title_for_nav(int selected_index) { return place(selected_index).title(); }
// The default row has an empty subtitle, which build_title_block treats like a missing one, so
// that header shows its title alone.
std::string subtitle_for_nav(int selected_index) { return place(selected_index).subtitle(); }
std::string icon_for_nav(int selected_index) { return place(selected_index).icon; }

namespace {

ui::TextPtr title_text(const std::string& label) {
    return ui::Text::make({.value = label, .size = detail::TITLE_SIZE, .weight = TITLE_WEIGHT});
}

// Changes the padding on the given controls themselves, not on copies, and only for icon and popup
// menu buttons. Null entries are skipped here but still passed on to the row.
ui::RowPtr compact_header_actions(const std::vector<ui::ControlPtr>& actions) {
    for (auto& a : actions) {
        if (!a) continue;
        if (a->type() == ui::IconButton::TYPE || a->type() == ui::PopupMenuButton::TYPE)
            a->set("padding", ui::padding::all(detail::HEADER_ACTION_PADDING));
    }
    return ui::Row::make({.spacing = detail::HEADER_ACTION_SPACING,
                          .vertical_alignment = ui::CrossAxisAlignment::CENTER,
                          .tight = true,
                          .controls = actions});
}

}  // namespace

ui::ControlPtr build_title_block(const std::string& title, BuildTitleBlockOptions options) {
    if (!options.subtitle || options.subtitle->empty()) return title_text(title);
    return ui::Column::make({
        .spacing = 0,
        .alignment = ui::MainAxisAlignment::CENTER,
        .tight = true,
        .controls = {title_text(title), ui::Text::make({.value = *options.subtitle,
                                                        .size = detail::SUBTITLE_SIZE,
                                                        .color = ui::Colors::ON_SURFACE_VARIANT})},
    });
}

ui::AppBarPtr build_crownrail(BuildCrownrailOptions options) {
    ui::ControlPtr title;
    // A control is used as it is, and options.subtitle is then ignored. A null control matches
    // neither of the first two branches and gets the default title, as does an empty variant.
    if (auto* c = std::get_if<ui::ControlPtr>(&options.title); c && *c) title = *c;
    else if (auto* t = std::get_if<std::string>(&options.title))
        title = build_title_block(*t, {.subtitle = options.subtitle});
    else title = build_title_block("Dazo", {.subtitle = options.subtitle});

    std::vector<ui::ControlPtr> actions;
    if (options.actions) actions = *options.actions;
    // Added last, so it stands at the right end and is there even when the caller gives no
    // actions.
    actions.push_back(about::build_about_button(options.app));

    auto bar = ui::AppBar::make({
        .bgcolor = options.bgcolor ? *options.bgcolor : std::string(ui::Colors::SURFACE_CONTAINER),
        .center_title = false,
        .automatically_imply_leading = false,
        .elevation = 0,
        .title_spacing = 8,
        .title_text_style = ui::TextStyle{.size = detail::TITLE_SIZE, .weight = TITLE_WEIGHT},
        .shape = bottom_hairline(),
        .title = title,
        .leading = options.leading,
        .actions = actions,
    });
    // The width is set only if there is a leading control to hold.
    if (options.leading) bar->set_leading_width(40);
    return bar;
}

ui::AppBarPtr build_header_for_nav(int selected_index, BuildHeaderForNavOptions options) {
    return build_crownrail({
        .title = title_for_nav(selected_index),
        .subtitle = subtitle_for_nav(selected_index),
        .leading = ui::Icon::make({.name = icon_for_nav(selected_index), .size = 24}),
        .actions = std::move(options.actions),
        .app = options.app,
    });
}

// The row holds the app bar's own controls, so the app bar should not stay in the view beside it;
// wrap_view clears it right after this call. Its title_text_style is not carried over, so a title
// has to bring its own size and weight, as title_text does.
ui::ContainerPtr appbar_as_bar(const ui::AppBarPtr& appbar) {
    if (!appbar) return nullptr;
    std::string bg = appbar->bgcolor().value_or("");
    std::vector<ui::ControlPtr> row;
    if (auto l = appbar->leading()) row.push_back(l);
    if (auto t = appbar->title()) row.push_back(t);
    // Takes the free width and so keeps the actions at the right edge.
    row.push_back(ui::Container::make({.expand = true}));
    auto actions = appbar->actions();
    if (!actions.empty()) row.push_back(compact_header_actions(actions));
    // A missing background was turned into an empty string above, so both cases get the default
    // colour.
    return ui::Container::make({
        .bgcolor = bg.empty() ? std::string(ui::Colors::SURFACE_CONTAINER) : bg,
        .border = bottom_hairline(),
        .padding = ui::padding::only(8, 0, 8, 0),
        .content = ui::Row::make({.spacing = 8, .vertical_alignment = ui::CrossAxisAlignment::CENTER, .controls = row}),
        .height = HEADER_BAR_HEIGHT,
    });
}

}  // namespace tessal::views::controls::navigation::crownrail
