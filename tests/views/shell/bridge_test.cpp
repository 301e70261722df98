// What the shell reads of the page's bridge messages and what it answers:
// event texts, argument maps, chunked calls with their limits, the reply
// script and its snack text.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "views/shell/bridge.hpp"

namespace tessal::views::shell::bridge {
namespace {

using namespace std::chrono_literals;

// A map answers with its "message" member: null or missing gives the empty text, and 42 gives
// "42". A text is first tried as the JSON of such a map. Where that yields no usable message, the
// trimmed text itself comes back, so {"message": null} as text returns whole while the same map
// returns "". An empty message is a usable one. Blank text is the exception to the trimming and
// comes back with its three spaces.
TEST(ShellBridge, ConsoleTextOfEveryEventForm) {
    struct Case {
        const char* name;
        json data;
        std::string want;
    } cases[] = {
        {"map", {{"message", "hello"}, {"console_level", "log"}}, "hello"},
        {"map with null message", {{"message", nullptr}}, ""},
        {"map without message", {{"console_level", "warn"}}, ""},
        {"map with a number", {{"message", 42}}, "42"},
        {"JSON text of a map", R"(  {"message": "DAZO_VEVIVI:{}", "console_level": "log"} )", "DAZO_VEVIVI:{}"},
        {"JSON text whose message is null", R"({"message": null})", R"({"message": null})"},
        {"JSON text whose message is empty", R"({"message": ""})", ""},
        {"JSON text without the word", R"(  {"text": 1}  )", R"({"text": 1})"},
        {"broken JSON text with the word", R"( {"message": )", R"({"message":)"},
        {"plain text is trimmed", "  DAZO_VEVIVI:{\"a\":1}\n", "DAZO_VEVIVI:{\"a\":1}"},
        {"blank text stays as it is", "   ", "   "},
        {"a number", 12.5, "12.5"},
        {"none", nullptr, ""},
    };
    // The row's name is streamed into the failure text, and EXPECT_EQ lets the loop go on, so one
    // run shows the broken forms together.
    for (const auto& c : cases) EXPECT_EQ(console_text(c.data), c.want) << c.name;
}

TEST(ShellBridge, EventUrlOfEveryEventForm) {
    struct Case {
        const char* name;
        json data;
        std::string want;
    } cases[] = {
        {"text", "  https://erp.example.com:8069/web#action=1 ", "https://erp.example.com:8069/web#action=1"},
        {"map with url", {{"url", " https://a.example/web "}, {"message", "other"}}, "https://a.example/web"},
        {"map with an empty url", {{"url", ""}, {"message", "https://b.example/web"}}, "https://b.example/web"},
        {"map with neither", {{"progress", 3}}, ""},
        {"blank text", "   ", ""},
        {"a number", 7, ""},
        {"none", nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(event_url(c.data), c.want) << c.name;
}

// The near misses fix the limits of the filter: "PDF loaded" passes but "PDFloaded" does not, and
// "print   receipt" passes with three blanks between its words while "printer is warm" does not.
// The two zorv rows hold the prefix in both cases of its letters.
TEST(ShellBridge, WhichDiagnosticLinesAreLogged) {
    struct Case {
        std::string line;
        bool logged;
    } cases[] = {
        {"[pos] ready", true},
        {"DAZO_VEVIVI_PING", true},
        {"WV_LINUX size 10", true},
        {"boot WV_LINUX", true},
        {"PDF loaded", true},
        {"PDFloaded", false},
        {"Uncaught TypeError in x", true},
        {"zorv_POS opened", true},
        {"ZORV_print done", true},
        {"loading pdf.js worker", true},
        {"calling print file now", true},
        {"print   receipt", true},
        {"printer is warm", false},
        {"hello world", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_logged_console_line(c.line), c.logged) << c.line;
}

// Whatever the page sends, the result is an object, so the callers can look members up without
// asking for the type first. A text is parsed once: the text of a map gives that map, while the
// text "[1,2]", though valid JSON, gives the empty object just as a real array does.
TEST(ShellBridge, ArgumentMaps) {
    struct Case {
        const char* name;
        json raw;
        json want;
    } cases[] = {
        {"map", {{"format", "escpos"}}, {{"format", "escpos"}}},
        {"text of a map", R"({"a": [1, 2]})", {{"a", {1, 2}}}},
        {"text of an array", "[1,2]", json::object()},
        {"empty text", "", json::object()},
        {"blank text", "  \t", json::object()},
        {"broken text", "{\"a\":", json::object()},
        {"array", json::array({1}), json::object()},
        {"number", 5, json::object()},
        {"none", nullptr, json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_vevivi_args(c.raw), c.want) << c.name;
}

// Both limits are tested at their edge: nesting of exactly MAX_BRIDGE_DEPTH is read, one level
// more is refused. within_depth applies the same limit to a value that is already built.
TEST(ShellBridge, PageJsonHasDepthAndSizeLimits) {
    // The closing brackets match the opening ones, so the text is well formed and only its depth
    // can be the reason for the refusal.
    std::string deep(MAX_BRIDGE_DEPTH + 1, '[');
    deep += std::string(MAX_BRIDGE_DEPTH + 1, ']');
    EXPECT_FALSE(parse_page_json(deep));
    std::string ok(MAX_BRIDGE_DEPTH, '[');
    ok += std::string(MAX_BRIDGE_DEPTH, ']');
    ASSERT_TRUE(parse_page_json(ok));
    EXPECT_TRUE(within_depth(*parse_page_json(ok)));
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_page_json("{\"a\":\"" + std::string(500, '[') + "\\\"[\"}"));
    // The two quotation marks count as well: MAX_BRIDGE_TEXT letters between them make a text two
    // characters over the limit.
    EXPECT_FALSE(parse_page_json("\"" + std::string(MAX_BRIDGE_TEXT, 'x') + "\""));
    EXPECT_FALSE(parse_page_json("{oops"));

    // This value is built in memory and never goes through parse_page_json, so within_depth has to
    // find the excess by itself.
    json nested = json::object();
    json* at = &nested;
    // Assignment returns a reference to the new inner object, and the pointer steps down to it.
    // After the loop the root holds MAX_BRIDGE_DEPTH + 5 objects, one inside the other.
    for (int i = 0; i < MAX_BRIDGE_DEPTH + 5; ++i) at = &((*at)["k"] = json::object());
    EXPECT_FALSE(within_depth(nested));
    EXPECT_TRUE(within_depth(json{{"a", {1, 2, {{"b", 3}}}}}));
}

// A call the parser refuses as a whole still names its callback id when the
// members before it can be stepped over.
TEST(ShellBridge, CallbackIdOfACallThatDoesNotParse) {
    const struct {
        const char* name;
        std::string text;
        std::optional<json> id;
    } cases[] = {
        {"a number out of range after it", R"({"method":"posPrintReceipt","callbackId":"c1","args":{"n":1e400}})",
         "c1"},
        {"a lone surrogate before it", R"({"args":{"t":"a\ud800","l":[1,{"x":"}]"}]},"callbackId":42})", 42},
        {"blanks and an escaped quote", "{ \"m\\\"\" : \"x\" ,\n \"callbackId\" : \"c 2\" , \"n\": 1e999}", "c 2"},
        {"no callback id", R"({"method":"x","args":{"n":1e400}})", std::nullopt},
        {"the id itself is broken", R"({"callbackId":"\udc00","args":{}})", std::nullopt},
        {"broken before the id", R"({"method":"x" "callbackId":"c3"})", std::nullopt},
        {"not an object", R"([{"callbackId":"c4"}])", std::nullopt},
        {"not JSON", "not json", std::nullopt},
        {"a string that ends before it", R"({"args":"{\"a\":1e400, "callbackId":"c5")", std::nullopt},
    };
    // The trace names the row in a failure, which the compared values alone would not do where
    // several rows expect nullopt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(callback_id_of(c.text), c.id);
    }
}

// Builds one console piece. A null index or total leaves the member out, which is how the tests
// reach the defaults. A null id is different: it stays in the message as "callbackId": null.
json chunk(json id, std::string method, json i, json total, json data) {
    json c = {{"callbackId", std::move(id)}, {"method", std::move(method)}, {"data", std::move(data)}};
    if (!i.is_null()) c["i"] = std::move(i);
    if (!total.is_null()) c["total"] = std::move(total);
    return c;
}

// ingest returns nothing until the last missing index arrives, then hands the call out and forgets
// it. The parts below follow one store through several calls, so a call that left something behind
// would show in the later size and byte checks.
TEST(ShellBridge, ChunksComeTogetherInIndexOrderOnce) {
    ChunkStore store;
    // The last piece comes first. Joined in order of index the data is {"b": then 12 then 3},
    // which makes {"b":123}; joined in order of arrival it would not be JSON.
    EXPECT_FALSE(store.ingest(chunk("c1", "posPrintReceipt", 2, 3, "3}").dump()));
    EXPECT_FALSE(store.ingest(chunk("c1", "posPrintReceipt", 0, 3, "{\"a\":").dump()));
    // A repeated index replaces its piece and does not finish the call early.
    EXPECT_FALSE(store.ingest(chunk("c1", "posPrintReceipt", 0, 3, "{\"b\":").dump()));
    // Index 1 is the one still missing. Three pieces had already come before it, so a store that
    // counted arrivals instead of distinct indices would have finished one step too soon.
    auto done = store.ingest(chunk("c1", "posPrintReceipt", 1, 3, "12").dump());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->method, "posPrintReceipt");
    EXPECT_EQ(done->key, "c1");
    EXPECT_EQ(done->args_text, "{\"b\":123}");
    EXPECT_EQ(done->total, 3);
    // A finished call gives up its entry and its bytes, or the limits on entries and bytes would
    // in time be used up by calls long done.
    EXPECT_FALSE(store.contains("c1"));
    EXPECT_EQ(store.bytes(), 0u);

    // A numeric id and its digits name one call; the call comes out with the text.
    EXPECT_FALSE(store.ingest(chunk(41, "m", 0, 2, "{").dump()));
    // The first half came under the number 41 and this one under the text "41". Both fall on the
    // key "41", so they complete each other.
    done = store.ingest(chunk("41", "m", 1, 2, "}").dump());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->key, "41");
    EXPECT_EQ(done->args_text, "{}");

