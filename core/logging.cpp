/*
 * Turns log calls into records and hands them to handlers along a chain of loggers. A call is
 * filtered by the level its logger sets or inherits, its text is escaped once, and one record then
 * visits the handlers of that logger and of each ancestor up to the root. Loggers sit in a
 * process-wide registry, created on demand under its mutex with ancestors first, so a parent
 * pointer is valid from construction on. Levels are atomics, handler lists have a lock per logger,
 * and each handler serialises its own output.
 */
#include "core/logging.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <typeinfo>

#include "core/error.hpp"
#include "platform/windows/console.hpp"
#include "platform/localtime.hpp"

namespace tessal::core::logging {

std::string level_name(int level) {
    switch (level) {
        case DEBUG:
            return "DEBUG";
        case INFO:
            return "INFO";
        case WARNING:
            return "WARNING";
        case ERROR:
            return "ERROR";
        case CRITICAL:
            return "CRITICAL";
        case NOTSET:
            return "NOTSET";
        default:
            return "Level " + std::to_string(level);
    }
}

std::string format_record(const Record& record) {
    const std::tm tm = platform::local_time(record.created);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line;
    // Only a capacity hint: stamp, longest named level and separators take 19 + 8 + 4 = 31
    // characters.
    line.reserve(record.message.size() + record.name.size() + 40);
    line += stamp;
    line += ' ';
    line += level_name(record.level);
    line += ' ';
    line += record.name;
    line += ": ";
    line += record.message;
    if (record.failure && !record.failure->empty()) {
        line += '\n';
        line += *record.failure;
        // The handler ends the line itself, so one trailing line feed is dropped here to avoid a
        // blank line. Failures that came through Logger::log have theirs escaped already.
        if (line.back() == '\n') line.pop_back();
    }
    return line;
}

// The level is tested before locking, so rejected records never wait for a slow writer. The mutex
// is not recursive: emit must not log anything that comes back to this same handler.
void Handler::handle(const Record& record) {
    if (record.level < level()) return;
    std::lock_guard lock(lock_);
    emit(record);
}

void ConsoleHandler::emit(const Record& record) {
    // Line and line feed go out in one write, so that output from elsewhere is less likely to land
    // between them.
    std::string line = format_record(record);
    line += '\n';
    // True means the console took the line; writing the bytes as well would print it twice.
    if (platform::windows::write_console_utf8(stderr, line)) return;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// No level and NOTSET are stored alike, so both mean inherit, and level() reports either as
// nullopt.
void Logger::set_level(std::optional<int> level) { level_.store(level.value_or(NOTSET)); }

std::optional<int> Logger::level() const {
    int l = level_.load();
    if (l == NOTSET) return std::nullopt;
    return l;
}

// The nearest logger with a level of its own decides: with "core.paths" and "core" unset and the
// root at WARNING, the result is 30. Relaxed loads are enough because no other data is published
// through the level.
int Logger::effective_level() const {
    for (const Logger* l = this; l; l = l->parent_) {
        int v = l->level_.load(std::memory_order_relaxed);
        if (v != NOTSET) return v;
    }
    return NOTSET;
}

// Handlers are compared by pointer. Adding one twice has no effect, so its records are not
// doubled.
void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::unique_lock lock(mu_);
    for (const auto& h : handlers_)
        if (h == handler) return;
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::unique_lock lock(mu_);
    std::erase(handlers_, handler);
}

// Returns a copy so that log runs handlers without holding mu_. The shared pointers keep a handler
// alive through a delivery even if it is removed meanwhile.
std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::shared_lock lock(mu_);
    return handlers_;
}

namespace {

void append_escape(std::string& out, const char* form, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, form, value);
    out += buf;
}

}  // namespace

