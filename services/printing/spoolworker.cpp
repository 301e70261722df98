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

#if defined(_WIN32)
#include <windows.h>

#include <thread>
#endif

namespace tessal::services::printing::spoolworker {

namespace text = tessal::core::text;
using nlohmann::ordered_json;

namespace {

std::mutex launcher_mu;
std::shared_ptr<WorkerLauncher> installed_launcher;

}  // namespace

std::string serialize_request(const SpoolWorkerRequest& request) {
    ordered_json j;
    j["printer"] = request.printer;
    j["doc_name"] = request.doc_name;
    j["paged"] = request.paged;
    j["data_b64"] = text::base64_encode(request.data);
    return core::jsonwrite::dumps(j, {.ensure_ascii = false});
}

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
    auto read = text::base64_read(b64);
    if (read.fault != text::Base64Fault::none || read.bytes.empty() || text::base64_encode(read.bytes) != b64)
        throw invalid("data_b64 is not Base64");
    out.data = std::move(read.bytes);
    return out;
}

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
    if (v.is_string() || v.is_array() || v.is_object())
        return !v.empty() && !(v.is_string() && v.get_ref<const std::string&>().empty());
    return true;
}

bool switch_on(const char* value) {
    const std::string v = text::lower(text::trim(value ? value : ""));
    return v == "1" || v == "true" || v == "yes";
}

namespace detail {

std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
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
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace detail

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

#if defined(_WIN32)

namespace {

std::wstring wide(const std::string& s) {
    auto u = spoolerwatch::utf16_of(s);
    return std::wstring(u.begin(), u.end());
}

std::string os_error_text(DWORD code) {
    return std::system_category().message(static_cast<int>(code)) + " (err=" + std::to_string(code) + ")";
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE x) : h(x) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

// A pipe whose child end is inheritable and whose parent end is not.
void make_pipe(Handle& parent, Handle& child, bool child_reads, DWORD size) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, size)) throw Error(os_error_text(GetLastError()));
    parent.h = child_reads ? w : r;
    child.h = child_reads ? r : w;
    SetHandleInformation(parent.h, HANDLE_FLAG_INHERIT, 0);
}

constexpr std::size_t MAX_CAPTURE = 1024 * 1024;

void drain(HANDLE h, std::string* into) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0)
        if (into->size() < MAX_CAPTURE) into->append(buffer, std::min<std::size_t>(n, MAX_CAPTURE - into->size()));
}

bool write_all(HANDLE h, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) return false;
        done += n;
    }
    return true;
}

// The child gets exactly its three standard handles, no window, a process
// group of its own and no place in our job.
PROCESS_INFORMATION create_child(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err) {
    std::wstring cmd;
    for (const auto& a : argv) {
        if (!cmd.empty()) cmd += L' ';
        cmd += detail::quote_argument(wide(a));
    }
    std::wstring app = wide(argv.at(0));
    HANDLE inherit[3] = {in, out, err};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) throw Error(os_error_text(GetLastError()));
    struct Cleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~Cleanup() { DeleteProcThreadAttributeList(a); }
    } cleanup{attrs};
    const DWORD unique = out == err ? 2 : 3;
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, unique * sizeof(HANDLE),
                                   nullptr, nullptr))
        throw Error(os_error_text(GetLastError()));
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi))
        throw Error(os_error_text(GetLastError()));
    return pi;
}

class Win32WorkerLauncher : public WorkerLauncher {
public:
    WorkerRun run(const std::vector<std::string>& argv, const std::string& input,
                  std::chrono::milliseconds timeout) override {
        Handle in_parent, in_child, out_parent, out_child, err_parent, err_child;
        make_pipe(in_parent, in_child, true, static_cast<DWORD>(std::min<std::size_t>(input.size() + 4096, 1 << 24)));
        make_pipe(out_parent, out_child, false, 0);
        make_pipe(err_parent, err_child, false, 0);
        PROCESS_INFORMATION pi = create_child(argv, in_child.h, out_child.h, err_child.h);
        Handle process(pi.hProcess), thread(pi.hThread);
        in_child.reset();
        out_child.reset();
        err_child.reset();
        WorkerRun r;
        std::thread out_reader(drain, out_parent.h, &r.out);
        std::thread err_reader(drain, err_parent.h, &r.err);
        // Written from a thread of its own: a child that never reads is still
        // bounded by the time-out (its end breaks the pipe).
        bool written = true;
        DWORD write_error = 0;
        std::thread writer([&] {
            written = write_all(in_parent.h, input);
            if (!written) write_error = GetLastError();
            in_parent.reset();
        });
        if (WaitForSingleObject(process.h, static_cast<DWORD>(timeout.count())) == WAIT_TIMEOUT) {
            TerminateProcess(process.h, 1);
            WaitForSingleObject(process.h, INFINITE);
            r.timed_out = true;
        }
        writer.join();
        out_reader.join();
        err_reader.join();
        DWORD code = 0;
        GetExitCodeProcess(process.h, &code);
        r.exit_code = static_cast<int>(code);
        // A child that ended before reading everything is judged by its own answer.
        if (!written && !r.timed_out && r.out.empty() && r.exit_code == 0) throw Error(os_error_text(write_error));
        return r;
    }

    std::uint32_t start(const std::vector<std::string>& argv, const std::string& input) override {
        Handle in_parent, in_child;
        // Room for the whole request, so that the write never waits on the child.
        make_pipe(in_parent, in_child, true, static_cast<DWORD>(std::min<std::size_t>(input.size() + 4096, 1 << 24)));
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        Handle null(
            CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
        if (null.h == INVALID_HANDLE_VALUE) throw Error(os_error_text(GetLastError()));
        PROCESS_INFORMATION pi = create_child(argv, in_child.h, null.h, null.h);
        Handle process(pi.hProcess), thread(pi.hThread);
        in_child.reset();
        if (!write_all(in_parent.h, input)) throw Error(os_error_text(GetLastError()));
        return pi.dwProcessId;
    }
};

}  // namespace

#endif

std::shared_ptr<WorkerLauncher> system_worker_launcher() {
    std::lock_guard lock(launcher_mu);
    if (installed_launcher) return installed_launcher;
#if defined(_WIN32)
    installed_launcher = std::make_shared<Win32WorkerLauncher>();
    return installed_launcher;
#else
    return nullptr;
#endif
}

void set_worker_launcher(std::shared_ptr<WorkerLauncher> launcher) {
    std::lock_guard lock(launcher_mu);
    installed_launcher = std::move(launcher);
}

}  // namespace tessal::services::printing::spoolworker
