#include "core/desktop/peoplesave.hpp"

#include <unicode/uchar.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/fileops.hpp"
#include "platform/system.hpp"

namespace tessal::core::peoplesave {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr logging::ModuleLogger log{"core.peoplesave"};

constexpr std::chrono::milliseconds OPEN_TIMEOUT{15000};
std::atomic<long long> open_timeout_override_ms{0};

std::chrono::milliseconds open_timeout() {
    const long long ms = open_timeout_override_ms.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : OPEN_TIMEOUT;
}

// One code point at s[i] (a byte that starts no valid sequence, an overlong
// one among them, reads as itself, one byte long).
char32_t decode_at(const std::string& s, std::size_t i, std::size_t& len) {
    std::size_t next = i;
    if (const auto cp = text::next_code_point(s, next)) {
        len = next - i;
        return *cp;
    }
    len = 1;
    return static_cast<unsigned char>(s[i]);
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F); }

std::string trim_unicode(const std::string& s) {
    std::size_t b = 0, e = s.size();
    std::size_t i = 0;
    bool seen = false;
    while (i < s.size()) {
        std::size_t len = 0;
        const char32_t c = decode_at(s, i, len);
        if (!is_space(c)) {
            if (!seen) b = i, seen = true;
            e = i + len;
        }
        i += len;
    }
    return seen ? s.substr(b, e - b) : "";
}

std::vector<std::string> split_ws(const std::string& s) {
    std::vector<std::string> words;
    std::string cur;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        const char32_t c = decode_at(s, i, len);
        if (is_space(c)) {
            if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
        } else {
            cur.append(s, i, len);
        }
        i += len;
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

// Python's loose equality with None / False: null, false, 0 and 0.0.
bool null_or_false(const json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number()) return v.get<double>() == 0.0;
    return false;
}

std::string text_key(const json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || !text::is_set(*it)) return "";
    return trim_unicode(text::text_of(*it));
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

void require_object(const json& payload) {
    if (!payload.is_object()) throw std::invalid_argument("payload must be a mapping (a JSON object)");
}

constexpr const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
    const char* p = std::strchr(B64, c);
    return (c && p) ? static_cast<int>(p - B64) : -1;
}

// The lenient decoding the card applies: characters outside the alphabet are
// skipped, completing "=" end the data, an incomplete last group fails.
std::optional<std::vector<std::uint8_t>> decode_lenient(const std::string& s) {
    std::vector<std::uint8_t> out;
    unsigned acc = 0;
    int quad = 0, pads = 0;
    for (char ch : s) {
        if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
        if (ch == '=') {
            if (quad >= 2 && quad + ++pads >= 4) return out;
            continue;
        }
        const int v = b64_value(ch);
        if (v < 0) continue;
        pads = 0;
        acc = (acc << 6) | static_cast<unsigned>(v);
        if (++quad == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0, quad = 0;
        }
    }
    if (quad != 0) return std::nullopt;
    return out;
}

// Cards are read by the contacts app some time after the opener returns (and
// the opener may sniff the file first), so a card is kept for a while and
// then swept: at the next card, at the next run or at a normal exit.
constexpr auto CARD_KEEP = std::chrono::minutes(10);

std::mutex dir_mu;
std::optional<fs::path> made_dir;

void sweep(const fs::path& dir, bool all) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() != ".vcf") continue;
        std::error_code tec;
        const auto t = fs::last_write_time(p, tec);
        if (all || (!tec && now - t > CARD_KEEP)) fs::remove(p, tec);
    }
}

void sweep_at_exit() {
    std::lock_guard lk(dir_mu);
    if (made_dir) sweep(*made_dir, true);
}

}  // namespace

std::string many2one_name(const json& value) {
    if (null_or_false(value) || (value.is_string() && value.get<std::string>().empty())) return "";
    if (value.is_array() && value.size() >= 2) {
        const json& name = value[1];
        if (null_or_false(name)) return "";
        return text::text_of(name);
    }
    return text::text_of(value);
}

