/*
 * Keeps the application's log: sets up console and levels, writes one file per local day, deletes
 * expired days and reads files back for display. setup_file_logging attaches a DailyFileHandler to
 * the root logger; the handler changes files by itself when a record arrives on a new date, and
 * rotate_file_logging_if_needed catches up when no record has come. The handler, its day, the
 * folder and the retention sit in one mutex-guarded FileState. Dates come from a replaceable
 * clock. read_log_file and read_log_tail flush the active handler before they read.
 */
#include "core/journalkit.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/fileops.hpp"
#include "platform/localtime.hpp"

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace tessal::core::journalkit {

namespace {

constexpr logging::ModuleLogger log{"core.journalkit"};

// ---- clock -------------------------------------------------------------------

std::mutex clock_mu;
// Empty means the system clock. A replacement runs while clock_mu is held, so it must not call
// set_clock or today, which would lock the same mutex again.
detail::Clock clock_fn;

chr::system_clock::time_point now() {
    {
        std::lock_guard lock(clock_mu);
        if (clock_fn) return clock_fn();
    }
    return chr::system_clock::now();
}

chr::year_month_day local_date(chr::system_clock::time_point tp) {
    const std::tm tm = platform::local_time(tp);
    // tm counts years from 1900 and months from 0: tm_year 124, tm_mon 4 and tm_mday 1 become
    // 2024-05-01.
    return chr::year_month_day{chr::year{tm.tm_year + 1900}, chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
                               chr::day{static_cast<unsigned>(tm.tm_mday)}};
}

// ---- module state of the daily files ---------------------------------------
// Only guards the fields; never held while a handler's lock is taken.

struct FileState {
    // roll_to takes this mutex from inside a handler's emit. Code that held it while calling into
    // a handler would take the two locks in the opposite order and could deadlock.
    std::mutex mu;
    std::shared_ptr<detail::DailyFileHandler> handler;
    // The day of the active file as "YYYY-MM-DD", kept here so that reading it does not need the
    // handler's lock.
    std::optional<std::string> log_day;
    // Folder and retention of the latest setup_file_logging call, so that
    // rotate_file_logging_if_needed can repeat it.
    std::optional<fs::path> file_dir;
    int retention = DEFAULT_LOG_RETENTION_DAYS;
    std::optional<FileLoggingProblem> problem;
};

FileState& file_state() {
    static FileState* s = new FileState();  // records may arrive from exit hooks
    return *s;
}

void set_log_day(std::optional<std::string> day) {
    auto& s = file_state();
    std::lock_guard lock(s.mu);
    s.log_day = std::move(day);
}

std::optional<std::string> get_log_day() {
    auto& s = file_state();
    std::lock_guard lock(s.mu);
    return s.log_day;
}

void set_problem(std::optional<FileLoggingProblem> problem) {
    auto& s = file_state();
    std::lock_guard lock(s.mu);
    s.problem = std::move(problem);
}

// The exchange in init_logger lets one caller through to add the console handler; later calls only
// set the level.
std::atomic<bool> initialized{false};

// Reports a logging failure on the console so that no record vanishes silently.
void report(const std::string& text) {
    // Goes straight to stderr and not through the logger: a failing handler that logged its own
    // failure would be called again.
    std::string line = text;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// ---- text helpers --------------------------------------------------------------

// Length of the line break starting at i in valid UTF-8 text, or 0.
std::size_t break_at(std::string_view s, std::size_t i) {
    // CR LF is one break of length 2, so it does not leave an empty line between its halves. The
    // multi-byte cases are NEL (C2 85) and the Unicode line and paragraph separators (E2 80 A8 and
    // E2 80 A9).
    switch (s[i]) {
        case '\r':
            return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
        case '\n':
        case '\v':
        case '\f':
        case '\x1c':
        case '\x1d':
        case '\x1e':
            return 1;
        case '\xC2':
            return i + 1 < s.size() && s[i + 1] == '\x85' ? 2 : 0;
        case '\xE2':
            return i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9') ? 3 : 0;
        default:
            return 0;
    }
}

// A closing break adds no empty last line: "a\r\nb\n" gives "a\r\n" and "b\n" with keep_ends, "a"
// and "b" without. With keep_ends the pieces joined give back the input.
std::vector<std::string> split_lines(std::string_view s, bool keep_ends) {
    std::vector<std::string> lines;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        std::size_t len = break_at(s, i);
        if (!len) {
            ++i;
            continue;
        }
        lines.emplace_back(s.substr(start, (keep_ends ? i + len : i) - start));
        i += len;
        start = i;
    }
    if (start < s.size()) lines.emplace_back(s.substr(start));
    return lines;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A letter, digit or underscore after a level name means it is no level name.
bool word_char_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return std::isalnum(c) || c == '_';
    // Non-ASCII: letters unless it is a space, line break or punctuation block.
    const auto decoded = text::next_code_point(s, i);
    // Bytes that cannot be decoded count as a word character, so the name before them is not taken
    // for a level.
    if (!decoded) return true;
    const char32_t cp = *decoded;
    if (cp == 0x85 || cp == 0xA0) return false;
    if (cp >= 0x2000 && cp <= 0x206F) return false;
    if (cp >= 0x3000 && cp <= 0x303F) return false;
    if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
    return true;
}

bool ends_with_log(const std::string& name) { return name.size() >= 4 && name.ends_with(".log"); }

// Signs and blanks fail. The callers pass at most four characters, which keeps v far inside int;
// longer input would need a range check.
std::optional<int> digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<chr::year_month_day> week_date(int year, int week, int weekday) {
    if (year < 1 || year > 9999 || weekday < 1 || weekday > 7 || week < 1 || week > 53) return std::nullopt;
    chr::year y{year};
    chr::sys_days jan1{y / chr::January / 1};
    unsigned jan1_wd = chr::weekday(jan1).iso_encoding();
    // Only a year that starts on a Thursday, or a leap year that starts on a Wednesday, has a week
    // 53. 2020 was a leap year starting on a Wednesday, so its week 53 exists; 2021 started on a
    // Friday, so its week 53 is refused.
    if (week == 53 && !(jan1_wd == 4 || (jan1_wd == 3 && y.is_leap()))) return std::nullopt;
    // 4 January lies in week 1 of every year, so its Monday starts the count. In 2020 it was a
    // Saturday, weekday 6, and five days back give 2019-12-30 as the first day of week 1.
    chr::sys_days jan4{y / chr::January / 4};
    chr::sys_days week1_monday = jan4 - chr::days(chr::weekday(jan4).iso_encoding() - 1);
    chr::sys_days day = week1_monday + chr::days((week - 1) * 7 + (weekday - 1));
    chr::year_month_day ymd{day};
    // The last week of 9999 runs into the year 10000, so the result is checked as well as the
    // input.
    if (ymd.year() < chr::year{1} || ymd.year() > chr::year{9999}) return std::nullopt;
    return ymd;
}

}  // namespace

// ---- detail --------------------------------------------------------------------

namespace {

fs::path log_path_for(chr::year_month_day day, const std::optional<fs::path>& directory) {
    fs::path folder = directory ? *directory : logs_dir();
    return folder / (detail::iso(day) + ".log");
}

}  // namespace

namespace detail {

// A missing, blank or unknown name ends as INFO. Blanks around the name and its case do not
// matter, and aliases are tried first: " Warn " becomes "warn" and then WARNING.
int parse_level(std::optional<std::string_view> name) {
    std::string n = name && !name->empty() ? std::string(*name) : std::string("INFO");
    n = text::trim(n);
    static const std::map<std::string, std::string, std::less<>> aliases = {
        {"warn", "WARNING"}, {"warning", "WARNING"}, {"fatal", "CRITICAL"}};
    std::string low = text::lower(n);
    auto it = aliases.find(low);
    std::string level = it != aliases.end() ? it->second : text::upper(n);
    static const std::map<std::string, int, std::less<>> numbers = {{"DEBUG", logging::DEBUG},
                                                                    {"INFO", logging::INFO},
                                                                    {"WARNING", logging::WARNING},
                                                                    {"ERROR", logging::ERROR},
                                                                    {"CRITICAL", logging::CRITICAL}};
    auto num = numbers.find(level);
    return num != numbers.end() ? num->second : logging::INFO;
}

bool is_app_handler(const logging::Handler& handler) { return handler.tessal; }

std::optional<std::string> record_line_level(std::string_view line) {
    // "dddd-dd-dd dd:dd:dd " then a level name ending at a word boundary.
    static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < shape.size()) return std::nullopt;
    // Checks the kind of character at each place, not the range of the numbers, so "9999-99-99
    // 99:99:99 INFO" also counts as a record line.
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !is_digit(line[i]) : line[i] != shape[i]) return std::nullopt;
    }
    std::string_view rest = line.substr(shape.size());
    for (std::string_view level : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) {
        if (!rest.starts_with(level)) continue;
        // Keeps "INFORMATION" from passing as INFO, because a letter follows the name. A name at
        // the very end of the line is accepted.
        if (rest.size() == level.size() || !word_char_at(rest, level.size())) return std::string(level);
    }
    return std::nullopt;
}

