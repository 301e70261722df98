#pragma once
// UTF-8 text in another character set, as strict as iconv: text that does
// not map gives none, never '?'. iconv on Linux; on Windows the system's
// code pages, which know "GB18030", "GBK" and "UTF-8".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessal::platform {

std::optional<std::vector<std::uint8_t>> encode_strict(const std::string& in, const char* to);

}  // namespace tessal::platform
