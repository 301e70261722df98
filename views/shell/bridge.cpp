/*
 * Turns the page's texts into calls and the station's results into scripts, without touching the
 * web view itself. Texts are parsed under a size and a nesting limit; a call sent in chunks
 * gathers in ChunkStore under its callback id and comes out as one argument text when the last
 * piece is in. CallBacklog counts calls and bytes that wait elsewhere, and a Place gives its share
 * back when it is destroyed. CallBacklog locks its counters, while ChunkStore has no lock, so
 * calls to one store must not overlap.
 */
#include "views/shell/bridge.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/jsonread.hpp"
#include "core/jsonwrite.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::views::shell::bridge {

namespace text = core::text;

namespace {

constexpr core::logging::ModuleLogger log{"views.shell.page"};

// "i" and "total" of a chunk: none when the value cannot be a whole number.
std::optional<std::int64_t> chunk_int(const json& v, std::int64_t fallback) {
    // 0 counts as unset as well, so a "total" of 0 becomes the fallback 1 and a chunk with "i" 0
    // is then a whole call in one piece.
    if (!text::is_set(v)) return fallback;
    if (v.is_boolean()) return 1;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The limit lies below 2^63 (about 9.22e18): casting a double beyond the range of int64 is
        // undefined, so such values are refused before the cast. What remains loses its fraction:
        // 2.9 gives 2.
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string t = text::trim(v.get_ref<const std::string&>());
        // One leading sign is stepped over. A sign alone or a blank text leaves no digit to read
        // and is refused by the next line.
        std::size_t start = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        if (start >= t.size()) return std::nullopt;
        for (std::size_t k = start; k < t.size(); ++k)
            if (t[k] < '0' || t[k] > '9') return std::nullopt;
        return text::to_int(t);
    }
    return std::nullopt;
}

}  // namespace

std::optional<json> parse_page_json(std::string_view s) {
    if (s.size() > MAX_BRIDGE_TEXT) return std::nullopt;
    return core::jsonread::parse(s, MAX_BRIDGE_DEPTH);
}