std::string vcard_escape(const std::string& value) {
    if (value.empty()) return "";
    std::string s = text::replace_all(value, "\\", "\\\\");
    s = text::replace_all(std::move(s), ";", "\\;");
    s = text::replace_all(std::move(s), ",", "\\,");
    s = text::replace_all(std::move(s), "\r\n", "\\n");
    s = text::replace_all(std::move(s), "\n", "\\n");
    // A lone CR would end the content line for many readers.
    s = text::replace_all(std::move(s), "\r", "\\n");
    return s;
}

std::string photo_base64(const json& raw) {
    if (null_or_false(raw)) return "";
    std::string s = text::trim(text::text_of(raw));
    if (s.empty()) return "";
    if (s.starts_with("data:")) {
        const auto comma = s.find(',');
        if (comma != std::string::npos) s.erase(0, comma + 1);
    }
    std::string compact;
    compact.reserve(s.size());
    for (char c : s)
        if (!std::strchr(" \t\n\r\f\v", c) || c == '\0') compact += c;
    if (!decode_lenient(compact)) return "";
    return compact;
}

namespace {

// "PNG" for PNG bytes, else "JPEG".
std::string photo_type(const std::string& base64) {
    // Only the first bytes matter: decode one aligned prefix.
    std::string head;
    for (char c : base64) {
        if (b64_value(c) >= 0) head += c;
        if (head.size() == 12) break;
    }
    head.resize(head.size() - head.size() % 4);
    const auto bytes = decode_lenient(head).value_or(std::vector<std::uint8_t>{});
    static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes.size() >= 8 && std::equal(std::begin(png), std::end(png), bytes.begin())) return "PNG";
    return "JPEG";
}

}  // namespace

std::string detail::fold(const std::string& line) {
    if (line.size() <= 75) return line;
    std::string out;
    std::size_t i = 0;
    std::size_t limit = 75;
    while (i < line.size()) {
        std::size_t end = i;
        while (end < line.size()) {
            std::size_t len = 0;
            decode_at(line, end, len);
            if (end + len - i > limit) break;
            end += len;
        }
        if (end == i) end = i + 1;  // cannot happen with limit >= 4; keeps the loop finite
        if (!out.empty()) out += "\r\n ";
        out.append(line, i, end - i);
        i = end;
        limit = 74;
    }
    return out;
}

std::string build_vcard(const ContactPayload& payload) {
    require_object(payload);
    const std::string name = text_key(payload, "name");
    if (name.empty()) throw Error(_("Contact name is required"), ErrorKind::invalid);
    const auto words = split_ws(name);
    auto m2o = [&payload](const char* key) {
        auto it = payload.find(key);
        return it == payload.end() ? std::string() : many2one_name(*it);
    };
    const std::string org = m2o("parent_id"), region = m2o("state_id"), country = m2o("country_id");
    const std::string street1 = text_key(payload, "street"), street2 = text_key(payload, "street2");
    std::vector<std::string> street_parts;
    for (const auto& s : {street1, street2})
        if (!s.empty()) street_parts.push_back(s);
    const std::string street = join(street_parts, " ");
    const std::string city = text_key(payload, "city"), zip = text_key(payload, "zip");
    const auto image = payload.find("image");
    const std::string photo = image == payload.end() ? "" : photo_base64(*image);

    std::vector<std::string> lines = {"BEGIN:VCARD", "VERSION:3.0", "FN:" + vcard_escape(name)};
    if (words.size() >= 2) {
        const std::vector<std::string> given(words.begin(), words.end() - 1);
        lines.push_back("N:" + vcard_escape(words.back()) + ";" + vcard_escape(join(given, " ")) + ";;;");
    } else {
        lines.push_back("N:;" + vcard_escape(name) + ";;;");
    }
    auto optional_line = [&lines](const std::string& prefix, const std::string& value) {
        if (!value.empty()) lines.push_back(prefix + vcard_escape(value));
    };
    optional_line("ORG:", org);
    optional_line("TITLE:", text_key(payload, "function"));
    optional_line("TEL;TYPE=CELL:", text_key(payload, "mobile"));
    optional_line("TEL;TYPE=WORK:", text_key(payload, "phone"));
    optional_line("TEL;TYPE=FAX:", text_key(payload, "fax"));
    optional_line("EMAIL:", text_key(payload, "email"));
    optional_line("URL:", text_key(payload, "website"));
    if (!street.empty() || !city.empty() || !region.empty() || !zip.empty() || !country.empty()) {
        lines.push_back("ADR;TYPE=WORK:" + join({"", "", vcard_escape(street), vcard_escape(city), vcard_escape(region),
                                                 vcard_escape(zip), vcard_escape(country)},
                                                ";"));
    }
    if (!photo.empty()) lines.push_back("PHOTO;ENCODING=b;TYPE=" + photo_type(photo) + ":" + photo);
    lines.push_back("END:VCARD");

    std::string out;
    for (const auto& l : lines) out += detail::fold(l) + "\r\n";
    return out;
}

