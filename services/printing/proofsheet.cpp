/*
 * Prints test pages in two separate ways: print_proofsheet asks the operating system to print its
 * own page on a named queue, while escpos_proofsheet builds the bytes of a page and leaves the
 * sending to its caller. print_proofsheet resolves the queue name, then chooses by platform:
 * Windows tries a WMI script first and printui second, while Linux and macOS hand a CUPS test file
 * to lp. A failed WMI attempt is only logged; when the last way left fails, the failure is thrown
 * as an Error.
 */
#include "services/printing/proofsheet.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/system.hpp"
#include "services/printing/childproc.hpp"

namespace tessal::services::printing::proofsheet {

namespace text = tessal::core::text;
namespace process = tessal::core::process;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr core::logging::ModuleLogger log{"services.printing.proofsheet"};

// Returns false instead of throwing, so that windows_print_proofsheet can go on to printui. A
// non-zero exit includes the script's own codes: 2 when no printer has this name, 3 when
// PrintTestPage returned something other than 0.
bool windows_wmi_print_proofsheet(const std::string& queue) {
    const auto r =
        childproc::run_powershell(detail::wmi_print_proofsheet_script(), {{detail::WMI_QUEUE_VARIABLE, queue}}, 60s);
    if (!r.started || r.timed_out) {
        log().warning("WMI PrintTestPage 失败: %s", childproc::failure_of(r, {.timeout = 60s}));
        return false;
    }
    if (r.exit_code != 0) {
        log().warning("WMI PrintTestPage 非零退出 code=%s stderr=%s", r.exit_code,
                      text::utf8_prefix(text::trim(r.err), 200));
        return false;
    }
    return true;
}

// The two ways run one after the other, each with its own 60 seconds, so a call can take about two
// minutes before it throws. For printui, /k asks for the test page and /n names the queue.
void windows_print_proofsheet(const std::string& queue) {
    if (windows_wmi_print_proofsheet(queue)) return;
    const auto r = process::run({"rundll32", "printui.dll,PrintUIEntry", "/k", "/n", queue}, {.timeout = 60s});
    if (!r.started || r.timed_out)
        throw Error(text::fmt(_("printui test page failed: %s"), childproc::failure_of(r, {.timeout = 60s})));
    if (r.exit_code == 0) return;
    throw Error(text::fmt(_("Windows test page failed: %s"), childproc::failure_of(r, {.code_prefix = "code="})));
}

std::filesystem::path cups_testprint_path() {
    for (const auto& p : detail::cups_testprint()) {
        // The error_code overload keeps is_regular_file from throwing, so a path that is missing
        // or cannot be read just passes the turn to the next one.
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) return p;
    }
    throw Error(_("CUPS test page file not found (usually /usr/share/cups/data/testprint)"), ErrorKind::not_found);
}

void cups_print_proofsheet(const std::string& queue) {
    const std::filesystem::path test_file = cups_testprint_path();
    const auto r = process::run({"lp", "-d", queue, test_file.string()}, {.timeout = 60s});
    if (!r.started) {
        // The search for lp comes only after a failed start; it tells a missing program
        // (not_found) from one that is there but would not run.
        if (!process::which("lp")) throw Error(_("lp command not found (CUPS client required)"), ErrorKind::not_found);
        throw Error(text::fmt(_("lp call failed: %s"), r.start_error));
    }
    if (r.timed_out)
        throw Error(text::fmt(_("lp call failed: %s"), childproc::failure_of(r, {.timeout = 60s})), ErrorKind::timeout);
    if (r.exit_code == 0) return;
    throw Error(text::fmt(_("CUPS test page failed: %s"), childproc::failure_of(r, {.code_prefix = "code="})));
}

}  // namespace