namespace {

// Where the JSON text that begins at `at` ends: a string, a container (its
// strings stepped over, its brackets counted) or a bare value; npos when it
// does not end.
std::size_t string_end(std::string_view s, std::size_t at) {
    // Starts behind the opening quote and returns the index after the closing one. For "ab" with
    // its quotes at 0 and 3 the result is 4.
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

std::size_t value_end(std::string_view s, std::size_t at) {
    if (at >= s.size()) return std::string_view::npos;
    if (s[at] == '"') return string_end(s, at);
    if (s[at] == '{' || s[at] == '[') {
        // The bracket at `at` raises this to 1 before a closing one can be met, so the unsigned
        // count does not drop below 0. Both kinds of bracket share the count: the text is just
        // stepped over here, and the parser judges the value the caller wants.
        std::size_t depth = 0;
        for (std::size_t i = at; i < s.size(); ++i) {
            if (s[i] == '"') {
                i = string_end(s, i);
                if (i == std::string_view::npos) return i;
                // string_end points behind the quote and the loop adds one more, so without this
                // step back the character after the string, perhaps a closing bracket, would be
                // missed.
                --i;
            } else if (s[i] == '{' || s[i] == '[') {
                ++depth;
            } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return std::string_view::npos;
    }
    // A number, true, false or null ends before the next separator. One that runs to the end of
    // the text gives npos, which the caller takes as an unfinished object.
    return s.find_first_of(",}] \t\r\n", at);
}

}  // namespace

std::optional<json> callback_id_of(std::string_view s) {
    if (s.size() > MAX_BRIDGE_TEXT) return std::nullopt;
    std::size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    };
    skip();
    if (i >= s.size() || s[i] != '{') return std::nullopt;
    ++i;
    // One member a turn: key, colon, value, comma. In {"n":1e999,"callbackId":"c1"} the number is
    // stepped over as plain characters, so "c1" is found although the number is out of range.
    for (;;) {
        skip();
        if (i >= s.size() || s[i] != '"') return std::nullopt;
        const std::size_t key_end = string_end(s, i);
        if (key_end == std::string_view::npos) return std::nullopt;
        const auto key = parse_page_json(s.substr(i, key_end - i));
        i = key_end;
        skip();
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        ++i;
        skip();
        const std::size_t end = value_end(s, i);
        if (end == std::string_view::npos) return std::nullopt;
        if (key && *key == "callbackId") return parse_page_json(s.substr(i, end - i));
        i = end;
        skip();
        // The closing bracket of an object without the member ends the search here too, since it
        // is no comma.
        if (i >= s.size() || s[i] != ',') return std::nullopt;
        ++i;
    }
}

bool within_depth(const json& value, int max_depth) {
    // An explicit stack, so deep input cannot exhaust the call stack. The number is how many
    // containers lie around the value: for [[1]] the outer array has 0 and the inner 1, so a
    // max_depth of 1 refuses it at 1 + 1 > 1.
    std::vector<std::pair<const json*, int>> todo{{&value, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        if (d + 1 > max_depth) return false;
        for (const auto& child : *v)
            if (child.is_structured()) todo.emplace_back(&child, d + 1);
    }
    return true;
}

// Example: {"a":"xyz"} counts 32 for the object, 1 + 32 for the key and 32 + 3 for the text, 100
// together.
std::size_t approx_bytes(const json& value) {
    // A value's own node, as the JSON library allocates it, give or take.
    constexpr std::size_t NODE = 32;
    std::size_t total = 0;
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json* v = todo.back();
        todo.pop_back();
        total += NODE;
        if (v->is_string()) {
            total += v->get_ref<const std::string&>().size();
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                total += it.key().size() + NODE;
                todo.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (const auto& child : *v) todo.push_back(&child);
        } else if (v->is_binary()) {
            total += v->get_binary().size();
        }
    }
    return total;
}

// The state is shared with the places handed out, so a Place may outlive the backlog it came from.
CallBacklog::CallBacklog(BacklogLimits limits) : state_(std::make_shared<State>()) { state_->limits = limits; }

// The test and the count happen under one lock; otherwise two threads could both take the last
// room.
std::shared_ptr<CallBacklog::Place> CallBacklog::admit(std::size_t bytes) {
    std::lock_guard lock(state_->mu);
    const BacklogLimits& l = state_->limits;
    if (state_->calls >= l.calls) return nullptr;
    // With the default 16 MiB, 10 waiting and 7 more are refused. A first call of 20 MiB gets in,
    // and then nothing else does until its place is given back.
    if (state_->calls > 0 && state_->bytes + bytes > l.bytes) return nullptr;
    ++state_->calls;
    state_->bytes += bytes;
    return std::make_shared<Place>(state_, bytes);
}

CallBacklog::Place::~Place() {
    // The lock is released at the end of this body, before the member state_ goes, so the mutex
    // still exists at that moment even when this was the last holder.
    std::lock_guard lock(state_->mu);
    --state_->calls;
    state_->bytes -= bytes_;
}

std::size_t CallBacklog::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

std::size_t CallBacklog::bytes() const {
    std::lock_guard lock(state_->mu);
    return state_->bytes;
}

std::string console_text(const json& data) {
    if (data.is_object()) {
        auto it = data.find("message");
        return it != data.end() && text::is_set(*it) ? text::text_of(*it) : std::string();
    }
    if (data.is_string()) {
        const std::string& raw = data.get_ref<const std::string&>();
        std::string s = text::trim(raw);
        if (s.empty()) return raw;
        // The cheap search spares ordinary lines a parse. When the text is no such map, or its
        // "message" is missing or null, the trimmed line itself is the result.
        if (s.front() == '{' && s.find("message") != std::string::npos) {
            if (auto parsed = parse_page_json(s); parsed && parsed->is_object()) {
                auto it = parsed->find("message");
                if (it != parsed->end() && !it->is_null())
                    return text::is_set(*it) ? text::text_of(*it) : std::string();
            }
        }
        return s;
    }
    if (data.is_null()) return {};
    return text::text_of(data);
}

std::string event_url(const json& data) {
    if (data.is_string()) {
        std::string s = text::trim(data.get_ref<const std::string&>());
        if (!s.empty()) return s;
        return {};
    }
    if (data.is_object()) {
        auto pick = [&](const char* k) -> std::optional<std::string> {
            auto it = data.find(k);
            if (it == data.end() || !text::is_set(*it)) return std::nullopt;
            return text::text_of(*it);
        };
        // A "url" that is set wins even if it is blank after trimming; "message" is tried when
        // "url" is unset.
        if (auto u = pick("url")) return text::trim(*u);
        if (auto m = pick("message")) return text::trim(*m);
        return {};
    }
    return {};
}

bool is_logged_console_line(std::string_view t) {
    for (std::string_view p : {std::string_view("["), std::string_view("DAZO_VEVIVI"), std::string_view("WV_LINUX"),
                               std::string_view("PDF ")})
        if (t.substr(0, p.size()) == p) return true;
    if (t.find("WV_LINUX") != std::string_view::npos) return true;
    std::string low = text::lower(t);
    for (const char* w : {"error", "zorv_pos", "zorv_print", "pdf.js"})
        if (low.find(w) != std::string::npos) return true;
    // Spaces and tabs are taken out so that "printFile" and "Print file" both match "printfile".
    std::string packed;
    packed.reserve(low.size());
    for (char c : low)
        if (c != ' ' && c != '\t') packed += c;
    return packed.find("printfile") != std::string::npos || packed.find("printreceipt") != std::string::npos;
}

std::string name_text(const json& value) { return text::is_set(value) ? text::text_of(value) : std::string(); }

json parse_vevivi_args(const json& raw) {
    if (raw.is_object()) return raw;
    if (raw.is_string()) return parse_vevivi_args_text(raw.get_ref<const std::string&>());
    return json::object();
}

json parse_vevivi_args_text(std::string_view s) {
    if (s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return json::object();
    auto parsed = parse_page_json(s);
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return json::object();
}

// ---------------------------------------------------------------------------
// Chunk store

void ChunkStore::erase(std::map<std::string, Entry>::iterator it) {
    // Entries leave the map through here, which keeps bytes_ and pieces_ equal to the sums over
    // the entries. Both are reduced first because the entry is gone after the last line.
    bytes_ -= it->second.bytes;
    pieces_ -= it->second.parts.size();
    entries_.erase(it);
}

void ChunkStore::expire(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // The age runs from the first piece, and later pieces do not renew it.
        if (now - it->second.created > CHUNK_MAX_AGE) {
            log().warning("桥分块超时丢弃 callbackId=%s method=%s parts=%s/%s", it->first, it->second.method,
                          static_cast<long long>(it->second.parts.size()), static_cast<long long>(it->second.total));
            // The iterator moves on before the erase, which would invalidate it.
            auto gone = it++;
            erase(gone);
        } else {
            ++it;
        }
    }
}

// The spared key is the call being filled: ingest holds a reference to its entry while it makes
// room.
void ChunkStore::evict_oldest_except(const std::string& key) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first != key && (oldest == entries_.end() || it->second.created < oldest->second.created)) oldest = it;
    if (oldest == entries_.end()) return;
    log().warning("桥分块超限丢弃 callbackId=%s method=%s", oldest->first, oldest->second.method);
    erase(oldest);
}

