#pragma once
// The web bridge as the shell reads and answers it: console markers and the
// texts of web-view events, the argument parser, the chunk store that puts
// large calls together again, and the reply script with its snack text. Pure
// functions and one store: the shell page wires them to the web view.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessal::views::shell::bridge {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view VEVIVI_MARK = "DAZO_VEVIVI:";
inline constexpr std::string_view VEVIVI_CHUNK_MARK = "DAZO_VEVIVI_CHUNK:";

// What one bridge message from the page may be: the loopback bridge's body
// limit, and a nesting no real call comes near.
inline constexpr std::size_t MAX_BRIDGE_TEXT = 16 * 1024 * 1024;
inline constexpr int MAX_BRIDGE_DEPTH = 64;

// The chunk store keeps at most this many calls, pieces (per call and in
// all) and bytes in all, and forgets a call whose first piece came longer ago
// than this. Pages choose their piece size, some a few kB to suit consoles
// that cut long lines: the piece limit lets a call of the byte limit come in
// pieces of 256 characters.
inline constexpr std::size_t CHUNK_MAX_ENTRIES = 16;
inline constexpr std::size_t CHUNK_MAX_BYTES = MAX_BRIDGE_TEXT;
inline constexpr std::int64_t CHUNK_MAX_PARTS = static_cast<std::int64_t>(CHUNK_MAX_BYTES / 256);
inline constexpr std::chrono::seconds CHUNK_MAX_AGE{60};

// JSON text of the page, parsed: none when it is not JSON, longer than
// MAX_BRIDGE_TEXT or nested deeper than MAX_BRIDGE_DEPTH (refused while read,
// before anything deep is built).
std::optional<json> parse_page_json(std::string_view text);
// The "callbackId" of a call whose text does not parse as a whole (a number
// out of range or a broken character elsewhere in it): the object's members
// are stepped over at its top level until that one. None when the text is no
// object as far as that member, or its value does not parse on its own.
std::optional<json> callback_id_of(std::string_view text);
// Whether a value nests at most max_depth arrays and objects (no recursion).
bool within_depth(const json& value, int max_depth = MAX_BRIDGE_DEPTH);

// The console line a console-message event carries (its data as the control
// sent it: a map with "message", a text, the JSON text of such a map, …).
std::string console_text(const json& data);
// The address a page-started, page-ended or URL-change event carries.
std::string event_url(const json& data);
// Whether a console line that is no bridge call goes to the log.
bool is_logged_console_line(std::string_view text);

// The text of a loose name member: "" for missing, null, false, 0 and "".
std::string name_text(const json& value);

// A call's arguments as a map: a map itself, a text holding a JSON object,
// anything else the empty map.
json parse_vevivi_args(const json& raw);
// The same for a text, read where it lies (the joined text of a chunked call).
json parse_vevivi_args_text(std::string_view raw);

// A chunked call with all its pieces.
struct CompletedCall {
    std::string method;
    std::string key;        // the callback id in its text form
    std::string args_text;  // the pieces joined in index order
    std::int64_t total = 0;
};

class ChunkStore {
public:
    using Clock = std::chrono::steady_clock;
    // Takes the JSON text of one chunk; the call once its last piece is in.
    // A chunk that does not make sense, breaks a limit or names an index
    // outside 0…total−1 is dropped (a call over a limit goes with it).
    std::optional<CompletedCall> ingest(std::string_view raw_json, Clock::time_point now = Clock::now());

    std::size_t size() const { return entries_.size(); }
    bool contains(const std::string& key) const { return entries_.count(key) > 0; }
    std::size_t bytes() const { return bytes_; }
    std::size_t pieces() const { return pieces_; }

private:
    struct Entry {
        std::string method;
        std::int64_t total = 1;
        std::map<std::int64_t, std::string> parts;
        std::size_t bytes = 0;
        Clock::time_point created;
    };
    void erase(std::map<std::string, Entry>::iterator it);
    void expire(Clock::time_point now);
    void evict_oldest_except(const std::string& key);
    std::map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    std::size_t pieces_ = 0;
};

// The bytes a value holds, roughly: its texts and keys, and a few per value.
std::size_t approx_bytes(const json& value);

// Calls handed to the UI loop and not yet run there. While something holds
// the loop up, calls from the loopback bridge would gather there without end,
// receipts and all: past either limit a call is refused instead. A call
// larger than the byte limit still gets in when nothing waits.
struct BacklogLimits {
    std::size_t calls = 256;
    std::size_t bytes = 16u * 1024 * 1024;
};
class CallBacklog {
public:
    // Held while its call waits; destroying it gives the room back.
    class Place;
    explicit CallBacklog(BacklogLimits limits = {});
    // None when there is no room.
    std::shared_ptr<Place> admit(std::size_t bytes);
    std::size_t calls() const;
    std::size_t bytes() const;

private:
    struct State {
        std::mutex mu;
        BacklogLimits limits;
        std::size_t calls = 0, bytes = 0;
    };
    std::shared_ptr<State> state_;
};
class CallBacklog::Place {
public:
    Place(std::shared_ptr<State> state, std::size_t bytes) : state_(std::move(state)), bytes_(bytes) {}
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

private:
    std::shared_ptr<State> state_;
    std::size_t bytes_;
};

// The reply as the script embeds it: ", " and ": ", non-ASCII as it is,
// "success" first and the other keys in their order.
std::string reply_json(const ordered_json& reply);
// The callback id as the script embeds it: exactly as given, non-ASCII as \u escapes.
std::string callback_id_json(const json& callback_id);
// The script that hands one reply to the page.
std::string reply_script(const json& callback_id, const ordered_json& reply);

// "%(kind)s OK%(detail)s" or "%(kind)s failed%(detail)s", translated, with the
// result's "message", "printer" or "error" as the detail.
std::string vevivi_result_text(const std::string& kind, const ordered_json& result);

// A reply with "success" first and the other keys in their order.
ordered_json ordered(const ordered_json& value);

}  // namespace tessal::views::shell::bridge
