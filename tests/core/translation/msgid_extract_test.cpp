/*
 * Checks how message ids travel from C++ sources into the template: reading one source text,
 * walking folders, and exporting the result as a .pot file. Most tests build a small tree below a
 * scratch root and compare exact lists of ids. The ShippedCatalogues tests read the real tree at
 * TESSAL_SOURCE_ROOT instead, so a new message in a source fails them until the template and the
 * catalogues hold it. The last test searches the sources with its own small scanner, because the
 * extractor passes over a non-literal argument without a word.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/translation/lingokit.hpp"
#include "tests/core/translation/lingokit_scratch.hpp"

namespace lk = tessal::core::translation::lingokit;
namespace lkd = tessal::core::translation::lingokit::detail;
using Ids = std::vector<std::string>;
using tessal::testing::LingokitRoot;
using tessal::testing::read_file;
using tessal::testing::write_file;

namespace {

// Ids are expected in source order, the outer call before the inner one. A call counts when its
// whole first argument is a literal, so an expression that merely begins with one, such as "a" +
// s, gives nothing.
TEST(MessageRule, CollectsLiteralFirstArgumentsOfUnderscoreCalls) {
    struct Case {
        const char* name;
        std::string source;
        Ids found;
    };
    // In the escape case \x41 and \101 are the same character: hexadecimal 41 and octal 101 are
    // both 65, the letter A. The raw string with delimiter d shows that )" inside the text does
    // not end it; the literal runs on to )d".
    const std::vector<Case> cases = {
        {"plain call", R"(auto t = _("Save");)", {"Save"}},
        {"qualified and member access", R"(tessal::_("A"); obj._("B"); ptr->_("C");)", {"A", "B", "C"}},
        {"further arguments ignored", R"(_("With %s", x); _(name); _(fmt("X %s", y));)", {"With %s"}},
        {"nested in another call and in another _",
         R"(show(_("Outer"), 1); _(_("Inner")); f(g(_("Deep"))))",
         {"Outer", "Inner", "Deep"}},
        {"operators and variables do not count",
         R"(_("a" + s); _(s + "b"); _(std::string("c")); _(42); _("x"[0]);)",
         {}},
        {"adjacent literals join",
         R"(_("Hello, "
                                    "world"); _(u8"caf\u00e9" "!"))",
         {"Hello, world", "caf\xC3\xA9!"}},
        {"escapes resolved",
         R"(_("Tab\tand\nline \"q\" \\ \x41\101 \u4fdd"))",
         {"Tab\tand\nline \"q\" \\ AA \xE4\xBF\x9D"}},
        {"raw strings", R"-(_(R"(C:\path "x")"); _(R"d(a)"b)d");)-", {"C:\\path \"x\"", "a)\"b"}},
        {"standard string suffixes", R"(_("Std"s); _("View"sv); _("Custom"_x);)", {"Std", "View"}},
        {"wide literals are not texts", R"(_(L"Wide"); _(u"Sixteen"); _(U"ThirtyTwo");)", {}},
        {"comments and other names skipped",
         "// _(\"Line comment\")\n/* _(\"Block\") */ __(\"Two\"); x_(\"Suffix\"); _x(\"Prefix\"); gettext(\"G\");",
         {}},
        {"literal inside a string is not a call", R"x(auto s = "_(\"Fake\")"; _("Real");)x", {"Real"}},
        {"char literals and digit separators", "char q = '\"'; int n = 1'000'000; _(\"After\");", {"After"}},
        {"empty message", R"(_(""))", {""}},
        {"declaration of _ itself", "std::string _(std::string_view message);", {}},
    };
    for (const auto& c : cases) {
        const auto got = lkd::msgids_of_source(c.source);
        // An empty optional means the source could not be read, while an empty list means it holds
        // no messages. ASSERT stops here because the next line dereferences the optional.
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.found) << c.name;
    }
}

TEST(MessageRule, UnterminatedConstructsAreSyntaxErrors) {
    // The whole source is refused, whatever calls it holds. A line break inside an ordinary
    // literal counts as unterminated too.
    for (const std::string source : {"_(\"open", "/* never closed _(\"A\")", "_(R\"x(raw", "_(\"line\nbreak\")", "'x"})
        EXPECT_FALSE(lkd::msgids_of_source(source).has_value()) << source;
}

