#pragma once
// The translation function: an English message in, its text in the active
// language out (the message itself when there is no translation). Fills no
// placeholders: look the message up with them, then fill the result.
#include <string>
#include <string_view>

namespace tessal {

std::string _(std::string_view message);

}  // namespace tessal
