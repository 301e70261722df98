// Office documents, the Windows program chain (fake programs on PATH), printer
// test pages, printer-name resolution and the drawer pulse.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "platform/system.hpp"
#include "services/printing/cashbox.hpp"
#include "services/printing/childproc.hpp"
#include "services/printing/office.hpp"
#include "services/printing/proofsheet.hpp"
#include "tests/fixtures/error_of.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/services/printing/fiscal_office_support.hpp"
#include "tests/services/printing/scratch.hpp"

namespace office = tessal::services::printing::office;
namespace od = tessal::services::printing::office::detail;
namespace proof = tessal::services::printing::proofsheet;
namespace cashbox = tessal::services::printing::cashbox;
using tessal::tests::EnvVar;
using tessal::tests::FakeBin;
using tessal::tests::hex;
using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Copies the bytes one for one. An argument given as a literal ends at its first NUL, because the
// std::string is built from a C string.
Bytes b(const std::string& s) { return {s.begin(), s.end()}; }

using tessal::tests::error_of;

// Pinned as a whole string, so a change to the shell command has to be made here as well. The
// inner double quotes keep a queue name with spaces, such as Office Laser, together as one
// argument of the PrintTo handler.
const std::string PRINT_TO =
    "Start-Process -FilePath $env:TESSAL_PRINT_FILE -Verb PrintTo -ArgumentList ('\"' + $env:TESSAL_PRINT_QUEUE + "
    "'\"') "
    "-WindowStyle Hidden -Wait";

// Common start of the error thrown when the whole Windows chain fails. The tests append one entry
// per program that was tried, joined with "; ".
const std::string CHAIN_FAILED =
    "Windows office print failed (no PrintTo association for this file type). Install SumatraPDF / Adobe Reader / "
    "Ghostscript, or restore a PDF app that registers the PrintTo verb. Detail: ";

// A scratch machine: its own TMPDIR and HOME, a fake-program folder as the whole
// PATH, no program folders set, and the platform it poses as.
class Machine : public ::testing::Test {
protected:
    // PATH holds nothing but the fake folder, so a real lp or powershell on the build machine
    // cannot be picked up by name. A test that needs a program folder sets the variable itself
    // with a local EnvVar.
    void SetUp() override {
        for (const char* v : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"})
            vars.emplace_back(std::make_unique<EnvVar>(v, std::nullopt));
        vars.emplace_back(std::make_unique<EnvVar>("PATH", bin.dir().string()));
        vars.emplace_back(std::make_unique<EnvVar>("PELMAR_INSTALL_DIR", (scratch.path() / "install").string()));
    }
    // The platform name, the child timeout and the test page list outlive a single test, so each
    // is put back here. GoogleTest calls TearDown even after a failed ASSERT has left the test
    // body early.
    void TearDown() override {
        tessal::platform::set_system_name_override(std::nullopt);
        od::set_child_timeout_override(std::nullopt);
        proof::detail::cups_testprint() = saved_testprint;
    }
    void pose_as(const std::string& system) { tessal::platform::set_system_name_override(system); }
    // The temporary stream is destroyed at the end of its statement, so the content is flushed and
    // the file closed before the path is handed out. The default content starts with %PDF and
    // therefore counts as a PDF by its bytes.
    std::string doc(const std::string& name, const std::string& content = "%PDF-1.7 x") {
        std::ofstream(scratch.path() / name) << content;
        return (scratch.path() / name).string();
    }

    // Order matters: bin is built from scratch.path(), so scratch must be declared first.
    // Destruction runs the other way round, and the scratch folder goes last.
    tessal::tests::Scratch scratch;
    FakeBin bin{scratch.path() / "bin"};
    std::vector<std::unique_ptr<EnvVar>> vars;
    // Copied while the fixture is constructed, before a test body can assign to the list through
    // the reference that cups_testprint() returns.
    std::vector<std::filesystem::path> saved_testprint = proof::detail::cups_testprint();
};

}  // namespace

// ---- office documents ----