std::optional<chr::year_month_day> parse_iso_date(std::string_view s) {
    auto calendar = [](std::string_view y, std::string_view m,
                       std::string_view d) -> std::optional<chr::year_month_day> {
        auto yy = digits(y), mm = digits(m), dd = digits(d);
        if (!yy || !mm || !dd || *yy < 1) return std::nullopt;
        chr::year_month_day ymd{chr::year{*yy}, chr::month{static_cast<unsigned>(*mm)},
                                chr::day{static_cast<unsigned>(*dd)}};
        // Refuses days the month does not have, such as "2023-02-29".
        if (!ymd.ok()) return std::nullopt;
        return ymd;
    };
    auto week = [](std::string_view y, std::string_view w, std::string_view d) -> std::optional<chr::year_month_day> {
        auto yy = digits(y), ww = digits(w);
        auto dd = d.empty() ? std::optional<int>(1) : digits(d);
        if (!yy || !ww || !dd) return std::nullopt;
        return week_date(*yy, *ww, *dd);
    };
    // The length picks the form: "2024-05-01", "2024-W18-3", "20240501" and "2024W183" all mean 1
    // May 2024, while "2024-W18" and "2024W18" mean the Monday of that week, 29 April.
    switch (s.size()) {
        case 10:
            if (s[4] == '-' && s[7] == '-') return calendar(s.substr(0, 4), s.substr(5, 2), s.substr(8, 2));
            if (s[4] == '-' && s[5] == 'W' && s[8] == '-') return week(s.substr(0, 4), s.substr(6, 2), s.substr(9, 1));
            return std::nullopt;
        case 8:
            if (s[4] == '-' && s[5] == 'W') return week(s.substr(0, 4), s.substr(6, 2), {});
            if (s[4] == 'W') return week(s.substr(0, 4), s.substr(5, 2), s.substr(7, 1));
            return calendar(s.substr(0, 4), s.substr(4, 2), s.substr(6, 2));
        case 7:
            if (s[4] == 'W') return week(s.substr(0, 4), s.substr(5, 2), {});
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// Padding to a fixed width makes the file names sort by date, which the order of list_log_files
// builds on.
std::string iso(chr::year_month_day day) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return buf;
}

void set_clock(Clock clock) {
    std::lock_guard lock(clock_mu);
    clock_fn = std::move(clock);
}

chr::year_month_day today() { return local_date(now()); }

// Returns a shared copy, so the handler stays alive for the caller even if close_file_logging
// drops it meanwhile. Empty while no handler is set up.
std::shared_ptr<DailyFileHandler> file_handler() {
    auto& s = file_state();
    std::lock_guard lock(s.mu);
    return s.handler;
}

}  // namespace detail

