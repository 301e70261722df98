// The languages panel driven as a user would: the table, its sorting and
// search, enabling and disabling, export and import of a language pack
// through the file dialogs, and the ordering tab.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/process.hpp"
#include "core/translation/lingokit.hpp"
#include "models/storefile.hpp"
#include "tests/core/translation/lingokit_scratch.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "views/settings/tonguesheet.hpp"

namespace ts = tessal::views::settings::tonguesheet;
namespace lk = tessal::core::translation::lingokit;
namespace ui = tessal::ui;
namespace fs = std::filesystem;
using nlohmann::json;
using tessal::models::languages::Language;
using ui::testing::Element;

namespace {

// This pack translates only "Language enabled". The template written in SetUp also has "Save",
// which stays without a Chinese text.
const char* ZH_PO =
    "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Language: zh_CN\\n\"\n\n"
    "msgid \"Language enabled\"\nmsgstr \"语言已启用\"\n";

// Each test gets its own scratch root, app and panel. The root is declared before the app, and
// TearDown drops the app first, so the app never outlives the folder it was started on.
struct Panel : ::testing::Test {
    tessal::testing::LingokitRoot root;
    std::unique_ptr<tessal::testing::FakeApp> app;
    int changed = 0;
    ui::TabsPtr tabs;

    void SetUp() override {
        // The language list, the pack and the template must be in the scratch root before
        // init_lingokit and the app start, so that both find them there.
        fs::copy_file(fs::path(TESSAL_SOURCE_ROOT) / "data" / "languages.csv", root.root() / "data" / "languages.csv");
        root.po("zh_CN.po", ZH_PO);
        root.po("pelmar.pot",
                "msgid \"\"\nmsgstr \"\"\n\nmsgid \"Language enabled\"\nmsgstr \"\"\n\nmsgid \"Save\"\nmsgstr \"\"\n");
        lk::init_lingokit("en_US");
        app = std::make_unique<tessal::testing::FakeApp>();
        // Each report from the panel adds one to changed, which lets the tests tell an action that
        // reports from one that doesn't, and catch a double report.
        tabs = ts::build_tonguesheet(*app, {.on_changed = [this] { ++changed; }});
        app->show(ui::View::make({.route = "/settings", .controls = {tabs}}));
    }
    void TearDown() override { app.reset(); }

    ui::testing::TestClient& c() { return app->client(); }
    // Row keys of the table on screen, in order.
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (auto& r : c().find_type("DataTable2").children("rows")) out.push_back(r.str("key"));
        return out;
    }
    // A row key reads code:pack:active, so "zh_CN:1:1" has a pack and is active, while "en_US:0:1"
    // is active without one. The code is what stands before the first colon.
    std::vector<std::string> codes() {
        std::vector<std::string> out;
        for (auto& k : keys()) out.push_back(k.substr(0, k.find(':')));
        return out;
    }
    // The action labels of one language's row.
    std::vector<std::string> actions(const std::string& code) {
        for (auto& r : c().find_type("DataTable2").children("rows")) {
            // The colon is part of the prefix, so a code can't match a longer one that begins with
            // the same letters.
            if (r.str("key").rfind(code + ":", 0) != 0) continue;
            auto cell = r.children("cells").back().child("content");
            std::vector<std::string> out;
            for (auto& b : cell->children()) out.push_back(b.str("tooltip"));
            return out;
        }
        // A missing row must differ from a row without buttons, which gives an empty list;
        // EnableDisableKeepOneActive expects exactly that empty list for en_US.
        return {"<no row>"};
    }
    // Buttons are found by tooltip in the row's last cell. FAIL is reached only if no button
    // matched, and it leaves just this helper: the calling test goes on.
    void click_action(const std::string& code, const std::string& label) {
        for (auto& r : c().find_type("DataTable2").children("rows")) {
            if (r.str("key").rfind(code + ":", 0) != 0) continue;
            for (auto& b : r.children("cells").back().child("content")->children())
                if (b.str("tooltip") == label) return c().click(b);
        }
        FAIL() << "no " << label << " on " << code;
    }
    void search(const std::string& q) { c().fire(c().find_type("SearchBar"), "change", q, json{{"value", q}}); }
    // The column is looked up again on every call, so the event goes to the table now on screen
    // and not to one from before an earlier sort or search.
    void sort(int column, bool ascending) {
        c().sort(c().find_type("DataTable2").children("columns")[static_cast<std::size_t>(column)], ascending);
    }
};

}  // namespace

