// Log lines and browsing: level runs join back to the text, dates of file
// names read back, and the tail shown in settings keeps its bounds.
#include <unistd.h>

#include <fstream>

#include "core/journalkit.hpp"
#include "tests/fuzz/check.hpp"

namespace jk = tessal::core::journalkit;

namespace {
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

const std::string& scratch_file() {
    static const std::string path = [] {
        char name[] = "/tmp/tessal-fuzz-log-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        return std::string(name);
    }();
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);

    auto chunks = jk::iter_log_level_chunks(in);
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        joined += chunks[i].second;
        if (i) FUZZ_CHECK(chunks[i].first != chunks[i - 1].first);
    }
    FUZZ_CHECK(joined == in);

    if (auto day = jk::detail::parse_iso_date(in)) {
        FUZZ_CHECK(day->ok());
        FUZZ_CHECK(jk::detail::parse_iso_date(jk::detail::iso(*day)) == day);
    }
    if (auto level = jk::detail::record_line_level(in)) FUZZ_CHECK(!level->empty());

    // The tail of a log file with bounds taken from the first bytes.
    if (size < 3) return 0;
    const jk::ReadLogTailOptions options{
        .max_bytes = 1 + data[0] * 16,
        .max_lines = data[1] % 8 ? std::optional<std::int64_t>(data[1] % 8) : std::nullopt,
        .max_line_chars = data[2] % 5 ? data[2] % 40 : 0};
    {
        std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 3), static_cast<std::streamsize>(size - 3));
    }
    std::string tail = jk::read_log_tail(scratch_file(), options);
    FUZZ_CHECK(tessal::fuzz::valid_utf8(tail));
    // Each byte read becomes at most one U+FFFD, each cut line gains an ellipsis.
    FUZZ_CHECK(tail.size() <= static_cast<std::size_t>(options.max_bytes) * 3 + 8);
    if (options.max_lines) {
        std::size_t lines = 0;
        for (char c : tail) lines += c == '\n';
        FUZZ_CHECK(lines <= static_cast<std::size_t>(*options.max_lines) + 1);
    }
    if (options.max_line_chars > 0 && options.max_lines) {
        std::size_t start = 0;
        while (start < tail.size()) {
            auto end = tail.find('\n', start);
            if (end == std::string::npos) end = tail.size();
            FUZZ_CHECK(code_points(std::string_view(tail).substr(start, end - start)) <=
                       static_cast<std::size_t>(options.max_line_chars) + 1);
            start = end + 1;
        }
    }
    return 0;
}
