// The logs panel driven as a user would: the switch and the file handler,
// the level, the retention choice and its custom field, the file table with
// its sorting and export.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/journalkit.hpp"
#include "core/logging.hpp"
#include "tests/core/scratch_env.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "views/settings/journalsheet.hpp"

namespace js = tessal::views::settings::journalsheet;
namespace jk = tessal::core::journalkit;
namespace ui = tessal::ui;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct LogsPanel : ::testing::Test {
    tessal::testing::ScratchEnv env;
    std::unique_ptr<tessal::testing::FakeApp> app;
    fs::path logs;
    // One base for every file's time: taken per file, a slow run made later
    // files newer than their stated times.
    const fs::file_time_type base = fs::file_time_type::clock::now();

    void SetUp() override {
        tessal::testing::ScratchEnv::set("PELMAR_DB_DIR", (env.dir() / "data").string());
        fs::create_directories(env.dir() / "data");
        logs = jk::logs_dir();
    }
    void TearDown() override {
        jk::close_file_logging();
        app.reset();
    }
    void build(std::vector<std::pair<std::string, std::string>> settings = {}) {
        app = std::make_unique<tessal::testing::FakeApp>(
            tessal::testing::FakeAppOptions{.settings = std::move(settings)});
        app->show(ui::View::make({.route = "/settings", .controls = {js::build_journalsheet(*app)}}));
    }
    ui::testing::TestClient& c() { return app->client(); }
    ui::testing::Element field() { return c().find_type("TextField"); }
    ui::testing::Element dropdown(int i) { return c().find_type("Dropdown", static_cast<std::size_t>(i)); }
    // The dated files only (today's own log is there too once logging runs).
    std::vector<std::string> dated() {
        std::vector<std::string> out;
        for (auto& n : names())
            if (n.rfind("2024-", 0) == 0) out.push_back(n);
        return out;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& r : c().find_type("DataTable2").children("rows"))
            out.push_back(r.children("cells")[0].child("content")->text());
        return out;
    }
    void log_file(const std::string& name, std::size_t size, double mtime) {
        fs::create_directories(logs);
        std::ofstream(logs / name) << std::string(size, 'x');
        fs::last_write_time(logs / name, base - std::chrono::duration_cast<fs::file_time_type::duration>(
                                                    std::chrono::duration<double>(1e6 - mtime)));
    }
};

}  // namespace

TEST_F(LogsPanel, RetentionShownAsStored) {
    struct Case {
        std::string stored;
        std::string choice;
        std::string days;
        bool editable;
    };
    for (const auto& cs : std::vector<Case>{{"14", "custom", "14", true},
                                            {"30", "30", "30", false},
                                            {"0", "7", "7", false},
                                            {"-3", "7", "7", false},
                                            {"12000", "custom", "12000", true},
                                            {"abc", "7", "7", false}}) {
        build({{"enable_logging", "True"}, {"log_retention_days", cs.stored}, {"log_level", " WARNING "}});
        EXPECT_EQ(dropdown(1).str("value"), cs.choice) << cs.stored;
        EXPECT_EQ(field().str("value"), cs.days) << cs.stored;
        EXPECT_EQ(!field().flag("read_only"), cs.editable) << cs.stored;
        EXPECT_EQ(dropdown(0).str("value"), "warning");
        // Nothing is written back by showing it.
        EXPECT_EQ(app->settings.get_param("log_retention_days").value_or(""), cs.stored);
    }
    c().find_text("How long daily log files are kept (default 7 days). Choose Custom to enter any number of days");
}

TEST_F(LogsPanel, CustomDays) {
    build({{"enable_logging", "True"}, {"log_retention_days", "30"}});
    // Leaving the field while a preset is chosen does nothing.
    c().blur(field());
    EXPECT_TRUE(app->snacks().empty());

    c().select(dropdown(1), "custom");
    EXPECT_FALSE(field().flag("read_only"));
    EXPECT_TRUE(app->snacks().empty());  // choosing Custom saves nothing

    struct Case {
        std::string typed;
        bool ok;
        std::string stored;
    };
    for (const auto& cs : std::vector<Case>{{"", false, "30"},
                                            {"0", false, "30"},
                                            {"10000", false, "30"},
                                            {"99999999999999999999", false, "30"},
                                            {"1", true, "1"},
                                            {"9999", true, "9999"},
                                            {"0030", true, "30"}}) {
        c().type(field(), cs.typed);
        std::size_t n = app->snacks().size();
        c().submit(field());
        ASSERT_EQ(app->snacks().size(), n + 1) << cs.typed;
        if (cs.ok) {
            EXPECT_EQ(app->snacks().back(), "Log retention updated. Takes effect on next app start.");
            EXPECT_EQ(field().str("error_text"), "");
            EXPECT_EQ(field().str("value"), cs.stored);
        } else {
            EXPECT_EQ(app->snacks().back(), "Invalid retention days. Enter an integer from 1 to 9999.");
            EXPECT_EQ(field().str("error_text"), "Invalid value");
            EXPECT_EQ(field().str("value"), cs.typed);
        }
        EXPECT_EQ(app->settings.get_param("log_retention_days").value_or(""), cs.stored) << cs.typed;
    }
    // A preset saves at once and locks the field again.
    c().select(dropdown(1), "90");
    EXPECT_EQ(app->settings.get_param("log_retention_days").value_or(""), "90");
    EXPECT_TRUE(field().flag("read_only"));
    EXPECT_EQ(field().str("value"), "90");
}

