// Every property, event and slot of every control type goes to the client as
// set, comes back from the client as changed there, and is removed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "ui/controls.hpp"
#include "ui/protocol.hpp"
#include "ui/testing/test_client.hpp"

namespace ui = tessal::ui;
using nlohmann::json;
using ui::testing::TestClient;

namespace {

// A distinct value of each property type for each seed.
template <class T>
T sample(int seed);
// Seed 1 gives "v1 ü". The letter beyond ASCII makes each text cross the protocol as multi-byte
// UTF-8.
template <>
std::string sample(int s) {
    return "v" + std::to_string(s) + " ü";
}
// A quarter is exact in binary, so seed 100 gives 100.25 and still compares equal with == after a
// trip through JSON.
template <>
double sample(int s) {
    return s + 0.25;
}
template <>
int sample(int s) {
    return s * 3;
}
// Even seeds give true and odd ones false, so a bool differs between neighbouring seeds only.
template <>
bool sample(int s) {
    return s % 2 == 0;
}
// Seed 2 gives {"n":2,"list":[2,"x"]}: the inner braces start with a number, so nlohmann reads
// them as an array and not as an object.
template <>
json sample(int s) {
    return {{"n", s}, {"list", {s, "x"}}};
}
// Seed 3 gives the pattern "[0-9]{3}" with allow true; an even seed turns allow off.
template <>
ui::InputFilter sample(int s) {
    return {.regex_string = "[0-9]{" + std::to_string(s) + "}", .allow = s % 2 == 1, .replacement_string = "-"};
}
template <>
ui::TextStyle sample(int s) {
    return {.size = 10.0 + s, .weight = "w500", .color = s % 2 ? "primary" : "#102030"};
}
// The first option changes with the seed, as "k4" and "Key 4" for 4. The second stays fixed and
// has the same key and text.
template <>
ui::DropdownOptions sample(int s) {
    return {{"k" + std::to_string(s), "Key " + std::to_string(s)}, {"http", "http"}};
}

// One member of a control type, with its type erased so that members of all types fit one vector.
// The lambdas stored here must capture nothing, or they would not convert to function pointers.
struct Member {
    std::string name;
    // Property, event, slot of one control, slot of a list. Only 'P' fills equals and wire; they
    // are null for the others, so check the kind before calling them.
    char kind;  // 'P', 'E', 'S', 'L'
    // Plain function pointers: a std::function per lambda made this file
    // take minutes to compile.
    // Sets the sample of the seed on the logic's control.
    void (*set)(ui::Control&, int);
    // The typed getter equals the sample of the seed.
    bool (*equals)(ui::Control&, int);
    json (*wire)(int);  // the sample as the client sees it
};

// Pastes the kind onto the macro name, so an entry (P, T, name) of a member list expands through
// MEMBER_P.
#define MEMBER(kind, T, name) MEMBER_##kind(T, name)
// C is not a parameter: it is the alias that ROW declares around the expansion. The getter is
// compared with a filled optional, so a property that reads as unset counts as different.
#define MEMBER_P(T, name)                                                                                             \
    out.push_back({#name, 'P', [](ui::Control& c, int s) { static_cast<C&>(c).set_##name(sample<T>(s)); },            \
                   [](ui::Control& c, int s) { return static_cast<C&>(c).name() == std::optional<T>(sample<T>(s)); }, \
                   [](int s) { return json(sample<T>(s)); }});
// The handler does nothing; having one is what should make the event's name appear on the client's
// node. The seed is ignored.
#define MEMBER_E(T, name)                                                                                        \
    out.push_back({#name, 'E', [](ui::Control& c, int) { static_cast<C&>(c).set_on_##name([](ui::Event&) {}); }, \
                   nullptr, nullptr});
// The child's text is the slot's name and the seed, so a slot called title at seed 4 holds
// "title4" and a child that landed in another slot would show.
#define MEMBER_S(T, name)                                                                                   \
    out.push_back({#name, 'S',                                                                              \
                   [](ui::Control& c, int s) {                                                              \
                       static_cast<C&>(c).set_##name(ui::Text::make({.value = #name + std::to_string(s)})); \
                   },                                                                                       \
                   nullptr, nullptr});
// The first text ends in 0 and the second in the seed. Seeds start at 1, so the two differ and a
// swapped order is noticed.
#define MEMBER_L(T, name)                                                                                     \
    out.push_back({#name, 'L',                                                                                \
                   [](ui::Control& c, int s) {                                                                \
                       static_cast<C&>(c).set_##name({ui::Text::make({.value = #name "0"}),                   \
                                                      ui::Text::make({.value = #name + std::to_string(s)})}); \
                   },                                                                                         \
                   nullptr, nullptr});

// The members' functions cast the control down without a check, so they may only be given controls
// that this row's make returned.
struct Row {
    std::string type;
    ui::ControlPtr (*make)();
    std::vector<Member> members;
};

// A lambda called on the spot gives each row its own C and out, the two names the MEMBER macros
// rely on. The list macro receives MEMBER by name and expands into one push_back per entry. A
// type's own members come first and the common ones follow, which fixes the seed each member gets.
#define ROW(Class, LIST)                                                        \
    [] {                                                                        \
        using C = ui::Class;                                                    \
        std::vector<Member> out;                                                \
        LIST(MEMBER)                                                            \
        TESSAL_UI_COMMON(MEMBER)                                                \
        return Row{C::TYPE, []() -> ui::ControlPtr { return C::make(); }, out}; \
    }()
// ROW takes a single list macro, so types built from two lists need them joined under one name.
#define WEBVIEW_LINUX_ALL(F) TESSAL_UI_WEB_VIEW(F) TESSAL_UI_WEB_VIEW_LINUX(F)
#define WEBVIEW2_ALL(F) TESSAL_UI_WEB_VIEW(F) TESSAL_UI_NATIVE_WEB_VIEW(F)

// Types that share a member list still need a row each, because the casts inside the members go to
// the row's own class. A control type left out here is not tested at all.
std::vector<Row> rows() {
    return {
        ROW(View, TESSAL_UI_VIEW),
        ROW(Column, TESSAL_UI_COLUMN),
        ROW(Row, TESSAL_UI_ROW),
        ROW(Stack, TESSAL_UI_STACK),
        ROW(Container, TESSAL_UI_CONTAINER),
        ROW(ResponsiveRow, TESSAL_UI_RESPONSIVE_ROW),
        ROW(SafeArea, TESSAL_UI_SAFE_AREA),
        ROW(Divider, TESSAL_UI_DIVIDER),
        ROW(VerticalDivider, TESSAL_UI_DIVIDER),
        ROW(Text, TESSAL_UI_TEXT),
        ROW(Icon, TESSAL_UI_ICON),
        ROW(Image, TESSAL_UI_IMAGE),
        ROW(CircleAvatar, TESSAL_UI_CIRCLE_AVATAR),
        ROW(ProgressBar, TESSAL_UI_PROGRESS_BAR),
        ROW(ProgressRing, TESSAL_UI_PROGRESS_RING),
        ROW(TextButton, TESSAL_UI_BUTTON),
        ROW(FilledButton, TESSAL_UI_BUTTON),
        ROW(OutlinedButton, TESSAL_UI_BUTTON),
        ROW(ElevatedButton, TESSAL_UI_BUTTON),
        ROW(IconButton, TESSAL_UI_ICON_BUTTON),
        ROW(TextField, TESSAL_UI_TEXT_FIELD),
        ROW(Dropdown, TESSAL_UI_DROPDOWN),
        ROW(Checkbox, TESSAL_UI_CHECKBOX),
        ROW(Switch, TESSAL_UI_SWITCH),
        ROW(Slider, TESSAL_UI_SLIDER),
        ROW(SearchBar, TESSAL_UI_SEARCH_BAR),
        ROW(PopupMenuButton, TESSAL_UI_POPUP_MENU_BUTTON),
        ROW(PopupMenuItem, TESSAL_UI_POPUP_MENU_ITEM),
        ROW(AlertDialog, TESSAL_UI_ALERT_DIALOG),
        ROW(SnackBar, TESSAL_UI_SNACK_BAR),
        ROW(AppBar, TESSAL_UI_APP_BAR),
        ROW(NavigationRail, TESSAL_UI_NAVIGATION_RAIL),
        ROW(NavigationRailDestination, TESSAL_UI_DESTINATION),
        ROW(NavigationBar, TESSAL_UI_NAVIGATION_BAR),
        ROW(NavigationBarDestination, TESSAL_UI_DESTINATION),
        ROW(Tabs, TESSAL_UI_TABS),
        ROW(Tab, TESSAL_UI_TAB),
        ROW(DataTable, TESSAL_UI_DATA_TABLE),
        ROW(DataTable2, TESSAL_UI_DATA_TABLE),
        ROW(DataColumn, TESSAL_UI_DATA_COLUMN),
        ROW(DataColumn2, TESSAL_UI_DATA_COLUMN),
        ROW(DataRow, TESSAL_UI_DATA_ROW),
        ROW(DataRow2, TESSAL_UI_DATA_ROW),
        ROW(DataCell, TESSAL_UI_DATA_CELL),
        ROW(ListView, TESSAL_UI_LIST_VIEW),
        ROW(ListTile, TESSAL_UI_LIST_TILE),
        ROW(ExpansionTile, TESSAL_UI_EXPANSION_TILE),
        ROW(ReorderableListView, TESSAL_UI_REORDERABLE_LIST_VIEW),
        ROW(FilePicker, TESSAL_UI_FILE_PICKER),
        ROW(WebView, TESSAL_UI_WEB_VIEW),
        ROW(WebViewLinux, WEBVIEW_LINUX_ALL),
        ROW(WebView2, WEBVIEW2_ALL),
    };
}

// Works in three passes over one client: values set before the client starts are read from its
// tree, changes made by the client are read through the typed getters, and clearing everything
// must leave bare nodes. Index i means the same type in table and made throughout.
TEST(UiProtocol, EveryControlTypeRoundTripsItsMembers) {
    auto table = rows();
    std::vector<ui::ControlPtr> made;
    for (auto& r : table) {
        auto c = r.make();
        // The seed advances for every member, events included. The reading loop below has to count
        // the same way, or it would expect the wrong samples.
        int seed = 1;
        for (auto& m : r.members) m.set(*c, seed++);
        made.push_back(c);
    }
    auto holder = ui::Column::make();
    // The lambda holds made and holder by reference; both are declared before the client and so
    // outlive it.
    TestClient client([&](ui::Page& page) {
        holder->set_controls(made);
        page.add_view(ui::View::make({.controls = {holder}}));
        page.update();
    });

    for (std::size_t i = 0; i < table.size(); ++i) {
        auto& r = table[i];
        auto& c = made[i];
        SCOPED_TRACE(r.type);
        auto el = client.element(c);
        EXPECT_EQ(el.type(), r.type);
        EXPECT_EQ(el.props(), c->props());
        int seed = 1;
        std::vector<std::string> events;
        for (auto& m : r.members) {
            SCOPED_TRACE(m.name);
            // Taken before the kind is looked at, so that events use up a seed here as they did
            // when the members were set.
            int s = seed++;
            if (m.kind == 'P') {
                EXPECT_EQ(el.prop(m.name), m.wire(s));
            } else if (m.kind == 'E') {
                events.push_back(m.name);
            } else {
                auto kids = el.children(m.name);
                // This has to be an ASSERT: back() on an empty list below would be undefined.
                ASSERT_EQ(kids.size(), m.kind == 'S' ? 1u : 2u);
                EXPECT_EQ(kids.back().text(), m.name + (m.kind == 'S' ? std::to_string(s) : std::to_string(s)));
            }
        }
        // The member list runs in declaration order while the node's events are expected in sorted
        // order, so this side is sorted before comparing.
        std::sort(events.begin(), events.end());
        EXPECT_EQ(client.tree().node(el.id())->events, events);
    }

    // Back: the client changes each property, the typed getter reads it.
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto& r = table[i];
        SCOPED_TRACE(r.type);
        auto el = client.element(made[i]);
        // Starting at 100 keeps the new samples apart from the first pass: a text that was "v1 ü"
        // becomes "v100 ü". Only properties count here, which is fine because wire and equals
        // below share the same s.
        int seed = 100;
        for (auto& m : r.members) {
            if (m.kind != 'P') continue;
            SCOPED_TRACE(m.name);
            int s = seed++;
            // The new value travels in its wire form inside a "state" event. The getter is read
            // directly afterwards, so the check relies on the change having arrived when fire
            // returns.
            client.fire(el, "state", nullptr, {{m.name, m.wire(s)}});
            EXPECT_TRUE(m.equals(*made[i], s));
        }
    }

    // Unsetting and emptying go out as removals of the property and the slot.
    auto before = client.messages().size();
    // Events are left alone; only properties and both kinds of slot are cleared, the slots by
    // giving them an empty list.
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (auto& m : table[i].members) {
            if (m.kind == 'P') made[i]->unset(m.name);
            if (m.kind == 'S' || m.kind == 'L') made[i]->set_slot(m.name, {});
        }
    }
    client.page().update();
    // The client's tree is read next, so the messages of the update must have been applied by
    // then.
    client.run_until_idle();
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].type);
        // The controls stay in the holder, so their nodes must still exist, only without
        // properties and slots.
        auto* n = client.tree().node(made[i]->id());
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(n->props.empty()) << n->props.dump();
        EXPECT_TRUE(n->slots.empty());
    }
    // The emptied slots' children were dropped on the client too.
    bool removed = false;
    // Starts at the message count taken before the clearing, so a removal sent earlier cannot
    // satisfy the check.
    for (auto m = client.messages().begin() + static_cast<long>(before); m != client.messages().end(); ++m)
        if ((*m)["op"] == "remove") removed = true;
    EXPECT_TRUE(removed);
    // A slot child that stayed behind, even detached from its parent, would make the tree larger
    // than this sum.
    EXPECT_EQ(client.tree().size(), 1 + 2 + table.size());  // page, view, holder, the controls
}

