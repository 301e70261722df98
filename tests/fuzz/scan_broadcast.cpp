// Scan broadcasts from a handheld scanner: a text is queued trimmed, a JSON
// text is searched for the code, and the queue stays bounded.
#include "core/text.hpp"
#include "services/codecast.hpp"
#include "tests/fuzz/check.hpp"

namespace cc = tessal::services::codecast;
using nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(tessal::fuzz::as_text(data, size));
    if (!tessal::fuzz::valid_utf8(text)) return 0;  // the platform hands over Java strings
    cc::clear_codes();

    cc::detail::on_broadcast({.data = text});
    std::string first = cc::pop_code();
    const std::string trimmed = tessal::core::text::trim(text);
    if (!trimmed.empty() && trimmed.front() != '{') FUZZ_CHECK(first == trimmed);
    FUZZ_CHECK(first == tessal::core::text::trim(first));
    FUZZ_CHECK(cc::pop_code().empty());  // one broadcast, at most one code

    // The text as the value of the code key of a structured broadcast.
    cc::detail::on_broadcast({.data = ordered_json{{"extras", {{"ScanCode", text}}}}});
    std::string code = cc::pop_code();
    FUZZ_CHECK(code == trimmed);

    // Many broadcasts: only the most recent codes are kept.
    for (std::size_t i = 0; i < cc::detail::MAX_QUEUE + 3; ++i) cc::push_code(std::to_string(i) + text);
    std::size_t kept = 0;
    std::string last;
    for (std::string c; !(c = cc::pop_code()).empty(); last = c) ++kept;
    FUZZ_CHECK(kept == cc::detail::MAX_QUEUE);
    FUZZ_CHECK(last == tessal::core::text::trim(std::to_string(cc::detail::MAX_QUEUE + 2) + text));
    return 0;
}
