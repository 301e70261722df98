#pragma once
// USB vendor and product numbers out of the identifiers the platforms give.
#include <string>
#include <string_view>

namespace tessal::core::device_discovery::hwtags {

// "VVVV:PPPP" in upper-case hexadecimal from a "VID_xxxx…PID_xxxx" identifier
// or a colon form "usb:…:vvvv:pppp"; "" when neither is recognised.
std::string parse_vid_pid(std::string_view text);

}  // namespace tessal::core::device_discovery::hwtags