// A message is an object whose "op" is a text. Whatever else comes in, broken JSON and empty input
// included, must end in the same exception type.
TEST(UiProtocol, DecodeRefusesWhatIsNotAMessage) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"op":"ready","page":{}})", true},
        {R"({"op":"event","id":3,"name":"click"})", true},
        {R"([1,2])", false},
        {R"({"id":3})", false},
        {R"({"op":5})", false},
        {"not json", false},
        {"", false},
    };
    // Nesting this deep must be refused by an exception and not end in an exhausted stack.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok) EXPECT_NO_THROW(ui::protocol::decode(c.text));
        else EXPECT_THROW(ui::protocol::decode(c.text), std::invalid_argument);
    }
    // The text is well-formed apart from its depth, with every bracket closed, so the depth is the
    // only ground for refusing it.
    EXPECT_THROW(ui::protocol::decode(R"({"op":"patch","props":{"v":)" + deep + "}}"), std::invalid_argument);
    // Encoded messages never hold a raw line feed (line-framed carriers).
    auto text = ui::protocol::encode({{"op", "patch"}, {"props", {{"value", "a\nb"}}}});
    // The line feed must go out as the two characters \n and become a real line feed again on
    // decoding.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(ui::protocol::decode(text)["props"]["value"], "a\nb");
}

