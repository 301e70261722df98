// Catalogue files: whatever a PO text holds, the entries read from it are
// written so that reading the written file gives exactly those entries again,
// and importing it puts exactly its translations into the language's catalogue.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/error.hpp"
#include "core/translation/lingokit.hpp"
#include "tests/fuzz/check.hpp"

namespace lk = tessal::core::translation::lingokit;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A scratch application root with a message list of two texts.
const fs::path& scratch_root() {
    static const fs::path root = [] {
        char name[] = "/tmp/tessal-fuzz-po-XXXXXX";
        fs::path dir = ::mkdtemp(name);
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "lingokit");
        write(dir / "data" / "languages.csv", "code,iso_code\nfr_FR,fr\nen_GB,en\n");
        write(dir / "lingokit" / "pelmar.pot",
              "msgid \"\"\nmsgstr \"\"\n\nmsgid \"Settings\"\nmsgstr \"\"\n\nmsgid \"Print\"\nmsgstr \"\"\n");
        ::setenv("PELMAR_APP_ROOT", dir.c_str(), 1);
        lk::detail::reset_for_tests();
        return dir;
    }();
    return root;
}

// Import: what the file translates is in the language's catalogue afterwards,
// beside the whole message list; a later merge of an empty file keeps it all.
void check_import(std::string_view in, const lk::detail::PoEntries& entries) {
    const fs::path src = scratch_root() / "incoming.po";
    write(src, in);
    fs::path target;
    try {
        target = lk::import_po("fr_FR", src, {.merge = false});
    } catch (const tessal::Error&) {
        return;  // not UTF-8 text
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }
    auto read = [&] {
        std::ifstream f(target, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::map<std::string, std::string> m;
        for (auto& [id, str] : lk::detail::parse_po(text)) m.emplace(id, str);
        return m;
    };
    const auto imported = read();
    FUZZ_CHECK(imported.count("Settings") && imported.count("Print"));
    for (const auto& [id, str] : entries) {
        auto it = imported.find(id);
        FUZZ_CHECK(it != imported.end() && it->second == str);
    }
    // An imported empty translation clears the present one and nothing else.
    write(src, "msgid \"Print\"\nmsgstr \"\"\n");
    lk::import_po("fr_FR", src, {.merge = true});
    auto cleared = imported;
    cleared["Print"] = "";
    FUZZ_CHECK(read() == cleared);
}

}  // namespace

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
    check_import(in, entries);

    // One quoted line: what is unescaped escapes back to a line that reads the same.
    if (auto q = lk::detail::parse_quoted_line(in)) {
        auto again = lk::detail::parse_quoted_line("\"" + lk::detail::escape_po(*q) + "\"");
        FUZZ_CHECK(again == q);
    }
    return 0;
}