struct Tree : LingokitRoot {
    void src(const std::string& rel, const std::string& text) const { write_file(root() / rel, text); }
};

// The ids come back without duplicates: "Save" stands in two files, and core/deep is reached both
// through core and as a root of its own. Code point order puts capitals first, so "Save" (S is 83)
// comes before "save" (s is 115). A dot folder such as .hidden and a folder named tests are
// walked, while .vexl and the file test_skipped.cpp are not. The root that does not exist adds
// nothing and raises no error.
TEST(ExtractMsgids, WalksEveryRootOnceInCodePointOrder) {
    Tree t;
    t.src("core/a.cpp", R"(_("Save"); _("save"); _("Apply");)");
    t.src("core/deep/.hidden/b.hpp", R"(_("Hidden"); _("Save");)");
    t.src("core/tests/c.cpp", R"(_("In a tests folder");)");
    t.src("core/test_skipped.cpp", R"(_("Skipped test file");)");
    t.src("core/.vexl/gen.cpp", R"(_("Build copy");)");
    t.src("core/notes.txt", R"(_("Not a source");)");
    // "Lost" stands before the unterminated comment, yet it is missing from the expected ids: a
    // file that cannot be read to its end gives none at all.
    t.src("core/broken.cpp", "_(\"Lost\"); /* unterminated");
    const Ids expected = {"Apply", "Hidden", "In a tests folder", "Save", "save"};
    EXPECT_EQ(lk::extract_msgids(lk::Roots{t.root() / "core", t.root() / "core" / "deep", t.root() / "missing"}),
              expected);
    EXPECT_TRUE(t.log().has("跳过无法解析的源文件 path=" + (t.root() / "core" / "broken.cpp").string()));
    // Naming the skipped folder as a root does not bring its files in either.
    EXPECT_EQ(lk::extract_msgids(lk::Roots{t.root() / "core" / ".vexl"}), Ids{});
}

// The byte FF cannot occur in UTF-8. Unlike a syntax error, which costs one file and a log
// message, bad encoding throws, and the good a.cpp does not save the run.
TEST(ExtractMsgids, InvalidSourceTextEndsTheExtraction) {
    Tree t;
    t.src("core/a.cpp", R"(_("Save");)");
    t.src("core/b.cpp", "_(\"\xFF\");");
    EXPECT_THROW(lk::extract_msgids(lk::Roots{t.root() / "core"}), tessal::Error);
}

TEST(ExtractMsgids, WithoutRootsReadsTheTemplateElseTheSourceFolders) {
    Tree t;
    t.src("core/a.cpp", R"(_("From core");)");
    t.src("views/v.cpp", R"(_("From views");)");
    t.src("tests/t.cpp", R"(_("From tests");)");
    const Ids scanned = {"From core", "From views"};
    // No argument and an empty list of roots mean the same. With no template present, both scan
    // the application's source folders, and the text below tests stays out.
    EXPECT_EQ(lk::extract_msgids(), scanned);
    EXPECT_EQ(lk::extract_msgids(lk::Roots{}), scanned);
    t.po("pelmar.pot", lkd::format_po({{"Zeta", ""}, {"Alpha", ""}}, {.is_template = true}));
    // Once the template exists it replaces the scan, so the ids from core and views are gone
    // although their files are still there.
    EXPECT_EQ(lk::extract_msgids(), (Ids{"Alpha", "Zeta"}));
}

