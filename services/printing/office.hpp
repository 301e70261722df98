#pragma once
// Office printing, test page and cash drawer. For now this holds the printer-
// name resolution that the raw transports and the receipt entry call.
#include <string>

namespace tessal::services::printing::office {

// The operating system's queue name for a device: on Windows a Plug-and-Play
// path is replaced by the fallback name; elsewhere "cups:NAME" gives NAME.
std::string resolve_printer_name(const std::string& identifier, const std::string& fallback_name = "");

}  // namespace tessal::services::printing::office