TEST_F(Panel, FirstTableAndSorting) {
    EXPECT_EQ(changed, 0);
    // Language Pack ascending: with a pack first, active first within, then by name.
    EXPECT_EQ(keys().front(), "zh_CN:1:1");
    EXPECT_EQ(keys()[1], "en_US:0:1");
    EXPECT_EQ(c().find_type("DataTable2").prop("sort_column_index"), 5);
    EXPECT_EQ(keys().size(), 8u);

    sort(5, false);
    EXPECT_EQ(codes().front(), "zh_TW");  // no pack, inactive, the highest name first
    EXPECT_EQ(codes().back(), "zh_CN");
    sort(1, true);
    EXPECT_EQ(codes(),
              (std::vector<std::string>{"ar_001", "de_DE", "en_US", "es_ES", "fr_FR", "ja_JP", "zh_CN", "zh_TW"}));
    auto by_locale = codes();
    sort(3, true);
    EXPECT_EQ(codes(), by_locale);  // URL Code orders as Locale Code
    // Ascending on this column puts the active languages first. Only two of the eight are active
    // at the start, so the list is cut to two before comparing.
    sort(6, true);
    auto active_first = codes();
    active_first.resize(2);
    EXPECT_EQ(active_first, (std::vector<std::string>{"zh_CN", "en_US"}));
    // Building the panel reported nothing, and each of the four sorts so far reported once.
    EXPECT_EQ(changed, 4);

    // Direction labels and the ISO column.
    sort(4, false);
    // Descending puts "Right-to-Left" before "Left-to-Right", which brings Arabic to the top.
    EXPECT_EQ(codes().front(), "ar_001");
    auto first = c().find_type("DataTable2").children("rows")[0].children("cells");
    EXPECT_EQ(first[4].child("content")->text(), "Right-to-Left");
    EXPECT_EQ(first[2].child("content")->text(), "ar");
}

TEST_F(Panel, TheSortedColumnsHaveHeadingsAndTheButtonsColumnNone) {
    auto columns = c().find_type("DataTable2").children("columns");
    ASSERT_EQ(columns.size(), 8u);
    // Comparing with i == 7 and i < 7 checks both sides: columns 0 to 6 must have a heading and a
    // sort handler, and the last must have neither.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(columns[i].child("label")->text().empty(), i == 7) << "column " << i;
        EXPECT_EQ(columns[i].listens("sort"), i < 7) << i;
    }
}

TEST_F(Panel, SearchFilters) {
    struct Case {
        std::string q;
        std::vector<std::string> codes;
    };
    // The empty lists for "   " and "zh" are only placeholders, as the branches below hold what
    // those two expect. For "zzz" the empty list is the real expectation. "DEUTSCH" shows that
    // case is ignored, and "ch de" that a query may contain a space.
    for (const auto& cs :
         std::vector<Case>{{"   ", {}}, {"DEUTSCH", {"de_DE"}}, {"ch de", {"de_DE"}}, {"zzz", {}}, {"zh", {}}}) {
        search(cs.q);
        if (cs.q == "   ") {
            EXPECT_EQ(codes().size(), 8u);
        } else if (cs.q == "zh") {
            EXPECT_EQ(codes(), (std::vector<std::string>{"zh_CN", "zh_TW"}));
        } else {
            EXPECT_EQ(codes(), cs.codes) << cs.q;
        }
    }
    // The last case left two rows on screen, so the query without a match is entered again before
    // looking for the notice.
    search("zzz");
    c().find_text("No languages");
}

