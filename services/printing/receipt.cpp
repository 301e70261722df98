/*
 * Turns a JSON receipt payload into a print on the given device. print_receipt_payload logs the
 * payload, settles feed, fit and density, then takes one route: the fiscal printer callback, ePOS
 * XML over HTTP, ESC/POS bytes to the raw transport, or an image or HTML file through the system's
 * queue. Logging decodes the Base64 data and hands the bytes on, so the log and the routes must
 * choose the same source text. The fiscal callback is shared state behind a mutex, set through
 * set_fiscalslip_printer before fiscal jobs can use it. Failures leave as exceptions.
 */
#include "services/printing/receipt.hpp"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include "core/device_discovery/deviceprofile.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "platform/fileops.hpp"
#include "platform/http_client.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/system.hpp"
#include "services/printing/bytecourier.hpp"
#include "services/printing/childproc.hpp"
#include "services/printing/dotimage.hpp"
#include "services/printing/office.hpp"

namespace tessal::services::printing::receipt {

namespace text = tessal::core::text;
namespace dot = tessal::services::printing::dotimage;
using json = nlohmann::json;

namespace {

constexpr core::logging::ModuleLogger log{"services.printing.receipt"};

[[noreturn]] void invalid(const std::string& m) { throw Error(m, ErrorKind::invalid); }

bool is_text(const json& v) { return v.is_string(); }
// Views, never copies: a payload text can be megabytes.
constexpr std::string_view WHITE = " \t\n\r\v\f";
bool blank(std::string_view s) { return s.find_first_not_of(WHITE) == std::string_view::npos; }
// The result points into the text behind s, which must outlive it. Text of blanks alone gives an
// empty view.
std::string_view lstrip(std::string_view s) {
    auto p = s.find_first_not_of(WHITE);
    return p == std::string_view::npos ? std::string_view() : s.substr(p);
}
// A missing key, or an m that is not an object, gives one shared null, so lookups can be chained
// into type tests without a check. Otherwise the result refers into m, which must outlive it.
const json& at(const json& m, const char* key) {
    static const json null_value;
    if (!m.is_object()) return null_value;
    auto it = m.find(key);
    return it == m.end() ? null_value : *it;
}
std::string loose_text(const json& v) { return text::is_set(v) ? text::text_of(v) : std::string(); }

// Four Base64 characters carry three bytes. With 5 data characters one is left over, and its 6
// bits cannot fill a byte, so this case gets a message with the count; a padding fault gets the
// shorter one.
Bytes decode_base64(std::string_view s) {
    auto r = text::base64_read(s);
    if (r.fault == text::Base64Fault::one_char_over)
        invalid(text::fmt(
            _("Invalid base64-encoded string: number of data characters (%s) cannot be 1 more than a multiple of 4"),
            r.data_chars));
    if (r.fault == text::Base64Fault::padding) invalid(_("Incorrect padding"));
    return std::move(r.bytes);
}

// Guards fiscal_printer, which may be replaced while another thread starts a print. The print
// copies the function under the lock and calls the copy after releasing it, so a slow print does
// not hold up set_fiscalslip_printer.
std::mutex fiscal_mu;
FiscalslipPrinter fiscal_printer;

// The raw data text of a job: its Base64 text, else a payload text that is not
// markup; a view into the payload, which outlives it.
std::string_view raw_data_choice(const json& b64, const json& payload_text) {
    // The Base64 field wins whenever it holds more than blanks. A payload text that starts with
    // "<" after its blanks is XML or HTML and gives an empty view, which the routes report as
    // missing data.
    if (is_text(b64) && !blank(b64.get_ref<const std::string&>())) return b64.get_ref<const std::string&>();
    if (is_text(payload_text)) {
        const std::string& t = payload_text.get_ref<const std::string&>();
        if (!blank(t) && !lstrip(t).starts_with("<")) return t;
    }
    return {};
}

// For the log lines. The integer case is what remains after the other tests, so a new test must
// come before the last return.
std::string python_type_name(const json& v) {
    if (v.is_null()) return "NoneType";
    if (v.is_string()) return "str";
    if (v.is_object()) return "dict";
    if (v.is_array()) return "list";
    if (v.is_boolean()) return "bool";
    if (v.is_number_float()) return "float";
    return "int";
}

std::string value_form(const json& v) { return v.is_null() ? "None" : text::text_of(v); }

// ---- PowerShell on Windows ----

constexpr auto POWERSHELL_WAIT = std::chrono::seconds(90);

// The path and the queue travel as environment variables, not as script text, so a quote or a
// dollar sign in a queue name cannot change what the script does.
core::process::RunResult run_print_script(const std::string& script, const std::string& path,
                                          const std::string& queue) {
    return childproc::run_powershell(script, {{"TESSAL_PRINT_FILE", path}, {"TESSAL_PRINT_QUEUE", queue}},
                                     POWERSHELL_WAIT);
}

std::string why(const core::process::RunResult& r) { return childproc::failure_of(r, {.timeout = POWERSHELL_WAIT}); }

// The IsValid test is needed because setting PrinterName to an unknown queue raises nothing by
// itself. DrawImage scales the picture to the rectangle inside the margins, and HasMorePages =
// false ends the document after that one page.
void win_print_image(const std::string& path, const std::string& printer) {
    static const std::string script =
        "Add-Type -AssemblyName System.Drawing\n"
        "$doc = New-Object System.Drawing.Printing.PrintDocument\n"
        "$doc.PrinterSettings.PrinterName = $env:TESSAL_PRINT_QUEUE\n"
        "if (-not $doc.PrinterSettings.IsValid) { throw ('打印机无效: ' + $env:TESSAL_PRINT_QUEUE) }\n"
        "$img = [System.Drawing.Image]::FromFile($env:TESSAL_PRINT_FILE)\n"
        "$doc.add_PrintPage({ param($s, $e) $e.Graphics.DrawImage($img, $e.MarginBounds); $e.HasMorePages = $false })\n"
        "$doc.Print()\n"
        "$img.Dispose()\n"
        "$doc.Dispose()\n";
    auto r = run_print_script(script, path, printer);
    if (!r.ok()) throw Error(text::fmt(_("%s failed: %s"), _("Windows image print"), why(r)));
}

void win_print_html(const std::string& path, const std::string& printer) {
    // The handler splits its arguments at blanks: the queue goes in double
    // quotes so "Front Desk" stays one printer.
    static const std::string script =
        "Start-Process -FilePath $env:TESSAL_PRINT_FILE -Verb PrintTo -ArgumentList ('\"' + $env:TESSAL_PRINT_QUEUE + "
        "'\"') "
        "-WindowStyle Hidden -Wait";
    // With -Wait the script runs on until the started program ends, so print_through_queue keeps
    // its temporary file in scope that long, up to the 90 seconds of POWERSHELL_WAIT.
    auto r = run_print_script(script, path, printer);
    if (!r.ok()) throw Error(text::fmt(_("Windows HTML print failed: %s"), why(r)));
}

// The file's own name serves as the job title. raw is false because the file is an image or HTML,
// not bytes in the printer's own language.
void cups_print_file(const std::string& path, const std::string& printer) {
    bytecourier::cups_submit_file(printer, path, platform::files::utf8(platform::files::utf8_path(path).filename()),
                                  {.raw = false});
}

// Shared by the image and HTML prints: write fills the temporary file, and html picks the Windows
// script and the wording of the error. The file object lives until the function returns, so the
// print calls run while it is in scope.
template <class Write>
std::string print_through_queue(const std::string& queue, const std::string& suffix, Write write, bool html) {
    core::TempFile file(suffix, "dazo_receipt_");
    write(file);
    const std::string system = platform::system_name();
    if (system == "Windows")
        html ? win_print_html(file.path().string(), queue) : win_print_image(file.path().string(), queue);
    else if (system == "Linux" || system == "Darwin") cups_print_file(file.path().string(), queue);
    else
        throw Error(text::fmt(html ? _("HTML receipt printing is not supported on this platform: %s")
                                   : _("Image receipt printing is not supported on this platform: %s"),
                              system));
    return queue;
}

// ---- ePOS over HTTP ----

// Larger than any reply a printer writes; a longer one is refused unread.
constexpr std::size_t MAX_EPOS_REPLY = 1u << 20;
// Deeper than any reply nests; elements below it are not looked into.
constexpr int MAX_EPOS_DEPTH = 64;

// What one request shares with its two curl callbacks: collect fills the reply and watch_reply
// keeps the time. The flags keep the reason when a callback stops the transfer, because curl's own
// result code says only that it was stopped.
struct Exchange {
    std::string reply;
    bool too_large = false;
    // The reply phase has its own bound: it starts once the request is sent.
    std::chrono::milliseconds reply_wait{0};
    // Empty until the whole request body is out; then set once, as the start of the reply's time.
    std::optional<std::chrono::steady_clock::time_point> sent_at;
    bool reply_timed_out = false;
};

// The size is tested before the append, so reply never grows beyond MAX_EPOS_REPLY, 1,048,576
// bytes; a reply of exactly that size still passes. Returning less than was offered is how a write
// callback makes curl stop.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    auto* x = static_cast<Exchange*>(out);
    if (x->reply.size() + size * n > MAX_EPOS_REPLY) {
        x->too_large = true;
        return 0;  // ends the transfer
    }
    x->reply.append(data, size * n);
    return size * n;
}

// curl calls this during the whole transfer, also while nothing arrives. With a reply_wait of 10
// seconds and a body that is out after 3, the first call later than 13 seconds stops the transfer.
// ultotal is 0 until curl knows the upload size, so the clock cannot start too early.
int watch_reply(void* out, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* x = static_cast<Exchange*>(out);
    const auto now = std::chrono::steady_clock::now();
    if (!x->sent_at && ultotal > 0 && ulnow >= ultotal) x->sent_at = now;
    if (x->sent_at && now - *x->sent_at > x->reply_wait) {
        x->reply_timed_out = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

// Drops a namespace prefix, since the sender chooses it freely: "soapenv:Body" gives "Body", and a
// name without a colon stays as it is.
std::string local_name(const char* name) {
    std::string n = name;
    auto c = n.find(':');
    return c == std::string::npos ? n : n.substr(c + 1);
}

// The first element named "response" below `root`, in document order, walked
// without recursion.
pugi::xml_node find_response(pugi::xml_node root) {
    pugi::xml_node node = root.first_child();
    int depth = 1;
    while (node && node != root) {
        if (node.type() == pugi::node_element) {
            if (local_name(node.name()) == "response") return node;
            // An element at depth 64 still has its name compared, but its children are skipped.
            // This bounds how deep the walk goes, whatever the reply contains.
            if (depth < MAX_EPOS_DEPTH && node.first_child()) {
                node = node.first_child();
                ++depth;
                continue;
            }
        }
        // Climbs to the nearest ancestor that has a next sibling. depth falls with each step, so
        // the limit is right for the next branch; arriving at root means that the walk is
        // finished.
        while (node != root && !node.next_sibling()) {
            node = node.parent();
            --depth;
        }
        if (node == root) break;
        node = node.next_sibling();
    }
    return {};
}

}  // namespace

// ---- cut feed and inspection ----

int resolve_cut_feed_lines(std::optional<double> settings_value) {
    // No setting gives the default. Otherwise the fraction is dropped and the value is held
    // between CUT_FEED_MIN and CUT_FEED_MAX before the cast, because casting a double that does
    // not fit an int is undefined. An infinite value ends at one of the two bounds.
    if (!settings_value) return DEFAULT_CUT_FEED_LINES;
    const double v = std::trunc(*settings_value);
    return static_cast<int>(std::max<double>(CUT_FEED_MIN, std::min<double>(CUT_FEED_MAX, v)));
}

Bytes ensure_feed_before_cut(std::span<const std::uint8_t> job, const EnsureFeedBeforeCutOptions& options) {
    return dot::feed_before_cut(job, options.lines);
}

namespace {

// Accepts the flag in the forms a page may send: true, the number 1, or "1", "true" or "yes" in
// any case and with blanks around it. The number 2, null and a missing key count as false.
bool is_taxcore_fiscal(const json& payload) {
    const json& v = at(payload, "taxcore_fiscal");
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() == 1.0;
    if (v.is_string()) {
        std::string s = text::lower(text::trim(v.get<std::string>()));
        return s == "1" || s == "true" || s == "yes";
    }
    return false;
}

// Tells whether the payload carries a finished ESC/POS job, one that starts with ESC @ (1B 40) or
// GS v 0 (1D 76 30). A PNG does not qualify, although escpos_route could convert it.
bool escpos_raw_available(const std::string& fmt, const json& b64, const json& text_value) {
    if (fmt != "escpos") return false;
    const std::string_view raw = raw_data_choice(b64, text_value);
    if (raw.empty()) return false;
    Bytes data;
    try {
        data = detail::strip_data_url(raw).second;
    } catch (...) {
        return false;
    }
    return (data.size() >= 2 && data[0] == 0x1B && data[1] == 0x40) ||
           (data.size() >= 3 && data[0] == 0x1D && data[1] == 0x76 && data[2] == 0x30);
}

}  // namespace

namespace detail {

// Names the content for the log lines; the routes test the leading bytes themselves. Binary
// signatures come first, then the text tests, with the ePOS marks before the plain "<" test,
// because ePOS XML starts with "<" too and would be called "xml/html".
std::string kind_of_bytes(std::span<const std::uint8_t> d) {
    static const std::uint8_t png_sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (d.size() >= 8 && std::equal(png_sig, png_sig + 8, d.begin())) return "png";
    if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0xD8) return "jpeg";
    if (d.size() >= 2 && d[0] == 0x1B && (d[1] == 0x40 || d[1] == 0x3D)) return "escpos";
    if (d.size() >= 3 && d[0] == 0x1D && d[1] == 0x76 && d[2] == 0x30) return "escpos";
    std::size_t i = 0;
    while (i < d.size() &&
           (d[i] == ' ' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r' || d[i] == '\v' || d[i] == '\f'))
        ++i;
    // The min keeps the end within the data when fewer than five bytes follow the blanks; head is
    // then shorter and matches neither mark.
    std::string head(d.begin() + static_cast<std::ptrdiff_t>(i),
                     d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), i + 5)));
    if (head == "<?xml" || head == "<epos") return "epos_xml";
    std::string first(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(d.size(), 200)));
    if (first.find("epos-print") != std::string::npos) return "epos_xml";
    if (i < d.size() && d[i] == '<') return "xml/html";
    return "binary";
}