TEST(ExportTemplate, WritesEveryMessageUntranslated) {
    Tree t;
    t.src("core/a.cpp", R"(_("Line\nbreak"); _("Quote \""); _("Save");)");
    const auto path = lk::export_template(std::nullopt, {.source_roots = lk::Roots{t.root() / "core"}});
    EXPECT_EQ(path, t.lingokit() / "pelmar.pot");
    const std::string text = read_file(path);
    // The expected text comes from format_po, so this compares the file byte for byte with the
    // writer's own output for the three ids.
    EXPECT_EQ(text, lkd::format_po({{"Line\nbreak", ""}, {"Quote \"", ""}, {"Save", ""}}, {.is_template = true}));
    // The line feed has to be written as backslash and n; a raw one would split the quoted string
    // across two lines.
    EXPECT_NE(text.find("msgid \"Line\\nbreak\""), std::string::npos);
    EXPECT_TRUE(t.log().has("已导出翻译模板 count=3 path=" + path.string()));
    EXPECT_EQ(tessal::testing::msgfmt_check(path), "");
}

// Finding no messages is no failure: the file is still written, and both missing folders above it
// are created.
TEST(ExportTemplate, NoMessagesGiveTheHeaderAloneInANewFolder) {
    Tree t;
    const auto dest = t.root() / "out" / "deeper" / "x.pot";
    EXPECT_EQ(lk::export_template(dest, {.source_roots = lk::Roots{t.root() / "empty"}}), dest);
    EXPECT_EQ(read_file(dest), lkd::format_po({}, {.is_template = true}));
    EXPECT_TRUE(t.log().has("已导出翻译模板 count=0 path=" + dest.string()));
}

// Extraction has to fail before the target is opened for writing, or the previous template would
// be lost.
TEST(ExportTemplate, FailedExtractionLeavesTheTargetAlone) {
    Tree t;
    t.src("core/b.cpp", "_(\"\xFF\");");
    t.po("pelmar.pot", "previous");
    EXPECT_THROW(lk::export_template(std::nullopt, {.source_roots = lk::Roots{t.root() / "core"}}), tessal::Error);
    EXPECT_EQ(read_file(t.lingokit() / "pelmar.pot"), "previous");
}

// The shipped template and catalogues hold every message of the station's
// sources and pass GNU gettext's checks.
TEST(ShippedCatalogues, AreCurrentAndValid) {
    const std::filesystem::path repo = TESSAL_SOURCE_ROOT;
    const auto wanted = lkd::scan_sources(lkd::source_folders(repo));
    const auto dir = repo / "lingokit";
    const auto pot = dir / "pelmar.pot";
    ASSERT_TRUE(std::filesystem::exists(pot));
    Ids in_pot;
    for (const auto& [id, str] : lkd::parse_po(read_file(pot))) in_pot.push_back(id);
    // Sorting leaves the contents as the one thing compared, not the order in which the file
    // stores them. The comparison works both ways: a message no source uses any more fails as well
    // as a missing one.
    std::sort(in_pot.begin(), in_pot.end());
    EXPECT_EQ(in_pot, wanted) << "run: cmake --build <build folder> --target lingokit-update";
    EXPECT_EQ(tessal::testing::msgfmt_check(pot), "");
    // The catalogues are named here because the loop below would pass on a folder without a single
    // .po file.
    for (const char* name : {"en.po", "zh_CN.po"}) ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".po") continue;
        std::set<std::string> have;
        for (const auto& [id, str] : lkd::parse_po(read_file(e.path()))) have.insert(id);
        // Extra ids in a catalogue are accepted, and so is an id with an empty translation; this
        // asks just for presence.
        for (const auto& id : wanted) EXPECT_TRUE(have.count(id)) << e.path() << " lacks " << id;
        EXPECT_EQ(tessal::testing::msgfmt_check(e.path()), "") << e.path();
    }
}

}  // namespace

