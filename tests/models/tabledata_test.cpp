/*
 * Feeds small CSV texts to load_csv and raw strings to as_bool and compares the results with
 * tables of expected values. A CSV text is first written into the data folder of a Scratch,
 * because load_csv takes a bare file name and looks it up in the folder that Scratch has set.
 */
#include "models/tabledata.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support.hpp"

using namespace tessal::models;
using namespace tessal::models::testing;
using tabledata::Row;

TEST(LoadCsv, QuotingAndLineEnds) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<Row> rows;
    };
    // A row maps column names to fields, so a short record simply lacks the later names, and
    // fields beyond the header have no name to be stored under. A line with nothing on it is
    // skipped, but a quoted empty field is a record with one empty value.
    std::vector<Case> cases = {
        {"plain LF", "a,b\n1,2\n3,4\n", {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}}},
        {"CR LF and no final line end", "a,b\r\n1,2\r\n3,4", {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}}},
        {"BOM is skipped", "\xEF\xBB\xBFkey,value\nx,y\n", {{{"key", "x"}, {"value", "y"}}}},
        {"quoted comma, line breaks and doubled quotes",
         "a,b\n\"1,5\",\"line one\r\nline two\nsaid \"\"hi\"\"\"\n",
         {{{"a", "1,5"}, {"b", "line one\r\nline two\nsaid \"hi\""}}}},
        {"no trimming of names or fields", " a ,b\n x ,\n", {{{" a ", " x "}, {"b", ""}}}},
        {"short row leaves columns absent", "a,b,c\n1\n", {{{"a", "1"}}}},
        {"extra fields unreachable", "a\n1,2,3\n", {{{"a", "1"}}}},
        {"empty lines skipped", "a,b\n\n1,2\n\r\n\n", {{{"a", "1"}, {"b", "2"}}}},
        // the reader the translation module shares: a lone CR ends the record there too
        {"lone CR line ends", "a,b\r1,2\r\r3,4", {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}}},
        {"lone CR inside quotes stays", "a\r\"x\ry\"\r", {{{"a", "x\ry"}}}},
        {"quoted empty field is a record", "a\n\"\"\n", {{{"a", ""}}}},
        {"header only", "a,b\n", {}},
        {"empty file", "", {}},
        {"non-ASCII text", "name\n简体中文\n", {{{"name", "简体中文"}}}},
    };
    for (const auto& c : cases) {
        // Without the shipped seeds, the folder holds just the file this case writes.
        Scratch s(false);
        s.seed("t.csv", c.text);
        EXPECT_EQ(tabledata::load_csv("t.csv"), c.rows) << c.what;
    }
}

TEST(LoadCsv, ShortRowGivesAbsentNotEmpty) {
    Scratch s(false);
    s.seed("t.csv", "code,name\nxx\n");
    auto rows = tabledata::load_csv("t.csv");
    ASSERT_EQ(rows.size(), 1u);
    // Asks for the key and not its value, since operator[] on a map would insert an empty text and
    // hide the difference.
    EXPECT_EQ(rows[0].count("name"), 0u);
}

TEST(LoadCsv, MissingFileAndBadTextFail) {
    Scratch s(false);
    try {
        tabledata::load_csv("nope.csv");
        FAIL() << "a missing file must not give rows";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
        EXPECT_NE(std::string(e.what()).find((s.data / "nope.csv").string()), std::string::npos);
    }
    // A folder of that name is no file either.
    std::filesystem::create_directories(s.data / "dir.csv");
    // A folder can exist under the requested name, so a plain existence check in the reader would
    // not be enough.
    EXPECT_THROW(tabledata::load_csv("dir.csv"), tessal::Error);
    // C3 opens a two-byte UTF-8 sequence, but 28 is an ordinary "(" and not a continuation byte,
    // so the text is invalid after a good header.
    s.seed("bad.csv", "a\n\xC3\x28\n");
    try {
        tabledata::load_csv("bad.csv");
        FAIL() << "invalid UTF-8 must fail";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
    }
}

TEST(AsBool, TheOneRule) {
    struct Case {
        std::optional<std::string> raw;
        bool def;
        bool expected;
    };
    // The default counts only for an absent or empty value. Three spaces are not empty, so they
    // give false even when the default is true. " YES " passes despite its spaces and capitals,
    // while "2", "y" and "t" are not accepted as true.
    std::vector<Case> cases = {
        {std::nullopt, true, true}, {"", true, true},    {std::nullopt, false, false}, {"   ", true, false},
        {" YES ", false, true},     {"On", false, true}, {"1", false, true},           {"true", false, true},
        {"2", true, false},         {"y", true, false},  {"t", true, false},           {"false", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tabledata::as_bool(c.raw, c.def), c.expected)
            << (c.raw ? "'" + *c.raw + "'" : "none") << " default " << c.def;
}
