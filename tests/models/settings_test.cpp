/*
 * Checks how settings are seeded from settings.csv, kept as text, read back as typed values and
 * written from several threads. A test prepares a Scratch directory and then opens a store on it;
 * with Scratch(false) it writes its own settings.csv first, because opening a store already reads
 * the seed. Typed reads interpret the text at the time of the call and fall back to the caller's
 * default. Stores opened on the same Scratch see the same rows, which lets a second open() stand
 * for a restart.
 */
#include "models/settings.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support.hpp"

using namespace tessal::models;
using namespace tessal::models::testing;
using settings::SettingsStore;

namespace {

std::unique_ptr<SettingsStore> open(const Scratch& s) { return SettingsStore::from_data_dir(s.db); }

}  // namespace

// Each key of the system as its readers read it, with the default they pass:
// the shipped seed must give the same answer as the reader's own default
// (or the documented seed where the reader passes none).
TEST(SettingsSeed, EveryKeyOfTheSystemWithItsDefault) {
    Scratch s;
    auto st = open(s);
    struct IntKey {
        const char* key;
        std::int64_t def;
    };
    for (auto [key, def] : std::vector<IntKey>{{"js_vevivi_port", 18069},
                                               {"log_retention_days", 7},
                                               {"device_screen_size", 0},
                                               {"device_screen_orientation", 0},
                                               {"escpos_cut_feed_lines", 6}}) {
        // Checked apart from the value, because a typed read would hide a missing row behind its
        // default.
        EXPECT_TRUE(st->get_param(key)) << key << " must be seeded";
        // The fallback is chosen to differ from the expected value, so a missing or unreadable row
        // cannot pass. For log_retention_days the call passes -1 and must get 7; for
        // device_screen_size, where 0 is expected, it passes 99.
        EXPECT_EQ(st->get_int(key, def == 0 ? 99 : -1), def) << key;
    }
    struct BoolKey {
        const char* key;
        bool def;
    };
    for (auto [key, def] : std::vector<BoolKey>{{"developer_mode", false},
                                                {"enable_logging", false},
                                                {"update_check_enabled", true},
                                                {"device_viewport_desktop", false}}) {
        EXPECT_TRUE(st->get_param(key)) << key << " must be seeded";
        // Same idea with the opposite default: update_check_enabled is read with false and must
        // still give true.
        EXPECT_EQ(st->get_bool(key, !def), def) << key;
    }
    // Compared as raw text without a default, so an empty seed such as theme_seed must exist as an
    // empty string and not be absent.
    struct TextKey {
        const char* key;
        const char* seed;
    };
    for (auto [key, seed] : std::vector<TextKey>{{"theme_seed", ""},
                                                 {"theme_mode", "light"},
                                                 {"default_lang", ""},
                                                 {"log_level", "info"},
                                                 {"update_server_url", ""},
                                                 {"update_channel", "stable"},
                                                 {"update_check_interval_hours", "12"},
                                                 {"taxcore_qr_erode", "0.5"},
                                                 {"escpos_fit_mode", "center"},
                                                 {"escpos_receipt_density", ""},
                                                 {"escpos_invoice_density", ""},
                                                 {"escpos_density", "100"}})
        EXPECT_EQ(st->get_param(key), std::optional<std::string>(seed)) << key;
}

TEST(SettingsSeed, AddsMissingKeysKeepsStoredValuesAndForceResets) {
    Scratch s(false);
    // Each line is one parsing case: blanks around key and value, no key, no comma, a repeated key
    // and a plain pair.
    s.seed("settings.csv",
           "key,value\n"
           "  padded  ,  spaced value  \n"
           ",skipped\n"
           "novalue\n"
           "twice,first\n"
           "twice,second\n"
           "plain,1\n");
    LogCapture logs;
    auto st = open(s);
    // Blanks are trimmed from the key but kept in the value.
    EXPECT_EQ(st->get_param("padded"), std::optional<std::string>("  spaced value  "));
    EXPECT_EQ(st->get_param("novalue"), std::optional<std::string>(""));
    // A normal start adds a key only if it is absent, so the second "twice" line finds the first
    // one's row and leaves it.
    EXPECT_EQ(st->get_param("twice"), std::optional<std::string>("first"));
    EXPECT_FALSE(st->get_param(""));
    st->set_param("plain", "user choice");
    st->set_param("own", "not in the seed");

    auto again = open(s);  // a later start
    EXPECT_EQ(again->get_param("plain"), std::optional<std::string>("user choice"));

    // Forcing overwrites line by line, so "plain" loses the user's choice and the last "twice"
    // line wins. Keys that the seed does not name, like "own", are left alone.
    again->init(true);
    EXPECT_EQ(again->get_param("plain"), std::optional<std::string>("1"));
    EXPECT_EQ(again->get_param("twice"), std::optional<std::string>("second"));
    EXPECT_EQ(again->get_param("own"), std::optional<std::string>("not in the seed"));
    // Two openings and one forced run give three lines. The count is that of the data lines in the
    // file, with the keyless and the repeated one included, and not of the rows written: the
    // second start reports 6 as well.
    EXPECT_EQ(logs.info(), (std::vector<std::string>{"本地系统参数已初始化 force=False count=6",
                                                     "本地系统参数已初始化 force=False count=6",
                                                     "本地系统参数已初始化 force=True count=6"}));
}

