// Text helpers: printf-style filling, numbers, base64, trimming and case.
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "tests/fuzz/check.hpp"

namespace t = tessal::core::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);
    const auto [fmt, rest] = tessal::fuzz::head_and_rest(in);

    // The format string is the catalogue's: any directive on any kind of value.
    const std::vector<t::Arg> args = {std::string(rest),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      -std::numeric_limits<double>::infinity(),
                                      1e308,
                                      std::numeric_limits<long long>::min(),
                                      std::numeric_limits<unsigned long long>::max(),
                                      "caf\xC3\xA9 \xE2\x82\xAC",
                                      true};
    std::string out = t::format(fmt, args);
    // Bounded: the directives, each at most a field or an argument (a real's digits at most ~320).
    std::size_t bound = fmt.size();
    for (const auto& a : args) bound += std::max<std::size_t>(t::MAX_FORMAT_FIELD, a.text.size() + 2) + 400;
    FUZZ_CHECK(out.size() <= bound);
    // Valid text in, valid text out: no width or precision cuts a character.
    if (tessal::fuzz::valid_utf8(fmt) && tessal::fuzz::valid_utf8(rest)) FUZZ_CHECK(tessal::fuzz::valid_utf8(out));
    // Without directives the text comes back with only %% folded.
    if (fmt.find('%') == std::string_view::npos) FUZZ_CHECK(out == fmt);

    // Numbers: what is read writes back to the same value.
    if (auto v = t::to_int(rest)) FUZZ_CHECK(t::to_int(std::to_string(*v)) == v);
    if (auto r = t::to_real(rest)) {
        FUZZ_CHECK(std::isfinite(*r));
        FUZZ_CHECK(t::to_real(t::text_of(nlohmann::json(*r))) == r);
    }

    // Base64 both ways.
    std::vector<std::uint8_t> bytes(rest.begin(), rest.end());
    FUZZ_CHECK(t::base64_decode_lenient(t::base64_encode(bytes)) == bytes);
    FUZZ_CHECK(t::base64_decode_lenient(rest).size() <= rest.size() * 3 / 4 + 1);

    // Trimming and case keep what they should.
    std::string trimmed = t::trim(rest);
    FUZZ_CHECK(t::trim(trimmed) == trimmed);
    FUZZ_CHECK(rest.find(trimmed) != std::string_view::npos);
    FUZZ_CHECK(t::lower(rest).size() == rest.size() && t::upper(rest).size() == rest.size());
    FUZZ_CHECK(t::iequals(t::lower(rest), t::upper(rest)));
    auto parts = t::split(rest, ',');
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "," : "") + parts[i];
    FUZZ_CHECK(joined == rest);

    // Named filling from a map leaves unknown names as they stand.
    std::string named = t::fill_named(fmt, nlohmann::json{{"name", std::string(rest)}});
    if (fmt.find('%') == std::string_view::npos) FUZZ_CHECK(named == fmt);
    return 0;
}
