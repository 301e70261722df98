/*
 * Exports language catalogues as bytes and imports picked .po files, checking both through the
 * parser, the raw text and msgfmt. Each test starts from a Station, a scratch root whose seed
 * file, English list and source file it may change before the call. Export takes its messages from
 * en.po, or else the template, or else the sources, and adds the language's own translations.
 * Import joins the picked file with the current messages and, when merging, with the catalogue
 * already there. An imported file reaches the running translations through a later init_lingokit.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/translation/lingokit.hpp"
#include "tests/core/translation/lingokit_scratch.hpp"

namespace lk = tessal::core::translation::lingokit;
namespace lkd = tessal::core::translation::lingokit::detail;
using Map = std::map<std::string, std::string>;
using tessal::testing::catalogue;
using tessal::testing::LingokitRoot;
using tessal::testing::msgfmt_check;
using tessal::testing::read_file;
using tessal::testing::write_file;

namespace {

// The sorted map makes comparisons depend on messages and translations, not on their order in the
// file. Header and line endings are therefore checked on the raw text instead.
Map read_catalogue(const std::filesystem::path& p) {
    auto e = lkd::parse_po(read_file(p));
    return {e.begin(), e.end()};
}

Map parse_bytes(const std::vector<std::uint8_t>& bytes) {
    auto e = lkd::parse_po(std::string(bytes.begin(), bytes.end()));
    return {e.begin(), e.end()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A station with an English master list, its template and one source tree.
struct Station : LingokitRoot {
    // "New" occurs only in the source file and "Line\nbreak" only in en.po, so a result shows
    // which of the two lists it was built from. The zh_CN row has an empty iso_code on purpose,
    // and de_DE has no row at all.
    Station() {
        languages_csv("code,iso_code\nfr_FR,fr\nen_GB,en\nzh_CN,\n");
        po("en.po", catalogue({{"Save", ""}, {"Cancel", ""}, {"Line\nbreak", ""}}, "en"));
        write_file(root() / "core" / "a.cpp", "auto s = _(\"Save\"); auto c = _(\"Cancel\"); auto n = _(\"New\");\n");
    }
};

TEST(ExportPo, BuildsTheLanguageOverTheEnglishMasterList) {
    Station st;
    // "Gone" is absent from the English list, so its translation is dropped on export. "Cancel" is
    // in the list but not here, so it comes out empty.
    st.po("fr.po", catalogue({{"Save", "Enregistrer"}, {"Gone", "Parti"}}, "fr_FR"));
    const auto out = lk::export_po("fr_FR");
    EXPECT_EQ(out.file_name, "fr.po");
    EXPECT_EQ(parse_bytes(out.bytes), (Map{{"Save", "Enregistrer"}, {"Cancel", ""}, {"Line\nbreak", ""}}));
    const auto text = text_of(out.bytes);
    EXPECT_NE(text.find("\"Language: fr_FR\\n\""), std::string::npos);
    EXPECT_TRUE(text.ends_with("msgid \"Save\"\nmsgstr \"Enregistrer\"\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Export only returns bytes; the catalogue folder must not gain a file named after the full
    // code.
    EXPECT_FALSE(std::filesystem::exists(st.lingokit() / "fr_FR.po"));
}

TEST(ExportPo, LanguageWithoutCatalogueGivesABlankOneNamedByItsStem) {
    Station st;
    const auto out = lk::export_po("de_DE");
    EXPECT_EQ(out.file_name, "de.po");
    EXPECT_EQ(parse_bytes(out.bytes), (Map{{"Save", ""}, {"Cancel", ""}, {"Line\nbreak", ""}}));
    // A blank catalogue carries the stem "de" in its header, not the requested "de_DE".
    EXPECT_NE(text_of(out.bytes).find("\"Language: de\\n\""), std::string::npos);
}

TEST(ExportPo, WithoutEnglishCatalogueTheMessageListIsTheBase) {
    Station st;
    std::filesystem::remove(st.lingokit() / "en.po");
    st.po("fr.po", catalogue({{"Save", "Enregistrer"}}));
    // No template either: the sources below the root are the list.
    EXPECT_EQ(parse_bytes(lk::export_po("fr").bytes), (Map{{"Cancel", ""}, {"New", ""}, {"Save", "Enregistrer"}}));
    // With a template, the template is the list.
    st.po("pelmar.pot", lkd::format_po({{"Quit", ""}}, {.is_template = true}));
    // "Save" is translated in fr.po but missing from the template, so only "Quit" remains.
    EXPECT_EQ(parse_bytes(lk::export_po("fr").bytes), (Map{{"Quit", ""}}));
}

TEST(ExportPo, RefusesTheTemplateLanguage) {
    Station st;
    // All three spellings end at the stem "en": the first directly, en_GB through its seed row,
    // and en-GB.UTF-8 after its encoding is cut and its dash replaced.
    for (const char* code : {"en", "en_GB", "en-GB.UTF-8"}) {
        try {
            lk::export_po(code);
            ADD_FAILURE() << code;
        } catch (const tessal::Error& e) {
            EXPECT_STREQ(e.what(), "template language en is not exported");
            EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
        }
    }
    // en_US has no seed row and keeps its own stem, so it counts as an ordinary language and can
    // be exported.
    EXPECT_EQ(lk::export_po("en_US").file_name, "en_US.po");
}

TEST(ExportPo, ExportedCataloguesPassMsgfmt) {
    Station st;
    st.po("en.po", catalogue({{"Save", ""}, {"Tab\there", ""}, {"Two\nlines\n", ""}, {"Quote \"q\" \\", ""}}, "en"));
    // msgfmt rejects a pair in which only one side ends with a newline, so the French text ends
    // with one as its message does. The tab, quotes and backslash exercise the escaping.
    st.po("fr.po", catalogue({{"Save", "Enregistrer"}, {"Tab\there", "Tab\tici"}, {"Two\nlines\n", "Deux\nlignes\n"}}));
    for (const char* code : {"fr_FR", "zh_CN", "de"}) {
        const auto out = lk::export_po(code);
        const auto file = st.root() / "exported" / out.file_name;
        write_file(file, text_of(out.bytes));
        EXPECT_EQ(msgfmt_check(file), "") << code;
    }
}

TEST(ImportPo, MergesIntoTheLanguageCatalogue) {
    struct Case {
        const char* name;
        bool merge;
        Map expected;
    };
    // The file translates A, leaves B empty and brings C, which no source uses.
    const Map incoming = {{"A", "a-new"}, {"B", ""}, {"C", "c"}};
    // B was "b-old", but the file mentions it with an empty text, so even a merge clears it. D is
    // in neither the file nor the template and survives only the merge. Save, Cancel and Quit come
    // from the template as untranslated messages.
    const std::vector<Case> cases = {
        {"merge keeps what the file does not mention and clears what it leaves empty",
         true,
         {{"A", "a-new"}, {"B", ""}, {"C", "c"}, {"D", "d-old"}, {"Save", ""}, {"Cancel", ""}, {"Quit", ""}}},
        {"replace drops every present translation",
         false,
         {{"A", "a-new"}, {"B", ""}, {"C", "c"}, {"Save", ""}, {"Cancel", ""}, {"Quit", ""}}},
    };
    for (const auto& c : cases) {
        // A new station for each case, because the import overwrites fr.po and the second case
        // needs the old translations again.
        Station st;
        st.po("pelmar.pot", lkd::format_po({{"Save", ""}, {"Cancel", ""}, {"Quit", ""}, {"A", ""}, {"B", ""}},
                                           {.is_template = true}));
        st.po("fr.po", catalogue({{"A", "a-old"}, {"B", "b-old"}, {"D", "d-old"}}, "fr_FR"));
        const auto src = st.root() / "picked" / "fr_FR.po";
        write_file(src, catalogue(incoming, "fr_FR"));
        const auto written = lk::import_po("fr_FR", src, {.merge = c.merge});
        EXPECT_EQ(written, st.lingokit() / "fr.po") << c.name;
        EXPECT_EQ(read_catalogue(written), c.expected) << c.name;
        EXPECT_NE(read_file(written).find("\"Language: fr_FR\\n\""), std::string::npos) << c.name;
        // The logged count includes untranslated messages: 7 entries for the merge and 6 for the
        // replacement, which lacks D.
        EXPECT_TRUE(st.log().has("已导入语言包 lang=fr_FR iso=fr entries=" + std::to_string(c.expected.size()) +
                                 " path=" + written.string()))
            << c.name;
        EXPECT_EQ(msgfmt_check(written), "") << c.name;
    }
}

TEST(ImportPo, CreatesTheFolderAndLeavesNoTemporaryFiles) {
    Station st;
    std::filesystem::remove_all(st.lingokit());
    const auto src = st.root() / "picked.po";
    // In a PO file the empty msgid belongs to the header, so this entry must not turn up as a
    // message in the result.
    write_file(src, catalogue({{"Save", "Speichern"}, {"", "header-like"}}));
    const auto written = lk::import_po("de_DE", src);
    EXPECT_EQ(written, st.lingokit() / "de.po");
    // No template and no English catalogue: the sources give the current messages.
    EXPECT_EQ(read_catalogue(written), (Map{{"Save", "Speichern"}, {"Cancel", ""}, {"New", ""}}));
    std::vector<std::string> names;
    // Listing the whole folder catches leftovers under any name, not just an expected temporary
    // one.
    for (const auto& e : std::filesystem::directory_iterator(st.lingokit())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"de.po"});
}

// The missing source has to be noticed before the folder is created, or the failed import would
// leave an empty folder behind. The error text is the bare path.
TEST(ImportPo, MissingSourceFailsAndCreatesNothing) {
    Station st;
    std::filesystem::remove_all(st.lingokit());
    try {
        lk::import_po("fr_FR", st.root() / "nowhere.po");
        ADD_FAILURE();
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
        EXPECT_EQ(std::string(e.what()), (st.root() / "nowhere.po").string());
    }
    EXPECT_FALSE(std::filesystem::exists(st.lingokit()));
}

TEST(ImportPo, EnglishReadsTheFallBackAndWritesItsOwnStem) {
    Station st;
    std::filesystem::remove(st.lingokit() / "en.po");
    // With en.po gone, en_US.po serves as the present English catalogue. Its "Old" entry is
    // carried over because import merges by default, yet the result goes to en.po, which is then
    // found first.
    st.po("en_US.po", catalogue({{"Old", "Old one"}}));
    const auto src = st.root() / "en-import.po";
    write_file(src, catalogue({{"Save", "Store"}}));
    const auto written = lk::import_po("en", src);
    EXPECT_EQ(written, st.lingokit() / "en.po");
    EXPECT_EQ(read_catalogue(written), (Map{{"Old", "Old one"}, {"Save", "Store"}, {"Cancel", ""}, {"New", ""}}));
    EXPECT_EQ(lkd::resolve_po_file("en"), written);
}

TEST(ImportPo, ImportedCatalogueTakesEffectAtTheNextLoad) {
    Station st;
    const auto src = st.root() / "fr.po";
    write_file(src, catalogue({{"Save", "Enregistrer"}}));
    lk::import_po("fr_FR", src);
    lk::init_lingokit("fr_FR");
    EXPECT_EQ(tessal::_("Save"), "Enregistrer");
}

TEST(ImportPo, UnreadableFileWritesNothing) {
    Station st;
    st.po("fr.po", catalogue({{"Save", "Enregistrer"}}));
    const auto before = read_file(st.lingokit() / "fr.po");
    const auto src = st.root() / "bad.po";
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so reading fails. The
    // existing catalogue must still hold the same bytes afterwards.
    write_file(src, "msgid \"Save\"\nmsgstr \"\xC3\x28\"\n");
    EXPECT_THROW(lk::import_po("fr_FR", src), tessal::Error);
    EXPECT_EQ(read_file(st.lingokit() / "fr.po"), before);
}

}  // namespace
