#pragma once
// Logging set-up of the station: the console handler, levels, the daily log
// files with their retention, and reading log files back for the logs panel.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging.hpp"

namespace tessal::core::journalkit {

inline constexpr int DEFAULT_LOG_RETENTION_DAYS = 7;

// ---- console and levels ----------------------------------------------------

// Attaches the console handler once; on every call applies LOG_LEVEL, else
// level_name, else INFO.
void init_logger(std::string_view level_name = "INFO");
// Sets the level on the root logger, the station's own handlers and the UI
// framework's loggers; returns the level number.
int apply_log_level(std::string_view level_name);

struct ResolveLogLevelOptions {
    std::optional<std::string> settings_value = std::nullopt;
};
// LOG_LEVEL (stripped) when set, else the stripped settings value, else "info".
std::string resolve_log_level(const ResolveLogLevelOptions& options = {});
// None gives DEFAULT_LOG_RETENTION_DAYS; any number passes unchanged.
int resolve_log_retention_days(std::optional<std::int64_t> settings_value = std::nullopt);
// Text form of a stored setting: a whole number, else DEFAULT_LOG_RETENTION_DAYS.
int resolve_log_retention_days(std::string_view settings_value);

// "logs" under the application root when the data folder is its "database"
// folder, else "logs" inside the data folder. Creates nothing.
std::filesystem::path logs_dir();

// ---- file handlers -----------------------------------------------------------

// Appends each record as one UTF-8 line to a file, flushing after each. The
// file is opened at construction; a failure to open it throws.
class FileHandler : public logging::Handler {
public:
    explicit FileHandler(std::filesystem::path path);
    ~FileHandler() override;
    bool writes_stream() const override { return true; }
    std::filesystem::path base_filename();
    void flush();
    void close();

protected:
    void emit(const logging::Record& record) override;
    // Both need the handler's lock held.
    void write_line(const logging::Record& record);
    std::FILE* stream_ = nullptr;
    std::filesystem::path path_;

private:
    // A run of failed writes (a full disk) is reported once, with its first
    // record; the first line written after it says how many were lost.
    std::int64_t lost_ = 0;
};

// ---- daily files ---------------------------------------------------------------

struct SetupFileLoggingOptions {
    std::optional<std::filesystem::path> directory = std::nullopt;
};
// Starts (or keeps) file logging into today's file; returns its path.
std::filesystem::path setup_file_logging(int retention_days = DEFAULT_LOG_RETENTION_DAYS,
                                         const SetupFileLoggingOptions& options = {});

// Why the last set-up could not write its daily files; none once one worked
// or file logging was closed.
struct FileLoggingProblem {
    std::filesystem::path folder;
    std::string reason;
    bool operator==(const FileLoggingProblem&) const = default;
};
std::optional<FileLoggingProblem> file_logging_problem();
// setup_file_logging for callers that go on without files (the start, the
// logs panel): a failure is logged once at WARNING and kept for
// file_logging_problem(); records still reach the console. Returns today's
// path, or none when files cannot be written.
std::optional<std::filesystem::path> start_file_logging(int retention_days = DEFAULT_LOG_RETENTION_DAYS);
// The active file, after moving to today's when the day changed; none when off.
std::optional<std::filesystem::path> rotate_file_logging_if_needed();
void close_file_logging();
void flush_file_logging();

// ---- retention ---------------------------------------------------------------

struct CleanupOldLogsOptions {
    std::optional<std::filesystem::path> directory = std::nullopt;
};
// Deletes the date-named log files before the retention window; returns how many.
int cleanup_old_logs(int retention_days, const CleanupOldLogsOptions& options = {});

// ---- browsing ------------------------------------------------------------------

struct LogFileInfo {
    std::filesystem::path path;
    std::string name;
    std::int64_t size = 0;
    double mtime = 0;
    bool operator==(const LogFileInfo&) const = default;
};

struct ListLogFilesOptions {
    std::optional<std::filesystem::path> directory = std::nullopt;
};
// The *.log files of the folder, newest name first; empty when it is missing.
std::vector<LogFileInfo> list_log_files(const ListLogFilesOptions& options = {});
std::string format_byte_size(std::int64_t n);
// The file's bytes, after the daily handler has been flushed; throws on failure.
std::vector<std::uint8_t> read_log_file(const std::filesystem::path& path);

struct ReadLogTailOptions {
    std::int64_t max_bytes = 65536;
    std::optional<std::int64_t> max_lines = std::nullopt;
    std::int64_t max_line_chars = 0;
};
std::string read_log_tail(const std::filesystem::path& path, const ReadLogTailOptions& options = {});
// Runs of one level in text order: (level name, text); joined they give the text back.
std::vector<std::pair<std::string, std::string>> iter_log_level_chunks(std::string_view text);

struct CurrentLogPathOptions {
    std::optional<std::filesystem::path> directory = std::nullopt;
};
std::filesystem::path current_log_path(const CurrentLogPathOptions& options = {});

namespace detail {

int parse_level(std::optional<std::string_view> name);
bool is_app_handler(const logging::Handler& handler);
// The level name when the line begins like a record of the common layout.
std::optional<std::string> record_line_level(std::string_view line);
// ISO date (calendar or week form) of a log file stem.
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);

// The clock that decides "today" for the daily files and the retention.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);  // empty restores the system clock
std::chrono::year_month_day today();
std::string iso(std::chrono::year_month_day day);

class DailyFileHandler : public FileHandler {
public:
    DailyFileHandler(std::filesystem::path directory, int retention_days);
    std::string day();
    const std::filesystem::path& directory() const { return directory_; }
    int retention_days() const { return retention_days_; }

protected:
    void emit(const logging::Record& record) override;

private:
    DailyFileHandler(std::filesystem::path directory, int retention_days, std::string day);
    bool roll_to(const std::string& day);
    std::filesystem::path directory_;
    int retention_days_;
    std::string day_;
    bool roll_failed_ = false;
};

// The active daily handler, or null.
std::shared_ptr<DailyFileHandler> file_handler();

}  // namespace detail

}  // namespace tessal::core::journalkit

template <>
struct std::hash<tessal::core::journalkit::LogFileInfo> {
    std::size_t operator()(const tessal::core::journalkit::LogFileInfo& f) const noexcept {
        std::size_t h = std::hash<std::string>()(f.path.string());
        h = h * 31 + std::hash<std::string>()(f.name);
        h = h * 31 + std::hash<std::int64_t>()(f.size);
        return h * 31 + std::hash<double>()(f.mtime);
    }
};
