// A terminal takes UTF-8 as it is: the caller writes the bytes.
#include "platform/windows/console.hpp"

namespace tessal::platform::windows {

bool write_console_utf8(std::FILE*, std::string_view) { return false; }

}  // namespace tessal::platform::windows
