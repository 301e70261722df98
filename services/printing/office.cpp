/*
 * Prints a document given as bytes on a named queue. The queue name is resolved from the device
 * settings, the bytes go into a temporary file whose suffix tells other programs its type, and
 * that file is handed to CUPS or, on Windows, to the first program that manages to print it.
 * Failures are thrown as Error, and the timeout kind matters: it ends the Windows chain, because
 * the job may already be in the spooler. A process-wide timeout override applies to the child
 * programs started here.
 */
#include "services/printing/office.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/fileops.hpp"
#include "platform/system.hpp"
#include "services/printing/bytecourier.hpp"
#include "services/printing/childproc.hpp"

namespace tessal::services::printing::office {

namespace text = tessal::core::text;

namespace {

constexpr core::logging::ModuleLogger log{"services.printing.office"};

bool is_pnp_path(const std::string& ident) {
    // Upper-casing makes the prefix test ignore case. A value in braces is treated as a device ID
    // as well.
    const std::string up = text::upper(ident);
    if (up.starts_with("SWD\\PRINTENUM\\") || up.starts_with("USBPRINT\\") || up.starts_with("USB\\")) return true;
    return ident.size() >= 2 && ident.front() == '{' && ident.back() == '}';
}

}  // namespace

// Finds the queue name the print system knows. The identifier is preferred, and the fallback is
// used if it is empty or names a device rather than a queue.
std::string resolve_printer_name(const std::string& identifier, const std::string& fallback_name) {
    const std::string ident = text::trim(identifier);
    const std::string fallback = text::trim(fallback_name);
    if (platform::is_windows()) {
        if (is_pnp_path(ident)) {
            // A device path cannot serve as a queue name, so with no friendly name to use the user
            // is told what to set.
            if (fallback.empty())
                throw Error(text::fmt(_("Printer identifier is a PnP path (%s); set device name to the Windows queue "
                                        "name (e.g. GP-80 Series)"),
                                      ident));
            log().info("Windows 打印机 identifier 为 PnP 路径，改用友好名 ident=%s → %s", ident, fallback);
            return fallback;
        }
        if (!ident.empty()) return ident;
        if (!fallback.empty()) return fallback;
        throw Error(_("Cannot resolve Windows printer name"));
    }
    // "cups:Office" gives "Office". A bare "cups:" gives the fallback or, failing that, the
    // identifier as it stands.
    if (text::starts_with_ci(ident, "cups:")) {
        std::string rest = text::trim(ident.substr(5));
        if (!rest.empty()) return rest;
        if (!fallback.empty()) return fallback;
        return ident;
    }
    // Both may be empty, and so may the result; print_office_bytes rejects an empty queue.
    return ident.empty() ? fallback : ident;
}

// ---------------------------------------------------------------- office documents

namespace {

namespace fs = std::filesystem;
namespace process = tessal::core::process;
using namespace std::chrono_literals;

// Shared by run_powershell and run_cmd. While set, it replaces the limit each caller asks for,
// longer or shorter.
std::optional<std::chrono::milliseconds> child_timeout_override;

std::chrono::milliseconds child_timeout(std::chrono::milliseconds own) {
    return child_timeout_override ? *child_timeout_override : own;
}

// Judges by the leading bytes, so a PDF is recognised even when its MIME type says something else.
bool starts_pdf(std::span<const std::uint8_t> c) {
    return c.size() >= 4 && c[0] == '%' && c[1] == 'P' && c[2] == 'D' && c[3] == 'F';
}

// Unset or empty gives none, so a missing variable never turns into a path
// relative to the working folder.
std::optional<fs::path> env_dir(const char* name) { return platform::files::env_dir(name); }

bool is_file(const fs::path& p) {
    // The error_code form makes an unreadable path count as absent instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Runs PowerShell with one script and the document and queue as values,
// failing with the (translated) `what` template.
void run_powershell(const std::string& script, const fs::path& path, const std::string& printer,
                    const std::string& what) {
    // Path and queue travel as environment values, not as script text, so quotes, blanks or dollar
    // signs in them are not parsed as PowerShell.
    const auto timeout = child_timeout(120s);
    const auto r = childproc::run_powershell(
        script, {{"TESSAL_PRINT_FILE", path.string()}, {"TESSAL_PRINT_QUEUE", printer}}, timeout);
    // The timeout kind has to survive here, because win_print_file decides by it whether another
    // program may be tried.
    if (!r.ok())
        throw Error(text::fmt(what, childproc::failure_of(r, {.timeout = timeout})),
                    r.timed_out ? ErrorKind::timeout : ErrorKind::other);
}

// A document handed to a Windows program stays behind, since the program may
// open it after our call returns; the ones older than this go at a later print.
constexpr auto KEEP_HANDED_OFF = std::chrono::hours(1);

// Works on files with the prefix that print_office_bytes gives its own, and on regular files that
// are no links, so nothing else in the shared temp folder is touched.
void remove_old_handed_off_files(const fs::path& dir) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Each entry has its own error code: one file that is locked or already gone is skipped
        // and the walk goes on.
        std::error_code e;
        if (!it->path().filename().string().starts_with("dazo_printfile_") || !it->is_regular_file(e) ||
            it->is_symlink(e))
            continue;
        const auto written = fs::last_write_time(it->path(), e);
        if (!e && now - written > KEEP_HANDED_OFF) fs::remove(it->path(), e);
    }
}

// Matches of "<base>/*/bin/<exe>" (or "<base>/bin/<exe>"), newest version first.
std::vector<fs::path> matches(const fs::path& base, const std::string& exe, bool one_level) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!one_level) {
        if (is_file(base / "bin" / exe)) out.push_back(base / "bin" / exe);
        return out;
    }
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && is_file(it->path() / "bin" / exe)) out.push_back(it->path() / "bin" / exe);
    // The arguments are swapped to sort downwards, so callers can take the first match: "gs10.0"
    // comes before "gs9.56".
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return detail::version_less(b.string(), a.string()); });
    return out;
}

}  // namespace