std::optional<CompletedCall> ChunkStore::ingest(std::string_view raw_json, Clock::time_point now) {
    auto parsed = parse_page_json(raw_json);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    json& chunk = *parsed;
    auto member = [&](const char* k) -> const json& {
        static const json none;
        auto it = chunk.find(k);
        return it == chunk.end() ? none : *it;
    };
    std::string key = name_text(member("callbackId"));
    std::string method = name_text(member("method"));
    auto index = chunk_int(member("i"), 0);
    auto total = chunk_int(member("total"), 1);
    if (!index || !total) return std::nullopt;
    auto piece = chunk.find("data");
    if (key.empty() || method.empty() || piece == chunk.end() || !piece->is_string() || *total < 1) return std::nullopt;
    if (*total > CHUNK_MAX_PARTS || *index < 0 || *index >= *total) return std::nullopt;
    std::string& data = piece->get_ref<std::string&>();

    // Comes before the lookup, so a late piece of an expired call starts a new entry instead of
    // joining old pieces.
    expire(now);
    auto it = entries_.find(key);
    // The same id with another method or total is taken as a new call, and the pieces held so far
    // are dropped.
    if (it == entries_.end() || it->second.total != *total || it->second.method != method) {
        if (it != entries_.end()) erase(it);
        while (entries_.size() >= CHUNK_MAX_ENTRIES) evict_oldest_except(key);
        it = entries_.emplace(key, Entry{method, *total, {}, 0, now}).first;
    }
    Entry& e = it->second;
    // A piece sent again replaces the one held under its index. With 500 bytes held, a piece of
    // 200 replaced by one of 256 gives 500 - 200 + 256 = 556.
    std::size_t before = 0;
    if (auto p = e.parts.find(*index); p != e.parts.end()) before = p->second.size();
    std::size_t entry_after = e.bytes - before + data.size();
    if (entry_after > CHUNK_MAX_BYTES) {
        log().warning("桥分块超限丢弃 callbackId=%s method=%s", key, method);
        erase(it);
        return std::nullopt;
    }
    while (bytes_ - before + data.size() > CHUNK_MAX_BYTES && entries_.size() > 1) evict_oldest_except(key);
    // Each piece costs a node whatever its size, so pieces in all are bounded too.
    const bool new_piece = !e.parts.contains(*index);
    while (new_piece && pieces_ + 1 > static_cast<std::size_t>(CHUNK_MAX_PARTS) && entries_.size() > 1)
        evict_oldest_except(key);
    // Taken before the move, which leaves the size of data unspecified.
    const std::size_t size = data.size();
    e.parts[*index] = std::move(data);
    e.bytes = entry_after;
    bytes_ = bytes_ - before + size;
    if (new_piece) ++pieces_;
    // Indexes are distinct map keys within 0…total−1, so as many parts as the total means that
    // none is missing.
    if (static_cast<std::int64_t>(e.parts.size()) < e.total) return std::nullopt;

    CompletedCall done{e.method, key, {}, e.total};
    done.args_text.reserve(e.bytes);
    // The map runs in index order, so the order of arrival does not matter. The entry is erased
    // after this, as e refers into it.
    for (auto& [i, part] : e.parts) done.args_text += part;
    erase(it);
    return done;
}