TEST_F(LogsPanel, SwitchLevelAndTable) {
    build();
    // Off: only the switch card.
    EXPECT_FALSE(c().maybe_text("Log level"));
    c().check(c().find_type("Switch"), true);
    EXPECT_EQ(app->settings.get_param("enable_logging").value_or(""), "True");
    EXPECT_EQ(app->snacks().back(), "File logging enabled");
    ASSERT_TRUE(jk::detail::file_handler());
    c().find_text("Log level");
    // Today's file exists now and is listed.
    ASSERT_EQ(names().size(), 1u);
    EXPECT_EQ(names()[0], jk::detail::iso(jk::detail::today()) + ".log");

    c().select(dropdown(0), "debug");
    EXPECT_EQ(app->settings.get_param("log_level").value_or(""), "debug");
    EXPECT_EQ(tessal::core::logging::root_logger().effective_level(), tessal::core::logging::DEBUG);
    EXPECT_EQ(app->snacks().back(), "Log level updated");

    c().check(c().find_type("Switch"), false);
    EXPECT_FALSE(jk::detail::file_handler());
    EXPECT_EQ(app->snacks().back(), "File logging disabled");
    EXPECT_FALSE(c().maybe_text("Log level"));
}

// A logs folder that cannot be made: switching on says so and why, the panel
// keeps saying it under the folder (a later build too), and switching off
// takes it away. Nothing escapes the handler.
TEST_F(LogsPanel, AFolderThatCannotBeMadeIsShownUnderIt) {
    std::ofstream(logs) << "a file where the folder should be";
    const std::string said = "Daily log files cannot be written here (" +
                             std::make_error_code(std::errc::not_a_directory).message() +
                             "). The log goes to the console only.";
    build();
    c().check(c().find_type("Switch"), true);
    EXPECT_EQ(app->snacks().back(), said);
    EXPECT_FALSE(jk::detail::file_handler());
    EXPECT_TRUE(c().visible(c().find_text(said)));
    c().find_text(logs.string());

    build({{"enable_logging", "True"}});
    EXPECT_TRUE(c().visible(c().find_text(said)));
    c().check(c().find_type("Switch"), false);
    EXPECT_FALSE(c().maybe_text(said));

    fs::remove(logs);
    build();
    c().check(c().find_type("Switch"), true);
    EXPECT_EQ(app->snacks().back(), "File logging enabled");
    EXPECT_FALSE(c().maybe_text(said));
}