// The bytes 1B 40 0A with n = 2 give "1b 40" followed by an ellipsis, which appears only when
// bytes were left out.
std::string hex_head(std::span<const std::uint8_t> data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    const std::size_t m = std::min(n, data.size());
    for (std::size_t i = 0; i < m; ++i) {
        if (i) out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    if (data.size() > n) out += " \xE2\x80\xA6";
    return out;
}

// Returns the MIME type and the decoded bytes, for a data URL or for bare Base64. Text without a
// usable type is reported as image/png. Whatever follows the first comma is decoded as Base64, and
// bad data throws.
std::pair<std::string, Bytes> strip_data_url(std::string_view raw) {
    std::string_view t = lstrip(raw);
    // For an empty view find_last_not_of gives npos, and npos + 1 wraps to 0, so empty text stays
    // empty.
    t = t.substr(0, t.find_last_not_of(WHITE) + 1);
    if (t.starts_with("data:") && t.find(',') != std::string_view::npos) {
        const auto comma = t.find(',');
        const std::string header(t.substr(0, comma));
        std::string mime = "image/png";
        auto semi = header.find(';');
        if (semi != std::string::npos) {
            // The type starts after the five characters of "data:". In "data:image/jpeg;base64,"
            // the semicolon is at 15, so ten characters, "image/jpeg", are taken; in
            // "data:;base64," it is at 5 and the default stays.
            std::string part = semi > 5 ? header.substr(5, semi - 5) : std::string();
            if (!part.empty()) mime = part;
        }
        return {mime, decode_base64(t.substr(comma + 1))};
    }
    return {"image/png", decode_base64(t)};
}

// Looks for the printer's address in the device's own parameters first, then in an identifier that
// looks like an IP address, and last in the page's config. An empty result means that the device
// has no ePOS address, and the caller refuses the job.
std::string epson_ip(const json& config, const EpsonIpOptions& o) {
    const json params = o.device_parameter.is_object() ? o.device_parameter : json::object();
    for (const char* key : {"epson_printer_ip", "ip", "host", "address"}) {
        std::string v = text::trim(loose_text(at(params, key)));
        if (!v.empty()) return text::trim(v.substr(0, v.find('/')));
    }
    const std::string ident = text::trim(o.device_identifier);
    if (!ident.empty() && bytecourier::ip_like(ident)) return ident;
    const std::string conn = text::lower(text::trim(o.device_connection));
    // The page's address counts only for devices on a network connection. Without this test a
    // receipt meant for a USB printer could come out of the network printer named in the config.
    if (conn == "network" || conn == "wifi" || conn == "ethernet") {
        std::string v = text::trim(loose_text(at(config, "epson_printer_ip")));
        return text::trim(v.substr(0, v.find('/')));
    }
    return "";
}

}  // namespace detail

