/*
 * Follows languages from a CSV file into the database and back out through LanguageStore. Each
 * call of from_data_dir opens the database, adds a missing column and applies the seed file, so
 * calling it again plays a restart. Stored rows win over the file, which is why changes to order
 * and activity last. The tests on LanguageOps share six seeded languages whose names, iso codes
 * and sequences are chosen to collide, and their expected orders rest on exactly those rows.
 */
#include "models/languages.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support.hpp"

using namespace tessal::models;
using namespace tessal::models::testing;
using languages::Language;
using languages::LanguageStore;

namespace {

const char* HEADER = "code,name,iso_code,active,direction,sequence,decimal_point,thousands_sep\n";

std::vector<std::string> codes(const std::vector<Language>& ls) {
    std::vector<std::string> out;
    for (auto& l : ls) out.push_back(l.code);
    return out;
}

}  // namespace

TEST(LanguageSeed, ShippedFileSeedsActiveLanguages) {
    Scratch s;
    auto st = LanguageStore::from_data_dir(s.db);
    auto all = st->all();
    ASSERT_FALSE(all.empty());
    EXPECT_FALSE(st->get_installed().empty());
    auto zh = st->get("zh_CN");
    ASSERT_TRUE(zh);
    EXPECT_TRUE(zh->active);
    // find, unlike get, also accepts an iso code or stem in any letter case, so the shipped
    // English entry need not have "en" as its exact code.
    auto en = st->find("en");
    ASSERT_TRUE(en);
    EXPECT_EQ(en->po_stem(), "en");
}

TEST(LanguageSeed, CellRules) {
    Scratch s(false);
    // Text cells are trimmed, "yes", "1" and "on" switch a language on, and "no" or an empty cell
    // leaves it off. Directions are recognised in any case, "Left-To-Right" included. A sequence
    // that is not a whole number, such as "1.5" or "abc", becomes 0. Rows may stop before the last
    // columns.
    s.seed("languages.csv", std::string(HEADER) +
                                "  aa  ,  Alpha  ,,yes,  RTL  ,12,,\n"
                                "bb,Beta,  bb_iso ,no,Left-To-Right, 7 ,\",\", \n"
                                "cc,Gamma,   ,1,,-3\n"
                                "dd,Delta,,on,   ,1.5\n"
                                "ee,Epsilon,,,Auto,abc\n"
                                "   ,Blank code,,1,,\n"
                                "aa,Alpha again,,1,,99\n");
    LogCapture logs;
    auto st = LanguageStore::from_data_dir(s.db);
    struct Expect {
        const char* code;
        const char* name;
        const char* iso;
        bool active;
        const char* direction;
        std::int64_t sequence;
        const char* decimal_point;
        const char* thousands_sep;
        const char* po_stem;
    };
    // Only aa and bb have separator cells. A thousands separator that is present stays as it is,
    // whether empty or bb's single blank, which must not be trimmed; where the cell is missing it
    // reads ",".
    std::vector<Expect> expected = {
        {"aa", "Alpha", "aa", true, "rtl", 12, ".", "", "aa"},  // empty decimal point reads back "."
        {"bb", "Beta", "bb_iso", false, "ltr", 7, ",", " ", "bb_iso"},
        // an iso_code of blanks is stripped to empty without falling back; to_lang reads the code
        {"cc", "Gamma", "cc", true, "ltr", -3, ".", ",", "cc"},
        {"dd", "Delta", "dd", true, "ltr", 0, ".", ",", "dd"},  // blank direction stored empty, read "ltr"
        {"ee", "Epsilon", "ee", false, "auto", 0, ".", ",", "ee"},
    };
    for (const auto& e : expected) {
        auto l = st->get(e.code);
        ASSERT_TRUE(l) << e.code;
        EXPECT_EQ(l->name, e.name) << e.code;
        EXPECT_EQ(l->iso_code, e.iso) << e.code;
        EXPECT_EQ(l->active, e.active) << e.code;
        EXPECT_EQ(l->direction, e.direction) << e.code;
        EXPECT_EQ(l->sequence, e.sequence) << e.code;
        EXPECT_EQ(l->decimal_point, e.decimal_point) << e.code;
        EXPECT_EQ(l->thousands_sep, e.thousands_sep) << e.code;
        EXPECT_EQ(l->po_stem(), e.po_stem) << e.code;
    }
    // Seven rows leave five languages: the blank code is skipped and the second aa does not
    // replace the first. The logged count is that of the rows in the file, not of the languages
    // stored.
    EXPECT_EQ(st->all().size(), expected.size());
    EXPECT_EQ(logs.info(), std::vector<std::string>{"语言种子已就绪 count=7"});
    // The raw cells: blank iso_code and direction were stored empty.
    auto raw = st->engine()->read([](base::Session& ses) {
        SQLite::Statement q(ses.db(),
                            "SELECT iso_code, direction FROM local_languages WHERE code IN ('cc','dd') ORDER BY code");
        std::vector<std::string> v;
        while (q.executeStep()) v.push_back(q.getColumn(0).getString() + "|" + q.getColumn(1).getString());
        return v;
    });
    // An empty cell gets its default when it is stored, a cell of blanks does not. So cc's empty
    // direction is stored as "ltr" and dd's empty iso_code as "dd", while their blank cells end up
    // empty.
    EXPECT_EQ(raw, (std::vector<std::string>{"|ltr", "dd|"}));
}

