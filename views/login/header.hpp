#pragma once
// The logo pane of the login view.
#include <vector>

#include "ui/control.hpp"

namespace tessal::views::login::header {

std::vector<ui::ControlPtr> build_header();

}  // namespace tessal::views::login::header
