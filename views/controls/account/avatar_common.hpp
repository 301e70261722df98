#pragma once
// What the home screen, the account list and the switcher share to draw an
// account's avatar.
#include <optional>
#include <string>

#include "models/users.hpp"
#include "ui/controls.hpp"

namespace tessal::views::controls::account::avatar_common {

// The first character of the name, else of the username, else "?", in
// capitals with full case mapping ("ß" gives "SS").
std::string initial_of(const models::users::DazoUser& u);
// The stored picture as base64 for the client, none when it holds none.
std::optional<std::string> picture_b64(const models::users::DazoUser& u);
// The stored picture, else the initial on the primary colour; the initial's
// size is the radius less `text_inset` (at least 10).
ui::CircleAvatarPtr avatar_control(const models::users::DazoUser& u, double radius, double text_inset);
// Gives the avatars of that account on the page's views the picture stored
// in `u` now (one downloaded after the screen was built). Any thread.
void show_stored_picture(ui::Page& page, const models::users::DazoUser& u);

}  // namespace tessal::views::controls::account::avatar_common