TEST_F(Panel, EnableDisableKeepOneActive) {
    // The template language has no Export; with two active both can be disabled.
    EXPECT_EQ(actions("en_US"), (std::vector<std::string>{"Disable"}));
    EXPECT_EQ(actions("zh_CN"), (std::vector<std::string>{"Export", "Disable"}));
    EXPECT_EQ(actions("fr_FR"), (std::vector<std::string>{"Export", "Enable"}));

    // The stored value differs from the code in case and has spaces around it, yet it must still
    // be recognised as the language being disabled. Making zh_CN the current language as well lets
    // the check on get_lang below show a real move to en_US.
    app->settings.set_param("default_lang", " ZH_cn ");
    lk::init_lingokit("zh_CN");
    click_action("zh_CN", "Disable");
    EXPECT_EQ(app->snacks().back(), "Language disabled");
    // The stored interface language moved to the first active one, and the
    // screens left the disabled language.
    EXPECT_EQ(app->settings.get_param("default_lang").value_or(""), "en");
    EXPECT_EQ(lk::get_lang(), "en_US");
    EXPECT_FALSE(app->db.languages->get("zh_CN")->active);

    // en_US is now the only active one: no Disable on it (template: no buttons at all).
    EXPECT_EQ(actions("en_US"), (std::vector<std::string>{}));
    // The store keeps the rule too, not just the missing button: asked directly to deactivate the
    // last active language, it returns it still active.
    EXPECT_EQ(app->db.languages->deactivate("en_US")->active, true);

    click_action("fr_FR", "Enable");
    // ZH_PO has a translation for this text, so a panel still speaking Chinese after the disabling
    // above would fail here.
    EXPECT_EQ(app->snacks().back(), "Language enabled");
    EXPECT_EQ(actions("fr_FR"), (std::vector<std::string>{"Export", "Disable"}));
    auto now = keys();
    EXPECT_NE(std::find(now.begin(), now.end(), "fr_FR:0:1"), now.end());
    click_action("fr_FR", "Disable");
    // A language that is not the stored interface language leaves the key alone.
    EXPECT_EQ(app->settings.get_param("default_lang").value_or(""), "en");
    auto calls = app->calls();
    // One refresh is expected for each of the three clicks: zh_CN off, fr_FR on, fr_FR off.
    EXPECT_GE(std::count(calls.begin(), calls.end(), "refresh_tonguepicker"), 3);
}

