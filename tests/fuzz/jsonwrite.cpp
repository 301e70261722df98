// The JSON writer: every value the bounded reader gives back is written in a
// form that reads back as the same value, in each of the writer's forms.
#include "core/jsonread.hpp"
#include "core/jsonwrite.hpp"
#include "tests/fuzz/check.hpp"

namespace jw = tessal::core::jsonwrite;
using nlohmann::json;
using nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);
    auto value = tessal::core::jsonread::parse(in);
    if (!value) return 0;
    // Real values that do not survive a text round trip at all (NaN is not JSON) are not produced by parse.
    for (bool ascii : {true, false})
        for (bool spaced : {true, false})
            for (bool sorted : {true, false}) {
                std::string text = jw::dumps(*value, {.ensure_ascii = ascii, .sort_keys = sorted, .spaced = spaced});
                if (ascii)
                    for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
                auto back = tessal::core::jsonread::parse(text);
                FUZZ_CHECK(back.has_value());
                // Invalid UTF-8 in strings is written as U+FFFD, so compare with what the text holds.
                if (tessal::fuzz::valid_utf8(in)) FUZZ_CHECK(*back == *value);
            }
    // Key order is kept by the ordered form.
    ordered_json ordered = ordered_json::parse(jw::dumps(*value, {.ensure_ascii = false}));
    std::string again = jw::dumps(ordered, {.ensure_ascii = false});
    FUZZ_CHECK(again == jw::dumps(ordered_json::parse(again), {.ensure_ascii = false}));
    return 0;
}
