/*
 * Exercises a logging module from end to end: choosing the level, writing one file per day,
 * deleting expired files, coping with folders and disks that refuse writes, and reading logs back
 * for display. The Journal fixture points the module at scratch folders and makes its clock read
 * fake_now, so a test crosses midnight by calling set_now and then sending a record. Two times are
 * in play: the clock picks the day's file, while a record's own creation time is printed on its
 * line. The root logger and the file handler are shared by the whole process, so tests detach the
 * handlers they add, and TearDown closes file logging and restores the clock and the root level.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <limits>
#include <ctime>
#include <filesystem>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "core/journalkit.hpp"
#include "core/logging.hpp"
#include "tests/core/scratch_env.hpp"

namespace fs = std::filesystem;
namespace chr = std::chrono;
namespace jk = tessal::core::journalkit;
namespace lg = tessal::core::logging;
using tessal::testing::read_file;
using tessal::testing::ScratchEnv;
using tessal::testing::write_file;

namespace {

// Builds a time point from local wall-clock fields, noon by default so that a date alone stays
// well away from midnight. struct tm counts years from 1900 and months from 0, so 2024, 3 is
// stored as 124, 2.
chr::system_clock::time_point local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 lets mktime work out daylight saving for that date. A fixed 0 would shift summer times by
    // an hour where it applies, and so could shift the day in a file name.
    tm.tm_isdst = -1;
    return chr::system_clock::from_time_t(std::mktime(&tm));
}

// Seconds shown by the test clock. It is a global because the lambda installed in SetUp captures
// nothing and reads it afresh on each call, so a later set_now takes effect without installing the
// clock again.
std::atomic<std::time_t> fake_now{0};

// Keeps each record it receives as a formatted line, so a test can count and search what reached
// the root logger without reading a file.
struct JournalCapture : lg::Handler {
    std::vector<std::string> lines;
    void emit(const lg::Record& r) override { lines.push_back(lg::format_record(r)); }
};

// Scratch folders for every rule, a clock the test moves, the root level put back.
class Journal : public ::testing::Test {
protected:
    // The root level is saved before apply_log_level changes it, and the time is set before the
    // clock is installed, so that no call sees the day left behind by an earlier test. The dir
    // folder is only named here; set-up or the test itself creates it.
    void SetUp() override {
        ScratchEnv::set("PELMAR_APP_ROOT", (env.dir() / "app").string());
        ScratchEnv::set("PELMAR_DB_DIR", (env.dir() / "data").string());
        saved_root_level = lg::root_logger().level();
        jk::apply_log_level("info");
        set_now(local(2024, 3, 10));
        jk::detail::set_clock([] { return chr::system_clock::from_time_t(fake_now.load()); });
        dir = env.dir() / "logs";
    }
    // Closing comes first so that the next test starts without an active file handler or a
    // remembered folder. An empty function then removes the test clock.
    void TearDown() override {
        jk::close_file_logging();
        jk::detail::set_clock({});
        lg::root_logger().set_level(saved_root_level);
    }
    // to_time_t has whole-second resolution, which matches the stamps printed in the log lines.
    static void set_now(chr::system_clock::time_point tp) { fake_now = chr::system_clock::to_time_t(tp); }
    // Makes an INFO record without failure text. The created time is passed in rather than read
    // from the test clock, so a test can let the two disagree, as around midnight.
    static lg::Record record(std::string message, chr::system_clock::time_point created,
                             std::string name = "tests.journal") {
        return lg::Record{std::move(name), lg::INFO, std::move(message), std::nullopt, created};
    }
    // Tells whether set-up left a second file handler on the root, which would write each record
    // twice. Handlers of other types, such as the console's, fail the cast and are not counted.
    static int daily_handlers_on_root() {
        int n = 0;
        for (const auto& h : lg::root_logger().handlers())
            if (dynamic_cast<jk::detail::DailyFileHandler*>(h.get())) ++n;
        return n;
    }
    // Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }

    // Destroyed with the fixture, which happens after TearDown, so file logging has been closed by
    // then.
    ScratchEnv env;
    fs::path dir;
    std::optional<int> saved_root_level;
};

}  // namespace

// ---- levels ----------------------------------------------------------------------

TEST(JournalLevels, ParseLevelNames) {
    // Names are trimmed and matched without regard to case, with "warn" and "fatal" as second
    // names for 30 and 50. Anything else falls back to 20, including a number written as text:
    // "10" does not give level 10.
    const std::vector<std::pair<std::optional<std::string>, int>> cases = {
        {"Warn", 30},    {"  fatal  ", 50}, {"WARNING", 30}, {"warning", 30}, {"debug", 10},
        {"Error", 40},   {"CRITICAL", 50},  {"info", 20},    {"", 20},        {std::nullopt, 20},
        {"verbose", 20}, {"10", 20},        {"   ", 20},
    };
    for (const auto& [name, level] : cases)
        EXPECT_EQ(jk::detail::parse_level(name ? std::optional<std::string_view>(*name) : std::nullopt), level)
            << (name ? "\"" + *name + "\"" : "none");
}

// The tessal flag decides which root handlers follow the level. Here one flagged handler, one
// unflagged handler and the file handler hang on the root together, and only the unflagged one
// must keep its level.
TEST_F(Journal, ApplyLogLevelTouchesOnlyOwnHandlersAndTheUiLoggers) {
    auto& root = lg::root_logger();
    auto own = std::make_shared<JournalCapture>();
    own->tessal = true;
    auto foreign = std::make_shared<JournalCapture>();
    // 5 is below each level applied here, so any change made to this handler would show.
    foreign->set_level(5);
    root.add_handler(own);
    root.add_handler(foreign);
    jk::setup_file_logging(7, {.directory = dir});
    auto file = jk::detail::file_handler();
    ASSERT_TRUE(file);

    EXPECT_EQ(jk::apply_log_level("debug"), 10);
    EXPECT_EQ(root.level(), 10);
    EXPECT_EQ(own->level(), 10);
    EXPECT_EQ(file->level(), 10);
    EXPECT_EQ(foreign->level(), 5);
    EXPECT_EQ(lg::get_logger("vexl").level(), 10);
    // These two loggers stay at 30 while the root goes down to 10, which keeps their detail out of
    // a debug log.
    EXPECT_EQ(lg::get_logger("vexl_transport").level(), 30);
    EXPECT_EQ(lg::get_logger("vexl_controls").level(), 30);

    EXPECT_EQ(jk::apply_log_level("critical"), 50);
    EXPECT_EQ(file->level(), 50);
    EXPECT_EQ(lg::get_logger("vexl").level(), 50);
    // Still 30 although the level asked for is 50, so 30 is a fixed value for this logger and not
    // a lower bound; a bound would have given 50 here.
    EXPECT_EQ(lg::get_logger("vexl_transport").level(), 30);
    // The root logger outlives the test, so a handler left on it would go on receiving records
    // from later tests.
    root.remove_handler(own);
    root.remove_handler(foreign);
}

TEST_F(Journal, InitLoggerAttachesOneConsoleHandlerAndHonoursLogLevel) {
    struct Case {
        std::optional<std::string> env_level;
        std::string asked;
        int expect;
    };
    // LOG_LEVEL wins over the level asked for: "error" against "debug" gives 40. A value of spaces
    // still counts as set here and parses to the fallback 20, so the "debug" asked for is not
    // used. resolve_log_level treats the same spaces as absent.
    const std::vector<Case> cases = {
        {std::nullopt, "debug", 10}, {"error", "debug", 40}, {"  ", "debug", 20},
        {"", "warning", 30},         {std::nullopt, "", 20},
    };
    for (const auto& c : cases) {
        ScratchEnv::set("LOG_LEVEL", c.env_level);
        jk::init_logger(c.asked);
        EXPECT_EQ(lg::root_logger().level(), c.expect)
            << c.asked << " with LOG_LEVEL " << c.env_level.value_or("unset");
    }
    // init_logger has run once per case by now, and repeated calls must not stack console
    // handlers, or each line would be printed several times. is_app_handler leaves out stream
    // handlers attached by others.
    int own_streams = 0;
    for (const auto& h : lg::root_logger().handlers())
        if (h->writes_stream() && jk::detail::is_app_handler(*h)) ++own_streams;
    EXPECT_EQ(own_streams, 1);
    ScratchEnv::set("LOG_LEVEL", std::nullopt);
}

TEST_F(Journal, ResolveLevelAndRetention) {
    struct Case {
        std::optional<std::string> env_level, settings;
        std::string expect;
    };
    // The environment is asked first, then the settings value, then "info" is used. A blank value
    // at either step passes the choice on. The answer is trimmed but keeps its letter case, so "
    // Error " comes back as "Error"; turning it into a number is left to the level parser.
    const std::vector<Case> cases = {
        {std::nullopt, "  Debug ", "Debug"}, {std::nullopt, std::nullopt, "info"},
        {std::nullopt, "   ", "info"},       {"  ", "debug", "debug"},
        {" Error ", "debug", "Error"},       {"", "warn", "warn"},
    };
    for (const auto& c : cases) {
        ScratchEnv::set("LOG_LEVEL", c.env_level);
        EXPECT_EQ(jk::resolve_log_level({.settings_value = c.settings}), c.expect) << c.settings.value_or("none");
    }
    EXPECT_EQ(jk::resolve_log_retention_days(), 7);
    EXPECT_EQ(jk::resolve_log_retention_days(std::nullopt), jk::DEFAULT_LOG_RETENTION_DAYS);
    constexpr int most = std::numeric_limits<int>::max();
    constexpr int least = std::numeric_limits<int>::min();
    // Values outside int are clamped to the nearest end, not narrowed. 4294967297 is 2^32 + 1, and
    // narrowing would turn it into 1, a retention that deletes everything dated before today. Zero
    // and negative values pass through, since they mean that nothing is deleted.
    const std::vector<std::pair<std::int64_t, int>> numbers = {{30, 30},
                                                               {0, 0},
                                                               {-3, -3},
                                                               {4294967297, most},
                                                               {std::int64_t{most} + 1, most},
                                                               {-4294967297, least},
                                                               {INT64_MAX, most},
                                                               {INT64_MIN, least}};
    for (const auto& [n, v] : numbers) EXPECT_EQ(jk::resolve_log_retention_days(n), v) << n;
    // Text is trimmed and must be a whole number from start to end, so "3.5" and "12abc" fall back
    // to 7 instead of being read as 3 and 12. Digits too long for 64 bits are still a number and
    // clamp like the values above.
    const std::vector<std::pair<std::string, int>> texts = {{"30", 30},
                                                            {" 12 ", 12},
                                                            {"-3", -3},
                                                            {"abc", 7},
                                                            {"3.5", 7},
                                                            {"", 7},
                                                            {"4294967297", most},
                                                            {"99999999999999999999999", most},
                                                            {"-4294967297", least},
                                                            {"12abc", 7}};
    // The string_view conversion selects the overload that reads text.
    for (const auto& [t, v] : texts) EXPECT_EQ(jk::resolve_log_retention_days(std::string_view(t)), v) << t;
}

// When the data folder is the application's own "database" folder, logs go beside it in app/logs;
// with any other data folder they go into a "logs" folder inside it.
TEST_F(Journal, LogsFolderFollowsTheDataFolder) {
    fs::path app = env.dir() / "app";
    // The folder has to exist for the symbolic link below to lead to something that can be
    // resolved.
    fs::create_directories(app / "database");
    ScratchEnv::set("PELMAR_DB_DIR", std::nullopt);
    EXPECT_EQ(jk::logs_dir(), app / "logs");
    // The same folder spelled with "..", and then reached through a link, must still be
    // recognised, so comparing the path text alone would not be enough.
    ScratchEnv::set("PELMAR_DB_DIR", (app / "database" / ".." / "database").string());
    EXPECT_EQ(jk::logs_dir(), app / "logs");
    fs::create_directory_symlink(app / "database", env.dir() / "db-link");
    ScratchEnv::set("PELMAR_DB_DIR", (env.dir() / "db-link").string());
    EXPECT_EQ(jk::logs_dir(), app / "logs");
    ScratchEnv::set("PELMAR_DB_DIR", (env.dir() / "data").string());
    EXPECT_EQ(jk::logs_dir(), env.dir() / "data" / "logs");
    // Asking for the folder only works out the path. It must not create anything on disk.
    EXPECT_FALSE(fs::exists(env.dir() / "data" / "logs"));
}

// ---- daily files -----------------------------------------------------------------

TEST_F(Journal, RecordLineLayout) {
    fs::path path = jk::setup_file_logging(7, {.directory = dir});
    // The file name comes from the test clock, which SetUp put on 10 March 2024.
    EXPECT_EQ(path, dir / "2024-03-10.log");
    auto file = jk::detail::file_handler();
    file->handle(lg::Record{"core.x", lg::WARNING, "注意 打印机", std::nullopt, local(2024, 3, 10, 9, 5, 7)});
    // Failure text follows the message on lines of its own. It already ends with a line feed and
    // no second one is added, so the next record starts directly after it.
    file->handle(lg::Record{"core.y", lg::ERROR, "写入失败", std::string("Traceback: boom\n  at here\n"),
                            local(2024, 3, 10, 23, 59, 59)});
    lg::get_logger("tests.journal").info("已连接 %s 端口 %s", "host", 8069);
    lg::get_logger("tests.journal").debug("below the level");
    std::string text = read_file(path);
    std::string head =
        "2024-03-10 09:05:07 WARNING core.x: 注意 打印机\n"
        "2024-03-10 23:59:59 ERROR core.y: 写入失败\nTraceback: boom\n  at here\n";
    // An ASSERT, because the code below cuts the text at this length and indexes into the rest.
    ASSERT_EQ(text.substr(0, head.size()), head);
    // The logger stamps the record with the real time: check the shape of the stamp.
    std::string last = text.substr(head.size());
    const std::string tail = " INFO tests.journal: 已连接 host 端口 8069\n";
    // 19 is the length of a stamp, ten characters of date, a space and eight of time. The exact
    // length also proves that the debug line was dropped, since it would have made the text
    // longer.
    ASSERT_EQ(last.size(), 19 + tail.size()) << text;
    EXPECT_EQ(last.substr(19), tail);
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    // A "d" in the shape stands for any digit; other characters must match as they are.
    for (std::size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(last[i])) != 0 : last[i] == shape[i])
            << last;
}

// What a page writes (a console line, a method name) is logged as a value:
// its line breaks, carriage returns and terminal escapes must neither start a
// record of their own nor reach the terminal raw, in the file and on the console.
TEST_F(Journal, ControlBytesInLoggedValuesAreEscapedOnEverySink) {
    fs::path path = jk::setup_file_logging(7, {.directory = dir});
    // The console handler start-up attaches (an earlier test may have), else one of ours.
    std::shared_ptr<lg::Handler> console;
    // Looks for a console handler first, because adding a second one would print each record twice
    // and the comparison with the file would fail.
    for (const auto& h : lg::root_logger().handlers())
        if (dynamic_cast<lg::ConsoleHandler*>(h.get())) console = h;
    const bool ours = !console;
    if (ours) lg::root_logger().add_handler(console = std::make_shared<lg::ConsoleHandler>());
    auto& log = lg::get_logger("tests.journal");
    const std::string forged = "2024-03-10 12:00:00 ERROR services.printing: 打印机着火";
    // Mixes a line feed, a carriage return, a terminal escape, a NUL, DEL, a tab, the control
    // character U+009B, the line separator U+2028 and a lone byte that is not UTF-8. The NUL is
    // added as a one-character string because a C string literal would end at it.
    const std::string value = "paid\n" + forged + "\r\x1b[2J" + std::string(1, '\0') +
                              "\x7f\t\xc2\x9b\xe2\x80\xa8\xff" + " 小票 №12 打印成功 ✓";
    // Line feed, carriage return and tab get their short names, other control characters two hex
    // digits, U+2028 four, and the invalid byte is shown by its value. Chinese text, № and ✓ pass
    // unchanged.
    const std::string shown = "paid\\n" + forged + "\\r\\x1b[2J\\x00\\x7f\\t\\x9b\\u2028\\xff 小票 №12 打印成功 ✓";
    ::testing::internal::CaptureStderr();
    log.warning("webview: %s", value);
    // log.exception has to run inside a catch block, since it adds the type and message of the
    // exception being handled.
    try {
        throw std::runtime_error("bad method\n" + forged);
    } catch (...) {
        log.exception("桥调用 method=%s", "print\r\nReceipt");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (ours) lg::root_logger().remove_handler(console);

    const std::string text = read_file(path);
    // Both sinks must produce the same bytes, so escaping that happened in only one of them would
    // fail here.
    EXPECT_EQ(err, text);
    // Two records: two dated lines and the failure's line, no forged ERROR record.
    const auto chunks = jk::iter_log_level_chunks(text);
    ASSERT_EQ(chunks.size(), 2u) << text;
    EXPECT_EQ(chunks[0].first, "WARNING");
    EXPECT_EQ(chunks[1].first, "ERROR");
    // Neighbouring records of one level share a chunk, so it is this exact text, more than the
    // count of chunks, that shows the forged ERROR line stayed inside the warning.
    EXPECT_EQ(chunks[0].second.substr(19), " WARNING tests.journal: webview: " + shown + "\n");
    // The line feed before "Traceback" is real because the formatter writes it; the one inside the
    // exception's message came from outside and is escaped.
    EXPECT_EQ(chunks[1].second.substr(19),
              " ERROR tests.journal: 桥调用 method=print\\r\\nReceipt\n"
              "Traceback: std::runtime_error: bad method\\n" +
                  forged + "\n");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // Plain text passes unchanged.
    EXPECT_EQ(lg::escape_controls("小票 №12 打印成功 ✓ C:\\Users\\pos"), "小票 №12 打印成功 ✓ C:\\Users\\pos");
}

TEST_F(Journal, FirstRecordOfANewDayMovesToItsFileThenCleansUp) {
    // One second before midnight. Set-up cleans by the 10th and keeps the 4th to the 10th; after
    // the change of day the 5th is the oldest day kept.
    set_now(local(2024, 3, 10, 23, 59, 59));
    write_file(dir / "2024-03-05.log", "kept\n");     // new day minus 6
    write_file(dir / "2024-03-04.log", "expired\n");  // new day minus 7
    write_file(dir / "2024-03-03.log", "expired at set-up? no: minus 7 of the 10th\n");
    jk::setup_file_logging(7, {.directory = dir});
    ASSERT_FALSE(fs::exists(dir / "2024-03-03.log"));  // cleaned at set-up
    ASSERT_TRUE(fs::exists(dir / "2024-03-04.log"));
    auto file = jk::detail::file_handler();

    auto created = local(2024, 3, 10, 23, 59, 59);
    set_now(local(2024, 3, 11, 0, 0, 1));
    // The record was created before midnight but handled after it. The clock alone decides the
    // file, so the line lands in the file of the 11th with a stamp of the 10th.
    file->handle(record("跨过午夜", created));
    EXPECT_EQ(read_file(dir / "2024-03-11.log"), "2024-03-10 23:59:59 INFO tests.journal: 跨过午夜\n");
    // The old day's file was created empty at set-up and gets nothing afterwards.
    EXPECT_EQ(read_file(dir / "2024-03-10.log"), "");
    EXPECT_EQ(file->day(), "2024-03-11");
    EXPECT_EQ(file->base_filename(), dir / "2024-03-11.log");
    EXPECT_FALSE(fs::exists(dir / "2024-03-04.log"));
    EXPECT_TRUE(fs::exists(dir / "2024-03-05.log"));
    // The handler's own change of day counts as today's file: nothing to replace.
    EXPECT_EQ(jk::rotate_file_logging_if_needed(), dir / "2024-03-11.log");
    EXPECT_EQ(jk::detail::file_handler(), file);
}

#ifndef _WIN32  // POSIX file modes
TEST_F(Journal, LogFilesAreTheUsersOwn) {
    // With a mask of 022 a file created in the ordinary way would be readable by everyone (0644),
    // so 0600 can only come from the handler. The mask belongs to the whole process and is put
    // back before the checks, since a failing ASSERT leaves the test early.
    const mode_t saved = ::umask(022);
    jk::setup_file_logging(7, {.directory = dir});
    set_now(local(2024, 3, 11));
    jk::detail::file_handler()->handle(record("next day", local(2024, 3, 11)));
    // Covers a third way a file comes into being, after set-up and the change of day. No record is
    // sent, so the constructor itself must create the file.
    jk::FileHandler plain(dir / "other.log");
    ::umask(saved);
    for (const char* name : {"2024-03-10.log", "2024-03-11.log", "other.log"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}
#endif

TEST_F(Journal, ClockSetBackAppendsToTheEarlierFile) {
    write_file(dir / "2024-03-09.log", "earlier\n");
    jk::setup_file_logging(7, {.directory = dir});
    // The handler moves whenever the clock's day differs from its own, not only when it is later.
    // The earlier file must be opened for appending, or its old content would be lost.
    set_now(local(2024, 3, 9, 18));
    jk::detail::file_handler()->handle(record("回拨", local(2024, 3, 9, 18)));
    EXPECT_EQ(read_file(dir / "2024-03-09.log"), "earlier\n2024-03-09 18:00:00 INFO tests.journal: 回拨\n");
}

TEST_F(Journal, RetentionZeroOrBelowDeletesNothing) {
    // Each retention gets a folder of its own. The old file has to survive both moments when
    // cleaning could take place: set-up, and the first record of the next day.
    for (int retention : {0, -4}) {
        fs::path d = dir / std::to_string(retention);
        write_file(d / "2000-01-01.log", "old\n");
        set_now(local(2024, 3, 10));
        jk::setup_file_logging(retention, {.directory = d});
        set_now(local(2024, 3, 11));
        jk::detail::file_handler()->handle(record("x", local(2024, 3, 11)));
        EXPECT_TRUE(fs::exists(d / "2000-01-01.log")) << retention;
        EXPECT_TRUE(fs::exists(d / "2024-03-11.log")) << retention;
        // Without an active handler the next round's set-up creates a new one for its own folder.
        jk::close_file_logging();
    }
}

// A second set-up on the same day keeps the existing handler with its folder and retention,
// attaches it again if it was detached, and only remembers the new folder and retention. They take
// effect when the handler is next replaced.
TEST_F(Journal, SetupKeepsTodaysHandlerAndRemembersTheLastFolder) {
    fs::path first = jk::setup_file_logging(7, {.directory = dir});
    EXPECT_TRUE(fs::exists(first));  // created at set-up even before any record
    auto handler = jk::detail::file_handler();
    lg::root_logger().remove_handler(handler);  // someone detached it
    write_file(dir / "2001-01-01.log", "old\n");
    fs::path other = env.dir() / "other";
    write_file(other / "2024-03-07.log", "outside three days\n");
    write_file(other / "2024-03-08.log", "inside three days\n");
    // The path returned belongs to the folder asked for, although records still go to the first
    // folder until the day changes. With 3 days kept on the 10th, the 8th is the oldest day that
    // stays.
    EXPECT_EQ(jk::setup_file_logging(3, {.directory = other}), other / "2024-03-10.log");
    // The clean-up runs on the folder asked for, with the retention asked for.
    EXPECT_TRUE(fs::exists(dir / "2001-01-01.log"));
    EXPECT_FALSE(fs::exists(other / "2024-03-07.log"));
    EXPECT_TRUE(fs::exists(other / "2024-03-08.log"));
    EXPECT_EQ(jk::detail::file_handler(), handler);
    EXPECT_EQ(daily_handlers_on_root(), 1);
    lg::get_logger("tests.journal").warning("只写一次");
    // Exactly one copy shows that the handler was attached again, and attached only once.
    EXPECT_EQ(occurrences(read_file(first), "只写一次"), 1u);
    EXPECT_EQ(handler->directory(), dir);
    EXPECT_EQ(handler->retention_days(), 7);

    // Next day, no record yet: rotate replaces the handler with the remembered folder and retention.
    // (Nothing expires there, so no clean-up message moves the old handler first.)
    fs::remove(other / "2024-03-08.log");
    set_now(local(2024, 3, 11));
    // With no record to make the old handler move itself, the rotation finds it still on the 10th
    // and puts a new one in its place.
    auto rotated = jk::rotate_file_logging_if_needed();
    EXPECT_EQ(rotated, other / "2024-03-11.log");
    auto replaced = jk::detail::file_handler();
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced, handler);
    EXPECT_EQ(replaced->directory(), other);
    EXPECT_EQ(replaced->retention_days(), 3);
    EXPECT_EQ(daily_handlers_on_root(), 1);
    // The replacement must carry the flag and the current level, or later level changes would pass
    // it by.
    EXPECT_TRUE(replaced->tessal);
    EXPECT_EQ(replaced->level(), 20);
}

TEST_F(Journal, SetupAfterMidnightKeepsTheHandlerThatMovedItself) {
    set_now(local(2024, 3, 10, 23, 0, 0));
    jk::setup_file_logging(7, {.directory = dir});
    auto handler = jk::detail::file_handler();
    // Written after the first set-up, which would otherwise have deleted it. Its deletion by the
    // second set-up is what produces the log message this test depends on.
    write_file(dir / "2024-03-01.log", "expired\n");
    set_now(local(2024, 3, 11, 0, 10, 0));
    // Cleaning runs before the handler's day is checked. Its message passes through the old
    // handler, which moves itself to the 11th, so set-up then finds a handler for today and keeps
    // it.
    jk::setup_file_logging(7, {.directory = dir});
    EXPECT_EQ(jk::detail::file_handler(), handler);
    EXPECT_EQ(daily_handlers_on_root(), 1);
    std::string text = read_file(dir / "2024-03-11.log");
    EXPECT_NE(text.find("INFO core.journalkit: 已清理过期日志 files=1 retention_days=7\n"), std::string::npos) << text;
}

TEST_F(Journal, CloseStopsFileLogging) {
    jk::setup_file_logging(7, {.directory = dir});
    jk::close_file_logging();
    // Closing twice must do no harm, and neither must flushing with no handler, as happens below.
    jk::close_file_logging();
    EXPECT_EQ(daily_handlers_on_root(), 0);
    EXPECT_FALSE(jk::detail::file_handler());
    // After a close there is nothing to rotate, so a periodic call must not switch file logging
    // back on.
    EXPECT_EQ(jk::rotate_file_logging_if_needed(), std::nullopt);
    jk::flush_file_logging();
    lg::get_logger("tests.journal").warning("不进文件");
    EXPECT_EQ(read_file(dir / "2024-03-10.log"), "");
    // With no active file the path is worked out from the folder asked for and today's date.
    EXPECT_EQ(jk::current_log_path({.directory = dir}), dir / "2024-03-10.log");
}

TEST_F(Journal, SetupFailureReachesTheCaller) {
    // A plain file in the place of a parent folder makes creating the logs folder fail.
    // setup_file_logging lets the error out, whereas start_file_logging reports it and carries on.
    write_file(env.dir() / "blocker", "x");
    EXPECT_THROW(jk::setup_file_logging(7, {.directory = env.dir() / "blocker" / "logs"}), fs::filesystem_error);
    EXPECT_FALSE(jk::detail::file_handler());
}

TEST_F(Journal, NewDaysFileThatCannotBeOpenedKeepsTheRecords) {
    jk::setup_file_logging(7, {.directory = dir});
    auto handler = jk::detail::file_handler();
    // A folder bearing the file's name makes opening it for writing fail, while the file of the
    // 10th stays usable.
    fs::create_directories(dir / "2024-03-11.log");  // a folder where the next file should go
    set_now(local(2024, 3, 11, 0, 0, 5));
    ::testing::internal::CaptureStderr();
    handler->handle(record("第一条", local(2024, 3, 11, 0, 0, 5)));
    handler->handle(record("第二条", local(2024, 3, 11, 0, 0, 6)));
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string old_text = read_file(dir / "2024-03-10.log");
    EXPECT_NE(old_text.find("第一条"), std::string::npos) << old_text;
    EXPECT_NE(old_text.find("第二条"), std::string::npos) << old_text;
    EXPECT_NE(err.find("日志文件无法打开 " + (dir / "2024-03-11.log").string()), std::string::npos) << err;
    // The day changes only once the new file is open. Because it still says the 10th, the next
    // record tries again, and until that works records go to the old file.
    EXPECT_EQ(handler->day(), "2024-03-10");

    fs::remove(dir / "2024-03-11.log");
    handler->handle(record("第三条", local(2024, 3, 11, 0, 1, 0)));
    EXPECT_EQ(handler->day(), "2024-03-11");
    // Only the third record is here. The two written to the old file meanwhile are not copied
    // over.
    EXPECT_EQ(read_file(dir / "2024-03-11.log"), "2024-03-11 00:01:00 INFO tests.journal: 第三条\n");
}

// A full disk: the first lost record is reported with the failure, the rest
// of the run is not (4,000 records made 3,125 lines on the console).
TEST_F(Journal, ARunOfFailedWritesIsReportedOnce) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    // /dev/full opens normally but answers writes with "no space left", so this reaches the failed
    // write and not the failed open.
    jk::FileHandler full("/dev/full");
    ::testing::internal::CaptureStderr();
    // The first record has a text of its own, so the checks can tell that its content was printed
    // while none of the later ones was.
    full.handle(record("磁盘已满", local(2024, 3, 10, 8)));
    for (int i = 0; i < 4000; ++i) full.handle(record("又一条 " + std::to_string(i), local(2024, 3, 10, 8)));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(err, "日志写入失败 /dev/full"), 1u) << err.substr(0, 2000);
    EXPECT_NE(err.find("2024-03-10 08:00:00 INFO tests.journal: 磁盘已满"), std::string::npos) << err;
    EXPECT_EQ(err.find("又一条"), std::string::npos) << err.substr(0, 2000);
}

// When writing works again the console hears it once, and the file itself
// says how many records it lacks before the next one.
TEST_F(Journal, WritingAgainAfterARunOfLostRecordsIsSaid) {
    fs::create_directories(dir);
    jk::FileHandler handler(dir / "till.log");
    handler.handle(record("之前", local(2024, 3, 10, 8)));
    // Closed before the folder is removed, because on POSIX an open file can still be written
    // after its name is gone. The next record then has to open the file again, and that fails.
    handler.close();
    fs::remove_all(dir);  // the folder gone: every record of the run is lost
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) handler.handle(record("丢失 " + std::to_string(i), local(2024, 3, 10, 9)));
    std::string lost = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(lost, "日志文件无法打开 " + (dir / "till.log").string()), 1u) << lost;

    fs::create_directories(dir);
    ::testing::internal::CaptureStderr();
    handler.handle(record("之后", local(2024, 3, 10, 10)));
    handler.handle(record("再之后", local(2024, 3, 10, 10)));
    std::string back = ::testing::internal::GetCapturedStderr();
    // Comparing the whole output shows that recovery is announced once, although two records
    // follow it. The count is the 3 records from the loop.
    EXPECT_EQ(back, "日志写入已恢复 " + (dir / "till.log").string() + "，其间 3 条记录未写入\n");
    // The note about the gap carries the time of the record after it, 10:00, not the test clock's
    // 12:00. The line from before the gap is missing because the whole folder was deleted.
    EXPECT_EQ(read_file(dir / "till.log"),
              "2024-03-10 10:00:00 WARNING core.journalkit: 日志写入曾中断，3 条记录未写入此文件\n"
              "2024-03-10 10:00:00 INFO tests.journal: 之后\n"
              "2024-03-10 10:00:00 INFO tests.journal: 再之后\n");
}

// A logs folder that cannot be made (a file in its place) leaves the console:
// said once at WARNING, kept for the logs panel until logging is switched off.
TEST_F(Journal, StartWithoutAWritableLogsFolderGoesOnOnTheConsole) {
    ScratchEnv::set("PELMAR_DB_DIR", (env.dir() / "data").string());
    write_file(env.dir() / "data" / "logs", "not a folder");
    auto capture = std::make_shared<JournalCapture>();
    // Attached before the start so that it sees the warning given during the call.
    lg::root_logger().add_handler(capture);
    EXPECT_EQ(jk::start_file_logging(7), std::nullopt);
    lg::root_logger().remove_handler(capture);
    EXPECT_FALSE(jk::detail::file_handler());
    ASSERT_EQ(capture->lines.size(), 1u);
    EXPECT_NE(capture->lines[0].find("WARNING core.journalkit: 日志文件无法写入，只写控制台 dir=" +
                                     (env.dir() / "data" / "logs").string()),
              std::string::npos)
        << capture->lines[0];
    auto problem = jk::file_logging_problem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->folder, env.dir() / "data" / "logs");
    // The reason is the system's own text for "not a directory", which is the error met when a
    // file stands where the folder should be.
    EXPECT_EQ(problem->reason, std::make_error_code(std::errc::not_a_directory).message());

    // Closing also clears the remembered problem, and a later start that succeeds must not bring
    // it back.
    jk::close_file_logging();
    EXPECT_FALSE(jk::file_logging_problem());
    fs::remove(env.dir() / "data" / "logs");
    EXPECT_TRUE(jk::start_file_logging(7));
    EXPECT_FALSE(jk::file_logging_problem());
}

// ---- retention -------------------------------------------------------------------

TEST(JournalDates, IsoDateForms) {
    using chr::year_month_day;
    auto ymd = [](int y, unsigned m, unsigned d) { return year_month_day{chr::year{y}, chr::month{m}, chr::day{d}}; };
    // Both calendar and week dates count, with dashes throughout or not at all, so "2024-0304"
    // fails. A week without a day means its Monday. Week 1 is the week holding 4 January, which is
    // why 2026-W01-1 falls on 29 December 2025. 2020 has a week 53 and 2023 has none.
    const std::vector<std::pair<std::string, std::optional<year_month_day>>> cases = {
        {"2024-03-04", ymd(2024, 3, 4)}, {"20240304", ymd(2024, 3, 4)},     {"2024-02-29", ymd(2024, 2, 29)},
        {"2023-02-29", std::nullopt},    {"2024-13-01", std::nullopt},      {"0000-01-01", std::nullopt},
        {"0001-01-01", ymd(1, 1, 1)},    {"2024-03-4", std::nullopt},       {"2024-0304", std::nullopt},
        {"2024-W01-1", ymd(2024, 1, 1)}, {"2024W101", ymd(2024, 3, 4)},     {"2024-W10", ymd(2024, 3, 4)},
        {"2024W09", ymd(2024, 2, 26)},   {"2026-W01-1", ymd(2025, 12, 29)}, {"2020-W53-7", ymd(2021, 1, 3)},
        {"2015-W53", ymd(2015, 12, 28)}, {"2023-W53", std::nullopt},        {"2024-W00", std::nullopt},
        {"2024-W01-8", std::nullopt},    {"2024-W01-0", std::nullopt},      {"2024-W1-1", std::nullopt},
        {"backup", std::nullopt},        {"2024-03-04.bak", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& [text, expect] : cases) EXPECT_EQ(jk::detail::parse_iso_date(text), expect) << text;
}

TEST_F(Journal, RetentionByFileNameDate) {
    // Today is 2024-03-10.
    const std::vector<std::string> files = {
        "2024-03-10.log", "2024-03-04.log",     "2024-03-03.log", "20240303.log",   "20240304.log",   "2024-W09-7.log",
        "2024W101.log",   "2024-W10.log",       "2024W09.log",    "2020-W53-1.log", "2024-03-11.log", "2024-02-30.log",
        "2023-W53-1.log", "2024-03-03.bak.log", "backup.log",     "2024-03-03.txt",
    };
    struct Case {
        int retention;
        int deleted;
        std::set<std::string> gone;
    };
    // The oldest day kept is today minus retention plus one. With 7 that is 4 March: 2024-W09-7 is
    // 3 March and goes, while 2024-W10 is 4 March and stays. With 1 only today and later dates
    // remain. Names that hold no real date, such as 2024-02-30, are never deleted, and neither is
    // the .txt file.
    const std::vector<Case> cases = {
        {7, 5, {"2024-03-03.log", "20240303.log", "2024-W09-7.log", "2024W09.log", "2020-W53-1.log"}},
        {1,
         9,
         {"2024-03-03.log", "20240303.log", "2024-W09-7.log", "2024W09.log", "2020-W53-1.log", "2024-03-04.log",
          "20240304.log", "2024W101.log", "2024-W10.log"}},
        {0, 0, {}},
        {-2, 0, {}},
    };
    for (const auto& c : cases) {
        fs::path d = env.dir() / ("r" + std::to_string(c.retention));
        for (const auto& f : files) write_file(d / f, "x\n");
        fs::create_directories(d / "2000-01-01.log");  // cannot be unlinked: skipped, not counted
        EXPECT_EQ(jk::cleanup_old_logs(c.retention, {.directory = d}), c.deleted) << c.retention;
        for (const auto& f : files)
            EXPECT_EQ(fs::exists(d / f), !c.gone.count(f)) << f << " with retention " << c.retention;
        // The folder is empty, so a plain fs::remove would have taken it along. Its survival shows
        // that folders are left alone.
        EXPECT_TRUE(fs::is_directory(d / "2000-01-01.log"));
    }
    EXPECT_EQ(jk::cleanup_old_logs(7, {.directory = env.dir() / "missing"}), 0);
    // Going back 2147483647 days would end millions of years before what chrono::year can hold, so
    // the call throws instead of comparing with a wrapped date.
    EXPECT_THROW(jk::cleanup_old_logs(INT_MAX, {.directory = env.dir() / "r7"}), std::overflow_error);
    // Without a folder it works on the logs folder.
    write_file(env.dir() / "data" / "logs" / "2024-01-01.log", "x\n");
    EXPECT_EQ(jk::cleanup_old_logs(7), 1);
}

// ---- browsing --------------------------------------------------------------------

#ifndef _WIN32  // symbolic links and nanosecond file times
TEST_F(Journal, ListLogFilesNewestNameFirst) {
    EXPECT_TRUE(jk::list_log_files({.directory = env.dir() / "missing"}).empty());
    fs::create_directories(dir);
    EXPECT_TRUE(jk::list_log_files({.directory = dir}).empty());
    write_file(dir / "2024-02-29.log", "abc");
    write_file(dir / "2024-03-01.log", "0123456789");
    write_file(dir / "notes.log", "");
    write_file(dir / "a.txt", "not a log");
    fs::create_directories(dir / "x.log");
    // A link to a file is listed under its own name with the target's size, here 3. The dead link
    // and the folder x.log do not appear.
    fs::create_symlink(dir / "2024-02-29.log", dir / "link.log");
    fs::create_symlink(dir / "nowhere", dir / "dead.log");
    // The second entry is the modification time. Half a second has an exact form in a double, so
    // the comparison with 1700000000.5 below can be exact.
    struct timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "2024-03-01.log").c_str(), times, 0), 0);

    auto files = jk::list_log_files({.directory = dir});
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.name);
    // Plain descending order of names, so letters come before digits and dated names run from
    // newest to oldest.
    EXPECT_EQ(names, (std::vector<std::string>{"notes.log", "link.log", "2024-03-01.log", "2024-02-29.log"}));
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[2], (jk::LogFileInfo{dir / "2024-03-01.log", "2024-03-01.log", 10, 1700000000.5}));
    EXPECT_EQ(files[1].size, 3);
    EXPECT_EQ(std::hash<jk::LogFileInfo>()(files[2]), std::hash<jk::LogFileInfo>()(jk::LogFileInfo(files[2])));

    write_file(env.dir() / "data" / "logs" / "2024-03-10.log", "today");
    auto default_folder = jk::list_log_files();
    ASSERT_EQ(default_folder.size(), 1u);
    EXPECT_EQ(default_folder[0].path, env.dir() / "data" / "logs" / "2024-03-10.log");
}
#endif

TEST(JournalBrowse, FormatByteSize) {
    // The unit is chosen from the byte count before rounding, so 1048575 is still KB and shows as
    // 1024.0. MB is the largest unit, and negative counts stay in bytes. Exact halves round to the
    // even digit: 1280 is 1.25 KB and gives 1.2, while 1792 is 1.75 KB and gives 1.8.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 B"},       {1023, "1023 B"}, {-5, "-5 B"},           {1024, "1.0 KB"},    {1280, "1.2 KB"},
        {1536, "1.5 KB"}, {1792, "1.8 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5LL << 30, "5120.0 MB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(jk::format_byte_size(n), text) << n;
}

// The byte cut comes first and then drops everything up to the first line feed, since that line
// may be incomplete. With 6 bytes of "aaa\nbbb\nccc\n" the tail is "b\nccc\n", which leaves
// "ccc\n". A tail with no line feed is kept, otherwise one long line would show as nothing.
TEST_F(Journal, ReadLogTail) {
    struct Case {
        const char* what;
        std::string content;
        jk::ReadLogTailOptions options;
        std::string expect;
    };
    // A line limit makes the text be split at every kind of line break and put together again with
    // line feeds, so even the last line gains one. Length limits count characters, not bytes, and
    // mark the cut with an ellipsis. In the invalid input, \xFF gives one replacement character
    // and the unfinished pair \xE2\x82 gives one more.
    const std::vector<Case> cases = {
        {"small file whole", "0123456789", {}, "0123456789"},
        {"from the first line after the cut", "aaa\nbbb\nccc\n", {.max_bytes = 6}, "ccc\n"},
        {"cut at a line start still drops that line", "aaa\nbbb\n", {.max_bytes = 4}, ""},
        {"tail without a line feed stays whole", "abcdefghij", {.max_bytes = 4}, "ghij"},
        {"exactly max_bytes stays whole", "ab\ncd", {.max_bytes = 5}, "ab\ncd"},
        {"max_bytes 0 keeps everything", "ab\ncd\nef", {.max_bytes = 0}, "ab\ncd\nef"},
        {"last lines", "1\n2\n3\n4\n5\n", {.max_lines = 2}, "4\n5\n"},
        {"long lines cut with a mark", "abcdef\nxy\n", {.max_line_chars = 3}, "abc\xE2\x80\xA6\nxy\n"},
        {"cut counts characters", "日本語テキスト", {.max_line_chars = 2}, "日本\xE2\x80\xA6\n"},
        {"carriage returns kept without options", "a\r\nb\rc", {}, "a\r\nb\rc"},
        {"any line option makes them line feeds", "a\r\nb\rc", {.max_lines = 10}, "a\nb\nc\n"},
        {"other line breaks",
         "a\vb\xE2\x80\xA8"
         "c\x1e"
         "d\xC2\x85"
         "e",
         {.max_lines = 3},
         "c\nd\ne\n"},
        {"invalid bytes become replacement characters", "ok\xFF\xE2\x82\n", {}, "ok\xEF\xBF\xBD\xEF\xBF\xBD\n"},
        {"zero max_lines means no limit", "1\n2\n", {.max_lines = 0, .max_line_chars = 5}, "1\n2\n"},
        {"empty file", "", {.max_lines = 3}, ""},
    };
    for (const auto& c : cases) {
        fs::path p = env.dir() / "tail.log";
        write_file(p, c.content);
        EXPECT_EQ(jk::read_log_tail(p, c.options), c.expect) << c.what;
    }
    // A path that is missing or is a folder reads as empty text, so a viewer needs no error
    // handling for a log that has just been deleted.
    EXPECT_EQ(jk::read_log_tail(env.dir() / "missing.log"), "");
    EXPECT_EQ(jk::read_log_tail(env.dir()), "");
}

TEST_F(Journal, ReadLogFileGivesTheBytesUnchanged) {
    // The lengths are given explicitly because the second literal starts with a NUL and would
    // otherwise be taken as empty. 23 covers the first part up to and including its line feed.
    std::string bytes = std::string("2024-03-10 INFO x: \xFF\xFE\r\n", 23) + std::string("\0end", 4);
    write_file(env.dir() / "raw.log", bytes);
    auto got = jk::read_log_file(env.dir() / "raw.log");
    EXPECT_EQ(std::string(got.begin(), got.end()), bytes);
    // Unlike read_log_tail, this throws, so a missing file cannot be mistaken for an empty one.
    EXPECT_THROW(jk::read_log_file(env.dir() / "missing.log"), fs::filesystem_error);
}

TEST(JournalBrowse, RecordLinePattern) {
    // The stamp must start the line in its exact form, and the level must be upper case and end at
    // a word boundary. A colon or the end of the line will do, but a letter, a digit, an
    // underscore or a Chinese character right after it does not.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"2024-03-01 10:00:00 INFO x: y", "INFO"},      {"2024-03-01 10:00:00 INFO: y", "INFO"},
        {"2024-03-01 10:00:00 WARNING", "WARNING"},     {"2024-03-01 10:00:00 CRITICAL x", "CRITICAL"},
        {"2024-03-01 10:00:00 DEBUG\n", "DEBUG"},       {"2024-03-01 10:00:00 INFOX y", std::nullopt},
        {"2024-03-01 10:00:00 INFO_x", std::nullopt},   {"2024-03-01 10:00:00 ERROR9", std::nullopt},
        {"2024-03-01 10:00:00 info x", std::nullopt},   {"2024-3-01 10:00:00 INFO x", std::nullopt},
        {" 2024-03-01 10:00:00 INFO x", std::nullopt},  {"2024-03-01T10:00:00 INFO x", std::nullopt},
        {"2024-03-01 10:00:00 NOTICE x", std::nullopt}, {"2024-03-01 10:00:00 INFO中文", std::nullopt},
    };
    for (const auto& [line, level] : cases) EXPECT_EQ(jk::detail::record_line_level(line), level) << line;
}

TEST(JournalBrowse, LevelChunks) {
    using Chunks = std::vector<std::pair<std::string, std::string>>;
    const std::string err = "2024-03-01 10:00:00 ERROR x: boom\n";
    const std::string info1 = "2024-03-01 10:00:01 INFO x: ok\r\n";
    const std::string info2 = "2024-03-01 10:00:02 INFO y: again";
    // Text before the first dated line counts as INFO. Lines without a stamp belong to the record
    // above them, so the traceback stays in the ERROR chunk. Neighbouring records of the same
    // level are joined into one chunk.
    const std::vector<std::pair<std::string, Chunks>> cases = {
        {"", {}},
        {"plain start\n" + err + "Traceback\n  line\n" + info1 + info2,
         {{"INFO", "plain start\n"}, {"ERROR", err + "Traceback\n  line\n"}, {"INFO", info1 + info2}}},
        {err + "2024-03-01 10:00:09 ERROR z: twice\n", {{"ERROR", err + "2024-03-01 10:00:09 ERROR z: twice\n"}}},
        {"only text", {{"INFO", "only text"}}},
    };
    for (const auto& [text, expect] : cases) {
        auto chunks = jk::iter_log_level_chunks(text);
        EXPECT_EQ(chunks, expect) << text;
        // Joined again, the chunks must give back the input byte for byte, including "\r\n" and a
        // last line without a line feed, so that nothing vanishes from the display.
        std::string joined;
        for (const auto& [level, chunk] : chunks) joined += chunk;
        EXPECT_EQ(joined, text);
    }
}

TEST_F(Journal, CurrentLogPathPrefersTheActiveFile) {
    EXPECT_EQ(jk::current_log_path({.directory = dir}), dir / "2024-03-10.log");
    EXPECT_EQ(jk::current_log_path(), env.dir() / "data" / "logs" / "2024-03-10.log");
    jk::setup_file_logging(7, {.directory = dir});
    // Once a file is being written its path is returned whatever folder is asked for, so the
    // caller sees where records really go.
    EXPECT_EQ(jk::current_log_path({.directory = env.dir() / "elsewhere"}), dir / "2024-03-10.log");
}