namespace {

// The payload's log lines; the bytes it decoded for them, which are the job's
// own (the same text is chosen), so the route does not decode them again.
std::optional<Bytes> log_payload(const json& payload, const LogVeviviPrintPayloadOptions& options) {
    const std::string& where = options.where;
    const std::string fmt = text::trim(loose_text(at(payload, "format")));
    const std::string mime = text::trim(loose_text(at(payload, "mime")));
    const json& txt = at(payload, "payload");
    const json& b64 = at(payload, "payload_base64");
    const json& cfg_raw = at(payload, "config");
    std::string keys = "[";
    if (cfg_raw.is_object()) {
        bool firstk = true;
        for (auto it = cfg_raw.begin(); it != cfg_raw.end(); ++it) {
            keys += (firstk ? "'" : ", '") + it.key() + "'";
            firstk = false;
        }
    }
    keys += "]";
    log().info("%s打印载荷 format=%s mime=%s intent=%s source=%s payload类型=%s payload字符=%s b64字符=%s config键=%s",
               where, fmt.empty() ? "-" : fmt, mime.empty() ? "-" : mime, value_form(at(payload, "intent")),
               value_form(at(payload, "source")), python_type_name(txt),
               txt.is_string() ? text::utf8_length(txt.get_ref<const std::string&>()) : 0,
               b64.is_string() ? text::utf8_length(b64.get_ref<const std::string&>()) : 0, keys);
    std::string src;
    std::string_view raw;
    // This choice must agree with raw_data_choice: the routes use the bytes returned here in place
    // of decoding their own, so a different order would print other data than the route asked for.
    if (b64.is_string() && !blank(b64.get_ref<const std::string&>())) {
        src = "payload_base64";
        raw = b64.get_ref<const std::string&>();
    } else if (txt.is_string() && !blank(txt.get_ref<const std::string&>())) {
        src = "payload";
        raw = txt.get_ref<const std::string&>();
    } else {
        log().warning("%s打印载荷无 payload / payload_base64", where);
        return std::nullopt;
    }
    // Markup is logged as text and not decoded, so the routes get no bytes from here. Line feeds
    // become blanks to keep the log entry on one line.
    if (lstrip(raw).starts_with("<")) {
        std::string head = text::replace_all(text::utf8_prefix(raw, 240), "\n", " ");
        log().info("%s打印文本(%s) 前240字: %s", where, src, head);
        return std::nullopt;
    }
    try {
        Bytes data = detail::strip_data_url(raw).second;
        const std::string kind = detail::kind_of_bytes(data);
        std::string extra;
        // A PNG holds its width in bytes 16 to 19 and its height in 20 to 23, high byte first,
        // hence the test for more than 23 bytes. The bytes 00 00 02 40 read as 576.
        if (kind == "png" && data.size() > 23) {
            auto be = [&](std::size_t o) {
                return (std::uint32_t(data[o]) << 24) | (std::uint32_t(data[o + 1]) << 16) |
                       (std::uint32_t(data[o + 2]) << 8) | data[o + 3];
            };
            extra = " png=" + std::to_string(be(16)) + "x" + std::to_string(be(20));
        }
        log().info("%s打印解码 src=%s kind=%s bytes=%s%s head=%s", where, src, kind, data.size(), extra,
                   detail::hex_head(data));
        return data;
    } catch (const std::exception& e) {
        // A decoding failure is only logged, since logging must not stop a print. The route that
        // needs the data decodes it again, and there the error reaches the caller.
        log().warning("%s打印载荷解码失败 src=%s: %s", where, src, e.what());
    }
    return std::nullopt;
}

}  // namespace