    // No "i" and no "total": the only part of its call.
    done = store.ingest(chunk("solo", "hashChange", nullptr, nullptr, "{}").dump());
    // A missing index counts as 0 and a missing total as 1, so a single message is a whole call.
    ASSERT_TRUE(done);
    EXPECT_EQ(done->total, 1);

    // Another total throws the collected pieces away and starts again.
    EXPECT_FALSE(store.ingest(chunk("c2", "m", 0, 3, "A").dump()));
    EXPECT_FALSE(store.ingest(chunk("c2", "m", 1, 3, "B").dump()));
    // Had the earlier "B" at index 1 survived the change of total from 3 to 2, this piece would
    // have finished the call. The empty result shows that it was thrown away.
    EXPECT_FALSE(store.ingest(chunk("c2", "m", 0, 2, "x").dump()));
    done = store.ingest(chunk("c2", "m", 1, 2, "y").dump());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->args_text, "xy");

    // The Windows control's web messages carry a "type" member: ignored.
    json typed = chunk("c3", "m", 0, 1, "{}");
    // The member is added after the helper has built the message, so apart from it the piece is an
    // ordinary one: index 0 of 1, finished at once.
    typed["type"] = "dazo_vevivi_chunk";
    EXPECT_TRUE(store.ingest(typed.dump()));
    EXPECT_EQ(store.size(), 0u);
}