TEST_F(Panel, ExportThroughTheSaveDialog) {
    const fs::path out = root.root() / "out" / "zh_CN.po";
    fs::create_directories(out.parent_path());
    // The handler checks what the panel asked for and answers with a path; it writes nothing
    // itself. The target folder is created beforehand.
    c().answer("save_file", [&](const ui::testing::Invocation& inv) {
        EXPECT_EQ(inv.args["file_name"], "zh_CN.po");
        EXPECT_EQ(inv.args["allowed_extensions"], json::array({"po"}));
        return json(out.string());
    });
    click_action("zh_CN", "Export");
    c().run_until([&] { return !app->snacks().empty(); });
    EXPECT_EQ(app->snacks().back(), "Language pack exported: " + out.string());
    std::ifstream in(out, std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(written.find("语言已启用"), std::string::npos);
    // msgfmt must be installed for this. It parses and checks the exported file, and its compiled
    // result is thrown away.
    EXPECT_TRUE(tessal::core::process::run({"msgfmt", "--check", "-o", "/dev/null", out.string()}).ok());

    // A dialog that reports a path but wrote nothing is a failure, not a success.
    c().answer("save_file",
               [&](const ui::testing::Invocation&) { return json((root.root() / "nowhere" / "x.po").string()); });
    // Earlier messages stay in the list, so from here on the wait is for the count to grow, not
    // for a non-empty list. The folder "nowhere" was never created, so no file can appear at that
    // path.
    std::size_t before = app->snacks().size();
    click_action("zh_CN", "Export");
    c().run_until([&] { return app->snacks().size() > before; });
    EXPECT_EQ(app->snacks().back().rfind("Language pack could not be written", 0), 0u);

    // Cancelling shows nothing.
    c().answer("save_file", [](const ui::testing::Invocation&) { return json(); });
    before = app->snacks().size();
    click_action("zh_CN", "Export");
    // There is no event to wait for when nothing should happen, so the loop runs for a fixed time
    // before the count is compared.
    c().run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(app->snacks().size(), before);
}

TEST_F(Panel, ImportAPackWithoutAPath) {
    const std::string de =
        "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Language: de\\n\"\n\n"
        "msgid \"Save\"\nmsgstr \"Speichern\"\n";
    // Collects the import folders now in the temp directory. Comparing the set before and after
    // shows leftovers without assuming that the directory was empty at the start.
    auto tmp_entries = [] {
        std::set<std::string> s;
        for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
            if (e.path().filename().string().rfind("tessal-import-", 0) == 0) s.insert(e.path().string());
        return s;
    };
    const auto before_dirs = tmp_entries();
    // A file of the same name in the shared temp folder is never touched.
    const fs::path bystander = fs::temp_directory_path() / "de.po";
    const bool had_bystander = fs::exists(bystander);
    // An existing de.po is left as it is and only read. The test writes one, and later removes it,
    // only when there was none.
    if (!had_bystander) std::ofstream(bystander) << "not mine";
    const std::string bystander_text = [&] {
        std::ifstream in(bystander);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();

    // The answer carries a name, a size and base64 bytes but no path, so the panel has to work
    // from the bytes. The handler runs after pick has returned, so it captures both strings by
    // value: "de.po" is a temporary that would be gone by then.
    auto pick = [&](const std::string& name, const std::string& text) {
        c().answer("pick_files", [name, text](const ui::testing::Invocation& inv) {
            EXPECT_EQ(inv.args["with_data"], true);
            std::vector<std::uint8_t> b(text.begin(), text.end());
            return json::array(
                {{{"name", name}, {"size", text.size()}, {"bytes", tessal::core::text::base64_encode(b)}}});
        });
    };
    pick("de.po", de);
    const int changed_before = changed;
    c().click(c().find_text("Import"));
    c().run_until([&] { return !app->snacks().empty(); });
    EXPECT_EQ(app->snacks().back(), "Language pack imported: de.po");
    EXPECT_EQ(changed, changed_before + 1);
    EXPECT_TRUE(
        tessal::core::process::run({"msgfmt", "--check", "-o", "/dev/null", (root.lingokit() / "de.po").string()})
            .ok());
    auto now = keys();
    // Importing installs the pack but doesn't enable the language: de.po is matched to de_DE,
    // which now has a pack and is still inactive.
    EXPECT_NE(std::find(now.begin(), now.end(), "de_DE:1:0"), now.end());
    EXPECT_EQ(tmp_entries(), before_dirs);  // the private copy is gone
    {
        std::ifstream in(bystander);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), bystander_text);
    }
    if (!had_bystander) fs::remove(bystander);

    struct Case {
        std::string name, text, snack;
    };
    // For xx.po neither the file name nor the header's "qq" is a known language, so the import is
    // refused.
    for (const auto& cs : std::vector<Case>{
             {"en.po", "msgid \"\"\nmsgstr \"\"\n\"Language: en\\n\"\n", "Cannot import template language"},
             {"xx.po", "msgid \"\"\nmsgstr \"\"\n\"Language: qq\\n\"\n", "Language not found"},
             // The file's name decides before its header.
             {"fr.po", "msgid \"\"\nmsgstr \"\"\n\"Language: de\\n\"\n", "Language pack imported: fr.po"},
         }) {
        pick(cs.name, cs.text);
        std::size_t n = app->snacks().size();
        c().click(c().find_text("Import"));
        c().run_until([&] { return app->snacks().size() > n; });
        EXPECT_EQ(app->snacks().back(), cs.snack) << cs.name;
    }
    // The refused template pack left nothing in the pack folder, and refused imports clean up
    // their private copy just as successful ones do.
    EXPECT_FALSE(fs::exists(root.lingokit() / "en.po"));
    EXPECT_EQ(tmp_entries(), before_dirs);

    // An entry with a name but no bytes counts as no selection.
    c().answer("pick_files", [](const ui::testing::Invocation&) { return json::array({{{"name", "x.po"}}}); });
    std::size_t n = app->snacks().size();
    c().click(c().find_text("Import"));
    c().run_until([&] { return app->snacks().size() > n; });
    EXPECT_EQ(app->snacks().back(), "No file selected");
}