TEST(ChildFailures, OneRuleForEveryOutsideProgram) {
    namespace cp = tessal::services::printing::childproc;
    // Builds a result by hand, so the rule is tested without starting a process or waiting for a
    // real timeout.
    auto run = [](bool started, bool timed_out, int code, std::string out, std::string err,
                  std::string start_error = "") {
        tessal::core::process::RunResult r;
        r.started = started;
        r.timed_out = timed_out;
        r.exit_code = code;
        r.out = std::move(out);
        r.err = std::move(err);
        r.start_error = std::move(start_error);
        return r;
    };
    // The rows follow the order of precedence: start error, timeout, standard error, standard
    // output, exit code. Standard output counts only when standard error is truly empty. With err
    // "   " and out "out" the blank text is still the one chosen, trims to nothing, and the answer
    // is the code 3, not "out". The prefix shows up only where the bare exit code is the answer.
    struct Case {
        const char* what;
        tessal::core::process::RunResult run;
        std::string want, want_with_prefix;
    } cases[] = {
        {"not started", run(false, false, -1, "", "", "No such file"), "No such file", "No such file"},
        {"timed out", run(true, true, -9, "", ""), "timed out after 120 seconds", "timed out after 120 seconds"},
        {"standard error, trimmed", run(true, false, 1, "out", "  denied\n"), "denied", "denied"},
        {"standard output when standard error is empty", run(true, false, 1, " out \n", ""), "out", "out"},
        {"blank standard error: the exit code", run(true, false, 3, "out", "   "), "3", "code=3"},
        {"silent", run(true, false, 2, "", ""), "2", "code=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The timeout only supplies the number in the "timed out after 120 seconds" text; nothing
        // runs here.
        EXPECT_EQ(cp::failure_of(c.run, {.timeout = 120s}), c.want);
        EXPECT_EQ(cp::failure_of(c.run, {.timeout = 120s, .code_prefix = "code="}), c.want_with_prefix);
    }
}

TEST(OfficeSuffix, ByMagicThenMimeType) {
    // The magic must be the exact bytes %PDF at offset 0: a byte order mark, a leading space or
    // lower case all defeat it. When it is there it beats the declared type, so text/html with
    // %PDF content becomes .pdf. Otherwise the MIME type decides, without regard to case or to
    // parameters such as charset, and an empty type falls back to .bin.
    struct Case {
        std::string mime, content, suffix;
    } cases[] = {
        {"application/octet-stream", "%PDF-1.7", ".pdf"},
        {"application/x-pdf", "anything", ".pdf"},
        {"text/html", "%PDF", ".pdf"},
        {"TEXT/HTML", "<p>", ".html"},
        {"application/xhtml+xml", "<p>", ".html"},
        {"text/csv", "a,b", ".txt"},
        {"text/plain; charset=utf-8", "x", ".txt"},
        {"application/x-plain", "x", ".txt"},
        {"", "hello", ".bin"},
        {"", "\xEF\xBB\xBF%PDF", ".bin"},
        {"", " %PDF", ".bin"},
        {"", "%pdf", ".bin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(office::suffix_for_mime(c.mime, b(c.content)), c.suffix) << c.mime << " " << c.content;
}

TEST_F(Machine, OfficeRefusesEmptyInputsBeforeAnyFile) {
    // Content and queue name are both empty here, so the message also pins that the content is
    // checked first.
    EXPECT_EQ(error_of([] { office::print_office_bytes({}, {.mime = "application/pdf", .printer_name = ""}); }),
              "Report file is empty");
    // A name of nothing but spaces counts as empty, because names are trimmed before use.
    EXPECT_EQ(error_of([] { office::print_office_bytes(b("x"), {.mime = "text/plain", .printer_name = "   "}); }),
              "Printer queue name is empty");
    pose_as("Plan9");
    EXPECT_EQ(error_of([] { office::print_office_bytes(b("x"), {.mime = "text/plain", .printer_name = "Q"}); }),
              "Office printing is not supported on this platform: Plan9");
    EXPECT_TRUE(scratch.leftovers("dazo_printfile_").empty());
}

TEST_F(Machine, WindowsPdfWithNoProgramsGoesToTheShell) {
    pose_as("Windows");
    // SumatraPDF, Acrobat and Ghostscript exist nowhere on this machine. A program that is not
    // found adds no entry to the error, which is why PrintTo is the only one in the detail.
    bin.add("powershell", {.exit_code = 1, .err = "no association"});
    const std::string msg = error_of([] {
        office::print_office_file(b("%PDF-1.4"), {.mime = "application/pdf", .device_identifier = "Office Laser"});
    });
    EXPECT_EQ(msg, CHAIN_FAILED + "PrintTo failed: no association");
    const auto calls = bin.calls("powershell");
    ASSERT_EQ(calls.size(), 1u);
    // Must be an ASSERT: the lines below index into the arguments and would read past the end if
    // there were fewer.
    ASSERT_EQ(calls[0].size(), 3u);
    EXPECT_EQ(Args(calls[0].begin(), calls[0].begin() + 2), (Args{"-NoProfile", "-Command"}));
    // The queue name stays one argument of the handler: it is put in double quotes.
    EXPECT_EQ(calls[0][2], PRINT_TO);
    // The second argument is the number of the run, counted from 1, whereas the vector from
    // calls() is indexed from 0.
    EXPECT_EQ(bin.queue_of("powershell", 1), "Office Laser");
    // Windows picks the PrintTo handler by file extension, so the temporary file needs the right
    // suffix for the shell to find a program.
    EXPECT_TRUE(bin.file_of("powershell", 1).ends_with(".pdf"));
    EXPECT_TRUE(scratch.leftovers("dazo_printfile_").empty());  // nothing was handed off
}

TEST_F(Machine, WindowsPdfRunnersInOrder) {
    pose_as("Windows");
    EnvVar pf("ProgramFiles", (scratch.path() / "pf").string());
    EnvVar pf86("ProgramFiles(x86)", (scratch.path() / "pf86").string());
    // The first runner is found but exits with 1, so the chain has to move on to Acrobat. The two
    // sit under different program folders, which shows that both variables are searched.
    bin.add("SumatraPDF", {.exit_code = 1}, scratch.path() / "pf/SumatraPDF/SumatraPDF.exe");
    bin.add("AcroRd32", {.exit_code = 0}, scratch.path() / "pf86/Adobe/Acrobat Reader DC/Reader/AcroRd32.exe");
    auto cap = tessal::tests::LogCapture::on("services.printing.office");
    const std::string path = doc("a.pdf");
    // The MIME type is empty, so the %PDF at the start of the content is what selects the PDF
    // chain. The second half of the test does the reverse, with a PDF type and no content.
    od::win_print_file(path, "Office Laser", {.mime = "", .content = b("%PDF")});
    EXPECT_EQ(bin.calls("SumatraPDF"),
              (std::vector<Args>{{"-print-to", "Office Laser", "-silent", "-exit-when-done", path}}));
    EXPECT_EQ(bin.calls("AcroRd32"), (std::vector<Args>{{"/t", path, "Office Laser"}}));
    EXPECT_TRUE(cap->has("printFile 经 Acrobat → Office Laser"));
    cap->detach(cap);

    // Every attempt failing: the entries in order, each with its label.
    bin.add("AcroRd32", {.exit_code = 2, .err = "  boom \n"},
            scratch.path() / "pf86/Adobe/Acrobat Reader DC/Reader/AcroRd32.exe");
    bin.add("powershell", {.exit_code = 5, .out = "no verb"});
    // Each detail follows the rule for failed programs: SumatraPDF was silent, so its exit code 1
    // appears; Acrobat's standard error is trimmed to "boom"; PowerShell wrote only to standard
    // output, so that is used. Ghostscript is not installed and leaves no entry between them.
    EXPECT_EQ(
        error_of([&] { od::win_print_file(path, "Q", {.mime = "application/pdf", .content = {}}); }),
        CHAIN_FAILED + "SumatraPDF: SumatraPDF failed: 1; Acrobat: Acrobat failed: boom; PrintTo failed: no verb");
}

TEST_F(Machine, WindowsGhostscriptNewestVersionAndSafeMode) {
    pose_as("Windows");
    EnvVar pf("ProgramFiles", (scratch.path() / "pf").string());
    // Three installations with one right answer. Compared as text, gs9.56.1 would sort after
    // gs10.02.1, so the numbers have to be compared as numbers. The 32-bit gs10.03.0 is newer
    // still but loses to the 64-bit gs10.02.1, so within this folder the 64-bit program is
    // preferred before the version counts.
    bin.add("gs9", {}, scratch.path() / "pf/gs/gs9.56.1/bin/gswin64c.exe");
    bin.add("gs10", {}, scratch.path() / "pf/gs/gs10.02.1/bin/gswin64c.exe");
    bin.add("gs10-32", {}, scratch.path() / "pf/gs/gs10.03.0/bin/gswin32c.exe");
    const std::string path = doc("b.pdf");
    EXPECT_TRUE(od::win_ghostscript_print(path, "Office Laser"));
    EXPECT_TRUE(bin.calls("gs9").empty());
    EXPECT_TRUE(bin.calls("gs10-32").empty());
    // The queue name is part of the output file argument, after %printer%, and a space in it needs
    // no quoting because each argument is passed separately.
    EXPECT_EQ(bin.calls("gs10"),
              (std::vector<Args>{{"-dBATCH", "-dNOPAUSE", "-dSAFER", "-dNoCancel", "-q", "-sDEVICE=mswinpr2",
                                  "-sOutputFile=%printer%Office Laser", path}}));
    // The installation's own copy comes first.
    bin.add("gs-own", {}, scratch.path() / "install/thirdparty/Ghostscript/bin/gswin32c.exe");
    // The copy under PELMAR_INSTALL_DIR is a 32-bit one and still wins over the 64-bit gs10.02.1,
    // so the place outranks the word size.
    EXPECT_TRUE(od::win_ghostscript_print(path, "Q"));
    EXPECT_EQ(bin.calls("gs-own").size(), 1u);
}

TEST(OfficeVersions, FoldersCompareAsVersions) {
    // Parts compare as numbers: 2 is below 10 although "2" sorts after "10", and 01 is not below
    // 1. When one name runs out of parts first, it is the smaller, as with 10.0 and 10.0.1. Equal
    // names give false, which a strict ordering needs for sorting.
    struct Case {
        std::string a, b;
        bool less;
    } cases[] = {{"gs9.56.1", "gs10.02.1", true}, {"gs10.02.1", "gs9.56.1", false}, {"gs10.2", "gs10.10", true},
                 {"GS10.0", "gs10.0.1", true},    {"gs10.0", "gs10.0", false},      {"gs10.01", "gs10.1", false}};
    for (const auto& c : cases) EXPECT_EQ(od::version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST_F(Machine, WindowsUnsetProgramFolderGivesNoCandidate) {
    pose_as("Windows");
    // A program at the path an unset variable would leave relative to the working folder.
    bin.add("AcroRd32", {}, scratch.path() / "Adobe/Acrobat Reader DC/Reader/AcroRd32.exe");
    // The working folder belongs to the whole process. The result is kept in a variable so that
    // the old folder is back before anything is checked.
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
    const bool ran = od::win_acrobat_print(doc("c.pdf"), "Q");
    std::filesystem::current_path(old);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(bin.calls("AcroRd32").empty());
    // On PATH with an executable extension, it is found by name.
    bin.add("AcroRd32", {}, bin.dir() / "AcroRd32.exe");
    EXPECT_TRUE(od::win_acrobat_print(doc("c.pdf"), "Q"));
}

TEST_F(Machine, WindowsTimeoutStopsTheChain) {
    pose_as("Windows");
    // Far shorter than the five seconds the fake SumatraPDF sleeps, so the limit is hit quickly
    // and for certain.
    od::set_child_timeout_override(300ms);
    EnvVar local("LOCALAPPDATA", (scratch.path() / "local").string());
    EnvVar pf86("ProgramFiles(x86)", (scratch.path() / "pf86").string());
    bin.add("SumatraPDF", {.sleep_seconds = 5}, scratch.path() / "local/SumatraPDF/SumatraPDF.exe");
    bin.add("AcroRd32", {}, scratch.path() / "pf86/Adobe/Acrobat Reader DC/Reader/AcroRd32.exe");
    bin.add("powershell");
    // A timeout differs from an ordinary failure: the stopped program may already have queued the
    // pages, and starting the next one could print them twice. So the error must be marked as a
    // timeout, and neither Acrobat nor PowerShell may have run, though both are there and would
    // succeed. The exception is caught by hand because both its flag and its text are checked.
    try {
        od::win_print_file(doc("d.pdf"), "Q", {.mime = "application/pdf", .content = {}});
        FAIL() << "a timed-out run counted as printed";
    } catch (const tessal::Error& e) {
        EXPECT_TRUE(e.is_timeout());
        EXPECT_TRUE(std::string(e.what()).starts_with(CHAIN_FAILED + "SumatraPDF: SumatraPDF failed: timed out"))
            << e.what();
    }
    EXPECT_EQ(bin.calls("SumatraPDF").size(), 1u);
    EXPECT_TRUE(bin.calls("AcroRd32").empty());
    EXPECT_TRUE(bin.calls("powershell").empty());
}

TEST_F(Machine, WindowsTextAndOtherDocuments) {
    pose_as("Windows");
    // One fake stands in for both steps, since Out-Printer and PrintTo both run through
    // powershell. It fails each time, so the log holds two runs in chain order.
    bin.add("powershell", {.exit_code = 1, .err = "denied"});
    const std::string path = doc("e.txt", "hello");
    // Straight and curly single quotes, the dollar sign and the backtick all have a meaning in
    // PowerShell source. The name would be altered or break the script if it were pasted into the
    // text.
    const std::string queue = "Bob's \u2018Laser\u2019 $x `y";
    EXPECT_EQ(error_of([&] { od::win_print_file(path, queue, {.mime = "", .content = b("hello")}); }),
              CHAIN_FAILED + "Out-Printer failed: denied; PrintTo failed: denied");
    const auto calls = bin.calls("powershell");
    ASSERT_EQ(calls.size(), 2u);
    // Both scripts are fixed texts; the path and the queue arrive as values.
    EXPECT_EQ(calls[0][2],
              "Get-Content -LiteralPath $env:TESSAL_PRINT_FILE -Raw | Out-Printer -Name $env:TESSAL_PRINT_QUEUE");
    EXPECT_EQ(calls[1][2], PRINT_TO);
    for (int n : {1, 2}) {
        EXPECT_EQ(bin.queue_of("powershell", n), queue);
        EXPECT_EQ(bin.file_of("powershell", n), path);
    }
    // text/html counts as text; xhtml and unknown kinds go straight to the shell.
    for (auto [name, mime, first] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"f.html", "text/html", "Get-Content"},
             {"g.html", "application/xhtml+xml", "Start-Process"},
             {"h.bin", "", "Start-Process"}}) {
        // Replacing the fake keeps the runs already logged, so each pass counts from the number
        // before it. Exactly one more run means that a success at the first step ends the chain.
        bin.add("powershell", {.exit_code = 0});
        const int before = static_cast<int>(bin.calls("powershell").size());
        od::win_print_file(doc(name, "<p>"), "Q", {.mime = mime, .content = b("<p>")});
        const auto all = bin.calls("powershell");
        ASSERT_EQ(static_cast<int>(all.size()), before + 1) << name;
        EXPECT_TRUE(all.back()[2].starts_with(first)) << name;
    }
}

TEST_F(Machine, WindowsHandOffKeepsTheDocumentUntilALaterPrint) {
    pose_as("Windows");
    bin.add("powershell");
    // The queue name comes back trimmed, the form in which it was used for printing.
    EXPECT_EQ(office::print_office_bytes(b("plain words"), {.mime = "text/plain", .printer_name = "  Q  "}), "Q");
    ASSERT_EQ(bin.calls("powershell").size(), 1u);
    // The handler may open the document after the hand-off: it is still there.
    const std::filesystem::path first = bin.file_of("powershell", 1);
    EXPECT_TRUE(first.filename().string().starts_with("dazo_printfile_"));
    EXPECT_EQ(scratch.leftovers("dazo_printfile_").size(), 1u);
    std::ifstream in(first);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "plain words");
    // A later print removes hand-offs older than an hour, and only those.
    std::filesystem::last_write_time(first, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    // The first file now looks two hours old and is removed, while the new one is added, so the
    // count stays at 1. The third print finds only a fresh file, removes nothing, and the count
    // rises to 2.
    office::print_office_bytes(b("second"), {.mime = "text/plain", .printer_name = "Q"});
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_EQ(scratch.leftovers("dazo_printfile_").size(), 1u);
    office::print_office_bytes(b("third"), {.mime = "text/plain", .printer_name = "Q"});
    EXPECT_EQ(scratch.leftovers("dazo_printfile_").size(), 2u);
    // A failed hand-off leaves nothing behind.
    bin.add("powershell", {.exit_code = 1, .err = "denied"});
    // The count stays at 2: the failed print deletes its own file but leaves the two earlier
    // hand-offs, whose handlers may still be reading them.
    EXPECT_THROW(office::print_office_bytes(b("fourth"), {.mime = "text/plain", .printer_name = "Q"}), tessal::Error);
    EXPECT_EQ(scratch.leftovers("dazo_printfile_").size(), 2u);
}

// ---- printer names and test pages ----

TEST_F(Machine, ResolvesPrinterNames) {
    // Off Windows, a cups: prefix in either case is cut off and the rest trimmed; if nothing is
    // left the fallback is used, and without a fallback the trimmed identifier itself. On Windows
    // the prefix means nothing and stays. There a device path or a closed {...} identifier is not
    // a queue name, so the fallback replaces it, while "{not closed" is taken as an ordinary name.
    struct Case {
        std::string system, ident, fallback, want;
    } cases[] = {
        {"Linux", "cups:Kitchen", "", "Kitchen"},
        {"Linux", "CUPS:  Bar  ", "x", "Bar"},
        {"Linux", "cups:", "Front", "Front"},
        {"Linux", " cups: ", "", "cups:"},
        {"Linux", "/dev/usb/lp0", "Name", "/dev/usb/lp0"},
        {"Linux", "", " Name ", "Name"},
        {"Linux", "", "", ""},
        {"Darwin", "cups:Mac", "", "Mac"},
        {"Windows", "USBPRINT\\GP-80\\7&1", "GP-80 Series", "GP-80 Series"},
        {"Windows", "usb\\vid_0416&pid_5011", "POS", "POS"},
        {"Windows", "SWD\\PRINTENUM\\{A1}", "POS", "POS"},
        {"Windows", "{0ecef634-6ef0-472a-8085-5ad023ecbccd}", "POS", "POS"},
        {"Windows", "{not closed", "POS", "{not closed"},
        {"Windows", "cups:Kitchen", "", "cups:Kitchen"},
        {"Windows", "  Office Laser  ", "", "Office Laser"},
        {"Windows", "", "Named", "Named"},
    };
    for (const auto& c : cases) {
        pose_as(c.system);
        EXPECT_EQ(proof::resolve_printer_name(c.ident, c.fallback), c.want) << c.system << " " << c.ident;
    }
    // Windows throws when no queue name can be found, whereas the Linux row with two empty inputs
    // returns an empty string and leaves the refusal to the caller.
    pose_as("Windows");
    EXPECT_EQ(error_of([] { proof::resolve_printer_name("USBPRINT\\GP-80\\7", ""); }),
              "Printer identifier is a PnP path (USBPRINT\\GP-80\\7); set device name to the Windows queue name (e.g. "
              "GP-80 Series)");
    EXPECT_EQ(error_of([] { proof::resolve_printer_name(" ", " "); }), "Cannot resolve Windows printer name");
}

TEST_F(Machine, ListsWindowsPrinters) {
    // PowerShell's JSON for a single printer is a bare object and for several an array, so both
    // shapes must give a list. The stray 3 is dropped because it is not an object, while a null
    // device ID is kept. Blank output simply means no printers and logs nothing; bad JSON and a
    // failing exit each log a warning and still return an empty list.
    struct Case {
        tessal::tests::FakeBehaviour fake;
        std::vector<json> want;
        std::string warning;
    } cases[] = {
        {{.out = R"({"Name":"POS","PNPDeviceID":"USBPRINT\\X"})"},
         {{{"Name", "POS"}, {"PNPDeviceID", "USBPRINT\\X"}}},
         ""},
        {{.out = R"([{"Name":"A","PNPDeviceID":null},3,{"Name":"B","PNPDeviceID":"Y"}])"},
         {{{"Name", "A"}, {"PNPDeviceID", nullptr}}, {{"Name", "B"}, {"PNPDeviceID", "Y"}}},
         ""},
        {{.out = "  "}, {}, ""},
        {{.out = "not json"}, {}, "Win32_Printer JSON 解析失败"},
        {{.exit_code = 1, .err = "access denied"}, {}, "枚举 Win32_Printer 非零退出: access denied"},
    };
    for (const auto& c : cases) {
        bin.add("powershell", c.fake);
        auto cap = tessal::tests::LogCapture::on("services.printing.proofsheet");
        EXPECT_EQ(proof::detail::list_win32_printers(), c.want) << c.fake.out;
        if (c.warning.empty()) EXPECT_TRUE(cap->messages().empty());
        else EXPECT_TRUE(cap->has(c.warning)) << c.warning;
        cap->detach(cap);
    }
    // With the program gone altogether, the result is again an empty list, not an exception.
    std::filesystem::remove(bin.dir() / "powershell");
    EXPECT_TRUE(proof::detail::list_win32_printers().empty());
}

TEST_F(Machine, WindowsTestPage) {
    pose_as("Windows");
    // The WMI script is tried first and fails here, so the printui call has to take over. The
    // failure is only logged, and the function still returns the queue name.
    bin.add("powershell", {.exit_code = 2});
    bin.add("rundll32");
    auto cap = tessal::tests::LogCapture::on("services.printing.proofsheet");
    const std::string queue = "O'Neil \\ \"Bar\" $HOME";
    EXPECT_EQ(proof::print_proofsheet(queue, {.extra = "ignored"}), queue);
    EXPECT_TRUE(cap->has("WMI PrintTestPage 非零退出 code=2 stderr="));
    EXPECT_TRUE(cap->has("打印测试页已投递: " + queue));
    cap->detach(cap);
    // The queue name reaches the script only as data.
    EXPECT_EQ(bin.env_of("powershell", 1), queue);
    const auto ps = bin.calls("powershell");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0][2], proof::detail::wmi_print_proofsheet_script());
    EXPECT_EQ(ps[0][2].find("O'Neil"), std::string::npos);
    EXPECT_EQ(bin.calls("rundll32"), (std::vector<Args>{{"printui.dll,PrintUIEntry", "/k", "/n", queue}}));

    // Once the WMI script succeeds printui is not needed, so its count stays at the 1 left from
    // the call above.
    bin.add("powershell", {.exit_code = 0});
    EXPECT_EQ(proof::print_proofsheet("Q"), "Q");
    EXPECT_EQ(bin.calls("rundll32").size(), 1u);

    // With both ways failing, the error reports the outcome of rundll32, not the code 3 from
    // PowerShell. A silent failure shows the exit code, printed text replaces it, and a missing
    // program gets a wording of its own.
    bin.add("powershell", {.exit_code = 3});
    bin.add("rundll32", {.exit_code = 1});
    EXPECT_EQ(error_of([] { proof::print_proofsheet("Q"); }), "Windows test page failed: code=1");
    bin.add("rundll32", {.exit_code = 1, .out = "printer offline"});
    EXPECT_EQ(error_of([] { proof::print_proofsheet("Q"); }), "Windows test page failed: printer offline");
    std::filesystem::remove(bin.dir() / "rundll32");
    EXPECT_EQ(error_of([] { proof::print_proofsheet("Q"); }), "printui test page failed: program not found: rundll32");
}

TEST_F(Machine, CupsTestPageWithoutAServer) {
    EXPECT_EQ(error_of([] { proof::print_proofsheet("", {.device_name = ""}); }),
              "Cannot resolve printer name: identifier and device name are both empty");
    pose_as("Plan9");
    EXPECT_EQ(error_of([] { proof::print_proofsheet("Q"); }),
              "Test page printing is not supported on this platform: Plan9");
    pose_as("Linux");
    const std::string pdf = doc("default-testpage.pdf");
    // The candidates are tried in order and the first that exists is printed. The missing one is
    // skipped, so lp receives the PDF.
    proof::detail::cups_testprint() = {scratch.path() / "missing-testprint", pdf};
    bin.add("lp", {.exit_code = 1, .err = "lp: The printer or class does not exist."});
    EXPECT_EQ(error_of([] { proof::print_proofsheet("cups:Nope"); }),
              "CUPS test page failed: lp: The printer or class does not exist.");
    EXPECT_EQ(bin.calls("lp"), (std::vector<Args>{{"-d", "Nope", pdf}}));
    proof::detail::cups_testprint() = {scratch.path() / "missing"};
    EXPECT_EQ(error_of([] { proof::print_proofsheet("Q"); }),
              "CUPS test page file not found (usually /usr/share/cups/data/testprint)");
    // Still the one run from before: a missing test page is noticed before lp is started.
    EXPECT_EQ(bin.calls("lp").size(), 1u);
    proof::detail::cups_testprint() = {pdf};
    // The page exists again and only lp is gone, so this message can be told apart from the one
    // for a missing page.
    std::filesystem::remove(bin.dir() / "lp");
    EXPECT_EQ(error_of([] { proof::print_proofsheet("Q"); }), "lp command not found (CUPS client required)");
}

// ---- the drawer ----

TEST(EscposTestPage, PlainTextAsWideAsThePaperThenFeedAndCut) {
    // A column is 12 dots wide: 384 / 12 = 32 and 576 / 12 = 48. An unknown width of 0 does not
    // give an empty line but a minimum of 16 columns.
    struct Case {
        int paper_dots;
        std::size_t columns;
    } cases[] = {{384, 32}, {576, 48}, {0, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paper_dots);
        auto bytes = proof::escpos_proofsheet({.role = "Receipt printer",
                                               .printer = "Caf\xC3\xA9 \x1b@ printer",  // é and a command in the name
                                               .address = "192.0.2.10:9100",
                                               .paper_dots = c.paper_dots,
                                               .feed_lines = 4});
        std::string page(bytes.begin(), bytes.end());
        EXPECT_TRUE(page.starts_with("\x1b@"));
        // Feed by feed_lines, here 4, then cut. The length 6 is given because the last byte is a
        // NUL that would otherwise be lost, and the literal is split because the d would be read
        // as another hex digit of \x1b.
        EXPECT_TRUE(
            page.ends_with(std::string("\x1b"
                                       "d\x04\x1dV\x00",
                                       6)));
        EXPECT_NE(page.find("Printer: Caf?? ?@ printer\n"), std::string::npos)
            << "no byte of the name becomes a command";
        std::string ruler;
        // Counts 1 to 9, then 0, and starts over, so the last digit shows the width: 32 columns
        // end in 2 and 48 in 8.
        for (std::size_t i = 1; i <= c.columns; ++i) ruler += static_cast<char>('0' + i % 10);
        EXPECT_NE(page.find(ruler + "\n"), std::string::npos);
        EXPECT_EQ(page.find(ruler + "1"), std::string::npos);
    }
}

TEST(Cashbox, PulseBytesPerPin) {
    // The fraction is dropped, so 1.9 acts as pin 1 and is reported as 1. Both 2 and -1 pulse the
    // two pins one after the other, while the three opening bytes are sent only once.
    struct Case {
        double pin;
        long long shown;
        std::string bytes;
    } cases[] = {
        {0, 0, "1B 3D 01 1B 70 00 19 19"},
        {1, 1, "1B 3D 01 1B 70 01 19 19"},
        {1.9, 1, "1B 3D 01 1B 70 01 19 19"},
        {2, 2, "1B 3D 01 1B 70 00 19 19 1B 70 01 19 19"},
        {-1, -1, "1B 3D 01 1B 70 00 19 19 1B 70 01 19 19"},
    };
    for (const auto& c : cases) {
        // A new listener for each case, so the bytes of one pulse cannot mix with those of the
        // next.
        tessal::tests::TcpCapture printer;
        const json r = cashbox::open_cashbox_pulse({.device_identifier = printer.endpoint(), .pin = c.pin});
        EXPECT_EQ(r, (json{{"success", true}, {"printer", printer.endpoint()}, {"pin", c.shown}})) << c.pin;
        EXPECT_EQ(hex(b(printer.wait_first(5s))), c.bytes) << c.pin;
    }
}

TEST(Cashbox, UnreachablePrinterFails) {
    // Nothing listens on this port, so the connection cannot succeed, and the timeout of 1 keeps
    // the test short if the attempt is not refused at once.
    const std::string dead = "127.0.0.1:" + std::to_string(tessal::tests::TcpCapture::unused_port());
    EXPECT_THROW(cashbox::open_cashbox_pulse({.device_identifier = dead, .device_parameter = {{"timeout", 1}}}),
                 tessal::Error);
}
