#pragma once
// JSON text from outside (a server, a page, a client): parsed with a bound on
// nesting, so that a small text cannot make the value too deep to copy, print
// or compare without running out of stack.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessal::core::jsonread {

// Far deeper than any reply or message the station reads.
inline constexpr std::size_t MAX_DEPTH = 512;

// The value, or nullopt when the text is not JSON or has more than max_depth
// arrays and objects inside one another.
std::optional<nlohmann::json> parse(std::string_view text, std::size_t max_depth = MAX_DEPTH);
// The value in one pass that appends runs of plain characters whole, or
// nullopt wherever the full parser must decide: an error, a BOM, a \u escape,
// a number out of range, a byte that is not UTF-8, more than max_depth
// containers inside one another. What it gives is what parse gives; parse
// tries it first. No recursion.
std::optional<nlohmann::json> read_plain(std::string_view text, std::size_t max_depth = MAX_DEPTH);
// The same, keeping the order of object members.
std::optional<nlohmann::ordered_json> parse_ordered(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// An answer as parse reads it once repaired the way a lenient decoder reads
// text: bytes that are not UTF-8 and escaped halves of a UTF-16 pair without
// their partner ("\ud800") both become U+FFFD.
std::optional<nlohmann::json> parse_repaired(std::string_view text, std::size_t max_depth = MAX_DEPTH);
// The text with each escaped lone surrogate written "\ufffd"; none when it holds none.
std::optional<std::string> repair_lone_surrogates(std::string_view text);

}  // namespace tessal::core::jsonread