void log_vevivi_print_payload(const json& payload, const LogVeviviPrintPayloadOptions& options) {
    log_payload(payload, options);
}

// An empty function withdraws fiscal printing: later fiscal jobs then meet the "not available"
// error, or the ESC/POS fallback if they carry one.
void set_fiscalslip_printer(FiscalslipPrinter printer) {
    std::lock_guard lock(fiscal_mu);
    fiscal_printer = std::move(printer);
}

// Posts the XML to the printer's ePOS service and returns the trimmed address only after the
// printer itself reported success. Empty or unlikely XML and a missing address are refused before
// any connection is made.
std::string print_epos_xml(const std::string& xml_body, const PrintEposXmlOptions& options) {
    const std::string body = text::trim(xml_body);
    if (body.empty()) invalid(_("ePOS XML is empty"));
    if (body.find("epos-print") == std::string::npos && !body.starts_with("<?xml"))
        invalid(_("Content does not look like ePOS XML"));
    const std::string ip = text::trim(options.printer_ip);
    if (ip.empty()) invalid(_("Missing epson_printer_ip; cannot send ePOS XML"));
    std::string base;
    if (ip.find("://") != std::string::npos) {
        base = ip;
        while (!base.empty() && base.back() == '/') base.pop_back();
    } else {
        base = "http://" + ip;
    }
    const std::string url = base + "/cgi-bin/epos/service.cgi?devid=local_printer";
    // In turn with the other jobs for this printer, in the order they came.
    const bytecourier::TargetTurn turn("epos:" + base);
    platform::start_http_client();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw Error(text::fmt(_("Cannot connect to ePOS %s: %s"), url, "no HTTP client"));
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
    headers = curl_slist_append(headers, ("Content-Length: " + std::to_string(body.size())).c_str());
    // An empty Expect header stops curl from asking for "100 Continue" and waiting for an answer
    // before it sends a larger body.
    headers = curl_slist_append(headers, "Expect:");
    // curl keeps only a pointer to the list, so it must live past curl_easy_perform; hold frees it
    // on every way out, exceptions included.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> hold(headers, curl_slist_free_all);
    Exchange x;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // At least 1 ms, because curl reads a connect time-out of 0 as its own long default, not as no
    // waiting. A time-out of 2.5 gives 2500.
    const long wait_ms = static_cast<long>(std::max(0.001, options.timeout) * 1000);
    x.reply_wait = std::chrono::milliseconds(wait_ms);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // curl does not copy the body here; the local string has to stay alive and unchanged until the
    // transfer is over.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, watch_reply);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &x);
    // curl leaves the progress callback uncalled unless this is 0, and then watch_reply could not
    // end a slow reply.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for its time-outs, which would affect the whole process when
    // several threads print.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // The address comes with the page's call: a printer speaks HTTP, never
    // file:// or another of curl's schemes.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_SSL_OPTIONS, platform::http_client_ssl_options());
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, wait_ms);
    // Sending: give up when nothing moves for the time-out. The reply, once the
    // request is out, must come whole within the time-out (watch_reply): a
    // printer that trickles bytes never stalls, so the speed limit alone would
    // let it hold the print for ever.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The option counts whole seconds and 0 would switch the check off, so 2500 ms become 2 and
    // anything below a second becomes 1.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, std::max(1L, wait_ms / 1000));
    CURLcode rc = curl_easy_perform(curl.get());
    // The two flags are looked at before rc: when a callback stops the transfer, rc is an error as
    // well, and its general text would hide the real reason.
    if (x.too_large)
        throw Error(text::fmt(_("The ePOS printer's reply is larger than %s bytes"), MAX_EPOS_REPLY),
                    ErrorKind::refused);
    if (x.reply_timed_out)
        throw Error(text::fmt(_("The ePOS printer did not reply within %s seconds"), options.timeout),
                    ErrorKind::timeout);
    if (rc != CURLE_OK) {
        const std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // Failures to reach the printer at all are reported with the address and as refused,
        // unlike those that came after a connection was made.
        switch (rc) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_UNSUPPORTED_PROTOCOL:
                throw Error(text::fmt(_("Cannot connect to ePOS %s: %s"), url, why), ErrorKind::refused);
            case CURLE_OPERATION_TIMEDOUT: {
                long connected = 0;
                curl_easy_getinfo(curl.get(), CURLINFO_CONNECT_TIME_T, &connected);
                if (connected == 0)
                    throw Error(text::fmt(_("Cannot connect to ePOS %s: %s"), url, why), ErrorKind::timeout);
                throw Error(why, ErrorKind::timeout);
            }
            default:
                throw Error(why);
        }
    }
    const std::string& reply = x.reply;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    const std::string decoded = text::repair_utf8(reply);
    if (status < 200 || status > 299)
        throw Error(text::fmt(_("ePOS HTTP %s: %s"), status, text::utf8_prefix(decoded, 200)), ErrorKind::refused);
    // Only the printer's own answer counts as printed: anything else is a failure.
    pugi::xml_document doc;
    if (!doc.load_string(decoded.c_str()) || !doc.document_element())
        throw Error(text::fmt(_("Unexpected ePOS reply: %s"), text::utf8_prefix(decoded, 120)));
    // The response normally sits inside an envelope, so the elements below the root are searched
    // first. Only if none is found may the root itself count, when its name ends in "response".
    pugi::xml_node response = find_response(doc.document_element());
    if (!response) {
        std::string root = local_name(doc.document_element().name());
        if (root.size() >= 8 && root.ends_with("response")) response = doc.document_element();
    }
    if (!response) throw Error(text::fmt(_("Unexpected ePOS reply: %s"), text::utf8_prefix(decoded, 120)));
    // A missing success attribute reads as empty text and so counts as a rejection; a missing code
    // is shown as "?".
    if (text::lower(response.attribute("success").as_string()) != "true") {
        std::string code = response.attribute("code").as_string();
        throw Error(text::fmt(_("ePOS rejected print code=%s"), code.empty() ? "?" : code), ErrorKind::refused);
    }
    log().info("ePOS 小票已投递 → %s", url);
    return ip;
}

