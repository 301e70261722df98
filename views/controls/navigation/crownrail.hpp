#pragma once
// The header bar of the station's screens, as an app bar or as a fixed-height
// row, and the numbering of the four primary places.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AppState;
}

namespace tessal::views::controls::navigation::crownrail {

// 0 Home, 1 Services, 2 Devices, 3 Settings.
using PrimaryPlace = int;

inline constexpr double HEADER_BAR_HEIGHT = 60;

// Translated at each call; an index outside 0…3 gets "Dazo", "" and "apps".
std::string title_for_nav(int selected_index);
std::string subtitle_for_nav(int selected_index);
std::string icon_for_nav(int selected_index);

struct BuildTitleBlockOptions {
    std::optional<std::string> subtitle = std::nullopt;
};
// The title text alone, or a column of title over subtitle. Translates nothing.
ui::ControlPtr build_title_block(const std::string& title, BuildTitleBlockOptions options = {});

// A text (a title block is made of it), a control used as it is, or none.
using TitleArg = std::variant<std::monostate, std::string, ui::ControlPtr>;

struct BuildCrownrailOptions {
    TitleArg title{};
    std::optional<std::string> subtitle = std::nullopt;
    ui::ControlPtr leading{};
    std::optional<std::vector<ui::ControlPtr>> actions = std::nullopt;  // the caller's list is not changed
    std::optional<std::string> bgcolor = std::nullopt;                  // none: surface-container
    controllers::app::AppState* app = nullptr;                          // for the about action only
};
ui::AppBarPtr build_crownrail(BuildCrownrailOptions options = {});

struct BuildHeaderForNavOptions {
    std::optional<std::vector<ui::ControlPtr>> actions = std::nullopt;
    controllers::app::AppState* app = nullptr;
};
ui::AppBarPtr build_header_for_nav(int selected_index, BuildHeaderForNavOptions options = {});

// The row form of an app bar (its own leading, title and actions moved into
// it); null for null.
ui::ContainerPtr appbar_as_bar(const ui::AppBarPtr& appbar);

namespace detail {
inline constexpr double TITLE_SIZE = 20;
inline constexpr double SUBTITLE_SIZE = 12;
inline constexpr double HEADER_ACTION_SPACING = 0;
inline constexpr double HEADER_ACTION_PADDING = 4;
}  // namespace detail

}  // namespace tessal::views::controls::navigation::crownrail
