/*
 * Carries a RAW print job to a child process and brings its answer back. On the parent's side the
 * job is packed into one flat JSON object, and the child's last output line is read as the reply.
 * On the child's side standard input is collected up to a size limit, checked field by field, and
 * only then handed to the spooler; success and failure alike end in one JSON line and an exit
 * code. The launcher that starts children is process-wide state, shared under a mutex.
 */
#include "services/printing/spoolworker.hpp"

#include <algorithm>
#include <cctype>
#include <istream>
#include <mutex>
#include <ostream>
#include <system_error>

#include "core/error.hpp"
#include "core/jsonread.hpp"
#include "core/jsonwrite.hpp"
#include "core/text.hpp"
#include "services/printing/spoolerdirect.hpp"
#include "services/printing/spoolerwatch.hpp"

namespace tessal::services::printing::spoolworker {

namespace text = tessal::core::text;
using nlohmann::ordered_json;

namespace {

// Guards installed_launcher for both its creation on first use and its replacement.
std::mutex launcher_mu;
std::shared_ptr<WorkerLauncher> installed_launcher;

}  // namespace

// The job's raw bytes travel as Base64 because a JSON string cannot hold arbitrary bytes.
std::string serialize_request(const SpoolWorkerRequest& request) {
    ordered_json j;
    j["printer"] = request.printer;
    j["doc_name"] = request.doc_name;
    j["paged"] = request.paged;
    j["data_b64"] = text::base64_encode(request.data);
    return core::jsonwrite::dumps(j, {.ensure_ascii = false});
}

// The first check that fails ends the parse, and size comes first so that an oversized input never
// reaches the JSON parser. Unknown keys are ignored; a missing doc_name stays empty and a missing
// paged stays true.
SpoolWorkerRequest parse_request(std::string_view input) {
    auto invalid = [](const std::string& why) { return Error("invalid request: " + why, ErrorKind::invalid); };
    if (input.size() > MAX_REQUEST_BYTES) throw invalid("larger than " + std::to_string(MAX_REQUEST_BYTES) + " bytes");
    // A request is one flat object: anything nested is not one.
    auto parsed = core::jsonread::parse_ordered(input, 1);
    if (!parsed) throw invalid("not JSON");
    const auto& req = *parsed;
    if (!req.is_object()) throw invalid("not a JSON object");
    if (!req.contains("printer") || !req["printer"].is_string() || !req.contains("data_b64") ||
        !req["data_b64"].is_string())
        throw invalid("printer and data_b64 are required");
    SpoolWorkerRequest out;
    out.printer = req["printer"].get<std::string>();
    // Length is counted in UTF-8 bytes, not characters: 100 characters of three bytes each make
    // 300 and are refused. The unsigned cast matters where char is signed, since UTF-8 bytes above
    // 0x7F would otherwise be negative and pass for control characters.
    if (out.printer.empty() || out.printer.size() > MAX_PRINTER_NAME || !text::valid_utf8(out.printer) ||
        std::any_of(out.printer.begin(), out.printer.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        throw invalid("printer must be a queue name");
    if (req.contains("doc_name")) {
        if (!req["doc_name"].is_string()) throw invalid("doc_name must be text");
        out.doc_name = req["doc_name"].get<std::string>();
        if (out.doc_name.size() > MAX_PRINTER_NAME || !text::valid_utf8(out.doc_name))
            throw invalid("doc_name is too long");
    }
    if (req.contains("paged")) {
        if (!req["paged"].is_boolean()) throw invalid("paged must be true or false");
        out.paged = req["paged"].get<bool>();
    }
    const auto& b64 = req["data_b64"].get_ref<const std::string&>();
    // Standard Base64 only: no other characters, whole groups.
    if (b64.empty() || b64.size() % 4 != 0 || !std::all_of(b64.begin(), b64.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
        }))
        throw invalid("data_b64 is not Base64");
    // Encoding the result again must give the same text, which refuses spellings with stray bits
    // in the last group: "QR==" carries the byte 0x41, whose only proper form is "QQ==".
    auto read = text::base64_read(b64);
    if (read.fault != text::Base64Fault::none || read.bytes.empty() || text::base64_encode(read.bytes) != b64)
        throw invalid("data_b64 is not Base64");
    out.data = std::move(read.bytes);
    return out;
}

// Trimming comes first, because the newline ending the reply would otherwise leave an empty last
// line. Lines the child printed earlier are dropped: "note\n{"ok":true}\n" yields just the object.
nlohmann::json reply_of(std::string_view output) {
    std::string t = text::trim(output);
    if (t.empty()) return nlohmann::json::object();
    auto cut = t.find_last_of("\r\n");
    std::string last = cut == std::string::npos ? t : t.substr(cut + 1);
    auto parsed = core::jsonread::parse(last);
    return parsed ? *parsed : nlohmann::json::object();
}

bool truthy(const nlohmann::json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    // Text counts by length, not meaning, so "0" and "false" are both true.
    if (v.is_string() || v.is_array() || v.is_object())
        return !v.empty() && !(v.is_string() && v.get_ref<const std::string&>().empty());
    return true;
}

// A null pointer, as for an unset variable, reads as empty text and so as off.
bool switch_on(const char* value) {
    const std::string v = text::lower(text::trim(value ? value : ""));
    return v == "1" || v == "true" || v == "yes";
}

namespace detail {

std::wstring quote_argument(const std::wstring& arg) {
    // Backslashes alone need no quoting, since they are literal unless a quote follows. An empty
    // argument does need it, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Backslashes are held back and counted until the next character shows whether they must be
    // doubled. One backslash before a quote becomes three and the quote; one before a letter stays
    // one.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes now stand before the closing quote, so they are doubled to keep it from
    // being read as escaped.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace detail

// Returns 0 after a reply with ok true and the job_id, and 1 after one with ok false and the
// error. Diagnostics go to err so that they never mix with the reply on out.
int run_win_spool_subprocess(std::istream& in, std::ostream& out, std::ostream& err) {
    auto reply = [&out](const ordered_json& r, int code) {
        out << core::jsonwrite::dumps(r, {.ensure_ascii = false}) << "\n";
        out.flush();
        return code;
    };
    auto failure = [&](const std::string& why) {
        ordered_json r;
        r["ok"] = false;
        r["error"] = why;
        return reply(r, 1);
    };
    std::string input;
    char buffer[65536];
    // The final short read sets the stream's fail state but still delivers bytes, so gcount keeps
    // that tail from being lost. Testing the size after each block holds the buffer to at most one
    // block over the limit.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        input.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (input.size() > MAX_REQUEST_BYTES) {
            err << "win_spool_subprocess: the request is too large\n";
            return failure("invalid request: larger than " + std::to_string(MAX_REQUEST_BYTES) + " bytes");
        }
    }
    SpoolWorkerRequest req;
    try {
        req = parse_request(input);
    } catch (const Error& e) {
        err << "win_spool_subprocess: " << e.what() << "\n";
        return failure(e.what());
    }
    try {
        auto job = spoolerdirect::write_raw(req.printer, req.data, {.doc_name = req.doc_name, .paged = req.paged});
        ordered_json r;
        r["ok"] = true;
        r["job_id"] = job;
        return reply(r, 0);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

// The lock covers both the test and the creation, so simultaneous first callers get the same
// launcher. Where the system has none, nothing is stored and the next call asks again.
std::shared_ptr<WorkerLauncher> system_worker_launcher() {
    std::lock_guard lock(launcher_mu);
    if (installed_launcher) return installed_launcher;
    installed_launcher = detail::new_system_launcher();
    return installed_launcher;
}

// An empty pointer makes the next system_worker_launcher call create the system's own again.
// Callers still holding the previous launcher keep it alive through their shared pointer.
void set_worker_launcher(std::shared_ptr<WorkerLauncher> launcher) {
    std::lock_guard lock(launcher_mu);
    installed_launcher = std::move(launcher);
}

}  // namespace tessal::services::printing::spoolworker