std::string print_png_bytes(std::span<const std::uint8_t> image_bytes, const PrintQueueOptions& options) {
    if (image_bytes.empty()) invalid(_("Image is empty"));
    const std::string queue = text::trim(options.printer_name);
    if (queue.empty()) invalid(_("Printer queue name is empty"));
    // The suffix follows the first bytes, FF D8 for JPEG, and not the MIME type of the payload,
    // because programs that open the file may go by its name.
    const bool jpeg = image_bytes.size() >= 2 && image_bytes[0] == 0xFF && image_bytes[1] == 0xD8;
    print_through_queue(
        queue, jpeg ? ".jpg" : ".png", [&](const core::TempFile& f) { f.write(image_bytes); }, false);
    log().info("PNG 小票已投递 → %s", queue);
    return queue;
}

std::string print_html_receipt(const std::string& html, const PrintQueueOptions& options) {
    std::string page = text::trim(html);
    if (page.empty()) invalid(_("HTML is empty"));
    const std::string queue = text::trim(options.printer_name);
    if (queue.empty()) invalid(_("Printer queue name is empty"));
    // A fragment gets a page around it with the charset stated; without that, a browser may guess
    // another encoding and garble names that are not ASCII. A text that already has an html tag is
    // left as it is.
    if (text::lower(page).find("<html") == std::string::npos)
        page = "<!DOCTYPE html><html><head><meta charset='utf-8'></head><body>" + page + "</body></html>";
    print_through_queue(
        queue, ".html", [&](const core::TempFile& f) { f.write(page); }, true);
    log().info("HTML 小票已投递 → %s", queue);
    return queue;
}