// Clean stretches are copied in bulk when an escape is met: for "a", line feed, "b", the feed
// appends "a" and \n and sets copied to 2, and the tail adds "b". Escapes are printable ASCII, so
// a second pass changes nothing.
std::string escape_controls(std::string s) {
    std::string out;
    std::size_t copied = 0;  // text before this offset is in `out` already
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const auto c = static_cast<unsigned char>(s[i]);
        std::string esc;
        if (c < 0x80) {
            ++i;
            if (c >= 0x20 && c != 0x7F) continue;
            if (c == '\n') esc = "\\n";
            else if (c == '\r') esc = "\\r";
            else if (c == '\t') esc = "\\t";
            else append_escape(esc, "\\x%02x", c);
        } else if (auto cp = text::next_code_point(s, i)) {
            // C1 controls (terminals read U+009B as CSI) and the two Unicode line breaks.
            if (*cp <= 0x9F) append_escape(esc, "\\x%02x", static_cast<unsigned>(*cp));
            else if (*cp == 0x2028 || *cp == 0x2029) append_escape(esc, "\\u%04x", static_cast<unsigned>(*cp));
            else continue;
        } else {
            ++i;  // a byte that is no UTF-8
            append_escape(esc, "\\x%02x", c);
        }
        if (out.empty()) out.reserve(s.size() + 16);
        out.append(s, copied, at - copied);
        out += esc;
        copied = i;
    }
    // An escape leaves copied at 1 or more, so 0 means none was needed and the input is returned
    // as it came.
    if (copied == 0) return s;
    out.append(s, copied);
    return out;
}

void Logger::log(int level, std::string message, std::optional<std::string> failure) {
    if (!enabled_for(level)) return;
    // Escaped here, once for every handler: a logged value (a page's console
    // line, a method name) can neither start a record of its own nor reach a
    // terminal as an escape sequence.
    message = escape_controls(std::move(message));
    if (failure) failure = escape_controls(std::move(*failure));
    // Built once, so every handler sees the same text and time.
    Record record{name_, level, std::move(message), std::move(failure), std::chrono::system_clock::now()};
    // Ancestors' levels are not consulted here, only each handler's own: a DEBUG record from a
    // logger set to DEBUG still reaches the handlers of a root at WARNING. A handler attached at
    // two places on the chain gets the record twice.
    for (Logger* l = this; l; l = l->parent_) {
        for (const auto& h : l->handlers()) h->handle(record);
    }
}

namespace {

// "tessal::Error" rather than the mangled "N6tessal5ErrorE".
std::string type_name(const std::type_info& type) {
    int status = 0;
    // The demangled name is allocated with malloc, hence free as the deleter. If demangling fails,
    // the raw name is used.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(type.name());
}

}  // namespace

// Has to run while an exception is being handled; otherwise it returns an empty string, for which
// format_record adds no line. Rethrowing is how the type is recovered, and typeid on the reference
// names the thrown class rather than std::exception.
std::string Logger::describe_current_exception() {
    auto e = std::current_exception();
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string("Traceback: ") + type_name(typeid(ex)) + ": " + ex.what();
    } catch (...) {
        return "Traceback: unknown exception";
    }
}

namespace {

// The root is filed under the empty key although its name reads "root". Loggers are held by
// pointer so that their addresses, kept by children and callers, survive changes to the map.
// std::less<> allows lookup by string_view without building a string.
struct Registry {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers are used from exit hooks
    return *r;
}

}  // namespace

Logger& root_logger() { return get_logger(""); }

// The registry mutex is held throughout and is not recursive, so nothing in here may log or look
// up a logger.
Logger& get_logger(std::string_view name_in) {
    std::string_view name = name_in == "root" ? std::string_view() : name_in;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return *it->second;
    // Build the chain of ancestors first so each logger's parent is its nearest one.
    Logger* parent = nullptr;
    if (!name.empty()) {
        auto rit = r.loggers.find(std::string_view());
        if (rit == r.loggers.end()) {
            auto root = std::unique_ptr<Logger>(new Logger("root", nullptr));
            root->set_level(WARNING);
            rit = r.loggers.emplace("", std::move(root)).first;
        }
        parent = rit->second.get();
        std::size_t pos = 0;
        // For "a.b.c" this finds or creates "a", then "a.b", each the parent of the next. As no
        // level is skipped, an existing logger never needs a new parent later.
        while ((pos = name.find('.', pos)) != std::string_view::npos) {
            std::string prefix(name.substr(0, pos));
            auto pit = r.loggers.find(prefix);
            if (pit == r.loggers.end())
                pit = r.loggers.emplace(prefix, std::unique_ptr<Logger>(new Logger(prefix, parent))).first;
            parent = pit->second.get();
            ++pos;
        }
    }
    // Plain new, because the constructor is private and make_unique is not a friend.
    auto logger = std::unique_ptr<Logger>(new Logger(name.empty() ? "root" : std::string(name), parent));
    if (name.empty()) logger->set_level(WARNING);
    Logger& ref = *logger;
    r.loggers.emplace(std::string(name), std::move(logger));
    return ref;
}

}  // namespace tessal::core::logging