// ---- console and levels ----------------------------------------------------

int apply_log_level(std::string_view level_name) {
    int level = detail::parse_level(level_name);
    auto& root = logging::root_logger();
    root.set_level(level);
    // Only handlers marked as the application's own follow the level; others keep theirs.
    for (const auto& h : root.handlers())
        if (detail::is_app_handler(*h)) h->set_level(level);
    logging::get_logger("vexl").set_level(level);
    // These two loggers stay at WARNING even when the application runs at DEBUG.
    logging::get_logger("vexl_transport").set_level(logging::WARNING);
    logging::get_logger("vexl_controls").set_level(logging::WARNING);
    return level;
}

void init_logger(std::string_view level_name) {
    if (!initialized.exchange(true)) {
        auto& root = logging::root_logger();
        bool have = false;
        // A marked stream handler that is already attached is kept, since a second one would print
        // each record twice.
        for (const auto& h : root.handlers())
            if (h->writes_stream() && detail::is_app_handler(*h)) have = true;
        if (!have) {
            auto console = std::make_shared<logging::ConsoleHandler>();
            console->tessal = true;
            root.add_handler(console);
        }
    }
    const char* env = std::getenv("LOG_LEVEL");
    // LOG_LEVEL wins over the argument, and an empty argument falls back to INFO. Unlike the block
    // above, this runs on every call.
    std::string chosen = env && *env ? std::string(env) : !level_name.empty() ? std::string(level_name) : "INFO";
    apply_log_level(chosen);
}