TEST_F(Panel, OrderingTab) {
    // Activated in the store before the tab is opened, so the tab has to read the current state:
    // three tiles, not the two languages active when the panel was built.
    app->db.languages->activate("fr_FR");
    c().select_tab(c().find_type("Tabs"), 1);
    EXPECT_EQ(changed, 0);  // the Ordering tab never reports a change
    auto list = c().find_type("ReorderableListView");
    ASSERT_EQ(list.children().size(), 3u);
    // Moving the tile at index 2 to index 0 turns zh_CN, en_US, fr_FR into fr_FR, zh_CN, en_US.
    // The drop is stored at once, without a save step, and raises changed from 0 to 1.
    c().reorder(list, 2, 0);
    std::vector<std::string> order;
    for (auto& l : app->db.languages->all({.active_only = true})) order.push_back(l.code);
    EXPECT_EQ(order, (std::vector<std::string>{"fr_FR", "zh_CN", "en_US"}));
    EXPECT_EQ(app->snacks().back(), "Language order updated");
    EXPECT_EQ(changed, 1);
    // Inactive languages come after the active ones.
    auto all = app->db.languages->all();
    // Indexes 0 to 2 are the three active languages, so index 3 is the first inactive one.
    EXPECT_EQ(all[3].active, false);

    // Back on List: the store's order, no sort mark, and one change report.
    c().select_tab(c().find_type("Tabs"), 0);
    EXPECT_EQ(changed, 2);
    auto stored = codes();
    stored.resize(3);
    EXPECT_EQ(stored, (std::vector<std::string>{"fr_FR", "zh_CN", "en_US"}));
    EXPECT_TRUE(c().find_type("DataTable2").prop("sort_column_index").is_null());

    // A drop on the tile's own place stores the order again and says so.
    c().select_tab(c().find_type("Tabs"), 1);
    std::size_t n = app->snacks().size();
    c().reorder(c().find_type("ReorderableListView"), 1, 1);
    EXPECT_EQ(app->snacks().size(), n + 1);
    // Out of range: nothing happens.
    c().reorder(c().find_type("ReorderableListView"), 0, 7);
    // With three tiles the valid places are 0 to 2, so a drop at 7 is ignored and no message is
    // added.
    EXPECT_EQ(app->snacks().size(), n + 1);
}

TEST(TonguesheetHelpers, DirectionAndTemplate) {
    // Case and surrounding spaces don't matter, and both the short and the spelled-out form are
    // known. Anything else, be it empty, absent or an unknown word like "up", falls back to
    // Left-to-Right.
    for (auto [d, label] :
         std::vector<std::pair<std::optional<std::string>, std::string>>{{"RTL", "Right-to-Left"},
                                                                         {"  Right-To-Left ", "Right-to-Left"},
                                                                         {"", "Left-to-Right"},
                                                                         {std::nullopt, "Left-to-Right"},
                                                                         {"up", "Left-to-Right"}}) {
        EXPECT_EQ(ts::detail::direction_label(d), label);
    }
    EXPECT_TRUE(ts::detail::is_template_lang(Language{.name = "English", .code = "en_US", .iso_code = "en"}));
    // The code alone is enough once trimmed: the ISO code "xx" doesn't stop " en_US " from being
    // the template language.
    EXPECT_TRUE(ts::detail::is_template_lang(Language{.name = "E", .code = " en_US ", .iso_code = "xx"}));
    EXPECT_FALSE(ts::detail::is_template_lang(Language{.name = "F", .code = "fr_FR", .iso_code = "fr"}));
    // An empty ISO code sorts first on the ISO column.
    auto sorted = ts::detail::sort_langs(
        {Language{.name = "B", .code = "b", .iso_code = "zz"}, Language{.name = "A", .code = "a", .iso_code = ""}}, 2,
        true);
    // The language with the empty ISO code was passed in second, so it is first here only because
    // the sort moved it.
    EXPECT_EQ(sorted[0].code, "a");
}