std::string suffix_for_mime(const std::string& mime, std::span<const std::uint8_t> content) {
    const std::string low = text::lower(mime);
    // The content outranks the declared type, and HTML is tested before the general text rule,
    // which would otherwise turn "text/html" into ".txt".
    if (starts_pdf(content) || low.find("pdf") != std::string::npos) return ".pdf";
    if (low.find("html") != std::string::npos) return ".html";
    if (low.starts_with("text/") || low.find("plain") != std::string::npos) return ".txt";
    return ".bin";
}

// Returns the queue used. Empty content or an empty queue is refused before any file is created.
std::string print_office_bytes(std::span<const std::uint8_t> content, const PrintOfficeBytesOptions& options) {
    if (content.empty()) throw Error(_("Report file is empty"), ErrorKind::invalid);
    const std::string queue = text::trim(options.printer_name);
    if (queue.empty()) throw Error(_("Printer queue name is empty"), ErrorKind::invalid);
    const std::string suffix = suffix_for_mime(options.mime, content);
    core::TempFile file(suffix, "dazo_printfile_");
    const std::string system = platform::system_name();
    // The content must be written before the hand-over, because the other program opens the file
    // by its path.
    file.write(content);
    if (system == "Windows") {
        // Clears leftovers of earlier prints, which have no other clean-up once they are released.
        // The new file is too young to be hit.
        remove_old_handed_off_files(file.path().parent_path());
        // If this throws, release is not reached and the file stays owned by this function.
        detail::win_print_file(file.path(), queue, {.mime = options.mime, .content = content});
        file.release();  // the handler may still be opening it
    } else if (system == "Linux" || system == "Darwin") {
        // Without a title the job is listed under the temporary file's name.
        const std::string title = options.title.empty() ? file.path().filename().string() : options.title;
        bytecourier::cups_submit_file(queue, file.path().string(), title, {.raw = false});
    } else {
        throw Error(text::fmt(_("Office printing is not supported on this platform: %s"), system));
    }
    log().info("printFile 已投递 → %s mime=%s bytes=%s", queue, options.mime, content.size());
    return queue;
}