TEST(LanguageSeed, StoredLanguagesKeepTheirValues) {
    Scratch s(false);
    s.seed("languages.csv", std::string(HEADER) + "aa,Alpha,,1,,0\nbb,Beta,,1,,1\n");
    {
        auto st = LanguageStore::from_data_dir(s.db);
        st->deactivate("bb");
        st->reorder({"bb", "aa"});
    }
    // For aa the file now has another name, off and sequence 5, and bb is absent. None of this
    // reaches the stored rows, where reorder left bb at 0 and aa at 1; only cc is inserted.
    s.seed("languages.csv", std::string(HEADER) + "aa,Renamed,,0,,5\ncc,Gamma,,1,,0\n");
    auto st = LanguageStore::from_data_dir(s.db);
    // the new cc shares sequence 0 with bb and sorts by name
    EXPECT_EQ(codes(st->all()), (std::vector<std::string>{"bb", "cc", "aa"}));
    auto aa = st->get("aa");
    EXPECT_EQ(aa->name, "Alpha");
    EXPECT_TRUE(aa->active);
    EXPECT_EQ(aa->sequence, 1);
    EXPECT_FALSE(st->get("bb")->active);  // not deleted although the file dropped it
}

TEST(LanguageSeed, DuplicateNameFailsTheWholeRun) {
    Scratch s(false);
    s.seed("languages.csv", std::string(HEADER) + "aa,Same,,1,,0\nbb,Same,,1,,0\n");
    EXPECT_THROW(LanguageStore::from_data_dir(s.db), SQLite::Exception);
    // A bare engine does the counting, because opening a LanguageStore would run the failing seed
    // again. Zero rows means that the language before the clash was rolled back with the rest.
    base::Engine e(s.db_file());
    auto n = e.read([](base::Session& ses) {
        SQLite::Statement q(ses.db(), "SELECT COUNT(*) FROM local_languages");
        q.executeStep();
        return q.getColumn(0).getInt();
    });
    EXPECT_EQ(n, 0);
}

TEST(LanguageSeed, MissingSequenceColumnIsAddedOnce) {
    Scratch s(false);
    // With only a header the seed adds nothing, so the checks below see just the row from the old
    // table.
    s.seed("languages.csv", std::string(HEADER));
    std::filesystem::create_directories(s.db);
    {
        base::Engine e(s.db_file());
        e.write([](base::Session& ses) {
            ses.exec(
                "CREATE TABLE local_languages (id INTEGER PRIMARY KEY, name VARCHAR(128) NOT NULL UNIQUE, "
                "code VARCHAR(32) NOT NULL UNIQUE, iso_code VARCHAR(32), active BOOLEAN, direction VARCHAR(8), "
                "date_format VARCHAR(32), time_format VARCHAR(32), week_start VARCHAR(8), grouping VARCHAR(32), "
                "decimal_point VARCHAR(8), thousands_sep VARCHAR(8))");
            ses.exec("INSERT INTO local_languages (name, code, active) VALUES ('Old', 'old', 1)");
        });
    }
    LogCapture logs;
    {
        auto st = LanguageStore::from_data_dir(s.db);
        auto old = st->get("old");
        ASSERT_TRUE(old);
        EXPECT_EQ(old->sequence, 0);
        EXPECT_EQ(old->iso_code, "old");
        EXPECT_EQ(old->direction, "ltr");
        EXPECT_EQ(old->thousands_sep, ",");  // NULL reads ","
    }
    LanguageStore::from_data_dir(s.db);
    // Two openings give one message about the added column and two about the seed, so the second
    // start found the column in place.
    EXPECT_EQ(logs.info(), (std::vector<std::string>{"local_languages 表已补列 sequence", "语言种子已就绪 count=0",
                                                     "语言种子已就绪 count=0"}));
}

TEST(LanguageSeed, MissingFileFails) {
    Scratch s(false);
    try {
        LanguageStore::from_data_dir(s.db);
        FAIL();
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
    }
}