namespace {

// The station's own seed file and catalogues: the default language loads the
// shipped Chinese catalogue, and English needs none.
TEST(ShippedCatalogues, DefaultLanguageLoadsTheChineseCatalogue) {
    LingokitRoot scratch;
    // This replaces the root set by the fixture, and the module is reset once more so that it
    // starts from the real tree. scratch.root() still names the scratch folder.
    tessal::testing::ScratchEnv::set("PELMAR_APP_ROOT", std::string(TESSAL_SOURCE_ROOT));
    lkd::reset_for_tests();
    EXPECT_EQ(lk::init_lingokit(), "zh_CN");
    EXPECT_EQ(tessal::_("Unable to log in"), "\u65e0\u6cd5\u767b\u5f55");
    // There is no file for the region, so en_US resolves to the catalogue of the plain language.
    EXPECT_EQ(lk::po_path("en_US"), std::filesystem::path(TESSAL_SOURCE_ROOT) / "lingokit" / "en.po");
    EXPECT_EQ(lk::init_lingokit("en_US"), "en_US");
    EXPECT_EQ(tessal::_("Unable to log in"), "Unable to log in");
    const auto out = lk::export_po("zh_CN");
    EXPECT_EQ(out.file_name, "zh_CN.po");
    // The exported bytes go to the scratch folder for checking, which leaves the real catalogues
    // as they are.
    const auto file = scratch.root() / out.file_name;
    write_file(file, std::string(out.bytes.begin(), out.bytes.end()));
    EXPECT_EQ(tessal::testing::msgfmt_check(file), "");
}

}  // namespace

namespace {

// A C++ source with comments blanked and every string or character literal
// emptied (its quotes kept), so that code can be searched for calls.
std::string code_only(const std::string& s) {
    // For example, f('"', _("Hi")); becomes f('', _(""));. The quote character no longer opens a
    // string, and the call still shows that its argument is a literal.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // The line feed that ends the comment is not consumed here; the next turn copies it.
        if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (s.compare(i, 2, "/*") == 0) {
            auto end = s.find("*/", i + 2);
            i = end == std::string::npos ? s.size() : end + 2;
            out += ' ';
        } else if (s[i] == 'R' && i + 1 < s.size() && s[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_'))) {
            // A raw string ends at its own delimiter, not at the first quote. For R"d(a)"b)d" the
            // delimiter is d, the closing text is )d" and the inner )" is passed over. Backslashes
            // mean nothing in it, so it must be handled before ordinary literals.
            auto open = s.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
            auto end = s.find(close, open);
            i = end == std::string::npos ? s.size() : end + close.size();
            out += "\"\"";
        } else if (s[i] == '"' || s[i] == '\'') {
            // A backslash takes the next character with it, so the quote in "\"" does not end the
            // literal early. That step can run past the end of the text, which the loop condition
            // catches.
            const char q = s[i++];
            while (i < s.size() && s[i] != q) i += s[i] == '\\' ? 2 : 1;
            ++i;
            out += q;
            out += q;
        } else {
            out += s[i++];
        }
    }
    return out;
}

}  // namespace

// Every text the screens translate is in the template (the message list takes
// literal arguments of `_` only) and has a Chinese translation, the language
// the station starts in.
TEST(ShippedCatalogues, EveryTranslatedTextIsALiteralWithAChineseTranslation) {
    const std::filesystem::path repo = TESSAL_SOURCE_ROOT;
    for (const auto& root : lkd::source_folders(repo)) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            const auto ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
            const std::string code = code_only(read_file(e.path()));
            for (std::size_t at = code.find("_("); at != std::string::npos; at = code.find("_(", at + 2)) {
                // A letter, digit or underscore in front means a longer name, such as x_( or __(,
                // and not a call of `_`.
                if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
                if (at >= 12 && code.compare(at - 12, 12, "std::string ") == 0) continue;  // the declaration of `_`
                // Blanks and line breaks may stand between the parenthesis and the argument. Since
                // code_only keeps the quotes of a literal, a quote found here means that a literal
                // begins.
                std::size_t arg = code.find_first_not_of(" \t\r\n", at + 2);
                const auto line = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
                EXPECT_TRUE(arg != std::string::npos && code[arg] == '"')
                    << e.path().string() << ":" << line << ": `_` of a non-literal text is in no catalogue";
            }
        }
    }
    std::map<std::string, std::string> zh;
    // The lookup zh[id] below creates an empty entry for an id the catalogue lacks, so missing and
    // untranslated messages fail the same check.
    for (auto& [id, str] : lkd::parse_po(read_file(repo / "lingokit" / "zh_CN.po"))) zh[id] = str;
    for (const auto& id : lkd::scan_sources(lkd::source_folders(repo)))
        EXPECT_FALSE(zh[id].empty()) << "zh_CN.po: no translation of \"" << id << "\"";
}