TEST(SettingsSeed, MissingSeedFileFailsAndWritesNothing) {
    Scratch s(false);
    s.seed("settings.csv", "key,value\na,1\n");
    // The first store opens while the seed still exists and stays open, so it can show afterwards
    // that the failed start left the changed value in place.
    auto st = open(s);
    st->set_param("a", "changed");
    std::filesystem::remove(s.data / "settings.csv");
    try {
        open(s);
        // Reached only if open() did not throw; FAIL() then leaves the test at once.
        FAIL() << "construction must fail without settings.csv";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
        EXPECT_NE(std::string(e.what()).find("settings.csv"), std::string::npos);
    }
    EXPECT_EQ(st->get_param("a"), std::optional<std::string>("changed"));
}

TEST(Settings, ReadingStoredTexts) {
    Scratch s(false);
    s.seed("settings.csv", "key,value\n");
    auto st = open(s);
    struct Case {
        std::optional<std::string> stored;  // none: no row
        bool bool_default;
        bool as_bool;
        std::int64_t int_default;
        std::int64_t as_int;
    };
    // A missing row and an empty text give the caller's default, but blanks alone count as a
    // value: "   " reads as false even with a default of true, as does an unknown word like
    // "maybe". Integers may have outer blanks, a sign and leading zeros, so "007" is 7. A fraction
    // or a number too large for 64 bits gives the default 5.
    std::vector<Case> cases = {
        {std::nullopt, true, true, 5, 5}, {"", true, true, 5, 5},
        {"True", false, true, 5, 5},      {"yes", false, true, 5, 5},
        {"1", false, true, 5, 1},         {"  ON  ", false, true, 5, 5},
        {"False", true, false, 5, 5},     {"0", true, false, 5, 0},
        {"maybe", true, false, 5, 5},     {"   ", true, false, 5, 5},
        {" 42 ", false, false, 5, 42},    {"-3", false, false, 5, -3},
        {"+8", false, false, 5, 8},       {"007", false, false, 5, 7},
        {"1.5", false, false, 5, 5},      {"99999999999999999999", false, false, 5, 5},
    };
    for (const auto& c : cases) {
        // Storing nullopt removes the row, so a single key can serve all cases without leftovers
        // from the one before.
        st->set_param("k", c.stored ? settings::SettingValue(*c.stored) : settings::SettingValue(std::nullopt));
        std::string what = c.stored ? "'" + *c.stored + "'" : "no row";
        EXPECT_EQ(st->get_bool("k", c.bool_default), c.as_bool) << what;
        EXPECT_EQ(st->get_int("k", c.int_default), c.as_int) << what;
        EXPECT_EQ(st->get_param("k"), c.stored) << what;
        // The text default stands in for a missing row only; a stored empty string is returned as
        // it is.
        EXPECT_EQ(st->get_param("k", "dflt"), c.stored.value_or("dflt")) << what;
    }
}

TEST(Settings, SetParamStoresTextFormsAndReturnsPrevious) {
    Scratch s(false);
    s.seed("settings.csv", "key,value\n");
    auto st = open(s);
    struct Case {
        settings::SettingValue value;
        std::optional<std::string> stored;
    };
    // The stored form keeps the type visible: 1.0 becomes "1.0" and not "1". String literals must
    // be held as text; taken as bool, "text" would be stored as "True".
    std::vector<Case> cases = {{true, "True"}, {false, "False"}, {7, "7"}, {-12L, "-12"},
                               {0.5, "0.5"},   {1.0, "1.0"},     {"", ""}, {"text", "text"}};
    for (const auto& c : cases) {
        EXPECT_EQ(settings::to_stored(c.value), c.stored);
        st->set_param("k", c.value);
        EXPECT_EQ(st->get_param("k"), c.stored);
    }
    // Removes the row left by the loop. From here on the return value matters: it is the text
    // before the call, even if the write changes nothing, and nullopt if there was no row.
    st->set_param("k", std::nullopt);
    EXPECT_EQ(st->set_param("fresh", "a"), std::nullopt);
    EXPECT_EQ(st->set_param("fresh", "a"), std::optional<std::string>("a"));  // unchanged
    EXPECT_EQ(st->set_param("fresh", "b"), std::optional<std::string>("a"));
    EXPECT_EQ(st->set_param("fresh", std::nullopt), std::optional<std::string>("b"));
    EXPECT_FALSE(st->get_param("fresh"));
    EXPECT_EQ(st->set_param("fresh", std::nullopt), std::nullopt);
    EXPECT_TRUE(st->get_bool("fresh", true));
    EXPECT_EQ(st->get_int("fresh", 5), 5);
    st->set_param("flag", true);
    EXPECT_EQ(st->get_int("flag", 3), 3);  // "True" is no integer
}

// Eight threads insert the same 25 race_ keys at about the same time, so several can find a key
// absent and try to add it. None of them may see that collision as an exception.
TEST(Settings, ThreadsInsertingTheSameNewKeyAllSucceed) {
    Scratch s(false);
    s.seed("settings.csv", "key,value\n");
    auto st = open(s);
    constexpr int threads = 8, rounds = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // An exception that left the thread function would end the whole process, so it is
                // counted here and judged after the join.
                try {
                    st->set_param("race_" + std::to_string(r), t);
                    st->set_param("counter_" + std::to_string(t), r);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Which thread wrote a race_ key last is open, so only its presence is checked. A counter_ key
    // has a single writer, whose last round is 24, so its value is certain.
    for (int r = 0; r < rounds; ++r) EXPECT_TRUE(st->get_param("race_" + std::to_string(r)));
    for (int t = 0; t < threads; ++t) EXPECT_EQ(st->get_int("counter_" + std::to_string(t), -1), rounds - 1);
}
