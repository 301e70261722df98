#pragma once
// The one CSV reader (RFC 4180): fields separated by commas, quoted fields
// holding commas, line breaks and doubled quotes. A record ends at CR LF, LF
// or a lone CR; empty lines are no records. Reads without recursion, in one pass.
#include <string>
#include <string_view>
#include <vector>

namespace tessal::core::csv {

std::vector<std::vector<std::string>> read_records(std::string_view text);

}  // namespace tessal::core::csv
