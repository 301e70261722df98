// Contact cards from a page's partner record: whatever the record holds, the
// card is one card of lines of at most 75 octets, and no value ends a line.
#include "core/desktop/peoplesave.hpp"
#include "core/error.hpp"
#include "core/jsonread.hpp"
#include "tests/fuzz/check.hpp"

namespace ps = tessal::core::peoplesave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);
    // The bridge hands the record on as its bounded reader read it.
    const auto payload = tessal::core::jsonread::parse(in);
    if (!payload) return 0;
    std::string card;
    try {
        card = ps::build_vcard(*payload);
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!payload->is_object());
        return 0;
    } catch (const tessal::Error&) {
        return 0;  // no name
    }
    FUZZ_CHECK(card.starts_with("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:"));
    FUZZ_CHECK(card.ends_with("\r\nEND:VCARD\r\n"));
    // Physical lines: CRLF-ended, at most 75 octets, no stray CR or LF.
    std::size_t begins = 0, ends = 0;
    for (std::size_t i = 0; i < card.size();) {
        const auto crlf = card.find("\r\n", i);
        FUZZ_CHECK(crlf != std::string::npos);
        const std::string_view line(card.data() + i, crlf - i);
        FUZZ_CHECK(line.size() <= 75);
        FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
        if (line == "BEGIN:VCARD") ++begins;
        if (line == "END:VCARD") ++ends;
        i = crlf + 2;
    }
    FUZZ_CHECK(begins == 1 && ends == 1);
    // Folding never splits a character.
    FUZZ_CHECK(tessal::fuzz::valid_utf8(card));
    return 0;
}