std::string resolve_log_level(const ResolveLogLevelOptions& options) {
    const char* env = std::getenv("LOG_LEVEL");
    // The order is environment, settings value, "info", and blank text counts as not given. The
    // name comes back without a check; parse_level decides whether it is known.
    std::string from_env = text::trim(env ? env : "");
    if (!from_env.empty()) return from_env;
    if (options.settings_value && !options.settings_value->empty()) {
        std::string v = text::trim(*options.settings_value);
        if (!v.empty()) return v;
    }
    return "info";
}

int resolve_log_retention_days(std::optional<std::int64_t> settings_value) {
    if (!settings_value) return DEFAULT_LOG_RETENTION_DAYS;
    // Clamped, never wrapped: 4294967297 days must not become 1.
    return static_cast<int>(
        std::clamp<std::int64_t>(*settings_value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int resolve_log_retention_days(std::string_view settings_value) {
    std::string t = text::trim(settings_value);
    std::string_view v = t;
    // from_chars does not accept a leading plus sign, so "+14" needs this to read as 14.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::int64_t days = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), days);
    // The whole text must be a number: "7 days" stops at the blank and gives the default.
    if (v.empty() || end != v.data() + v.size()) return DEFAULT_LOG_RETENTION_DAYS;
    // Too many digits still make a number: "99999999999999999999" becomes INT64_MAX, which the
    // other overload clamps to the largest int.
    if (ec == std::errc::result_out_of_range) days = v.front() == '-' ? INT64_MIN : INT64_MAX;
    else if (ec != std::errc()) return DEFAULT_LOG_RETENTION_DAYS;
    return resolve_log_retention_days(std::optional<std::int64_t>(days));
}

fs::path logs_dir() {
    fs::path data = paths::data_dir();
    fs::path root = paths::app_src_root();
    // Both paths are made canonical so that links and relative parts cannot hide that they are the
    // same folder; weakly_canonical also works before the folder exists. With the data in
    // root/"database", the logs go beside that folder and not into it.
    fs::path a = fs::weakly_canonical(fs::absolute(data));
    fs::path b = fs::weakly_canonical(fs::absolute(root / "database"));
    if (a == b) return root / "logs";
    return data / "logs";
}

// ---- file handlers -----------------------------------------------------------

namespace {

// Log lines can carry what the page and servers said: the files are the user's own.
std::FILE* open_log_file(const fs::path& path) { return platform::files::open_private_append(path); }

}  // namespace

FileHandler::FileHandler(fs::path path) : path_(std::move(path)) {
    // The stream is open once construction succeeds; otherwise the constructor throws and no
    // handler exists.
    stream_ = open_log_file(path_);
    if (!stream_) throw fs::filesystem_error("open", path_, std::error_code(errno, std::generic_category()));
}

FileHandler::~FileHandler() {
    if (stream_) std::fclose(stream_);
}

fs::path FileHandler::base_filename() {
    std::lock_guard lock(lock_);
    return path_;
}

void FileHandler::flush() {
    std::lock_guard lock(lock_);
    if (stream_) std::fflush(stream_);
}

// The null stream keeps the destructor from closing the file twice. A record written afterwards
// makes write_line open the file again.
void FileHandler::close() {
    std::lock_guard lock(lock_);
    if (stream_) {
        std::fflush(stream_);
        std::fclose(stream_);
        stream_ = nullptr;
    }
}

void FileHandler::emit(const logging::Record& record) { write_line(record); }

// Takes no lock itself, unlike flush and close, so it must run with lock_ already held. It reopens
// a closed file, writes and flushes the line, and either clears lost_ or counts the record in it.
void FileHandler::write_line(const logging::Record& record) {
    std::string line = logging::format_record(record);
    line += '\n';
    std::string failure;
    if (!stream_) {
        stream_ = open_log_file(path_);
        if (!stream_) {
            int err = errno;
            failure = "日志文件无法打开 " + path_.string() + ": " + errno_text(err);
        }
    }
    if (stream_) {
        std::string text = line;
        // After 3 lost records the notice names 3 and goes in front of the first record that gets
        // through, with that record's time.
        if (lost_) {
            // The file itself says where records are missing.
            text = logging::format_record({"core.journalkit", logging::WARNING,
                                           "日志写入曾中断，" + std::to_string(lost_) + " 条记录未写入此文件",
                                           std::nullopt, record.created}) +
                   "\n" + line;
        }
        // Cleared so that a short write which sets no errno is not reported with an older error.
        errno = 0;
        bool ok = std::fwrite(text.data(), 1, text.size(), stream_) == text.size();
        // The flush comes first in the expression so that it runs even after a short write. It is
        // needed to notice a full disk, because fwrite may only have filled the buffer.
        ok = std::fflush(stream_) == 0 && ok;
        if (ok) {
            if (lost_) report("日志写入已恢复 " + path_.string() + "，其间 " + std::to_string(lost_) + " 条记录未写入");
            lost_ = 0;
            return;
        }
        // errno is saved before other calls can change it. Clearing the stream's error flag lets
        // the next record try the same stream again.
        int err = errno;
        std::clearerr(stream_);
        failure = "日志写入失败 " + path_.string() + ": " + errno_text(err);
    }
    // One line per lost record would flood the console exactly when the disk is full.
    if (lost_++ == 0) report(failure + "（恢复写入前不再逐条报告）\n" + line);
}

// ---- daily files ---------------------------------------------------------------

namespace detail {

// Works out the date once and passes it on, so the file name and day_ agree even across midnight.
DailyFileHandler::DailyFileHandler(fs::path directory, int retention_days)
    : DailyFileHandler(std::move(directory), retention_days, iso(today())) {}

// The base class is built before the members, so it reads directory and day while they still hold
// their values; the moves come after.
DailyFileHandler::DailyFileHandler(fs::path directory, int retention_days, std::string day)
    : FileHandler(directory / (day + ".log")),
      directory_(std::move(directory)),
      retention_days_(retention_days),
      day_(std::move(day)) {}

std::string DailyFileHandler::day() {
    std::lock_guard lock(lock_);
    return day_;
}

bool DailyFileHandler::roll_to(const std::string& day) {
    fs::path next = directory_ / (day + ".log");
    // Open the next file before letting go of the current one: when it cannot
    // be opened the records keep going to the file we have.
    std::FILE* opened = open_log_file(next);
    if (!opened) {
        int err = errno;
        // Each further record of the new day tries again, so only the first failure in a row is
        // reported.
        if (!roll_failed_)
            report("日志文件无法打开 " + next.string() + ": " + errno_text(err) + "，继续写入 " + path_.string());
        roll_failed_ = true;
        return false;
    }
    roll_failed_ = false;
    if (stream_) {
        std::fflush(stream_);
        std::fclose(stream_);
    }
    stream_ = opened;
    day_ = day;
    path_ = std::move(next);
    // Tells rotate_file_logging_if_needed that the handler has already moved on, so that it does
    // not set up another one.
    set_log_day(day);
    return true;
}

void DailyFileHandler::emit(const logging::Record& record) {
    std::string now_day = iso(today());
    // Any different date rolls, including an earlier one after the clock was set back. A failed
    // roll leaves day_ alone, and the record goes to the old file.
    bool rolled = now_day != day_ && roll_to(now_day);
    write_line(record);
    if (!rolled) return;
    // Runs after the record is written and only on a roll. Errors are reported and not passed on,
    // so that the code which logged the record does not fail over an old file.
    try {
        cleanup_old_logs(retention_days_, {.directory = directory_});
    } catch (const std::exception& e) {
        report(std::string("日志清理失败 ") + directory_.string() + ": " + e.what());
    }
}

}  // namespace detail

namespace {

fs::path open_daily_files(const fs::path& folder, int retention_days) {
    auto& s = file_state();
    fs::create_directories(folder);
    int deleted = cleanup_old_logs(retention_days, {.directory = folder});
    if (deleted > 0) log().info("已清理过期日志 files=%s retention_days=%s", deleted, retention_days);

    auto day = detail::today();
    std::string today = detail::iso(day);
    fs::path path = log_path_for(day, folder);
    auto& root = logging::root_logger();

    std::shared_ptr<detail::DailyFileHandler> current = detail::file_handler();
    if (current && get_log_day() == today) {
        root.add_handler(current);  // no-op when attached
        return path;
    }
    if (current) {
        // The old handler leaves the logger before it is closed, because a record reaching it
        // afterwards would open its file again. The state is locked only after close(), which
        // takes the handler's own lock.
        root.remove_handler(current);
        current->close();
        std::lock_guard lock(s.mu);
        // Dropped before the new handler is built: if that throws, no closed handler stays
        // registered.
        s.handler.reset();
    }
    auto handler = std::make_shared<detail::DailyFileHandler>(folder, retention_days);
    // Mark and level are set before add_handler lets records from other threads reach the handler.
    handler->tessal = true;
    handler->set_level(root.level().value_or(logging::NOTSET));
    root.add_handler(handler);
    {
        std::lock_guard lock(s.mu);
        s.handler = handler;
        s.log_day = today;
    }
    return path;
}

// The error's own words without the library's wrapping around them.
std::string reason_of(const std::exception& e) {
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) return fe->code().message();
    return e.what();
}

}  // namespace

fs::path setup_file_logging(int retention_days, const SetupFileLoggingOptions& options) {
    fs::path folder = options.directory ? *options.directory : logs_dir();
    auto& s = file_state();
    {
        std::lock_guard lock(s.mu);
        s.file_dir = folder;
        s.retention = retention_days;
    }
    try {
        fs::path path = open_daily_files(folder, retention_days);
        set_problem(std::nullopt);
        return path;
    } catch (const std::exception& e) {
        // Kept for file_logging_problem and thrown on. start_file_logging turns the error into a
        // warning; direct callers have to handle it.
        set_problem(FileLoggingProblem{folder, reason_of(e)});
        throw;
    }
}

std::optional<FileLoggingProblem> file_logging_problem() {
    auto& s = file_state();
    std::lock_guard lock(s.mu);
    return s.problem;
}

std::optional<fs::path> start_file_logging(int retention_days) {
    try {
        return setup_file_logging(retention_days);
    } catch (const std::exception& e) {
        // setup_file_logging has recorded the problem by now; the fallback covers another thread
        // clearing it in between.
        auto problem = file_logging_problem().value_or(FileLoggingProblem{logs_dir(), e.what()});
        log().warning("日志文件无法写入，只写控制台 dir=%s: %s", problem.folder.string(), problem.reason);
        return std::nullopt;
    }
}

std::optional<fs::path> rotate_file_logging_if_needed() {
    auto handler = detail::file_handler();
    if (!handler) return std::nullopt;
    // A record may already have moved the handler to today's file, and then nothing is left to do.
    if (get_log_day() == detail::iso(detail::today())) return handler->base_filename();
    auto& s = file_state();
    int retention;
    std::optional<fs::path> dir;
    {
        // Copied under the lock and used after its release, because setup_file_logging locks the
        // same mutex.
        std::lock_guard lock(s.mu);
        retention = s.retention;
        dir = s.file_dir;
    }
    return setup_file_logging(retention, {.directory = dir});
}

void close_file_logging() {
    set_problem(std::nullopt);  // switched off: nothing is missing any more
    auto handler = detail::file_handler();
    if (!handler) return;
    // The order matters as in open_daily_files: detach, close, and only then lock the state.
    logging::root_logger().remove_handler(handler);
    handler->close();
    auto& s = file_state();
    std::lock_guard lock(s.mu);
    s.handler.reset();
    s.log_day.reset();
    s.file_dir.reset();
}

void flush_file_logging() {
    if (auto handler = detail::file_handler()) handler->flush();
}

// ---- retention ---------------------------------------------------------------

int cleanup_old_logs(int retention_days, const CleanupOldLogsOptions& options) {
    // Zero or a negative number of days keeps every file.
    if (retention_days <= 0) return 0;
    fs::path folder = options.directory ? *options.directory : logs_dir();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    chr::sys_days first_day{chr::year{1} / chr::January / 1};
    chr::sys_days today{detail::today()};
    // Today is one of the days kept: 7 days on 2024-03-10 put the cutoff at 2024-03-04, so the
    // file of the 3rd goes and that of the 4th stays.
    std::int64_t back = static_cast<std::int64_t>(retention_days) - 1;
    // Checked before a file is touched, so a throw here leaves the folder as it was.
    if ((today - first_day).count() < back)
        throw std::overflow_error("retention reaches before the first day of year 1");
    chr::sys_days cutoff = today - chr::days(back);

    int deleted = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (!ends_with_log(name)) continue;
        auto date = detail::parse_iso_date(entry.path().stem().string());
        // A name that is not a date, such as "notes.log", is left alone, and so are dates in the
        // future.
        if (!date || chr::sys_days{*date} >= cutoff) continue;
        // unlink, not remove: a folder named like a log file is never taken.
        if (platform::files::remove_file(entry.path())) ++deleted;
    }
    return deleted;
}

// ---- browsing ------------------------------------------------------------------

std::vector<LogFileInfo> list_log_files(const ListLogFilesOptions& options) {
    fs::path folder = options.directory ? *options.directory : logs_dir();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return {};
    std::vector<LogFileInfo> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (!ends_with_log(name)) continue;
        auto st = platform::files::regular_file(entry.path());
        if (!st) continue;
        files.push_back({entry.path(), name, st->size, st->mtime});
    }
    // Descending names put the newest day first, because the daily names are ISO dates.
    std::sort(files.begin(), files.end(), [](const LogFileInfo& a, const LogFileInfo& b) { return a.name > b.name; });
    return files;
}

