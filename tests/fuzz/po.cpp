// Catalogue files: whatever a PO text holds, the entries read from it are
// written so that reading the written file gives exactly those entries again.
#include <map>

#include "core/translation/lingokit.hpp"
#include "tests/fuzz/check.hpp"

namespace lk = tessal::core::translation::lingokit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);
    auto entries = lk::detail::parse_po(in);
    std::map<std::string, std::string> map;
    for (const auto& [id, str] : entries) {
        FUZZ_CHECK(!id.empty());
        FUZZ_CHECK(map.emplace(id, str).second);  // each msgid once
    }
    auto lang = lk::detail::header_language(in);
    for (bool is_template : {false, true}) {
        std::string written = lk::detail::format_po(map, {.lang = lang, .is_template = is_template});
        auto back = lk::detail::parse_po(written);
        FUZZ_CHECK(back.size() == map.size());
        std::size_t i = 0;
        for (const auto& [id, str] : map) {
            FUZZ_CHECK(back[i].first == id);
            FUZZ_CHECK(back[i].second == (is_template ? std::string() : str));
            ++i;
        }
        // The language written in the header reads back (a template names none).
        if (!is_template && lang) FUZZ_CHECK(lk::detail::header_language(written) == lang);
    }
    // One quoted line: what is unescaped escapes back to a line that reads the same.
    if (auto q = lk::detail::parse_quoted_line(in)) {
        auto again = lk::detail::parse_quoted_line("\"" + lk::detail::escape_po(*q) + "\"");
        FUZZ_CHECK(again == q);
    }
    return 0;
}