namespace detail {

// Failures are logged and give an empty list, so a caller cannot tell them from a system without
// printers.
std::vector<json> list_win32_printers() {
    const auto r = childproc::run_powershell(
        "Get-CimInstance Win32_Printer | Select-Object Name, PNPDeviceID | ConvertTo-Json -Compress", {}, 20s);
    if (!r.started || r.timed_out) {
        log().warning("枚举 Win32_Printer 失败: %s", childproc::failure_of(r, {.timeout = 20s}));
        return {};
    }
    if (r.exit_code != 0) {
        log().warning("枚举 Win32_Printer 非零退出: %s", text::utf8_prefix(text::trim(r.err), 200));
        return {};
    }
    const std::string out = text::trim(r.out);
    if (out.empty()) return {};
    json doc;
    try {
        doc = json::parse(out);
    } catch (const json::exception&) {
        log().warning("Win32_Printer JSON 解析失败");
        return {};
    }
    // ConvertTo-Json writes a bare object for a single printer and an array for several; both
    // become a list here. Array entries that are not objects are dropped, so callers can look up
    // keys in each element.
    if (doc.is_object()) return {doc};
    std::vector<json> list;
    if (doc.is_array())
        for (const auto& e : doc)
            if (e.is_object()) list.push_back(e);
    return list;
}

// Backslashes are doubled before the quotes are escaped; the other way round, the backslash added
// for a quote would be doubled too and the quote would end the literal. The name \\srv\Bob's
// becomes \\\\srv\\Bob\'s.
std::string wmi_print_proofsheet_script() {
    // The queue name arrives as data in the environment and is escaped for the
    // WQL string literal here, so no character of it can change the script.
    return text::fmt(
        "$q = [string]$env:%s; "
        "$lit = $q.Replace('\\', '\\\\').Replace(\"'\", \"\\'\"); "
        "$p = Get-CimInstance -ClassName Win32_Printer -Filter (\"Name = '\" + $lit + \"'\") | Select-Object -First 1; "
        "if (-not $p) { exit 2 }; "
        "$r = Invoke-CimMethod -InputObject $p -MethodName PrintTestPage; "
        "if ($r.ReturnValue -ne 0) { exit 3 }; "
        "exit 0",
        WMI_QUEUE_VARIABLE);
}

// Gives out the static list itself, so a change made through the reference holds for later calls.
std::vector<std::filesystem::path>& cups_testprint() {
    static std::vector<std::filesystem::path> files = {"/usr/share/cups/data/testprint",
                                                       "/usr/share/cups/data/default-testpage.pdf"};
    return files;
}

}  // namespace detail

// The default 512 dots give 512 / 12 = 42 columns, so the ruler ends in the digit 2. The clamp
// keeps at least 16 columns for a zero or negative width and at most 96.
std::vector<std::uint8_t> escpos_proofsheet(const EscposProofsheetOptions& o) {
    // Font A is 12 dots wide: the ruler ends where the paper does.
    const int columns = std::clamp(o.paper_dots / 12, 16, 96);
    std::vector<std::uint8_t> out;
    auto cmd = [&out](std::initializer_list<int> bytes) {
        for (int v : bytes) out.push_back(static_cast<std::uint8_t>(v));
    };
    // Only printable ASCII: a name in another script must not become commands.
    auto line = [&out](const std::string& s) {
        for (unsigned char c : s) out.push_back((c >= 0x20 && c < 0x7F) ? c : '?');
        out.push_back('\n');
    };
    const std::string rule(static_cast<std::size_t>(columns), '-');
    std::string ruler;
    for (int i = 1; i <= columns; ++i) ruler += static_cast<char>('0' + i % 10);

    cmd({0x1B, '@'});
    cmd({0x1B, 'a', 1});     // centred
    cmd({0x1D, '!', 0x11});  // double width and height
    line("TEST PAGE");
    // Character size stays set in the printer until changed, so it goes back to normal before the
    // role and the details are printed.
    cmd({0x1D, '!', 0});
    if (!o.role.empty()) line(o.role);
    line("");
    cmd({0x1B, 'a', 0});  // left
    if (!o.printer.empty()) line("Printer: " + o.printer);
    if (!o.address.empty()) line("Address: " + o.address);
    if (!o.printed_at.empty()) line("Printed: " + o.printed_at);
    line(rule);
    line("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    line("abcdefghijklmnopqrstuvwxyz");
    line("0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_{|}~");
    cmd({0x1B, 'E', 1});  // bold
    line("Bold");
    cmd({0x1B, 'E', 0});
    line(ruler);
    line(rule);
    line("If you can read this, the printer works.");
    // The count travels in one byte: without the clamp, 300 would be cut down to 44. The feed
    // comes before the cut because the cutter sits beyond the print head, and the last lines would
    // otherwise stay inside.
    cmd({0x1B, 'd', std::clamp(o.feed_lines, 0, 255)});
    cmd({0x1D, 'V', 0});  // full cut
    return out;
}

// Returning means that the system accepted the job, not that paper came out.
std::string print_proofsheet(const std::string& identifier, const PrintProofsheetOptions& options) {
    const std::string queue = resolve_printer_name(identifier, options.device_name);
    if (queue.empty())
        throw Error(_("Cannot resolve printer name: identifier and device name are both empty"), ErrorKind::invalid);
    const std::string system = platform::system_name();
    log().info("打印测试页 → 队列=%s 平台=%s", queue, system);
    if (system == "Windows") windows_print_proofsheet(queue);
    else if (system == "Linux" || system == "Darwin") cups_print_proofsheet(queue);
    else throw Error(text::fmt(_("Test page printing is not supported on this platform: %s"), system));
    log().info("打印测试页已投递: %s", queue);
    return queue;
}

}  // namespace tessal::services::printing::proofsheet
