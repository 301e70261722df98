/*
 * Follows a language from its raw code to the text returned by _(). init_lingokit takes the code
 * from its argument, PELMAR_LANG or LANG, normalises it, finds the catalogue by its stem or a
 * fallback name, and loads it for later lookups. The language, the loaded messages and the seed
 * table outlast a single call, so tests that depend on them set up their own LingokitRoot. Where
 * no translation is found, the message id itself is the answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/error.hpp"
#include "core/translation/lingokit.hpp"
#include "tests/core/translation/lingokit_scratch.hpp"

namespace lk = tessal::core::translation::lingokit;
namespace lkd = tessal::core::translation::lingokit::detail;
using tessal::_;
using tessal::testing::catalogue;
using tessal::testing::LingokitRoot;
using tessal::testing::ScratchEnv;

namespace {

TEST(Lingokit, BeforeAnyInitEverythingIsEnglishAndTheLanguageIsTheDefault) {
    LingokitRoot root;
    EXPECT_EQ(lk::get_lang(), "zh_CN");
    EXPECT_EQ(_("Save"), "Save");
}

// Outer spaces and the encoding after the dot are cut and dashes become underscores, but letter
// case and an "@" modifier stay. ".UTF-8" has nothing left after the cut, so it takes the default
// like an empty code; C and POSIX also mean the default.
TEST(Lingokit, NormalisesLanguageCodes) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "zh_CN"}, {"", "zh_CN"},       {"zh-CN.UTF-8", "zh_CN"}, {"de-AT", "de_AT"},
        {"EN-us", "EN_us"},      {"POSIX", "zh_CN"},  {"posix", "zh_CN"},       {" C ", "zh_CN"},
        {"C.UTF-8", "zh_CN"},    {".UTF-8", "zh_CN"}, {"  fr_FR  ", "fr_FR"},   {"pt_BR@euro", "pt_BR@euro"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(lkd::normalize_lang(raw), expected) << raw.value_or("<none>");
}

// A code shrinks when its region repeats the language in capitals, as in fr_FR. pt_BR differs in
// its letters, FR_fr has the case the wrong way round and es_ES_x has a third part, so these stay
// whole.
TEST(Lingokit, CollapsesCodesToTheirShortForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fr_FR", "fr"},    {"de_DE", "de"}, {"zh_CN", "zh_CN"},     {"pt_BR", "pt_BR"},
        {"FR_fr", "FR_fr"}, {"fr", "fr"},    {"es_ES_x", "es_ES_x"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(lk::get_iso_codes(code), expected) << code;
}

TEST(Lingokit, StemsComeFromTheLanguageSeedFile) {
    // The columns are found by their header names: here "name" comes first, while other tests
    // begin with "code". The quoted comma must not split the Chinese row, or its code would land
    // in the wrong column.
    LingokitRoot root;
    // A byte-order mark, quoting, a short row and a row without a code.
    root.languages_csv(
        "\xEF\xBB\xBF"
        "name,code,iso_code\n"
        "French,fr_FR,fr\n"
        "\"Chinese, simplified\",zh_CN,\n"
        "Portuguese, pt_PT \n"
        "Nothing,,xx\n"
        "English,en_GB,en\n");
    // A filled iso_code wins, so en_GB gives "en", while en_US has no row and stays whole. Rows
    // with a blank or absent iso_code fall back to shortening the code: pt_PT becomes "pt" and
    // zh_CN stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fr_FR", "fr"}, {"fr-FR", "fr"}, {"fr", "fr"},       {"zh_CN", "zh_CN"}, {"zh_cn", "zh_cn"},
        {"pt_PT", "pt"}, {"en_GB", "en"}, {"en_US", "en_US"}, {"de_DE", "de"},    {"xx", "xx"},
    };
    for (const auto& [code, stem] : cases) EXPECT_EQ(lk::resolve_po_stem(code), stem) << code;
    EXPECT_EQ(lk::po_path("fr_FR"), root.lingokit() / "fr.po");
    EXPECT_EQ(lk::pot_path(), root.lingokit() / "pelmar.pot");
}

TEST(Lingokit, MissingSeedFileIsRememberedUntilRestart) {
    LingokitRoot root;
    EXPECT_EQ(lk::resolve_po_stem("fr_FR"), "fr");
    EXPECT_EQ(lk::resolve_po_stem("zh_CN"), "zh_CN");
    root.languages_csv("code,iso_code\nfr_FR,francais\n");
    // The first lookup stored the fact that there was no file, so the new row is not seen and "fr"
    // still comes from shortening the code. After the reset the file is read and gives "francais".
    EXPECT_EQ(lk::resolve_po_stem("fr_FR"), "fr");
    lkd::reset_for_tests();
    EXPECT_EQ(lk::resolve_po_stem("fr_FR"), "francais");
}

TEST(Lingokit, UnreadableSeedFileFailsAndIsTriedAgain) {
    LingokitRoot root;
    // The byte 0xFF cannot occur in UTF-8. Unlike a missing file, a failed read is not remembered,
    // so the next lookup reads the corrected file without a reset.
    root.languages_csv("code,iso_code\nfr_FR,\xFF\n");
    EXPECT_THROW(lk::resolve_po_stem("fr_FR"), tessal::Error);
    root.languages_csv("code,iso_code\nfr_FR,fra\n");
    EXPECT_EQ(lk::resolve_po_stem("fr_FR"), "fra");
}

// An absent value means no argument or an unset variable. An empty string is a value that was
// given but is passed over for the next source.
struct EnvCase {
    std::optional<std::string> arg;
    std::optional<std::string> pelmar_lang;
    std::optional<std::string> lang;
    std::string expected;
};

TEST(Lingokit, ChoosesTheLanguageFromArgumentThenEnvironment) {
    const std::vector<EnvCase> cases = {
        {std::nullopt, std::nullopt, "C.UTF-8", "zh_CN"},
        {std::nullopt, std::nullopt, std::nullopt, "zh_CN"},
        {std::nullopt, std::nullopt, "POSIX", "zh_CN"},
        {std::nullopt, std::nullopt, "de-AT.UTF-8", "de_AT"},
        {std::nullopt, "fr-FR", "de_DE.UTF-8", "fr_FR"},
        {std::nullopt, "", "de_DE.UTF-8", "de_DE"},
        {"", "fr_FR", "de_DE", "fr_FR"},
        {"ja_JP", "fr_FR", "de_DE", "ja_JP"},
    };
    for (const auto& c : cases) {
        LingokitRoot root;
        // Both variables are set in every round, absent values included, because the environment
        // belongs to the process and would otherwise carry over from the case before.
        ScratchEnv::set("PELMAR_LANG", c.pelmar_lang);
        ScratchEnv::set("LANG", c.lang);
        EXPECT_EQ(lk::init_lingokit(c.arg), c.expected)
            << c.arg.value_or("<none>") << " / " << c.pelmar_lang.value_or("<unset>") << " / "
            << c.lang.value_or("<unset>");
        EXPECT_EQ(lk::get_lang(), c.expected);
    }
}

// An entry with an empty translation shows its message id, as an unknown message does, yet still
// counts towards the three entries in the log. Lookup minds letter case, so "save" does not find
// "Save".
TEST(Lingokit, LoadsTheCatalogueOfTheDefaultLanguage) {
    LingokitRoot root;
    root.po("zh_CN.po", catalogue({{"Save", "\u4fdd\u5b58"},
                                   {"Untranslated", ""},
                                   {"Signing in as %s", "\u6b63\u5728\u4ee5 %s \u767b\u5f55"}},
                                  "zh_CN"));
    EXPECT_EQ(lk::init_lingokit(), "zh_CN");
    EXPECT_EQ(_("Save"), "\u4fdd\u5b58");
    EXPECT_EQ(_("Untranslated"), "Untranslated");
    EXPECT_EQ(_("Not in the catalogue"), "Not in the catalogue");
    EXPECT_EQ(_("save"), "save");
    EXPECT_EQ(_("Signing in as %s"), "\u6b63\u5728\u4ee5 %s \u767b\u5f55");
    EXPECT_TRUE(
        root.log().has("已加载翻译 lang=zh_CN iso=zh_CN entries=3 path=" + (root.lingokit() / "zh_CN.po").string()));
}

TEST(Lingokit, FindsTheCatalogueThroughItsFallBacks) {
    struct Case {
        std::string lang;
        std::vector<std::string> files;
        std::optional<std::string> loaded;
    };
    // The file named by the stem comes before the one named by the full code, and plain "en" may
    // also use en_US.po. A catalogue of another language is no substitute: de_DE with only fr.po
    // present loads nothing.
    const std::vector<Case> cases = {
        {"fr_FR", {"fr.po", "fr_FR.po"}, "fr.po"},
        {"fr_FR", {"fr_FR.po"}, "fr_FR.po"},
        {"pt_PT", {"pt.po", "pt_PT.po"}, "pt.po"},
        {"pt_PT", {"pt_PT.po"}, "pt_PT.po"},
        {"en", {"en.po", "en_US.po"}, "en.po"},
        {"en", {"en_US.po"}, "en_US.po"},
        {"en", {}, std::nullopt},
        {"de_DE", {"fr.po"}, std::nullopt},
    };
    for (const auto& c : cases) {
        LingokitRoot root;
        root.languages_csv("code,iso_code\nfr_FR,fr\npt_PT,\n");
        // Each file translates "Save" to its own name, so the lookup shows which one was loaded.
        for (const auto& f : c.files) root.po(f, catalogue({{"Save", "from " + f}}));
        lk::init_lingokit(c.lang);
        EXPECT_EQ(_("Save"), c.loaded ? "from " + *c.loaded : "Save") << c.lang;
        if (!c.loaded) {
            const auto iso = lk::resolve_po_stem(c.lang);
            EXPECT_TRUE(root.log().has("未找到 .po，界面回落为英文 msgid lingokit=" + root.lingokit().string() +
                                       " lang=" + c.lang + " iso=" + iso))
                << c.lang;
        }
    }
}

TEST(Lingokit, SwitchingLanguageReplacesTheWholeCatalogue) {
    LingokitRoot root;
    root.po("fr.po", catalogue({{"Save", "Enregistrer"}, {"Only French", "Seulement"}}));
    root.po("de.po", catalogue({{"Save", "Speichern"}}));
    lk::init_lingokit("fr_FR");
    EXPECT_EQ(_("Only French"), "Seulement");
    lk::init_lingokit("de_DE");
    EXPECT_EQ(_("Save"), "Speichern");
    EXPECT_EQ(_("Only French"), "Only French");
    // There is no Japanese catalogue, and loading nothing must still remove the German messages.
    lk::init_lingokit("ja_JP");
    EXPECT_EQ(_("Save"), "Save");
}

// A failed load does not restore the previous state: the language is already "de" and the French
// messages are gone. A caller that catches the error sees message ids until another load succeeds.
TEST(Lingokit, UnreadableCatalogueFailsWithTheNewLanguageAndNoTranslations) {
    LingokitRoot root;
    root.po("fr.po", catalogue({{"Save", "Enregistrer"}}));
    root.po("de.po", "msgid \"Save\"\nmsgstr \"\xFF\"\n");
    lk::init_lingokit("fr");
    EXPECT_THROW(lk::init_lingokit("de"), tessal::Error);
    EXPECT_EQ(lk::get_lang(), "de");
    EXPECT_EQ(_("Save"), "Save");
}

// Each message has a value that names its language and number, so an answer mixed from two loads
// or taken from another message is recognised.
TEST(Lingokit, ReadersOnOtherThreadsSeeOnlyWholeCatalogues) {
    LingokitRoot root;
    std::map<std::string, std::string> fr, de;
    for (int k = 0; k < 200; ++k) {
        fr["m" + std::to_string(k)] = "fr" + std::to_string(k);
        de["m" + std::to_string(k)] = "de" + std::to_string(k);
    }
    root.po("fr.po", catalogue(fr));
    root.po("de.po", catalogue(de));
    // Both are atomic because the main thread and the four readers use them at the same time.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                for (int k = 0; k < 200; ++k) {
                    const std::string id = "m" + std::to_string(k);
                    const std::string got = _(id);
                    // The bare id is accepted too, since a reader may run before the first
                    // catalogue is loaded.
                    if (got != id && got != "fr" + std::to_string(k) && got != "de" + std::to_string(k)) ++bad;
                }
            }
        });
    // Even rounds load German and odd ones French. The last round is 39, so French stays loaded
    // and "m7" must finish as "fr7".
    for (int round = 0; round < 40; ++round) lk::init_lingokit(round % 2 ? "fr" : "de");
    stop = true;
    // Joining comes before the count is read, so no reader can still add to it, and a std::thread
    // destroyed while joinable would end the program.
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(_("m7"), "fr7");
}

TEST(Lingokit, DetectsLanguageTokensFromNameAndHeader) {
    LingokitRoot root;
    struct Case {
        std::string file;
        std::string text;
        std::vector<std::string> tokens;
    };
    // The name's token comes first, then the header's, without repeats: de.po with the header "de"
    // gives one. A template gives none, whatever its letter case. In x.po the Language value runs
    // over a line break and follows Language-Team, which must not be taken for it.
    const std::vector<Case> cases = {
        {"fr.po", catalogue({}, "fr_FR"), {"fr", "fr_FR"}},
        {"de.po", catalogue({}, "de"), {"de"}},
        {"pelmar.pot", catalogue({}), {}},
        {"PELMAR.POT", catalogue({}), {}},
        {"zh-CN.po", catalogue({}, "zh-CN"), {"zh_CN", "zh"}},
        {"x.po", "\"Language-Team: French\\n\"\n\"Language:\n   it_IT\\n\"\n", {"x", "it_IT"}},
        {"y.po", "# no header at all\n", {"y"}},
    };
    for (const auto& c : cases) {
        const auto path = root.root() / "picked" / c.file;
        tessal::testing::write_file(path, c.text);
        EXPECT_EQ(lk::detect_po_lang_tokens(path), c.tokens) << c.file;
    }
    EXPECT_THROW(lk::detect_po_lang_tokens(root.root() / "picked" / "missing.po"), tessal::Error);
}

}  // namespace