// A piece that breaks a rule is refused before it takes any room: nothing comes out and the store
// stays empty. Index 3 of total 3 is already outside, since indices run from 0 to total - 1. One
// part above CHUNK_MAX_PARTS is refused on its first piece, however small its data.
TEST(ShellBridge, ChunksThatAreDropped) {
    struct Case {
        const char* name;
        std::string raw;
    } cases[] = {
        {"not JSON", "{oops"},
        {"not an object", "[1]"},
        {"no callback id", chunk(nullptr, "m", 0, 1, "x").dump()},
        {"no method", chunk("k", "", 0, 1, "x").dump()},
        {"no data", json{{"callbackId", "k"}, {"method", "m"}}.dump()},
        {"numeric data", chunk("k", "m", 0, 1, 5).dump()},
        {"negative total", chunk("k", "m", 0, -2, "x").dump()},
        {"index past the total", chunk("k", "m", 3, 3, "x").dump()},
        {"negative index", chunk("k", "m", -1, 3, "x").dump()},
        {"letters as index", chunk("k", "m", "two", 3, "x").dump()},
        {"array as total", chunk("k", "m", 0, json::array({2}), "x").dump()},
        {"too many parts", chunk("k", "m", 0, CHUNK_MAX_PARTS + 1, "x").dump()},
    };
    for (const auto& c : cases) {
        // A new store for each row, so the size check speaks of this row's piece alone.
        ChunkStore store;
        EXPECT_FALSE(store.ingest(c.raw)) << c.name;
        EXPECT_EQ(store.size(), 0u) << c.name;
    }

    // What counts as a number: total 0 is 1, digits as text, true, fractions cut.
    ChunkStore store;
    // A total of 0 is raised to 1, which makes index 0 both valid and the last one. A negative
    // total, in the table above, is refused instead.
    auto done = store.ingest(chunk("z", "m", 0, 0, "{}").dump());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->total, 1);
    EXPECT_FALSE(store.ingest(chunk("t", "m", "1", "2.0", "b").dump()));  // "2.0" is no whole decimal number
    EXPECT_FALSE(store.ingest(chunk("t", "m", " 1 ", "2", "b").dump()));
    // false reads as index 0 and 2.9 is cut to 2, which agrees with the total "2" of the waiting
    // piece. Had 2.9 been rounded to 3, the totals would differ and the waiting "b" would be gone.
    done = store.ingest(chunk("t", "m", false, 2.9, "a").dump());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->args_text, "ab");
    done = store.ingest(chunk("u", "m", true, true, "").dump());  // index 1 of total 1: outside
    EXPECT_FALSE(done);
    EXPECT_EQ(store.size(), 0u);
}

