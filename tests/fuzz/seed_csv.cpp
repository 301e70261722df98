// Seed CSV: any table written in the RFC 4180 form (every field quoted) reads
// back as the same rows, whatever its cells hold; raw input reads without
// anything escaping.
#include "models/tabledata.hpp"
#include "tests/fuzz/check.hpp"

namespace td = tessal::models::tabledata;

namespace {
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == sep) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);
    (void)td::detail::parse_csv(in);

    // The input as a table: records apart at \x02, cells apart at \x01.
    if (in.empty()) return 0;
    const bool crlf = in.front() & 1;
    std::vector<std::vector<std::string>> table;
    for (const auto& line : split(in.substr(1), '\x02')) table.push_back(split(line, '\x01'));
    std::string csv;
    for (const auto& rec : table) {
        for (std::size_t k = 0; k < rec.size(); ++k) {
            if (k) csv += ',';
            csv += '"';
            for (char c : rec[k]) csv += c == '"' ? std::string("\"\"") : std::string(1, c);
            csv += '"';
        }
        csv += crlf ? "\r\n" : "\n";
    }
    auto rows = td::detail::parse_csv(csv);
    FUZZ_CHECK(rows.size() == table.size() - 1);
    for (std::size_t r = 1; r < table.size(); ++r) {
        td::Row expected;
        for (std::size_t k = 0; k < table[0].size() && k < table[r].size(); ++k) expected[table[0][k]] = table[r][k];
        FUZZ_CHECK(rows[r - 1] == expected);
    }
    return 0;
}