TEST(UiProtocol, ClientTreeRefusesMessagesAboutUnknownControls) {
    ui::ClientTree t;
    EXPECT_THROW(t.apply({{"op", "patch"}, {"id", 42}, {"props", {{"a", 1}}}}), std::invalid_argument);
    // Control 7 does not exist yet. The same message is accepted below once 7 has been added, so
    // the order of these steps matters.
    EXPECT_THROW(t.apply({{"op", "page"}, {"slots", {{"views", {7}}}}}), std::invalid_argument);
    t.apply({{"op", "add"}, {"control", {{"id", 7}, {"type", "View"}}}});
    EXPECT_THROW(t.apply({{"op", "add"}, {"control", {{"id", 7}, {"type", "View"}}}}), std::invalid_argument);
    t.apply({{"op", "page"}, {"slots", {{"views", {7}}}}});
    // The page is the root and has id 0; a control that was added but not placed has parent -1.
    EXPECT_EQ(t.node(7)->parent, 0);
    EXPECT_THROW(t.apply({{"op", "bogus"}}), std::invalid_argument);
}

TEST(UiProtocol, ClientTreeRefusesIdsThatAreNotControlIds) {
    // These are fractions, other JSON types and numbers outside the 32-bit int range. Cutting to
    // 32 bits would make some look valid: 4294967297 is 2^32 + 1 and would turn into 1, and
    // -2147483649 would turn into 2147483647.
    const json bad_ids[] = {1e300,
                            -1,
                            3.5,
                            2147483648.0,
                            4294967297LL,
                            -2147483649LL,
                            "7",
                            nullptr,
                            std::numeric_limits<double>::quiet_NaN(),
                            json::array({7})};
    for (const auto& id : bad_ids) {
        // NaN has no JSON form and is dumped as null, so two of the cases show the same trace.
        SCOPED_TRACE(id.dump());
        ui::ClientTree t;
        t.apply({{"op", "add"}, {"control", {{"id", 7}, {"type", "View"}}}});
        // Puts the bad id in each place where a message names a control: the added control, a bare
        // child, the patched control, a slot of the page and the list of removals.
        const std::vector<json> messages = {
            json{{"op", "add"}, {"control", {{"id", id}, {"type", "Text"}}}},
            json{{"op", "add"}, {"control", {{"id", 8}, {"slots", {{"controls", json::array({id})}}}}}},
            json{{"op", "patch"}, {"id", id}, {"props", {{"a", 1}}}},
            json{{"op", "page"}, {"slots", {{"views", json::array({7, id})}}}},
            json{{"op", "remove"}, {"ids", json::array({id})}},
        };
        for (const auto& m : messages) {
            // The messages run one after another on the same tree, so a refused one must not
            // disturb the state the next one meets.
            EXPECT_THROW(t.apply(m), std::invalid_argument) << m.dump();
            if (&m == &messages[0]) {
                EXPECT_EQ(t.size(), 2u);  // the page and 7
            }
        }
        // The page message names the valid 7 before the bad id, so a tree that placed children
        // while still checking the list would give 7 the parent 0 here.
        EXPECT_EQ(t.node(7)->parent, -1);  // not placed, not removed
    }
    // Whole numbers written as reals are still ids.
    ui::ClientTree t;
    // 7.0 must become the same id as 7, which the integer lookup below confirms.
    t.apply({{"op", "add"}, {"control", {{"id", 7.0}, {"type", "View"}}}});
    t.apply({{"op", "page"}, {"slots", {{"views", {7.0}}}}});
    EXPECT_EQ(t.node(7)->parent, 0);
    // Members of the wrong type are malformed messages too, not another kind of failure.
    const std::vector<json> malformed = {json{{"op", 5}}, json{{"op", "patch"}, {"id", 7}, {"events", "click"}},
                                         json{{"op", "add"}, {"control", {{"id", 9}, {"type", 3}}}},
                                         json{{"op", "remove"}, {"ids", 7}}, json::array({1})};
    // The tree already holds 7, so the patch among these fails for its events being a text and not
    // for an unknown id.
    for (const auto& m : malformed) EXPECT_THROW(t.apply(m), std::invalid_argument) << m.dump();
}