// Time is passed in as an argument, so age is tested without waiting. Three limits are taken in
// turn: the number of waiting calls, their age and their bytes. In the first and the last the
// oldest call makes room for the newest.
TEST(ShellBridge, ChunkStoreLimitsEntriesBytesAndAge) {
    ChunkStore store;
    auto t0 = ChunkStore::Clock::now();
    // The stamps lie a millisecond apart, which settles which calls are oldest: with three calls
    // too many, e0, e1 and e2 go.
    for (std::size_t k = 0; k < CHUNK_MAX_ENTRIES + 3; ++k)
        EXPECT_FALSE(
            store.ingest(chunk("e" + std::to_string(k), "m", 0, 2, "x").dump(), t0 + std::chrono::milliseconds(k)));
    EXPECT_EQ(store.size(), CHUNK_MAX_ENTRIES);
    EXPECT_FALSE(store.contains("e0")) << "the oldest calls make room";
    EXPECT_TRUE(store.contains("e" + std::to_string(CHUNK_MAX_ENTRIES + 2)));

    // A minute later every waiting call is forgotten.
    auto later = t0 + CHUNK_MAX_AGE + 1s;
    // The old calls are cleared while a new piece is taken in, so "late" is the only one left
    // afterwards.
    EXPECT_FALSE(store.ingest(chunk("late", "m", 0, 2, "x").dump(), later));
    EXPECT_EQ(store.size(), 1u);
    // e5 had waited with index 0 of 2. If that piece were still there, this one would finish the
    // call as "xy".
    EXPECT_FALSE(store.ingest(chunk("e5", "m", 1, 2, "y").dump(), later)) << "its first half is gone";

    // One call larger than the store holds is dropped whole.
    ChunkStore big;
    // Two such halves together pass CHUNK_MAX_BYTES by at least one byte, while one alone fits.
    std::string half(CHUNK_MAX_BYTES / 2 + 1, 'q');
    EXPECT_FALSE(big.ingest(chunk("huge", "m", 0, 3, half).dump(), t0));
    EXPECT_TRUE(big.contains("huge"));
    // The total is 3, so two pieces cannot finish the call, and its disappearance is the work of
    // the byte limit. The bytes of the first half are given back as well.
    EXPECT_FALSE(big.ingest(chunk("huge", "m", 1, 3, half).dump(), t0));
    EXPECT_FALSE(big.contains("huge"));
    EXPECT_EQ(big.bytes(), 0u);

    // Calls together above the byte limit: the older ones give way.
    EXPECT_FALSE(big.ingest(chunk("a", "m", 0, 2, half).dump(), t0));
    // Both calls are new to the store and only their sum is too large. The later stamp of "b"
    // makes "a" the one to go.
    EXPECT_FALSE(big.ingest(chunk("b", "m", 0, 2, half).dump(), t0 + 1ms));
    EXPECT_FALSE(big.contains("a"));
    EXPECT_TRUE(big.contains("b"));
    EXPECT_LE(big.bytes(), CHUNK_MAX_BYTES);
}

