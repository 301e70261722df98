#pragma once
// The shell package: what the controller calls to open an account's shell.
#include "views/shell/page.hpp"

namespace tessal::views::shell {

using page::build;

}  // namespace tessal::views::shell
