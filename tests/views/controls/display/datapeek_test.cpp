// The JSON preview: what a value turns into, how leaves read, and that
// hostile input is refused instead of taking the station down.
#include <gtest/gtest.h>

#include "views/controls/display/datapeek.hpp"

namespace dp = tessal::views::controls::display::datapeek;
namespace ui = tessal::ui;
using dp::Value;

namespace {

// Builds previews from JSON values, flattens the resulting control tree into text lines and
// compares those lines, and the stored value, with what is expected. Two outline overloads do the
// flattening: one walks a preview's top-level controls and hands each to the other, which recurses
// into branches. Both rely on text_of, which gives an empty string for a null control or a value
// that isn't a string. Some tests call set_value several times on one preview, so the order of
// steps matters: a refused value has to leave the earlier tree in place for the next check.
std::string text_of(const ui::ControlPtr& c) {
    return c && c->get("value").is_string() ? c->get("value").get<std::string>() : "";
}

// One line per node: "type title | subtitle", children indented.
void outline(const ui::ControlPtr& c, int depth, std::vector<std::string>& out) {
    // Two spaces per level: {"a": {}} gives "+ a | 0 keys" and then "  (Empty)".
    std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    if (c->type() == "ExpansionTile") {
        out.push_back(pad + "+ " + text_of(c->child("title")) + " | " + text_of(c->child("subtitle")));
        for (auto& k : c->slot("controls")) outline(k, depth + 1, out);
    } else if (c->type() == "ListTile") {
        auto sub = c->child("subtitle");
        // Brackets mark an editable leaf, and "-" a tile with no subtitle, which is how a lone
        // value such as 42 reads: "42 | -".
        std::string s = sub ? (sub->type() == "TextField" ? "[" + text_of(sub) + "]" : text_of(sub)) : "-";
        out.push_back(pad + text_of(c->child("title")) + " | " + s);
    } else if (c->type() == "TextField") {
        out.push_back(pad + "[" + text_of(c) + "]");
    } else {
        // The "(Empty)" placeholder lines come out of this fallback.
        out.push_back(pad + "(" + text_of(c) + ")");
    }
}

std::vector<std::string> outline(const dp::DataPeekPtr& p) {
    std::vector<std::string> out;
    // The root value gets no line of its own; its members or items are the top level.
    for (auto& c : p->controls()) outline(c, 0, out);
    return out;
}

}  // namespace

TEST(DataPeek, Trees) {
    using L = std::vector<std::string>;
    struct Case {
        Value in;
        L tree;
        Value value;
    };
    // Null and "null" stay null, while "" and pure whitespace, the wide space U+3000 included,
    // become an empty object, though all read "(Empty)". A real keeps its kind: "1e2" reads 100.0,
    // "1" reads 1. Unquoted text is trimmed, quoted text is not. JSON inside a string member isn't
    // parsed again, and a member with an empty name shows its value as the title.
    std::vector<Case> cases = {
        {nullptr, {"(Empty)"}, nullptr},
        {"", {"(Empty)"}, Value::object()},
        {" \u3000\n", {"(Empty)"}, Value::object()},
        {"null", {"(Empty)"}, nullptr},
        {"{}", {"(Empty)"}, Value::object()},
        {"[]", {"(Empty)"}, Value::array()},
        {R"({"a": {}, "b": []})",
         {"+ a | 0 keys", "  (Empty)", "+ b | 0 items", "  (Empty)"},
         Value::parse(R"({"a": {}, "b": []})")},
        {R"({"x": 1})", {"x | 1"}, Value::parse(R"({"x": 1})")},
        {R"([10, "ten"])", {"0 | 10", "1 | ten"}, Value::parse(R"([10, "ten"])")},
        {R"({"n": null, "t": true, "f": false, "s": "null"})",
         {"n | null", "t | true", "f | false", "s | null"},
         Value::parse(R"({"n": null, "t": true, "f": false, "s": "null"})")},
        {"42", {"42 | -"}, 42},
        {"1e2", {"100.0 | -"}, 100.0},
        {"1.0", {"1.0 | -"}, 1.0},
        {"1", {"1 | -"}, 1},
        {"  two words  ", {"two words | -"}, "two words"},
        {R"("  spaced  ")", {"  spaced   | -"}, "  spaced  "},
        // Member order is the text's order, not sorted.
        {R"({"zeta": 1, "alpha": {"k": "v"}})",
         {"zeta | 1", "+ alpha | 1 keys", "  k | v"},
         Value::parse(R"({"zeta": 1, "alpha": {"k": "v"}})")},
        {R"({"inner": "{\"a\": 1}", "": "bare", "\u00e9t\u00e9": "\u00e9"})",
         {"inner | {\"a\": 1}", "bare | -", "\xC3\xA9t\xC3\xA9 | \xC3\xA9"},
         Value::parse(R"({"inner": "{\"a\": 1}", "": "bare", "\u00e9t\u00e9": "\u00e9"})")},
    };
    for (const auto& c : cases) {
        auto p = dp::DataPeek::make(c.in);
        EXPECT_EQ(outline(p), c.tree) << c.in.dump();
        EXPECT_EQ(p->value(), c.value) << c.in.dump();
    }
    auto empty = dp::DataPeek::make();
    // The outline carries no styling, so italic and colour are checked on the control itself.
    EXPECT_EQ(empty->controls()[0]->get("italic"), true);
    EXPECT_EQ(empty->controls()[0]->get("color"), ui::Colors::ON_SURFACE_VARIANT);
    auto nested = dp::DataPeek::make(R"({"a": {}})");
    auto inner_empty = nested->controls()[0]->slot("controls")[0];
    EXPECT_TRUE(inner_empty->get("color").is_null());  // no colour of its own inside a branch
    EXPECT_EQ(nested->get("spacing"), 0);
    EXPECT_EQ(nested->get("tight"), true);
}