// 1023 gives "1023 B", 1536 gives "1.5 KB" and 1572864 gives "1.5 MB".
std::string format_byte_size(std::int64_t n) {
    char buf[64];
    if (n < 1024) return std::to_string(n) + " B";
    if (n < 1048576) std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
    else std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
    return buf;
}

// Returns the bytes as they are, without UTF-8 repair. A missing file throws here, while
// read_log_tail answers it with empty text.
std::vector<std::uint8_t> read_log_file(const fs::path& path) {
    flush_file_logging();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("open", path, std::error_code(errno ? errno : ENOENT, std::generic_category()));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw fs::filesystem_error("read", path, std::make_error_code(std::errc::io_error));
    return bytes;
}

std::string read_log_tail(const fs::path& path, const ReadLogTailOptions& options) {
    flush_file_logging();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("open", path, std::error_code(errno ? errno : EIO, std::generic_category()));
    in.seekg(0, std::ios::end);
    std::int64_t size = in.tellg();
    // A max_bytes of 0 or less reads the whole file. For 1000 bytes and a limit of 300, reading
    // starts at byte 700.
    bool cut = options.max_bytes > 0 && size > options.max_bytes;
    in.seekg(cut ? size - options.max_bytes : 0);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw fs::filesystem_error("read", path, std::make_error_code(std::errc::io_error));
    if (cut) {
        // The cut can fall inside a line, so the text up to the first break is dropped. Without a
        // break the fragment stays, and one very long line still shows its end.
        auto nl = bytes.find('\n');
        if (nl != std::string::npos) bytes.erase(0, nl + 1);
    }
    // The cut can also split a character, and split_lines expects valid UTF-8.
    std::string text = text::repair_utf8(bytes);
    bool no_lines = !options.max_lines || *options.max_lines == 0;
    // Without line limits the text keeps its own line breaks; past this point lines are joined
    // again with '\n'.
    if (no_lines && options.max_line_chars == 0) return text;

    std::vector<std::string> lines = split_lines(text, false);
    // Drops from the front to keep the latest lines: 10 lines with a limit of 3 lose the first 7.
    if (options.max_lines && *options.max_lines > 0 && static_cast<std::int64_t>(lines.size()) > *options.max_lines)
        lines.erase(lines.begin(), lines.end() - *options.max_lines);
    if (options.max_line_chars > 0) {
        auto limit = static_cast<std::size_t>(options.max_line_chars);
        for (auto& line : lines) {
            if (text::utf8_length(line) > limit) {
                line = text::utf8_prefix(line, limit);
                // The ellipsis comes on top of the limit, so it marks a shortened line without
                // taking room from its text.
                line += "\xE2\x80\xA6";
            }
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    if (!out.empty()) out += '\n';
    return out;
}

std::vector<std::pair<std::string, std::string>> iter_log_level_chunks(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> chunks;
    // Lines before the first record line count as INFO. A line without a level of its own, such as
    // the rest of a longer message, keeps the level before it.
    std::string level = "INFO";
    for (auto& line : split_lines(text, true)) {
        if (auto l = detail::record_line_level(line)) level = *l;
        // Neighbours of the same level merge, so adjacent chunks differ in level. Joined in order,
        // the chunks give back the text.
        if (!chunks.empty() && chunks.back().first == level) chunks.back().second += line;
        else chunks.emplace_back(level, std::move(line));
    }
    return chunks;
}

fs::path current_log_path(const CurrentLogPathOptions& options) {
    if (auto handler = detail::file_handler()) {
        fs::path p = handler->base_filename();
        if (!p.empty()) return p;
    }
    // Without a handler this is the path today's file would have; the file need not exist.
    return log_path_for(detail::today(), options.directory);
}

}  // namespace tessal::core::journalkit