TEST_F(LogsPanel, SortingRefreshAndExport) {
    log_file("2024-05-01.log", 1023, 100.2);
    log_file("2024-05-03.log", 1024, 100.9);
    log_file("2024-05-02.log", 1024, 100.5);
    // A stored retention of 0 keeps every file (old daily files are otherwise
    // removed when logging starts); the panel still shows the default.
    build({{"enable_logging", "False"}, {"log_retention_days", "0"}});
    c().check(c().find_type("Switch"), true);
    auto today = jk::detail::iso(jk::detail::today()) + ".log";
    EXPECT_EQ(names(), (std::vector<std::string>{today, "2024-05-03.log", "2024-05-02.log", "2024-05-01.log"}));
    auto rows = c().find_type("DataTable2").children("rows");
    EXPECT_EQ(rows[3].children("cells")[1].child("content")->text(), "1023 B");
    EXPECT_EQ(rows[2].children("cells")[1].child("content")->text(), "1.0 KB");

    auto cols = c().find_type("DataTable2").children("columns");
    c().sort(cols[1], true);  // size: equal sizes keep name-descending order
    EXPECT_EQ(dated(), (std::vector<std::string>{"2024-05-01.log", "2024-05-03.log", "2024-05-02.log"}));
    c().sort(c().find_type("DataTable2").children("columns")[1], false);
    EXPECT_EQ(dated(), (std::vector<std::string>{"2024-05-03.log", "2024-05-02.log", "2024-05-01.log"}));
    c().sort(c().find_type("DataTable2").children("columns")[2], true);  // exact times, not shown seconds
    EXPECT_EQ(dated(), (std::vector<std::string>{"2024-05-01.log", "2024-05-02.log", "2024-05-03.log"}));

    // Refresh keeps the sort and sees a new file.
    log_file("2024-05-04.log", 5, 100.0);
    c().click(c().find_type("IconButton"));
    EXPECT_EQ(names().front(), "2024-05-04.log");

    // Export hands the client the log file's path and its length at the
    // click, never its bytes; what the log gains while the dialog is open is
    // not in the copy.
    const fs::path out = env.dir() / "copy.log";
    const std::string before(1023, 'x');
    c().answer("save_file", [&](const ui::testing::Invocation& inv) {
        EXPECT_EQ(inv.args["allowed_extensions"], json::array({"log", "txt"}));
        EXPECT_FALSE(inv.args.contains("src_bytes"));
        EXPECT_EQ(inv.args.value("src_log_file", ""), (logs / "2024-05-01.log").string());
        EXPECT_EQ(inv.args.value("src_size", 0), 1023);
        std::ofstream(logs / "2024-05-01.log", std::ios::app) << "written while the dialog was open\n";
        return json(out.string());
    });
    auto export_row = [&](const std::string& name) {
        for (auto& r : c().find_type("DataTable2").children("rows"))
            if (r.children("cells")[0].child("content")->text() == name)
                return c().click(r.children("cells")[3].child("content").value());
        FAIL() << name;
    };
    auto next_snack = [&](std::size_t seen) {
        c().run_until([&] { return app->snacks().size() > seen; });
        return app->snacks().back();
    };
    std::size_t seen = app->snacks().size();
    export_row("2024-05-01.log");
    EXPECT_EQ(next_snack(seen), "Log file exported: " + out.string());
    {
        std::ifstream in(out, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    }

    // The file went away while the dialog was open.
    c().answer("save_file", [&](const ui::testing::Invocation&) {
        fs::remove(logs / "2024-05-03.log");
        return json(out.string());
    });
    seen = app->snacks().size();
    export_row("2024-05-03.log");
    EXPECT_EQ(next_snack(seen), "Log file not found");
    // A target that cannot be written says so, and names it.
    const fs::path nowhere = env.dir() / "missing" / "copy.log";
    c().answer_value("save_file", nowhere.string());
    seen = app->snacks().size();
    export_row("2024-05-01.log");
    EXPECT_EQ(next_snack(seen).rfind("Cannot write " + nowhere.string() + ": ", 0), 0u);

    // A file that went away since the table was built: no dialog at all.
    const std::size_t dialogs = c().invocations("save_file").size();
    fs::remove(logs / "2024-05-02.log");
    export_row("2024-05-02.log");
    EXPECT_EQ(app->snacks().back(), "Log file not found");
    EXPECT_EQ(c().invocations("save_file").size(), dialogs);
}

TEST(JournalsheetHelpers, SortAndTimes) {
    std::vector<jk::LogFileInfo> files = {{"c", "c.log", 5, 3.5}, {"b", "b.log", 5, 3.2}, {"a", "a.log", 9, 3.9}};
    auto names = [](const std::vector<jk::LogFileInfo>& v) {
        std::string s;
        for (auto& f : v) s += f.name.substr(0, 1);
        return s;
    };
    EXPECT_EQ(names(js::detail::sort_files(files, 0, false)), "cba");
    EXPECT_EQ(names(js::detail::sort_files(files, 0, true)), "abc");
    EXPECT_EQ(names(js::detail::sort_files(files, 1, true)), "cba");
    EXPECT_EQ(names(js::detail::sort_files(files, 1, false)), "acb");
    EXPECT_EQ(names(js::detail::sort_files(files, 2, true)), "bca");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(js::detail::fmt_mtime(1714571107.9), "2024-05-01 13:45:07");

    // The length to export is the file's after a flush; a missing file is refused.
    tessal::testing::ScratchEnv env;
    const fs::path big = env.dir() / "big.log";
    std::ofstream(big, std::ios::binary) << std::string(300000, 'y');
    EXPECT_EQ(js::detail::exportable_size(big), 300000);
    EXPECT_THROW(js::detail::exportable_size(env.dir() / "missing.log"), tessal::Error);
}
