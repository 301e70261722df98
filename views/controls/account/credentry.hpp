#pragma once
// The credential group of the login form: database chooser, username, password.
#include <vector>

#include "ui/controls.hpp"

namespace tessal::views::controls::account::credentry {

struct AuthFields {
    ui::DropdownPtr database;
    // Shown and hidden in place of the dropdown, which stays visible inside it.
    ui::RowPtr database_row;
    ui::TextFieldPtr username;
    ui::TextFieldPtr password;

    // database_row, username, password.
    std::vector<ui::ControlPtr> controls() const;
};

AuthFields build_credentry();

}  // namespace tessal::views::controls::account::credentry