namespace {

// Sends the payload as ESC/POS bytes. A job the page already made is fitted to the paper, or
// passed on nearly unchanged if it cannot be; anything else is treated as an image and rasterised.
// The result names the printer as the transport labels it.
json escpos_route(const json& b64, const json& payload_text, const PrintReceiptPayloadOptions& o, int feed,
                  const std::string& fit, int density, std::optional<Bytes> decoded) {
    const std::string_view raw = raw_data_choice(b64, payload_text);
    if (raw.empty()) invalid(_("Missing ESC/POS image (payload_base64)"));
    // The bytes from the log step are moved out, not copied. They are absent when that step could
    // not decode the text, and the second attempt then throws the error for the caller.
    const Bytes data = decoded ? std::move(*decoded) : detail::strip_data_url(raw).second;
    core::trace::mark("receipt.payload");
    // The printer's connection is made while the job is: the target is known already.
    bytecourier::EarlySend out({.device_identifier = o.device_identifier,
                                .device_name = o.device_name,
                                .device_connection = o.device_connection,
                                .device_parameter = o.device_parameter});
    namespace dp = core::device_discovery::deviceprofile;
    // Turns null into "no value", so resolve_paper_dots can tell absent device data from data that
    // is there.
    auto as_map = [](const json& m) {
        return m.is_null() ? std::optional<dp::Json>() : std::optional<dp::Json>(dp::Json(m));
    };
    const int paper = dp::resolve_paper_dots(as_map(o.device_parameter), as_map(o.device_attributes));
    Bytes job;
    std::string conv;
    // The job counts as finished if it starts with ESC @ or with a GS v 0 raster image.
    const bool page_made = (data.size() >= 2 && data[0] == 0x1B && data[1] == 0x40) ||
                           (data.size() >= 3 && data[0] == 0x1D && data[1] == 0x76 && data[2] == 0x30);
    if (page_made) {
        auto src_w = dot::gsv0_width_dots(data);
        auto fitted = dot::prepare_escpos_job(
            data, {.paper_dots = paper, .fit_mode = fit, .density = density, .feed_lines_before_cut = feed});
        if (fitted) {
            job = std::move(*fitted);
            // conv goes to the log only. A source 576 dots wide on 512-dot paper ends in
            // "_576_to_512", and "None" stands for a width that could not be read.
            conv = fit + "_" + std::to_string(density) + "_" + (src_w ? std::to_string(*src_w) : "None") + "_to_" +
                   std::to_string(paper);
        } else {
            // The job could not be fitted, so its content is sent as the page made it; only the
            // feed before the cut is seen to.
            job = ensure_feed_before_cut(data, {.lines = feed});
            conv = "raw";
        }
    } else {
        job = dot::png_to_escpos(data, {.max_width = paper,
                                        .threshold = dot::density_threshold(density),
                                        .feed_lines_before_cut = feed,
                                        .fit_mode = fit});
        conv = "png_" + fit + "_" + std::to_string(density);
    }
    core::trace::mark("receipt.raster");
    log().info("小票 ESC/POS 作业 conv=%s bytes=%s kind=%s feed=%s paper_dots=%s fit=%s density=%s head=%s", conv,
               job.size(), detail::kind_of_bytes(job), feed, paper, fit, density, detail::hex_head(job));
    const std::string label = out.send(job);
    return json{{"success", true}, {"format", "escpos"}, {"printer", label}};
}

}  // namespace