TEST(UiProtocol, ClientTreeAppliesAnAddWholeOrNotAtAll) {
    // Most cases hold a good control 2 next to or above the bad part, so adding nodes while
    // walking would leave traces. Parsing from text keeps arrays and objects as written, where
    // nested braces can turn a list of pairs into an object.
    const std::vector<std::pair<const char*, json>> refused = {
        {"a child with its parent's id", json::parse(R"({"id":1,"slots":{"controls":[{"id":2},{"id":1}]}})")},
        {"a child twice", json::parse(R"({"id":1,"slots":{"a":[{"id":2}],"b":[{"id":2}]}})")},
        {"an existing id deep down", json::parse(R"({"id":1,"slots":{"a":[{"id":2,"slots":{"b":[{"id":7}]}}]}})")},
        {"an unknown bare id", json::parse(R"({"id":1,"slots":{"a":[{"id":2},99]}})")},
        {"events not texts", json::parse(R"({"id":1,"slots":{"a":[{"id":2,"events":["click",3]}]}})")},
        {"props not an object", json::parse(R"({"id":1,"slots":{"a":[{"id":2,"props":[1]}]}})")},
        {"slots not an object", json::parse(R"({"id":1,"slots":[[{"id":2}]]})")},
        {"a slot not a list", json::parse(R"({"id":1,"slots":{"a":{"id":2}}})")},
        {"a type not a text", json::parse(R"({"id":1,"type":5})")},
        {"no id", json::parse(R"({"slots":{"a":[{"id":2}]}})")},
    };
    for (const auto& [name, control] : refused) {
        SCOPED_TRACE(name);
        // A fresh tree for each case, so leftovers of one cannot hide or cause a failure in the
        // next.
        ui::ClientTree t;
        t.apply({{"op", "add"}, {"control", {{"id", 7}, {"type", "View"}}}});
        EXPECT_THROW(t.apply({{"op", "add"}, {"control", control}}), std::invalid_argument);
        EXPECT_EQ(t.size(), 2u);  // nothing of the refused add is left behind
        // The case that names 7 deep down must not have moved the existing 7 under control 2.
        EXPECT_EQ(t.node(7)->parent, -1);
    }
    // A bare id may name a control made earlier in the same add (the logic lists a control twice).
    ui::ClientTree t;
    // nlohmann's objects run in key order, so "a" creates 2 first and the bare 2 in "b" then
    // refers to it.
    t.apply({{"op", "add"}, {"control", json::parse(R"({"id":1,"slots":{"a":[{"id":2}],"b":[2]}})")}});
    EXPECT_EQ(t.node(2)->parent, 1);
    // The later listing wins: 2 ends up in "b", still under parent 1.
    EXPECT_EQ(t.node(2)->slot, "b");
}

