#pragma once
// Seed files of the data folder (CSV with a header row) and the one yes/no
// rule for seed cells and stored settings.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace tessal::models::tabledata {

// One record: header name -> field text. A column missing from a short
// record is absent (not the empty text).
using Row = std::map<std::string, std::string>;

// The data folder: app_src_root()/data, fixed at first use.
const std::filesystem::path& DATA_DIR();

// Rows of DATA_DIR/filename in file order. A missing file raises
// tessal::Error (ErrorKind::not_found) naming the path; text that is not
// UTF-8 raises tessal::Error (ErrorKind::invalid).
std::vector<Row> load_csv(std::string_view filename);

// load_csv for a store's seeds. A file of which no row gives key_column a
// value (empty, or not the seed's columns) leaves the store without them: it
// is logged at WARNING with its path.
std::vector<Row> load_seed(std::string_view filename, std::string_view key_column);

// The one yes/no rule. Only none or the empty text gives the default: a text
// of blanks is a text, and reads false.
inline bool as_bool(std::string_view raw, bool default_value = false) {
    return raw.empty() ? default_value : core::text::as_bool(raw, false);
}
inline bool as_bool(const char* raw, bool default_value = false) {
    return raw ? as_bool(std::string_view(raw), default_value) : default_value;
}
inline bool as_bool(const std::optional<std::string>& raw, bool default_value = false) {
    return raw ? as_bool(std::string_view(*raw), default_value) : default_value;
}

namespace detail {
// RFC 4180 reading of a whole text (BOM already removed).
std::vector<Row> parse_csv(std::string_view text);
// Tests point the data folder at a scratch folder; empty restores the real one.
void set_data_dir(std::filesystem::path dir);
}  // namespace detail

}  // namespace tessal::models::tabledata