// The entry point for a receipt. The tests below run in a fixed order and the first match takes
// the job: fiscal, ePOS XML, ESC/POS, image, HTML. A payload that matches none is refused as an
// unsupported format.
json print_receipt_payload(const json& payload, const PrintReceiptPayloadOptions& o) {
    core::trace::mark("receipt.start");
    std::optional<Bytes> decoded = log_payload(payload, {.where = o.log_where});
    const int feed = resolve_cut_feed_lines(o.cut_feed_lines);
    const std::string fit = dot::resolve_fit_mode(o.fit_mode);
    const int density = dot::resolve_density(o.density);
    // A payload without a format counts as ePOS XML; the tests further down still send it to the
    // image route when its text is not ePOS.
    const std::string fmt = text::lower(
        text::trim(text::is_set(at(payload, "format")) ? text::text_of(at(payload, "format")) : "epos_xml"));
    const std::string mime = text::lower(text::trim(loose_text(at(payload, "mime"))));
    const json config = at(payload, "config").is_object() ? at(payload, "config") : json::object();
    const json& payload_text = at(payload, "payload");
    const json& b64 = at(payload, "payload_base64");
    std::string journal;
    // The journal may come as one text or as a list of lines. ["A", null, "B"] becomes three
    // lines, A, None and B, so a null keeps its place and the later lines do not move up.
    if (const json& j = at(payload, "journal"); j.is_array()) {
        for (std::size_t i = 0; i < j.size(); ++i)
            journal += (i ? "\n" : "") + (j[i].is_null() ? std::string("None") : text::text_of(j[i]));
    } else {
        journal = loose_text(j);
    }
    journal = text::trim(journal);

    // Comes before the format tests, because a fiscal receipt may also carry a ready-made ESC/POS
    // job, and that one is only the fallback. The flag needs a journal to count; the format
    // "fiscalslip" may take its text from the payload instead.
    if ((is_taxcore_fiscal(payload) && !journal.empty()) || fmt == "fiscalslip") {
        if (journal.empty()) journal = text::trim(loose_text(payload_text));
        if (journal.empty()) invalid(_("TaxCore journal is empty"));
        json copy = payload;
        // The callback gets the journal as one trimmed text, whichever form it came in. The change
        // goes into a copy, as the caller's payload is const.
        copy["journal"] = journal;
        log().info("发票 TaxCore → fiscalslip journal字符=%s has_qr=%s fmt原=%s qr_erode=%s",
                   text::utf8_length(journal), text::is_set(at(copy, "verification_qr_code")), fmt,
                   value_form(o.taxcore_qr_erode));
        try {
            FiscalslipPrinter printer;
            {
                std::lock_guard lock(fiscal_mu);
                printer = fiscal_printer;
            }
            if (!printer) throw Error(_("TaxCore fiscal printing is not available"));
            return printer(copy, {.device_identifier = o.device_identifier,
                                  .device_name = o.device_name,
                                  .device_connection = o.device_connection,
                                  .device_parameter = o.device_parameter,
                                  .device_attributes = o.device_attributes,
                                  .qr_erode = o.taxcore_qr_erode,
                                  .fit_mode = fit,
                                  .density = density,
                                  .cut_feed_lines = feed});
        } catch (const std::exception& e) {
            // Only a finished ESC/POS job in the payload can stand in for the fiscal print.
            // Without one the first exception goes on to the caller unchanged.
            if (!escpos_raw_available("escpos", b64, payload_text)) throw;
            log().warning("TaxCore 合成失败，回退浏览器 ESC/POS: %s", e.what());
            return escpos_route(b64, payload_text, o, feed, fit, density, std::move(decoded));
        }
    }
    // The format alone is not enough: the text must contain "epos-print" or start with an XML
    // declaration. An epos_xml payload that fails this, such as one with only a Base64 PNG, goes
    // on to the image route.
    if (fmt == "epos_xml" && is_text(payload_text) && !blank(payload_text.get<std::string>()) &&
        (payload_text.get<std::string>().find("epos-print") != std::string::npos ||
         lstrip(payload_text.get<std::string>()).starts_with("<?xml"))) {
        const std::string ip = detail::epson_ip(config, {.device_identifier = o.device_identifier,
                                                         .device_connection = o.device_connection,
                                                         .device_parameter = o.device_parameter});
        if (ip.empty())
            invalid(
                _("This receipt device is not a network ePOS printer (e.g. USB queue). Set VIZ Avovid Receipt Format "
                  "to png or escpos, or select a network printer."));
        const std::string printer = print_epos_xml(payload_text.get<std::string>(), {.printer_ip = ip});
        return json{{"success", true}, {"format", "epos_xml"}, {"printer", printer}};
    }
    if (fmt == "escpos") return escpos_route(b64, payload_text, o, feed, fit, density, std::move(decoded));
    // epos_xml arrives here only when its text was not ePOS XML. An image MIME type is enough as
    // well, whatever the format says, unless an earlier branch took the job.
    if (fmt == "png" || fmt == "epos_xml" || mime.starts_with("image/")) {
        const std::string_view raw = raw_data_choice(b64, payload_text);
        if (raw.empty()) invalid(_("Missing PNG/JPEG payload (payload_base64)"));
        const Bytes data = decoded ? std::move(*decoded) : detail::strip_data_url(raw).second;
        // The image route prints through a system queue, so the device must resolve to a queue
        // name; print_png_bytes refuses an empty one.
        const std::string queue = office::resolve_printer_name(o.device_identifier, o.device_name);
        const std::string printer = print_png_bytes(data, {.printer_name = queue});
        return json{{"success", true}, {"format", "png"}, {"printer", printer}};
    }
    // The MIME type text/html counts only for formats that no earlier branch has taken. The text
    // must be in the payload field, since Base64 data is not read on this route.
    if (fmt == "html" || mime == "text/html") {
        if (!is_text(payload_text) || blank(payload_text.get<std::string>()))
            invalid(_("Missing HTML payload (payload)"));
        const std::string queue = office::resolve_printer_name(o.device_identifier, o.device_name);
        const std::string printer = print_html_receipt(payload_text.get<std::string>(), {.printer_name = queue});
        return json{{"success", true}, {"format", "html"}, {"printer", printer}};
    }
    invalid(text::fmt(_("Unsupported receipt format: %s"), fmt));
}

}  // namespace tessal::services::printing::receipt