// The store is built in SetUp because the seed file must exist first. The log capture already runs
// by then, so it also holds the seed message. As s is declared before st, it outlives the store
// that uses its directory.
class LanguageOps : public ::testing::Test {
protected:
    Scratch s{false};
    std::unique_ptr<LanguageStore> st;
    LogCapture logs;
    void SetUp() override {
        s.seed("languages.csv", std::string(HEADER) +
                                    "zh_CN,简体中文,zh_CN,1,,0\n"
                                    "de,deutsch,,1,,2\n"
                                    "fr,Français,,1,,2\n"
                                    "zz,Zulu,,0,,2\n"
                                    "pt_BR,Português,pt,1,,1\n"
                                    "xx,Other,PT_br,0,,3\n");
        st = LanguageStore::from_data_dir(s.db);
    }
};

TEST_F(LanguageOps, DisplayOrderIsSequenceThenBinaryName) {
    // equal sequence 2: "Français" < "Zulu" < "deutsch" (capitals first)
    EXPECT_EQ(codes(st->all()), (std::vector<std::string>{"zh_CN", "pt_BR", "fr", "zz", "de", "xx"}));
    EXPECT_EQ(codes(st->all({.active_only = true})), (std::vector<std::string>{"zh_CN", "pt_BR", "fr", "de"}));
    EXPECT_EQ(st->get_installed().front(), (std::pair<std::string, std::string>{"zh_CN", "简体中文"}));
}

// The token is trimmed and tried as an exact code before the comparison that ignores case. "PT"
// reaches pt_BR through its iso code, while "OTHER" finds nothing although xx has that name, since
// names are not searched.
TEST_F(LanguageOps, FindByCodeIsoOrStemInAnyCase) {
    struct Case {
        const char* token;
        std::optional<std::string> code;
    };
    std::vector<Case> cases = {
        {"zh_CN", "zh_CN"},
        {"  ZH_cn  ", "zh_CN"},
        {"PT", "pt_BR"},
        {"pt_br", "pt_BR"},  // code of pt_BR wins
        // xx's iso code is exactly PT_br, but only codes are looked up exactly:
        // the earlier pt_BR matches case-insensitively first
        {"PT_br", "pt_BR"},
        {"OTHER", std::nullopt},
        {"zz", "zz"},
        {"ZZ", "zz"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"nope", std::nullopt},
    };
    for (const auto& c : cases) {
        auto l = st->find(c.token);
        EXPECT_EQ(l ? std::optional<std::string>(l->code) : std::nullopt, c.code) << "'" << c.token << "'";
    }
}

TEST_F(LanguageOps, ReorderNumbersNamedThenTheRest) {
    // The unknown code is skipped and the second "fr" ignored, so fr gets 0 and de 1. The unnamed
    // ones follow in their former order: zh_CN 2, pt_BR 3, zz 4, xx 5.
    st->reorder({"fr", "xx_unknown", "fr", "de"});
    EXPECT_EQ(codes(st->all()), (std::vector<std::string>{"fr", "de", "zh_CN", "pt_BR", "zz", "xx"}));
    std::vector<std::int64_t> seqs;
    for (auto& l : st->all()) seqs.push_back(l.sequence);
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    st->reorder({});
    EXPECT_EQ(codes(st->all()), (std::vector<std::string>{"fr", "de", "zh_CN", "pt_BR", "zz", "xx"}));
    auto info = logs.info();
    // The last two entries are taken because the seed message comes before them. The count is the
    // length of the list passed in, so it is 4 although only two languages were moved.
    EXPECT_EQ(std::vector<std::string>(info.end() - 2, info.end()),
              (std::vector<std::string>{"语言顺序已更新 count=4", "语言顺序已更新 count=0"}));
}

TEST_F(LanguageOps, TheLastActiveLanguageCannotBeDeactivated) {
    EXPECT_FALSE(st->activate("nope"));
    EXPECT_FALSE(st->deactivate("nope"));
    EXPECT_TRUE(logs.warnings().empty());
    auto again = st->activate("de");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->active);
    // zz and xx start out inactive, so switching these three off leaves de as the last active
    // language.
    for (auto code : {"zh_CN", "pt_BR", "fr"}) EXPECT_FALSE(st->deactivate(code)->active) << code;
    EXPECT_EQ(st->get_installed().size(), 1u);
    // A refusal still returns the record, unchanged and active, and logs a warning. Callers must
    // look at its active flag, since an empty result means that the code is unknown.
    auto refused = st->deactivate("de");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->active);
    EXPECT_TRUE(st->get("de")->active);
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{"拒绝停用唯一可用语言 code=de"});
    EXPECT_FALSE(st->deactivate("zz")->active);  // already inactive, another is active: no refusal
    EXPECT_EQ(logs.warnings().size(), 1u);
    // A returned record is a copy.
    auto de = st->get("de");
    de->active = false;
    EXPECT_TRUE(st->get("de")->active);
}