TEST(UiProtocol, ClientTreeRemovesADeepTreeChildrenFirst) {
    // Records the ids in the order in which the tree reports the removals.
    struct Removed : ui::ClientTree::Listener {
        std::vector<int> ids;
        void removed(const ui::ClientNode& n) override { ids.push_back(n.id); }
    } removed;
    ui::ClientTree t;
    const int depth = 100'000;  // far past what a recursive walk survives
    // Two messages made once and renumbered: making 200,000 JSON trees took
    // most of the test's time under the sanitizers.
    json add = {{"op", "add"}, {"control", {{"id", 0}, {"type", "Column"}}}};
    json patch = {{"op", "patch"}, {"id", 0}, {"slots", {{"controls", {0}}}}};
    // Builds a chain in which each control is the only child of the one before: 1 holds 2, 2 holds
    // 3, down to 100,000. Each control is added before the patch that places it, because a patch
    // naming an unknown id is refused.
    for (int id = 1; id <= depth; ++id) {
        add["control"]["id"] = id;
        t.apply(add);
        // Control 1 has no predecessor to hang under; it stays unplaced until the last add takes
        // it in.
        if (id > 1) {
            patch["id"] = id - 1;
            patch["slots"]["controls"][0] = id;
            t.apply(patch);
        }
    }
    // The new top control takes the whole chain by naming 1 as a bare id. It has the highest id,
    // so removal in plain descending order of ids would not pass the checks below.
    t.apply({{"op", "add"}, {"control", {{"id", depth + 1}, {"slots", {{"controls", {1}}}}}}});
    // Only the top is named; everything below it has to go along. The expected order is 100000,
    // 99999, down to 1, and then 100001.
    t.apply({{"op", "remove"}, {"ids", {depth + 1}}}, &removed);
    EXPECT_EQ(t.size(), 1u);
    ASSERT_EQ(removed.ids.size(), static_cast<std::size_t>(depth + 1));
    EXPECT_EQ(removed.ids.front(), depth);  // the deepest first
    EXPECT_EQ(removed.ids.back(), depth + 1);
}

}  // namespace

