// The contact card's file-name stem of a contact name: at most 40 characters
// of letters, digits, "_", "-" and "." in valid UTF-8, so the card's file name
// is one path component on every system (no separator, drive, control byte,
// "." or ".."), and a stem cleaned again stays as it is.
#include <cctype>
#include <filesystem>

#include "core/desktop/peoplesave.hpp"
#include "core/text.hpp"
#include "tests/fuzz/check.hpp"

namespace ps = tessal::core::peoplesave;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(tessal::fuzz::as_text(data, size));
    const std::string stem = ps::detail::safe_stem(name);
    FUZZ_CHECK(stem.empty() == name.empty());
    FUZZ_CHECK(tessal::fuzz::valid_utf8(stem));
    FUZZ_CHECK(tessal::core::text::utf8_length(stem) <= 40);
    for (unsigned char c : stem) {
        FUZZ_CHECK(c >= 0x80 || std::isalnum(c) || c == '_' || c == '-' || c == '.');
    }
    FUZZ_CHECK(ps::detail::safe_stem(stem) == stem);

    // As the card file is named.
    const std::string file = "dazo_" + stem + "_0a1b2c.vcf";
    const std::filesystem::path p(file);
    FUZZ_CHECK(p.filename() == p && !p.has_root_name() && !p.has_parent_path());
    FUZZ_CHECK(file.find_first_of("/\\:") == std::string::npos);
    return 0;
}
