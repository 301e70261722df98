#pragma once
// The one splitter of web addresses: scheme, network location, path, query and
// fragment of an absolute or relative reference, and the host and port of a
// network location. It checks nothing; callers that must refuse malformed
// addresses do so on the parts.
#include <optional>
#include <string>
#include <string_view>

namespace tessal::core::address {

struct Parts {
    std::string scheme{};  // lower-cased, "" when none
    std::optional<std::string> netloc{};  // after "//", none when absent
    std::string path{};
    std::string params{};  // ";params" of the last path segment, when asked for
    std::string query{};
    std::string fragment{};
    bool is_relative() const { return scheme.empty() && !netloc; }
};

// Tabs and line breaks are dropped and leading blanks or control characters
// skipped first. `split_params`: cut ";params" off the last path segment.
Parts split(std::string_view text, bool split_params = false);

// Host of a network location: after the last "@", without port or brackets, lower-cased.
std::string host_of(std::string_view netloc);
// Port text of a network location ("" when none), after the host and its brackets.
std::string port_of(std::string_view netloc);

// The serialised web origin of a URL or origin text: lower-case scheme and
// host, the port only when it is not the scheme's default, no path. Empty
// when the text has no scheme and host.
std::string serialized_origin(std::string_view url);
// Whether a document at url belongs to origin (a serialised origin); an empty
// origin admits nothing, and neither does an address without one ("null").
bool is_of_origin(std::string_view url, std::string_view origin);

}  // namespace tessal::core::address