std::string print_office_file(std::span<const std::uint8_t> content, const PrintOfficeFileOptions& options) {
    const std::string queue = resolve_printer_name(options.device_identifier, options.device_name);
    return print_office_bytes(content, {.mime = options.mime, .printer_name = queue, .title = options.title});
}

namespace {

struct FindExeOptions {
    std::vector<std::string> which_names = {};
};
struct RunCmdOptions {
    std::string err_prefix = {};
    std::chrono::milliseconds timeout{0};
};

void run_cmd(const std::vector<std::string>& cmd, const RunCmdOptions& options) {
    // The same limit goes to the run and to the failure text, so the message names the timeout
    // that applied.
    const auto timeout = child_timeout(options.timeout);
    const auto r = process::run(cmd, {.timeout = timeout});
    if (!r.ok())
        throw Error(text::fmt(_("%s failed: %s"), options.err_prefix, childproc::failure_of(r, {.timeout = timeout})),
                    r.timed_out ? ErrorKind::timeout : ErrorKind::other);
}

// Known locations are checked first, in the order given, and the search path only after them. A
// name is tried with all its extensions before the next name.
std::optional<fs::path> find_exe(const std::vector<fs::path>& candidates, const FindExeOptions& options) {
    for (const auto& c : candidates)
        if (is_file(c)) return c;
    std::vector<std::string> exts;
    if (platform::is_windows()) {
        const char* pe = std::getenv("PATHEXT");
        // Each extension is added as written and in lower case. On other systems the list stays
        // empty and the bare name alone is looked up.
        for (const auto& e : text::split(pe && *pe ? pe : ".COM;.EXE;.BAT;.CMD", ';'))
            if (!text::trim(e).empty()) exts.push_back(text::trim(e)), exts.push_back(text::lower(text::trim(e)));
    }
    // which() answers UTF-8; a plain path of a std::string reads the ANSI code
    // page on Windows and would miss a program under a non-ASCII folder.
    for (const auto& name : options.which_names) {
        for (const auto& ext : exts)
            if (auto p = process::which(name + ext)) return platform::files::utf8_path(*p);
        if (auto p = process::which(name)) return platform::files::utf8_path(*p);
    }
    return std::nullopt;
}

std::optional<fs::path> thirdparty_sumatra() {
    const fs::path p = core::paths::thirdparty_dir() / "SumatraPDF" / "SumatraPDF.exe";
    return is_file(p) ? std::optional(p) : std::nullopt;
}

std::optional<fs::path> thirdparty_ghostscript() {
    const fs::path base = core::paths::thirdparty_dir() / "Ghostscript";
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return std::nullopt;
    // A copy directly in "bin" wins over one in a versioned folder, and within each layout the
    // 64-bit program wins over the 32-bit one.
    for (bool one_level : {false, true})
        for (const char* exe : {"gswin64c.exe", "gswin32c.exe"})
            if (auto m = matches(base, exe, one_level); !m.empty()) return m.front();
    return std::nullopt;
}

// Follows the contract win_print_file relies on: false means not installed, so try the next; true
// means the program ended well; a failed run throws.
bool win_sumatra_print(const fs::path& path, const std::string& printer) {
    std::vector<fs::path> candidates;
    // Order of preference: the bundled copy, the user's own installation, the machine-wide ones,
    // then the search path.
    if (auto p = thirdparty_sumatra()) candidates.push_back(*p);
    for (const char* var : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"})
        if (auto d = env_dir(var)) candidates.push_back(*d / "SumatraPDF" / "SumatraPDF.exe");
    const auto exe = find_exe(candidates, {.which_names = {"SumatraPDF"}});
    if (!exe) return false;
    // The two quiet options keep the program from opening dialogs and make it end after the job;
    // otherwise the run would last until the timeout.
    run_cmd({exe->string(), "-print-to", printer, "-silent", "-exit-when-done", path.string()},
            {.err_prefix = "SumatraPDF", .timeout = 120s});
    return true;
}

void win_out_printer(const fs::path& path, const std::string& printer) {
    // -LiteralPath keeps brackets in the path from acting as wildcards, and -Raw passes the text
    // on in one piece.
    run_powershell("Get-Content -LiteralPath $env:TESSAL_PRINT_FILE -Raw | Out-Printer -Name $env:TESSAL_PRINT_QUEUE",
                   path, printer, _("Out-Printer failed: %s"));
}

void win_shell_printto(const fs::path& path, const std::string& printer) {
    // The handler splits its arguments at blanks: the queue name goes in
    // double quotes so "Office Laser" stays one printer.
    run_powershell(
        "Start-Process -FilePath $env:TESSAL_PRINT_FILE -Verb PrintTo -ArgumentList ('\"' + $env:TESSAL_PRINT_QUEUE + "
        "'\"') "
        "-WindowStyle Hidden -Wait",
        path, printer, _("PrintTo failed: %s"));
}

}  // namespace

namespace detail {

// Compares runs of digits as numbers and the rest letter by letter without case: "gs9.56" is less
// than "gs10.0", where plain text order would say the opposite. Equal inputs give false, as
// std::sort requires.
bool version_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])),
                   db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare as text. No conversion takes place, so no length of digits can overflow. A
            // run of zeros becomes empty, which makes "0" and "00" equal.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie, j = je;
            continue;
        }
        const int ca = std::tolower(static_cast<unsigned char>(a[i])),
                  cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i, ++j;
    }
    // One string is used up here, so the one with less left comes first: "gs9" before "gs9.1". If
    // both are used up they count as equal.
    return (a.size() - i) < (b.size() - j);
}

