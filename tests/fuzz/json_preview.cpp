// The JSON preview's reading of what a page or file hands it: bytes become a
// value or a printable text, only ReaderError escapes, and the tree builds.
#include "core/text.hpp"
#include "tests/fuzz/check.hpp"
#include "views/controls/display/datapeek.hpp"

namespace dp = tessal::views::controls::display::datapeek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    dp::Value v;
    try {
        v = dp::coerce_json_value(bytes);
    } catch (const dp::ReaderError&) {
        return 0;
    }
    const std::string in = std::string(tessal::fuzz::as_text(data, size));
    if (!tessal::fuzz::valid_utf8(in)) {
        // Undecodable bytes show as their printable representation, all ASCII.
        FUZZ_CHECK(v.is_string());
        const auto& s = v.get_ref<const std::string&>();
        FUZZ_CHECK(s.starts_with("b'") || s.starts_with("b\""));
        for (unsigned char c : s) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    }
    if (v.is_string()) FUZZ_CHECK(dp::format_json_leaf(v) == v.get<std::string>());
    // A value that is no text is shown as it is.
    if (!v.is_string()) FUZZ_CHECK(dp::coerce_json_value(v) == v);
    (void)dp::format_json_leaf(v);
    // The control shows the value coerced once more (a text that holds JSON is read).
    if (size <= 4096) {
        dp::Value shown;
        try {
            shown = dp::coerce_json_value(v);
        } catch (const dp::ReaderError&) {
            return 0;
        }
        auto peek = dp::DataPeek::make(v);
        FUZZ_CHECK(peek->value() == shown);
    }
    return 0;
}