std::string detail::safe_stem(const std::string& name) {
    std::string out;
    bool in_run = false;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size() && chars < 40;) {
        std::size_t len = 0;
        const char32_t c = decode_at(name, i, len);
        const bool keep =
            (len > 1 || c < 0x80) && (c == '_' || c == '-' || c == '.' || u_isalnum(static_cast<UChar32>(c)));
        if (keep) {
            out.append(name, i, len);
            in_run = false;
            ++chars;
        } else if (!in_run) {
            out += '_';
            in_run = true;
            ++chars;
        }
        i += len;
    }
    return out;
}

namespace {

// This process's private card folder (0700, an unguessable name in the temp
// folder). Cards older than ten minutes are swept at each use, old cards of
// earlier runs at the first use, this process's cards at a normal exit.
fs::path card_dir() {
    std::lock_guard lk(dir_mu);
    std::error_code ec;
    if (made_dir && fs::is_directory(*made_dir, ec)) {
        sweep(*made_dir, false);
        return *made_dir;
    }
    // A folder of this process with an unguessable name, 0700: nobody else
    // can take its place, list it or put a file in it.
    const fs::path tmp = fs::temp_directory_path();
    const fs::path dir = platform::files::make_private_dir(tmp, "dazo_cards_");
    static const bool hooked = [] { return std::atexit(sweep_at_exit) == 0; }();
    (void)hooked;
    made_dir = dir;
    // Folders of earlier runs (which may have ended without a normal exit):
    // only real folders of this user, never a link, and only old cards.
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (!p.filename().string().starts_with("dazo_cards_") || p == *made_dir) continue;
        if (!platform::files::is_own_folder(p)) continue;
        sweep(p, false);
        std::error_code rec;
        if (fs::is_empty(p, rec) && !rec) fs::remove(p, rec);
    }
    return *made_dir;
}

}  // namespace

void detail::set_open_timeout_override(std::optional<std::chrono::milliseconds> t) {
    open_timeout_override_ms = t ? t->count() : 0;
}

namespace {

void open_vcf(const fs::path& path) {
    const std::string target = path.string();
    const std::string opener = platform::system_name() == "Darwin" ? "open" : "xdg-open";
    if (platform::system_name() == "Windows") {
        // The application registered for .vcf; it is not waited for.
        try {
            platform::files::shell_open(path);
        } catch (const std::system_error& e) {
            throw Error(text::fmt(_("Cannot open contacts app: %s"), std::string(e.what())));
        }
        return;
    }
    const auto r = process::run({opener, target}, {.timeout = open_timeout(), .max_output = 64 * 1024});
    std::string reason;
    if (!r.started) reason = r.start_error;
    else if (r.timed_out) reason = opener + " did not finish in time";
    else if (r.exit_code != 0) reason = text::trim(r.err).empty() ? std::to_string(r.exit_code) : text::trim(r.err);
    if (!reason.empty()) throw Error(text::fmt(_("Cannot open contacts app: %s"), reason));
}

}  // namespace

std::string peoplesave(const ContactPayload& payload) {
    require_object(payload);
    const std::string card = build_vcard(payload);
    const std::string stem = detail::safe_stem(text_key(payload, "name"));
    const fs::path dir = card_dir();
    const fs::path path =
        fs::absolute(platform::files::write_new_private_file(dir, "dazo_" + stem + "_", ".vcf", card));
    try {
        open_vcf(path);
    } catch (...) {
        // The opener never took it: nothing will read it later.
        std::error_code ec;
        fs::remove(path, ec);
        throw;
    }
    const std::string text = platform::files::utf8(path);
    log().info("peopleSave 已打开 vCard path=%s", text);
    return text;
}

}  // namespace tessal::core::peoplesave
