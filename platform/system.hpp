#pragma once
// The name of the operating system as the logic branches on it: "Windows",
// "Linux" or "Darwin". Tests may pose as another system to reach its branch.
#include <optional>
#include <string>
#include <string_view>

namespace tessal::platform {

std::string system_name();
bool is_windows();

// The file name of the program `stem` on this system ("tessal.exe" on
// Windows, "tessal" elsewhere): the build's system, never the override.
std::string program_file(std::string_view stem);

// Tests only: answer `name` instead of the real system until reset with none.
void set_system_name_override(std::optional<std::string> name);

}  // namespace tessal::platform