// A page that keeps its console lines short sends a large call in many small
// pieces; the pieces of all waiting calls together stay bounded.
TEST(ShellBridge, ChunkStoreTakesManySmallPieces) {
    // A high number of pieces must not be refused for its own sake. The first half of the test
    // completes one large call, the second sets two unfinished calls against the common bound on
    // pieces.
    ChunkStore store;
    // Four megabytes in pieces of 2000 characters, the last piece first.
    const std::size_t size = 2000, whole = 4 * 1024 * 1024;
    std::string want;
    // The letters repeat every 26 places and a piece is 2000 long, so each full piece starts 24
    // letters further on than the one before. Neighbouring pieces differ, and a wrong order would
    // show in the comparison.
    for (std::size_t k = 0; k < whole; ++k) want += static_cast<char>('a' + k % 26);
    // Rounded up: 4194304 / 2000 gives 2098 pieces, the last of them only 304 characters long.
    const auto total = static_cast<std::int64_t>((whole + size - 1) / size);
    std::optional<CompletedCall> done;
    // Going down from the last index leaves index 0 as the piece that completes the call. The test
    // on done would end the loop early, and the comparison of the text would then fail.
    for (std::int64_t i = total - 1; i >= 0 && !done; --i)
        done = store.ingest(chunk("many", "m", i, total, want.substr(static_cast<std::size_t>(i) * size, size)).dump());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->args_text, want);
    EXPECT_EQ(store.pieces(), 0u);

    const std::int64_t n = CHUNK_MAX_PARTS;
    auto t0 = ChunkStore::Clock::now();
    // Just over half the permitted parts: neither call is complete, but the two together exceed
    // CHUNK_MAX_PARTS.
    const std::int64_t most = n / 2 + 1;
    for (std::int64_t i = 0; i < most; ++i) EXPECT_FALSE(store.ingest(chunk("a", "m", i, n, "x").dump(), t0));
    for (std::int64_t i = 0; i < most; ++i) EXPECT_FALSE(store.ingest(chunk("b", "m", i, n, "x").dump(), t0 + 1ms));
    EXPECT_FALSE(store.contains("a")) << "the older call gives way";
    EXPECT_TRUE(store.contains("b"));
    EXPECT_EQ(store.pieces(), static_cast<std::size_t>(most));
}

