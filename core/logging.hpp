#pragma once
// The process-wide logging facility: dotted logger names under one root,
// effective levels inherited from ancestors, records handed to the handlers of
// the logger and its ancestors. core/journalkit configures it.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace tessal::core::logging {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// "DEBUG" … "CRITICAL"; other numbers as "Level N".
std::string level_name(int level);

struct Record {
    std::string name;
    int level = INFO;
    std::string message;                 // placeholders already filled
    std::optional<std::string> failure;  // failure description, written on the following lines
    std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
};

// "%Y-%m-%d %H:%M:%S LEVEL name: message" in local time, failure lines after it.
std::string format_record(const Record& record);

// The text with its control characters written as escapes: \n, \r, \t, \xNN
// for other C0 and C1 controls, DEL and bytes that are no UTF-8, \u2028 and
// \u2029. Every logged message and failure passes through it.
std::string escape_controls(std::string text);

class Handler {
public:
    virtual ~Handler() = default;
    // Writes the record under the handler's lock when it passes the handler's level.
    void handle(const Record& record);
    void set_level(int level) { level_.store(level); }
    int level() const { return level_.load(); }
    // The station's own handlers carry this marker; others are left alone.
    bool tessal = false;
    // True for handlers that write to a stream (console or file).
    virtual bool writes_stream() const { return false; }

protected:
    // Called with the lock held.
    virtual void emit(const Record& record) = 0;
    std::mutex lock_;

private:
    std::atomic<int> level_{NOTSET};
};

// Writes each formatted record and a line feed to standard error, flushing after each.
class ConsoleHandler : public Handler {
public:
    bool writes_stream() const override { return true; }

protected:
    void emit(const Record& record) override;
};

class Logger {
public:
    const std::string& name() const { return name_; }
    void set_level(std::optional<int> level);
    std::optional<int> level() const;
    int effective_level() const;
    bool enabled_for(int level) const { return level >= effective_level(); }

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);
    std::vector<std::shared_ptr<Handler>> handlers() const;

    void log(int level, std::string message, std::optional<std::string> failure = std::nullopt);

    template <class... A>
    void debug(text::FormatString<sizeof...(A)> f, const A&... a) {
        logf(DEBUG, f.text, a...);
    }
    template <class... A>
    void info(text::FormatString<sizeof...(A)> f, const A&... a) {
        logf(INFO, f.text, a...);
    }
    template <class... A>
    void warning(text::FormatString<sizeof...(A)> f, const A&... a) {
        logf(WARNING, f.text, a...);
    }
    template <class... A>
    void error(text::FormatString<sizeof...(A)> f, const A&... a) {
        logf(ERROR, f.text, a...);
    }
    template <class... A>
    void critical(text::FormatString<sizeof...(A)> f, const A&... a) {
        logf(CRITICAL, f.text, a...);
    }
    // ERROR with the current exception's description on the following lines.
    template <class... A>
    void exception(text::FormatString<sizeof...(A)> f, const A&... a) {
        if (enabled_for(ERROR)) log(ERROR, text::fmt(f.text, a...), describe_current_exception());
    }

    static std::string describe_current_exception();

private:
    friend Logger& get_logger(std::string_view name);
    explicit Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
    template <class... A>
    void logf(int level, std::string_view f, const A&... a) {
        if (enabled_for(level)) log(level, sizeof...(A) ? text::fmt(f, a...) : std::string(f));
    }

    std::string name_;
    Logger* parent_;
    std::atomic<int> level_{NOTSET};  // NOTSET: inherit
    mutable std::shared_mutex mu_;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of a dotted name (created on first use, lives for the process).
// An empty name or "root" gives the root logger, whose level starts at WARNING.
Logger& get_logger(std::string_view name);
Logger& root_logger();

// A module's logger, named once at the top of its source and looked up where
// it writes (so it works from static initialisers too):
//   constexpr core::logging::ModuleLogger log{"services.codecast"};
//   log().info("…");
class ModuleLogger {
public:
    constexpr explicit ModuleLogger(std::string_view name) : name_(name) {}
    Logger& operator()() const { return get_logger(name_); }

private:
    std::string_view name_;
};

}  // namespace tessal::core::logging