// Passing none gives each caller its own limit back.
void set_child_timeout_override(std::optional<std::chrono::milliseconds> timeout) { child_timeout_override = timeout; }

// Same contract as win_sumatra_print: false if no program is found, an Error if the run fails.
bool win_acrobat_print(const fs::path& path, const std::string& printer) {
    std::vector<fs::path> candidates;
    const auto pf = env_dir("ProgramFiles"), pf86 = env_dir("ProgramFiles(x86)");
    // An unset folder variable simply leaves out its candidates.
    if (pf86) candidates.push_back(*pf86 / "Adobe" / "Acrobat Reader DC" / "Reader" / "AcroRd32.exe");
    if (pf) candidates.push_back(*pf / "Adobe" / "Acrobat DC" / "Acrobat" / "Acrobat.exe");
    if (pf86) candidates.push_back(*pf86 / "Adobe" / "Acrobat Reader DC" / "Reader" / "Acrobat.exe");
    const auto exe = find_exe(candidates, {.which_names = {"AcroRd32", "Acrobat"}});
    if (!exe) return false;
    run_cmd({exe->string(), "/t", path.string(), printer}, {.err_prefix = "Acrobat", .timeout = 120s});
    return true;
}

// Looks for the bundled copy, then on the search path, and only then in the installation folders,
// where the newest version is taken.
bool win_ghostscript_print(const fs::path& path, const std::string& printer) {
    std::vector<fs::path> candidates;
    if (auto p = thirdparty_ghostscript()) candidates.push_back(*p);
    std::optional<fs::path> exe = find_exe(candidates, {.which_names = {"gswin64c", "gswin32c"}});
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
        if (exe) break;
        const auto d = env_dir(var);
        std::error_code ec;
        if (!d || !fs::is_directory(*d / "gs", ec)) continue;
        // The 64-bit program is preferred within one folder, even if a newer 32-bit version lies
        // beside it.
        for (const char* name : {"gswin64c.exe", "gswin32c.exe"})
            if (auto m = matches(*d / "gs", name, true); !m.empty()) {
                exe = m.front();
                break;
            }
    }
    if (!exe) return false;
    // SAFER keeps the interpreter from reading or writing files the document
    // names; the printer output given here is still allowed.
    run_cmd({exe->string(), "-dBATCH", "-dNOPAUSE", "-dSAFER", "-dNoCancel", "-q", "-sDEVICE=mswinpr2",
             "-sOutputFile=%printer%" + printer, path.string()},
            {.err_prefix = "Ghostscript", .timeout = 180s});
    return true;
}