// The script is compared character by character because the page runs it as it stands. The reply
// is written with a blank after each colon and comma. window.dazo is tried first; the fallback
// takes the reply, then 1 or 0 for its success, then the id.
TEST(ShellBridge, ReplyScriptExactText) {
    ordered_json ok;
    ok["success"] = true;
    ok["printer"] = "收银台";
    EXPECT_EQ(reply_script(7, ok),
              "(function(){var r={\"success\": true, \"printer\": \"收银台\"};"
              "if(window.dazo&&typeof window.dazo.native_notify==='function'){window.dazo.native_notify(7,r);}"
              "else if(window.DazoDeviceUtility&&window.DazoDeviceUtility.doCallback)"
              "{window.DazoDeviceUtility.doCallback(r,r.success?1:0,7);}})();");

    // A text id with a quotation mark and a non-ASCII letter: valid JSON, the
    // letter escaped there but not inside the reply.
    ordered_json fail;
    // "message" is set before "success" on purpose: the script below shows "success" first, so the
    // order is made by reply_script and not by the caller.
    fail["message"] = "é";
    fail["success"] = false;
    std::string s = reply_script("a\"é", fail);
    EXPECT_NE(s.find("var r={\"success\": false, \"message\": \"é\"};"), std::string::npos) << s;
    EXPECT_NE(s.find("native_notify(\"a\\\"\\u00e9\",r)"), std::string::npos) << s;
    EXPECT_NE(s.find("doCallback(r,r.success?1:0,\"a\\\"\\u00e9\")"), std::string::npos) << s;

    // Zero, false and the empty text are ids like others and are written as JSON, not taken for a
    // missing id.
    EXPECT_EQ(callback_id_json(0), "0");
    EXPECT_EQ(callback_id_json(false), "false");
    EXPECT_EQ(callback_id_json(""), "\"\"");
    EXPECT_EQ(callback_id_json(json{{"k", 1}}), "{\"k\": 1}");

    // Unordered results (the display service) put "success" first.
    EXPECT_EQ(reply_json(ordered(json{{"displayId", 2}, {"name", "B"}, {"success", true}})),
              "{\"success\": true, \"displayId\": 2, \"name\": \"B\"}");
}

// The text is the label, then OK or failed, then a colon and the detail if one is left after
// trimming. A result without "success" counts as a failure. An empty message gives way to "error",
// so " E1 " ends up as "failed: E1"; a blank detail drops the colon as well.
TEST(ShellBridge, ResultSnackText) {
    // Turns the sorted json of a row into the ordered type that vevivi_result_text takes.
    auto r = [](json j) { return ordered(j); };
    struct Case {
        const char* name;
        ordered_json result;
        std::string want;
    } cases[] = {
        {"failure with a message", r({{"success", false}, {"message", "Printer offline"}}),
         "Receipt print failed: Printer offline"},
        {"success with a printer", r({{"success", true}, {"printer", "192.168.1.50:9100"}}),
         "Receipt print OK: 192.168.1.50:9100"},
        {"nothing to say", r({{"success", true}}), "Receipt print OK"},
        {"blank detail", r({{"success", false}, {"message", "   "}}), "Receipt print failed"},
        {"empty message falls to the error", r({{"success", false}, {"message", ""}, {"error", " E1 "}}),
         "Receipt print failed: E1"},
        {"missing success", r({{"printer", "P"}}), "Receipt print failed: P"},
    };
    for (const auto& c : cases) EXPECT_EQ(vevivi_result_text("Receipt print", c.result), c.want) << c.name;
}

}  // namespace
}  // namespace tessal::views::shell::bridge
