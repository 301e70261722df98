/*
 * Pins down the catalogue text format from both sides. The reader tests give parse_po and its
 * helpers small texts and state what is accepted, dropped or taken as written; the writer tests
 * compare the text of format_po with exact strings. The round trips join the two: what format_po
 * writes must come back unchanged through parse_po and also satisfy msgfmt. A change to the
 * escaping on one side therefore needs its counterpart on the other.
 */
#include <gtest/gtest.h>

#include "core/translation/lingokit.hpp"
#include "tests/core/translation/lingokit_scratch.hpp"

namespace lkd = tessal::core::translation::lingokit::detail;
using Entries = lkd::PoEntries;

namespace {

// The header is the entry with the empty msgid, and its fields are lines of one msgstr, each
// ending in an escaped line feed. It names the language fr, so a test that compares against it has
// to pass that language.
const std::string HEADER =
    "# Translation of tessal.\n"
    "msgid \"\"\n"
    "msgstr \"\"\n"
    "\"Project-Id-Version: tessal\\n\"\n"
    "\"Language: fr\\n\"\n"
    "\"MIME-Version: 1.0\\n\"\n"
    "\"Content-Type: text/plain; charset=UTF-8\\n\"\n"
    "\"Content-Transfer-Encoding: 8bit\\n\"\n";

struct ParseCase {
    const char* name;
    std::string text;
    Entries expected;
};

TEST(PoReader, ReadsTheEntriesItKnowsAndSkipsTheRest) {
    // Entries are expected in file order. A repeated msgid takes the later translation but keeps
    // its first place: A=1, B=2, A=3 reads as A=3, B=2. A continuation line belongs to the keyword
    // before it even when that keyword is ignored; otherwise "%d files" would be added to the
    // msgid "one file". Literals such as "Schlie\xC3\x9F" "en" are split because a hexadecimal
    // escape in C++ would take the e as one more digit.
    const std::vector<ParseCase> cases = {
        {"empty text", "", {}},
        {"comments and blanks only", "# a\n\n#, fuzzy\n   \n", {}},
        {"header only", HEADER, {}},
        {"empty msgstr and missing msgstr", "msgid \"A\"\nmsgstr \"\"\nmsgid \"B\"\n", {{"A", ""}, {"B", ""}}},
        {"multi-line strings joined",
         "msgid \"\"\n\"Hello, \"\n\"world\"\nmsgstr \"\"\n\"Bonjour, \"\n  \"monde\"\n",
         {{"Hello, world", "Bonjour, monde"}}},
        {"second translation wins, first place kept",
         "msgid \"A\"\nmsgstr \"1\"\nmsgid \"B\"\nmsgstr \"2\"\nmsgid \"A\"\nmsgstr \"3\"\n",
         {{"A", "3"}, {"B", "2"}}},
        {"keyword followed by a tab is not a keyword", "msgid\t\"A\"\nmsgstr \"x\"\n", {}},
        {"only the first quoted string of a line", "msgid \"A\" \"B\"\nmsgstr \"x\" junk \"y\"\n", {{"A", "x"}}},
        {"fuzzy entry reads as an ordinary translation", "#, fuzzy\nmsgid \"A\"\nmsgstr \"a\"\n", {{"A", "a"}}},
        {"obsolete entries skipped", "#~ msgid \"Old\"\n#~ msgstr \"alt\"\nmsgid \"A\"\nmsgstr \"a\"\n", {{"A", "a"}}},
        {"plural entry keeps its singular, untranslated",
         "msgid \"file\"\nmsgid_plural \"files\"\nmsgstr[0] \"fichier\"\nmsgstr[1] \"fichiers\"\n",
         {{"file", ""}}},
        {"context ignored: entries collapse, last wins",
         "msgctxt \"menu\"\nmsgid \"Open\"\nmsgstr \"Ouvrir\"\nmsgctxt \"state\"\nmsgid \"Open\"\nmsgstr \"Ouvert\"\n",
         {{"Open", "Ouvert"}}},
        {"wrapped plural and context lines stay with their own keyword",
         "msgid \"Blocked extension\"\nmsgstr \"Blockierte Erweiterung\"\n"
         "msgctxt \"\"\n\"Label text to be used when\"\n\"the extension is blocked\"\n"
         "msgid \"\"\n\"one file\"\nmsgid_plural \"\"\n\"%d files\"\n"
         "msgstr[0] \"\"\n\"eine Datei\"\nmsgstr[1] \"\"\n\"%d Dateien\"\n"
         "msgid \"Close\"\nmsgstr \"\"\n\"Schlie\xC3\x9F\"\n\"en\"\n",
         {{"Blocked extension", "Blockierte Erweiterung"},
          {"one file", ""},
          {"Close",
           "Schlie\xC3\x9F"
           "en"}}},
        {"indented lines", "  \tmsgid \"A\"  \n\t msgstr \"a\"\t\n", {{"A", "a"}}},
        {"CRLF and CR line ends",
         "msgid \"A\"\r\nmsgstr \"a\"\r\nmsgid \"B\"\rmsgstr \"b\"\r",
         {{"A", "a"}, {"B", "b"}}},
        {"continuation before any keyword ignored", "\"stray\"\nmsgid \"A\"\nmsgstr \"a\"\n", {{"A", "a"}}},
        {"msgstr without msgid dropped", "msgstr \"lost\"\nmsgid \"A\"\nmsgstr \"a\"\n", {{"A", "a"}}},
        {"unterminated quote reads as empty", "msgid \"A\"\nmsgstr \"half\n", {{"A", ""}}},
        {"header entry never yielded", HEADER + "\nmsgid \"A\"\nmsgstr \"a\"\n", {{"A", "a"}}},
        {"raw line separator stays inside its string",
         "msgid \"a\xE2\x80\xA8"
         "b\"\nmsgstr \"c\xC2\x85"
         "d\"\n",
         {{"a\xE2\x80\xA8"
           "b",
           "c\xC2\x85"
           "d"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(lkd::parse_po(c.text), c.expected) << c.name;
}

TEST(PoReader, DecodesEscapesOrTakesTheStringRaw) {
    // An unknown escape such as \q stays while the rest is decoded, but a malformed known one
    // turns decoding off for the whole string: in \x4 and \n the valid \n stays as two characters.
    // The value 00110000 is one past the last code point, 10FFFF, and so counts as malformed.
    // Strings with a NUL inside are given their length, since a plain literal would end there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(a\\b\"c\'d)", "a\\b\"c'd"},
        {R"(\n\r\t\a\b\f\v)", "\n\r\t\a\b\f\v"},
        {R"(\q stays)", "\\q stays"},
        {R"(\101\60\0)", std::string("A0\0", 3)},
        {R"(\x41\u00e9\U0001F600)", "A\xC3\xA9\xF0\x9F\x98\x80"},
        {R"(\N{EM DASH}\N{latin small letter a})",
         "\xE2\x80\x94"
         "a"},
        // One malformed escape leaves the whole string as written.
        {R"(\x4 and \n)", R"(\x4 and \n)"},
        {R"(\u12 \t)", R"(\u12 \t)"},
        {R"(\U00110000)", R"(\U00110000)"},
        {R"(\N{NO SUCH CHARACTER NAME}\t)", R"(\N{NO SUCH CHARACTER NAME}\t)"},
        {R"(\N no braces)", R"(\N no braces)"},
        {std::string("nul\0\\t", 6), std::string("nul\0\\t", 6)},
        {"ends in \\", "ends in \\"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lkd::unescape(in), out) << in;

    EXPECT_EQ(lkd::parse_quoted_line(R"(msgid "a\"b" "c")"), "a\"b");
    // Two backslashes are one escaped backslash, so the quote after them closes the string. With a
    // single backslash, two lines below, the quote itself is escaped and the string never closes.
    EXPECT_EQ(lkd::parse_quoted_line(R"(x "a\\" b")"), "a\\");
    EXPECT_EQ(lkd::parse_quoted_line(R"(msgid "open)"), std::nullopt);
    EXPECT_EQ(lkd::parse_quoted_line(R"(msgid "a\")"), std::nullopt);
    EXPECT_EQ(lkd::parse_quoted_line("no quotes"), std::nullopt);
}

TEST(PoWriter, EmptyMappingIsTheHeaderAlone) {
    // No blank line follows the header when there are no entries.
    EXPECT_EQ(lkd::format_po({}, {.lang = "fr"}), HEADER);
    const std::string no_lang = lkd::format_po({});
    // Without a language the field is still written, with nothing after the colon.
    EXPECT_NE(no_lang.find("\n\"Language: \\n\"\n"), std::string::npos);
    EXPECT_TRUE(no_lang.ends_with("\"Content-Transfer-Encoding: 8bit\\n\"\n"));
}

TEST(PoWriter, SortsByCodePointAndSeparatesEntriesByOneBlankLine) {
    // B is 42 in hexadecimal, a is 61 and the two-byte letter starts with C3, hence this order; a
    // comes before ab because it is its prefix. Comparing UTF-8 byte by byte gives code point
    // order.
    const std::string text = lkd::format_po({{"ab", "3"}, {"a", "2"}, {"B", "1"}, {"\xC3\xA9", "4"}}, {.lang = "fr"});
    EXPECT_EQ(text, HEADER +
                        "\nmsgid \"B\"\nmsgstr \"1\"\n"
                        "\nmsgid \"a\"\nmsgstr \"2\"\n"
                        "\nmsgid \"ab\"\nmsgstr \"3\"\n"
                        "\nmsgid \"\xC3\xA9\"\nmsgstr \"4\"\n");
}

TEST(PoWriter, TemplateHasNoLanguageAndNoTranslations) {
    // The template flag overrides what the caller passes: both the language and the translation
    // given here must vanish.
    const std::string text = lkd::format_po({{"Save", "Enregistrer"}}, {.lang = "fr", .is_template = true});
    EXPECT_NE(text.find("\"Language: \\n\""), std::string::npos);
    EXPECT_NE(text.find("msgid \"Save\"\nmsgstr \"\"\n"), std::string::npos);
    EXPECT_EQ(text.find("Enregistrer"), std::string::npos);
}

TEST(PoWriter, LanguageCodeCannotAddLinesOfItsOwn) {
    // Written raw, the quote and line feeds in this code would close the Language string and start
    // an entry of their own, reading back as "Save" translated to "pwned". An empty result shows
    // that they stay inside the header.
    const std::string text = lkd::format_po({}, {.lang = "x\\n\"\nmsgid \"Save\"\nmsgstr \"pwned"});
    EXPECT_TRUE(lkd::parse_po(text).empty());
}

TEST(PoRoundTrip, WrittenTextsReadBackUnchanged) {
    // The digit after a control character is there because an octal escape takes up to three
    // digits: \1 followed by 7 would read back as the single character \17. The literal \n needs
    // its backslash doubled, or it would come back as a line feed.
    const std::map<std::string, std::string> entries = {
        {"back\\slash \"quoted\"", "contre\\oblique \u00abcit\u00e9\u00bb \"q\""},
        {"line one\nline two\n", "ligne un\nligne deux\n"},
        {"carriage\rreturn", "retour\rchariot"},
        {"tab\there", "tab\tici"},
        {"controls \x01\x02\x1b\x1c\x1d\x1e\x1f\v\f\a\b end", "c \x01\x02\x1b\x1c\x1d\x1e\x1f\v\f\a\b e"},
        {"digit after control \x01"
         "7",
         "x\x01"
         "7"},
        {"  blanks at both ends  ", "  espaces  "},
        {"literal \\n is not a line feed", "litt\u00e9ral \\n"},
        {"unicode breaks \xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9", "ruptures \xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9"},
        {"Save %s", "\u4fdd\u5b58 %s"},
        {"untranslated", ""},
    };
    const auto back = lkd::parse_po(lkd::format_po(entries, {.lang = "fr"}));
    EXPECT_EQ((std::map<std::string, std::string>(back.begin(), back.end())), entries);
    // The map above sorts its content and so hides the order of the file, which is checked on the
    // list itself.
    std::vector<std::string> order;
    for (const auto& [id, str] : back) order.push_back(id);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(PoRoundTrip, WrittenCatalogueWithTrickyEntriesPassesMsgfmt) {
    tessal::testing::ScratchEnv env;
    // With --check, msgfmt wants msgid and msgstr to agree on a final line feed, so the
    // translation of the two-line text ends in one too. The entry with the empty msgid must not be
    // written beside the header, as msgfmt refuses a msgid defined twice.
    const std::map<std::string, std::string> entries = {
        {"back\\slash \"quoted\"", "b\\s \"q\""},
        {"line one\nline two\n", "ligne un\nligne deux\n"},
        {"carriage\rreturn", "retour\rchariot"},
        {"tab\there \x01\x1f\v\f\a\b", "t\tx \x01\x1f\v\f\a\b"},
        {"\u4fdd\u5b58", "\u4fdd\u5b58"},
        {"", "the empty msgid belongs to the header"},
        {"untranslated", ""},
    };
    for (const bool is_template : {false, true}) {
        const auto file = env.dir() / (is_template ? "t.pot" : "t.po");
        tessal::testing::write_file(file, lkd::format_po(entries, {.lang = "fr", .is_template = is_template}));
        EXPECT_EQ(tessal::testing::msgfmt_check(file), "") << file;
    }
}

}  // namespace
