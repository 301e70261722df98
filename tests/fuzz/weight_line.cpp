// Scale lines: the weight is the line's last number, always finite, and
// trailing units or status letters do not change it.
#include <cmath>

#include "services/weighport.hpp"
#include "tests/fuzz/check.hpp"

namespace wp = tessal::services::weighport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);
    auto w = wp::parse_weight_line(in);
    if (w) FUZZ_CHECK(std::isfinite(*w));  // a minus in front is the scale's sign
    if (in.find_first_of("\r\n") == std::string_view::npos) {
        FUZZ_CHECK(wp::parse_weight_line(std::string(in) + " kg") == w);
        FUZZ_CHECK(wp::parse_weight_line("  " + std::string(in) + "\r\n") == w);
    }
    // A reading the scale sends is read as sent.
    if (w && std::fabs(*w) < 1e6) {
        char line[64];
        std::snprintf(line, sizeof line, "ST,GS,+%011.3fkg", *w);
        auto again = wp::parse_weight_line(std::string_view(line));
        FUZZ_CHECK(again && std::fabs(*again - *w) < 1e-3);
    }
    // COM port names keep their form.
    auto com = wp::normalize_com_port(nlohmann::json(std::string(in)));
    if (!com.empty()) FUZZ_CHECK(wp::normalize_com_port(nlohmann::json(com)) == com);
    return 0;
}
