/*
 * Builds one sorted list of port names, free of duplicates, from two optional sources. The
 * enumerate callback runs first, then the text values of the registry's serial map, and both pass
 * through the same exact-match duplicate check. Each source has its own exception handler, so a
 * failed listing still leaves the registry's names and the other way round. The final sort goes by
 * the number after the COM prefix.
 */
#include "platform/windows/comports.hpp"

#include <algorithm>
#include <limits>

namespace tessal::platform::windows {

namespace {

constexpr long long NO_COM_NUMBER = 9999;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), upper_char);
    return s;
}

bool starts_with_com(std::string_view s) {
    return s.size() >= 3 && upper_char(s[0]) == 'C' && upper_char(s[1]) == 'O' && upper_char(s[2]) == 'M';
}

// Takes the digits after the prefix without leading zeros: "COM010" gives 10 and "COM000" gives 0.
long long com_sort_number(const std::string& name) {
    if (!is_com_name(name)) return NO_COM_NUMBER;
    std::string_view rest(name);
    rest.remove_prefix(3);
    auto first = rest.find_first_not_of('0');
    if (first == std::string_view::npos) return 0;
    rest.remove_prefix(first);
    // Up to 17 digits fit a long long, so stoll cannot overflow; longer numbers share the largest
    // value.
    if (rest.size() > 17) return std::numeric_limits<long long>::max();
    return std::stoll(std::string(rest));
}

}  // namespace

bool is_com_name(std::string_view name) {
    return name.size() > 3 && starts_with_com(name) && std::all_of(name.begin() + 3, name.end(), is_digit);
}

std::vector<std::string> list_com_ports(const ListComPortsOptions& options) {
    std::vector<std::string> names;
    auto add = [&](const std::string& n) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    };
    if (options.enumerate) {
        try {
            for (const auto& n : options.enumerate())
                if (!n.empty()) add(n);
        } catch (...) {
            if (options.on_enumerate_error) options.on_enumerate_error();
        }
    }
    if (options.registry) {
        try {
            auto key = options.registry->open_local_machine("HARDWARE\\DEVICEMAP\\SERIALCOMM");
            for (unsigned i = 0;; ++i) {
                auto value = key->value_at(i);
                if (!value) break;
                // Upper case lets a registry "com3" match a listed "COM3", since add compares
                // exactly.
                if (value->text && is_com_name(*value->text)) add(upper(*value->text));
            }
            try {
                key->close();
            } catch (...) {
                // The names are read; a key that will not close loses nothing.
            }
        } catch (...) {
            // No registry key: the listing's names stand.
        }
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // By number COM2 comes before COM10; equal numbers, as in COM1 and COM01, fall back to
        // text order.
        auto na = com_sort_number(a), nb = com_sort_number(b);
        if (na != nb) return na < nb;
        return a < b;
    });
    return names;
}

}  // namespace tessal::platform::windows