// The encoder appends plain runs whole; its text is nlohmann's compact dump
// to the byte, for every kind of value and for strings with escapes, letters
// beyond ASCII and broken UTF-8 (replaced) at every offset of a run.
TEST(UiProtocol, EncodeWritesWhatTheLibraryDumpWrites) {
    // Includes the largest unsigned and the smallest signed 64-bit integer, negative zero, empty
    // containers, and keys that need escaping themselves.
    std::vector<json> values = {
        nullptr,
        true,
        false,
        0,
        -1,
        42,
        std::numeric_limits<std::uint64_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
        0.1,
        -0.0,
        1e300,
        2.5e-8,
        "",
        json::array(),
        json::object(),
        {{"op", "event"}, {"id", 7}, {"name", "console_message"}, {"data", {{"message", "DAZO_VEVIVI:{\"a\":1}"}}}},
        json::array({1, "two", json::array({3.5, json::object({{"k", nullptr}})}), false}),
        {{"z\n", 1}, {"a\"b", {{"\\", "\x7f"}}}, {"\xc3\xa9", "\xe4\xb8\xad\xf0\x9f\x98\x80"}},
    };
    // Covers escapes, control characters, letters of two to four bytes, and three broken forms: a
    // byte that is never valid, a lead byte without its follower and an encoded surrogate. The
    // zero byte needs the counted constructor, since a plain literal would end before it.
    const std::string specials[] = {"\"",           "\\",
                                    "\n",           "\r",
                                    "\t",           "\b",
                                    "\f",           std::string(1, '\0'),
                                    "\x01",         "\x1f",
                                    "\x7f",         "\xc3\xa9",
                                    "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                    "\xff",         "\xc3",
                                    "\xed\xa0\x80", "/"};
    // The lengths lie just below, at and above 8 and 16. The offset moves by a quarter of the
    // length: 64 gives 0, 16, 32, 48 and 64. The max keeps the step at 1 for short runs, where a
    // step of 0 would never end the loop.
    for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 64})
        for (std::size_t at = 0; at <= len; at += std::max<std::size_t>(1, len / 4))
            for (const auto& sp : specials) {
                std::string s(len, 'Q');
                s.insert(at, sp);
                values.emplace_back(s);
                // Keys are written as strings too, so the same text is tried in both places.
                values.push_back(json::object({{s, s}}));
            }
    for (const auto& v : values) {
        // The trace escapes everything beyond ASCII and replaces broken bytes; with the default
        // strict handling dump would throw on them.
        SCOPED_TRACE(v.dump(-1, ' ', true, json::error_handler_t::replace));
        EXPECT_EQ(ui::protocol::encode(v), v.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

// event_text takes its data as finished JSON text, event as a parsed value; both must describe the
// same event.
TEST(UiProtocol, AnEventOfJsonTextIsTheEventEncoded) {
    const std::string data[] = {
        R"({"message":"DAZO_VEVIVI:{\"a\":1}","console_level":"log"})",
        R"({"message":"caf\u00e9 \/ \n","console_level":"warn"})",
        "\"text\"",
        "null",
        "[1,{\"k\":true}]",
    };
    for (const auto& d : data) {
        SCOPED_TRACE(d);
        const std::string text = ui::protocol::event_text(7, "console_message", d);
        EXPECT_EQ(ui::protocol::decode(text), ui::protocol::event(7, "console_message", json::parse(d)));
    }
    // The name is written as JSON, whatever it holds.
    EXPECT_EQ(ui::protocol::decode(ui::protocol::event_text(3, "a\"b\n", "1")), ui::protocol::event(3, "a\"b\n", 1));
}