// Returns at the first method that succeeds and throws once the methods are used up or a timeout
// has stopped the chain. Text goes to Out-Printer, PDF to three programs in turn, and the PrintTo
// verb is the last resort for any type.
void win_print_file(const fs::path& path, const std::string& printer, const WinPrintFileOptions& options) {
    const std::string low = text::lower(options.mime);
    const std::string suffix = text::lower(path.extension().string());
    // PDF content under a text type counts as PDF, which keeps it away from Out-Printer; that
    // would print its source as text.
    const bool is_pdf = suffix == ".pdf" || starts_pdf(options.content) || low.find("pdf") != std::string::npos;
    const bool is_text = suffix == ".txt" || suffix == ".log" || suffix == ".csv" || low.starts_with("text/") ||
                         low.find("plain") != std::string::npos;
    std::vector<std::string> errors;
    // A run that timed out may already have spooled the job: trying another
    // program would print the document twice, so the chain stops there.
    bool stopped = false;
    // Joins the collected messages into one Error. Its kind tells the caller whether the job may
    // still come out of the printer.
    auto give_up = [&]() {
        std::string detail;
        for (std::size_t i = 0; i < errors.size(); ++i) detail += (i ? "; " : "") + errors[i];
        if (detail.empty()) detail = _("no handler tried");
        throw Error(
            text::fmt(_("Windows office print failed (no PrintTo association for this file type). Install SumatraPDF / "
                        "Adobe Reader / Ghostscript, or restore a PDF app that registers the PrintTo verb. Detail: %s"),
                      detail),
            stopped ? ErrorKind::timeout : ErrorKind::other);
    };
    if (is_text && !is_pdf) {
        try {
            win_out_printer(path, printer);
            return;
        } catch (const Error& e) {
            errors.push_back(e.what());
            // An ordinary failure goes on to PrintTo below; a timeout does not.
            if (e.is_timeout()) stopped = true;
        }
    }
    if (is_pdf && !stopped) {
        using Runner = bool (*)(const fs::path&, const std::string&);
        const std::pair<const char*, Runner> runners[] = {{"SumatraPDF", &win_sumatra_print},
                                                          {"Acrobat", &win_acrobat_print},
                                                          {"Ghostscript", &win_ghostscript_print}};
        for (const auto& [label, run] : runners) {
            try {
                // False leaves no message, so programs that are not installed do not show up in
                // the final detail text.
                if (run(path, printer)) {
                    log().info("printFile 经 %s → %s", label, printer);
                    return;
                }
            } catch (const Error& e) {
                errors.push_back(std::string(label) + ": " + e.what());
                // Sets the flag as well as leaving the loop, because PrintTo below would be one
                // more attempt at the same job.
                if (e.is_timeout()) {
                    stopped = true;
                    break;
                }
            }
        }
    }
    if (!stopped) {
        try {
            win_shell_printto(path, printer);
            return;
        } catch (const Error& e) {
            errors.push_back(e.what());
        }
    }
    // Reached only when no method returned, and give_up throws, so a normal return of this
    // function means success.
    give_up();
}

}  // namespace detail

}  // namespace tessal::services::printing::office
