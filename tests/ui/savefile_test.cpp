// The client's copy of a log file to where the user chose: only the station's
// log files, exactly the bytes asked for, and a failure that leaves the
// target as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/error.hpp"
#include "core/journalkit.hpp"
#include "platform/fileops.hpp"
#include "tests/core/scratch_env.hpp"
#include "ui/savefile.hpp"

namespace {

namespace fs = std::filesystem;
namespace jk = tessal::core::journalkit;
using tessal::ui::savefile::copy_log_file;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

struct SaveLogFile : ::testing::Test {
    tessal::testing::ScratchEnv env;
    fs::path logs, log, out;
    // Bytes of every value, longer than one piece of the copy.
    std::string content;
    void SetUp() override {
        tessal::testing::ScratchEnv::set("PELMAR_DB_DIR", (env.dir() / "data").string());
        logs = jk::logs_dir();
        fs::create_directories(logs);
        fs::create_directories(env.dir() / "out");
        for (int i = 0; i < 700000; ++i) content += static_cast<char>((i * 7 + i / 251) & 0xff);
        log = logs / "2024-05-01.log";
        write(log, content);
        out = env.dir() / "out" / "copy.log";
    }
    std::string src() const { return tessal::platform::files::utf8(log); }
    // Nothing but the target (when it was written) in the target's folder.
    std::vector<std::string> out_folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out.parent_path())) names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(SaveLogFile, CopiesTheBytesAskedForAndReplacesTheTarget) {
    write(out, "an older export");
    EXPECT_EQ(copy_log_file(src(), std::nullopt, out.string()), static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(read(out), content);
    // The length taken at the click: what the log gained since is not in the copy.
    write(log, content + "written while the dialog was open\n");
    EXPECT_EQ(copy_log_file(src(), static_cast<std::int64_t>(content.size()), out.string()),
              static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(read(out), content);
    EXPECT_EQ(out_folder(), std::vector<std::string>{"copy.log"});
}

TEST_F(SaveLogFile, RefusesEveryPathButTheLogFilesAndKeepsTheTarget) {
    write(env.dir() / "data" / "mobile.db", "not a log");
    write(logs / "notes.txt", "not a log either");
    struct Case {
        std::string source;
        std::string error;
    };
    const std::string refused = "Only the station's own log files can be exported";
    const Case cases[] = {
        {(env.dir() / "data" / "mobile.db").string(), refused},
        {(logs / "notes.txt").string(), refused},
        {(logs / ".." / "mobile.db").string(), refused},
        {(logs / ".." / "logs" / "2024-05-01.log").string(), refused},  // the listing's own spelling only
        {"2024-05-01.log", refused},
        {"", refused},
        {(logs / "2024-04-30.log").string(), "Log file not found"},
    };
    write(out, "an older export");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            copy_log_file(c.source, std::nullopt, out.string());
            ADD_FAILURE() << "copied";
        } catch (const tessal::Error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_EQ(read(out), "an older export");
    }
}

TEST_F(SaveLogFile, AFailedCopySaysWhyAndLeavesNothingHalfWritten) {
    write(out, "an older export");
    auto error_of = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const tessal::Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // A log that is shorter than at the click was replaced meanwhile.
    EXPECT_EQ(error_of([&] { copy_log_file(src(), static_cast<std::int64_t>(content.size()) + 1, out.string()); }),
              src() + " changed while it was being exported; nothing was saved");
    EXPECT_EQ(read(out), "an older export");
    EXPECT_EQ(out_folder(), std::vector<std::string>{"copy.log"});
    // A folder that is not there.
    const fs::path nowhere = env.dir() / "missing" / "copy.log";
    EXPECT_EQ(error_of([&] {
                  copy_log_file(src(), std::nullopt, nowhere.string());
              }).rfind("Cannot write " + nowhere.string() + ": ", 0),
              0u);
    // A folder where the file would go.
    fs::create_directories(env.dir() / "out" / "taken.log");
    EXPECT_EQ(error_of([&] {
                  copy_log_file(src(), std::nullopt, (env.dir() / "out" / "taken.log").string());
              }).rfind("Cannot write ", 0),
              0u);
    EXPECT_TRUE(fs::is_directory(env.dir() / "out" / "taken.log"));
    // The log file itself as the target: it would lose what the log writes next.
    EXPECT_EQ(error_of([&] { copy_log_file(src(), std::nullopt, src()); }),
              "A log file cannot be exported onto itself");
    EXPECT_EQ(read(log), content);
    EXPECT_EQ(out_folder().size(), 2u);  // copy.log and taken.log, no part left behind
}

}  // namespace