TEST(DataPeek, BytesAndReals) {
    // 0xFF can't occur in UTF-8, so these bytes are no text and are shown as an escaped literal.
    const std::vector<std::uint8_t> bad = {0xFF, 0xFE};
    EXPECT_EQ(outline(dp::DataPeek::make(std::span<const std::uint8_t>(bad))),
              (std::vector<std::string>{"b'\\xff\\xfe' | -"}));
    const std::string good = R"({"k": [true]})";
    auto p = dp::DataPeek::make(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
    EXPECT_EQ(outline(p), (std::vector<std::string>{"+ k | 1 items", "  0 | true"}));
    EXPECT_EQ(outline(dp::DataPeek::make(std::span<const std::uint8_t>())), (std::vector<std::string>{"(Empty)"}));
    // The quote depends on the content: a single quote alone switches the literal to double quotes
    // and needs no escape; with both kinds present, single quotes stay and the inner one is
    // escaped. Tab and backslash have short escapes, 0x7F becomes \x7f.
    EXPECT_EQ(dp::detail::bytes_repr(std::vector<std::uint8_t>{'a', '\'', '\t', '\\', 0x7F}), "b\"a'\\t\\\\\\x7f\"");
    EXPECT_EQ(dp::detail::bytes_repr(std::vector<std::uint8_t>{'\'', '"'}), "b'\\'\"'");

    // In these rows 0.0001 and 1e15 are still written out, while 1e-5 and 1e16 use an exponent of
    // at least two digits. Whole reals keep ".0", and negative zero keeps its sign.
    for (auto [d, s] :
         std::vector<std::pair<double, std::string>>{{0.0001, "0.0001"},
                                                     {1e-5, "1e-05"},
                                                     {1e16, "1e+16"},
                                                     {1.5e-7, "1.5e-07"},
                                                     {123.456, "123.456"},
                                                     {-0.0, "-0.0"},
                                                     {1e15, "1000000000000000.0"},
                                                     {0.1 + 0.2, "0.30000000000000004"},
                                                     {-2.5, "-2.5"},
                                                     {1.7976931348623157e308, "1.7976931348623157e+308"}}) {
        EXPECT_EQ(dp::detail::format_real(d), s);
    }
    EXPECT_EQ(dp::format_json_leaf(Value::parse(R"({"a": [1, "é"]})")), "{\"a\": [1, \"é\"]}");
    EXPECT_EQ(dp::format_json_leaf(-12345678901234LL), "-12345678901234");
}

TEST(DataPeek, ModesAndOptions) {
    auto editable = dp::DataPeek::make(R"({"a": 1})", {.read_only = false});
    EXPECT_EQ(outline(editable), (std::vector<std::string>{"a | [1]"}));
    EXPECT_EQ(outline(dp::DataPeek::make("5", {.read_only = false})), (std::vector<std::string>{"[5]"}));
    // A set readonly wins over read_only; nullopt leaves read_only in charge.
    EXPECT_EQ(outline(dp::DataPeek::make("5", {.read_only = true, .readonly = false})),
              (std::vector<std::string>{"[5]"}));
    EXPECT_EQ(outline(dp::DataPeek::make("5", {.read_only = true, .readonly = std::nullopt})),
              (std::vector<std::string>{"5 | -"}));

    auto open = dp::DataPeek::make(R"({"a": {"b": {"c": 1}}})", {.expanded = true});
    auto a = open->controls()[0];
    EXPECT_EQ(a->get("initially_expanded"), true);
    EXPECT_EQ(a->slot("controls")[0]->get("initially_expanded"), true);
    EXPECT_EQ(dp::DataPeek::make(R"({"a": {}})")->controls()[0]->get("initially_expanded"), false);

    // Given column options replace the defaults, which the Trees test reads as spacing 0 and tight
    // true.
    ui::Column::Options col;
    col.spacing = 6;
    col.tight = false;
    auto spaced = dp::DataPeek::make(nullptr, {.column = col});
    EXPECT_EQ(spaced->get("spacing"), 6);
    EXPECT_EQ(spaced->get("tight"), false);

    // A new value replaces every node.
    auto p = dp::DataPeek::make(R"({"a": 1})");
    p->set_value(R"([1, 2])");
    EXPECT_EQ(outline(p), (std::vector<std::string>{"0 | 1", "1 | 2"}));
}

TEST(DataPeek, HostileInputIsRefused) {
    auto p = dp::DataPeek::make(R"({"kept": true})");
    // Well-formed JSON, 200000 levels deep: code that recursed once per level could run out of
    // stack before it could refuse.
    const std::string deep_text = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_THROW(p->set_value(deep_text), dp::ReaderError);
    EXPECT_EQ(p->value(), Value::parse(R"({"kept": true})"));  // nothing changed
    EXPECT_EQ(outline(p), (std::vector<std::string>{"kept | true"}));
    // A number no double holds is the reader's failure too, not the JSON library's.
    for (const char* huge : {"1e400", "[-1e400]", R"({"n": 1e99999})",
                             "1"
                             "000000000000000000000000000000e380"}) {
        // The largest double is about 1.8e308, so even the literal ending in e380 is out of range
        // before its leading digits count.
        EXPECT_THROW(p->set_value(std::string(huge)), dp::ReaderError) << huge;
        EXPECT_THROW(dp::coerce_json_value(Value(huge)), dp::ReaderError) << huge;
    }
    EXPECT_EQ(outline(p), (std::vector<std::string>{"kept | true"}));

    // Already parsed values are measured without recursion, too.
    Value deep = Value::array();
    // Built by a loop, with at moving to the newest array. The child is stored first and its
    // address taken afterwards, so the pointer refers to the element inside the parent.
    Value* at = &deep;
    for (int i = 0; i < 200000; ++i) {
        at->push_back(Value::array());
        at = &(*at)[0];
    }
    EXPECT_THROW(p->set_value(deep), dp::ReaderError);
    Value ok = Value::array();
    at = &ok;
    // The root is one level, so MAX_DEPTH - 1 more arrays make a value exactly MAX_DEPTH deep,
    // which must still be accepted.
    for (int i = 0; i < dp::MAX_DEPTH - 1; ++i) {
        at->push_back(Value::array());
        at = &(*at)[0];
    }
    EXPECT_NO_THROW(p->set_value(ok));
    // A syntax error is no failure: the text is shown as it is.
    EXPECT_NO_THROW(p->set_value("[1, 2"));
    EXPECT_EQ(p->value(), "[1, 2");
    // Deep destruction of the parsed test values must not recurse either.
    deep = nullptr;
}
