#pragma once
// The renderer's style sheet as a template: global_css (client/gtk/theme.hpp)
// fills its ${…} placeholders from the palette and the theme's measures.
#include <string_view>

namespace tessal::client::gtk {

extern const std::string_view STYLESHEET;

}  // namespace tessal::client::gtk