// ---------------------------------------------------------------------------
// Replies

ordered_json ordered(const ordered_json& value) {
    if (!value.is_object()) return value;
    ordered_json out = ordered_json::object();
    if (auto s = value.find("success"); s != value.end()) out["success"] = *s;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.key() != "success") out[it.key()] = it.value();
    return out;
}

std::string reply_json(const ordered_json& reply) {
    // Rebuilt just when "success" stands elsewhere; a reply that already begins with it is written
    // without a copy.
    if (reply.is_object() && reply.contains("success") && reply.begin().key() != "success") {
        ordered_json first = ordered_json::object();
        first["success"] = reply["success"];
        for (auto it = reply.begin(); it != reply.end(); ++it)
            if (it.key() != "success") first[it.key()] = it.value();
        return core::jsonwrite::dumps(first, {.ensure_ascii = false, .spaced = true});
    }
    return core::jsonwrite::dumps(reply, {.ensure_ascii = false, .spaced = true});
}

std::string callback_id_json(const json& callback_id) {
    return core::jsonwrite::dumps(callback_id, {.ensure_ascii = true, .spaced = true});
}

std::string reply_script(const json& callback_id, const ordered_json& reply) {
    std::string cb = callback_id_json(callback_id);
    // The function wrapper keeps r out of the page's globals. The two callbacks take their
    // arguments in different orders: id then reply, or reply, 1 or 0, then id. A page with neither
    // gets nothing.
    return "(function(){var r=" + reply_json(reply) +
           ";if(window.dazo&&typeof window.dazo.native_notify==='function'){window.dazo.native_notify(" + cb +
           ",r);}else if(window.DazoDeviceUtility&&window.DazoDeviceUtility.doCallback){window.DazoDeviceUtility."
           "doCallback(r,r.success?1:0," +
           cb + ");}})();";
}

std::string vevivi_result_text(const std::string& kind, const ordered_json& result) {
    auto member = [&](const char* k) -> ordered_json {
        if (!result.is_object()) return nullptr;
        auto it = result.find(k);
        return it == result.end() ? ordered_json() : *it;
    };
    bool ok = text::is_set(member("success"));
    std::string detail;
    // The first set member wins, whether or not the call succeeded. A failed result with the
    // message "no paper" and the kind "Scale" reads "Scale failed: no paper" untranslated.
    for (const char* k : {"message", "printer", "error"}) {
        ordered_json v = member(k);
        if (text::is_set(v)) {
            detail = text::trim(text::text_of(v));
            break;
        }
    }
    std::string tmpl = ok ? _("%(kind)s OK%(detail)s") : _("%(kind)s failed%(detail)s");
    return text::fill_named(tmpl, json{{"kind", kind}, {"detail", detail.empty() ? std::string() : ": " + detail}});
}

}  // namespace tessal::views::shell::bridge
