// Office documents, the printer test page and the drawer on their Windows road
// under wine: the children are started through CreateProcessW, found on PATH
// with their PATHEXT ending or where Windows installs them, get their
// arguments through the Windows command line and their values through the
// environment block. Stand-ins: the fake powershell.exe and copies of the
// scratch program under the names the chain looks for.
// First: it brings windows.h with its GDI part, which winspool.h needs.
#include "tests/windows/wine_printer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/fileops.hpp"
#include "services/printing/cashbox.hpp"
#include "services/printing/office.hpp"
#include "services/printing/proofsheet.hpp"
#include "tests/fixtures/error_of.hpp"
#include "tests/fixtures/tcp_capture.hpp"

namespace fs = std::filesystem;
namespace office = tessal::services::printing::office;
namespace od = tessal::services::printing::office::detail;
namespace proof = tessal::services::printing::proofsheet;
namespace cashbox = tessal::services::printing::cashbox;
using Lines = std::vector<std::string>;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string OUT_PRINTER =
    "Get-Content -LiteralPath $env:TESSAL_PRINT_FILE -Raw | Out-Printer -Name $env:TESSAL_PRINT_QUEUE";
const std::string PRINT_TO =
    "Start-Process -FilePath $env:TESSAL_PRINT_FILE -Verb PrintTo -ArgumentList ('\"' + $env:TESSAL_PRINT_QUEUE + "
    "'\"') "
    "-WindowStyle Hidden -Wait";
const std::string CHAIN_FAILED =
    "Windows office print failed (no PrintTo association for this file type). Install SumatraPDF / Adobe Reader / "
    "Ghostscript, or restore a PDF app that registers the PrintTo verb. Detail: ";
// Quotes of every kind, a back-slash, a dollar sign and letters beyond ASCII.
const std::string QUEUE = "Bob's \"Front Desk\" \u2018Laser\u2019 \\ $HOME Caf\u00e9";

using tessal::platform::files::utf8;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Lines lines_of(const std::string& text) {
    Lines out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

fs::path beside(const fs::path& p, const char* ending) {
    fs::path out = p;
    out += ending;
    return out;
}

fs::path here() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path();
}

std::vector<std::uint8_t> b(const std::string& s) { return {s.begin(), s.end()}; }

using tessal::tests::error_of;

// One call of the fake PowerShell: what it was started with.
struct PsCall {
    std::string args = {}, script = {}, file = {}, queue = {}, testpage_queue = {};
};

// A scratch machine: the fake PowerShell and a folder of scratch programs
// first on PATH, program folders, the installation and the temporary folder
// inside the scratch folder, whose name is not ASCII.
class OfficeWine : public ::testing::Test {
protected:
    fs::path scratch =
        fs::temp_directory_path() / fs::u8path("office-wine-\u00fc-" + std::to_string(GetCurrentProcessId()));
    fs::path bin = scratch / "bin";
    fs::path tmp = scratch / fs::u8path("T\u00ebmp \u7968\u636e");
    fs::path calls_log = scratch / "ps-calls.log";
    std::vector<std::pair<std::wstring, std::wstring>> saved;

    void set(const std::wstring& name, const std::wstring& value) {
        const wchar_t* old = _wgetenv(name.c_str());
        saved.emplace_back(name, old ? old : L"");
        _wputenv_s(name.c_str(), value.c_str());
    }
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(tmp);
        const wchar_t* path = _wgetenv(L"PATH");
        set(L"PATH", bin.wstring() + L";" + (here() / "fake-powershell").wstring() + L";" + (path ? path : L""));
        set(L"TMP", tmp.wstring());
        set(L"TEMP", tmp.wstring());
        set(L"ProgramFiles", (scratch / "pf").wstring());
        set(L"ProgramFiles(x86)", (scratch / "pf86").wstring());
        set(L"LOCALAPPDATA", (scratch / fs::u8path("Users/J\u00fcrgen \u5f20\u4e09/AppData/Local")).wstring());
        set(L"PELMAR_INSTALL_DIR", (scratch / "install").wstring());
        set(L"FAKE_PS_CALLS", calls_log.wstring());
        set(L"FAKE_PS_VARS",
            L"TESSAL_PRINT_FILE;TESSAL_PRINT_QUEUE;" + fs::u8path(proof::detail::WMI_QUEUE_VARIABLE).wstring());
        set(L"FAKE_PS_EXIT", L"0");
        set(L"FAKE_PS_ERR", L"");
        set(L"FAKE_PS_HANG", L"");
    }
    void TearDown() override {
        od::set_child_timeout_override(std::nullopt);
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) _wputenv_s(it->first.c_str(), it->second.c_str());
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }

    std::vector<PsCall> ps_calls() const {
        std::vector<PsCall> calls;
        for (const auto& line : lines_of(slurp(calls_log))) {
            if (line.starts_with("args: ")) calls.push_back({.args = line.substr(6)});
            else if (calls.empty()) continue;
            else if (line.starts_with("script: ")) calls.back().script = line.substr(8);
            else if (line.starts_with("TESSAL_PRINT_FILE=")) calls.back().file = line.substr(18);
            else if (line.starts_with("TESSAL_PRINT_QUEUE=")) calls.back().queue = line.substr(19);
            else if (line.starts_with(std::string(proof::detail::WMI_QUEUE_VARIABLE) + "="))
                calls.back().testpage_queue = line.substr(std::string(proof::detail::WMI_QUEUE_VARIABLE).size() + 1);
        }
        return calls;
    }
    // A copy of the scratch program at `where`, ending with `code` (and
    // printing `out`): it keeps its arguments in "<where>.args".
    fs::path program(const fs::path& where, int code = 0, const std::string& out = "") {
        fs::create_directories(where.parent_path());
        fs::copy_file(FAKE_PROGRAM, where, fs::copy_options::overwrite_existing);
        std::ofstream(beside(where, ".exit")) << code;
        if (!out.empty()) std::ofstream(beside(where, ".out"), std::ios::binary) << out;
        return where;
    }
    static Lines args_of(const fs::path& program) { return lines_of(slurp(beside(program, ".args"))); }
    fs::path doc(const std::string& name, const std::string& content) {
        const fs::path p = tmp / fs::u8path(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::vector<fs::path> handed_off() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename().string().starts_with("dazo_printfile_")) out.push_back(e.path());
        return out;
    }
};

}  // namespace

// ---- PowerShell: text printing and the shell's PrintTo ----

TEST_F(OfficeWine, TextDocumentReachesOutPrinterAsValuesOnly) {
    EXPECT_EQ(office::print_office_bytes(b("Z-report\r\n"), {.mime = "text/plain", .printer_name = " " + QUEUE + " "}),
              QUEUE);
    const auto calls = ps_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "-NoProfile -Command ");
    EXPECT_EQ(calls[0].script, OUT_PRINTER);
    EXPECT_EQ(calls[0].queue, QUEUE);
    // The document stays for the handler, under the non-ASCII temporary folder
    // the child was told of.
    const auto kept = handed_off();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(calls[0].file, utf8(kept[0]));
    EXPECT_TRUE(kept[0].filename().string().ends_with(".txt"));
    EXPECT_EQ(slurp(kept[0]), "Z-report\r\n");
}

TEST_F(OfficeWine, PowerShellFailuresBecomeTheChainsTexts) {
    // Standard error, as PowerShell writes it, becomes each route's text; the
    // text route is followed by the shell route with the same values.
    _wputenv_s(L"FAKE_PS_EXIT", L"1");
    _wputenv_s(L"FAKE_PS_ERR", L"Out-Printer : The printer name is invalid.\r\n");
    EXPECT_EQ(error_of([] { office::print_office_bytes(b("words"), {.mime = "text/plain", .printer_name = QUEUE}); }),
              CHAIN_FAILED +
                  "Out-Printer failed: Out-Printer : The printer name is invalid.; PrintTo failed: Out-Printer : The "
                  "printer name is invalid.");
    auto calls = ps_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].script, OUT_PRINTER);
    EXPECT_EQ(calls[1].script, PRINT_TO);
    EXPECT_EQ(calls[1].queue, QUEUE);
    EXPECT_EQ(calls[0].file, calls[1].file);
    EXPECT_TRUE(calls[1].file.ends_with(".txt"));
    // A failed hand-off leaves nothing behind.
    EXPECT_TRUE(handed_off().empty());

    // Silent: the exit code. A PDF with no program installed goes to the shell.
    _wputenv_s(L"FAKE_PS_EXIT", L"3");
    _wputenv_s(L"FAKE_PS_ERR", L"");
    EXPECT_EQ(error_of([] {
                  office::print_office_bytes(b("%PDF-1.7"), {.mime = "application/octet-stream", .printer_name = "Q"});
              }),
              CHAIN_FAILED + "PrintTo failed: 3");
    calls = ps_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].script, PRINT_TO);
    EXPECT_TRUE(calls[2].file.ends_with(".pdf"));
}

TEST_F(OfficeWine, AHungPowerShellIsStoppedAtItsTimeOut) {
    od::set_child_timeout_override(1500ms);
    _wputenv_s(L"FAKE_PS_HANG", L"1");
    const auto start = std::chrono::steady_clock::now();
    try {
        od::win_print_file(doc("note.txt", "x"), "Q", {.mime = "text/plain", .content = b("x")});
        FAIL() << "a hung PowerShell counted as printed";
    } catch (const tessal::Error& e) {
        EXPECT_TRUE(e.is_timeout());
        EXPECT_EQ(std::string(e.what()), CHAIN_FAILED + "Out-Printer failed: timed out after 1 seconds");
    }
    // Well under the minute the child would stay; the job may have been
    // spooled, so the shell route is not tried.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
    EXPECT_EQ(ps_calls().size(), 1u);
}

// ---- the PDF programs where Windows keeps them ----

TEST_F(OfficeWine, PdfProgramsAreFoundAndGetDocumentAndQueueAsSeparateArguments) {
    const fs::path pdf = doc("Z report \u00fc\u7968.pdf", "%PDF-1.7 body");
    const std::string p = utf8(pdf);
    const Lines sumatra_args = {"-print-to", QUEUE, "-silent", "-exit-when-done", p};
    const Lines acrobat_args = {"/t", p, QUEUE};
    const Lines gs_args = {
        "-dBATCH", "-dNOPAUSE", "-dSAFER", "-dNoCancel", "-q", "-sDEVICE=mswinpr2", "-sOutputFile=%printer%" + QUEUE,
        p};
    struct Case {
        const char* what;
        fs::path where;
        Lines want;
    } cases[] = {
        {"installation's own SumatraPDF", scratch / "install/thirdparty/SumatraPDF/SumatraPDF.exe", sumatra_args},
        {"SumatraPDF for one user",
         scratch / fs::u8path("Users/J\u00fcrgen \u5f20\u4e09/AppData/Local/SumatraPDF/SumatraPDF.exe"), sumatra_args},
        {"SumatraPDF in Program Files", scratch / "pf/SumatraPDF/SumatraPDF.exe", sumatra_args},
        {"SumatraPDF in Program Files (x86)", scratch / "pf86/SumatraPDF/SumatraPDF.exe", sumatra_args},
        {"Acrobat Reader", scratch / "pf86/Adobe/Acrobat Reader DC/Reader/AcroRd32.exe", acrobat_args},
        {"Acrobat", scratch / "pf/Adobe/Acrobat DC/Acrobat/Acrobat.exe", acrobat_args},
        {"Acrobat Reader on PATH", bin / "AcroRd32.exe", acrobat_args},
        {"Ghostscript in Program Files", scratch / "pf/gs/gs10.02.1/bin/gswin64c.exe", gs_args},
        {"installation's own Ghostscript", scratch / "install/thirdparty/Ghostscript/gs10.02.1/bin/gswin32c.exe",
         gs_args},
        {"Ghostscript on PATH", bin / "gswin32c.exe", gs_args},
    };
    // The shell route fails: a program that was not found or not started shows.
    _wputenv_s(L"FAKE_PS_EXIT", L"1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path exe = program(c.where);
        EXPECT_EQ(error_of([&] {
                      od::win_print_file(pdf, QUEUE, {.mime = "application/pdf", .content = b("%PDF-1.7 body")});
                  }),
                  "(no error)");
        EXPECT_EQ(args_of(exe), c.want);
        EXPECT_TRUE(ps_calls().empty()) << "the shell route ran after a program printed";
        fs::remove(calls_log);
        std::error_code ec;
        for (const char* d : {"install", "Users", "pf", "pf86"}) fs::remove_all(scratch / d, ec);
        fs::remove_all(bin, ec);
        fs::create_directories(bin);
    }
}

TEST_F(OfficeWine, AFailingPdfProgramHandsOnWithItsOwnText) {
    const fs::path sumatra = program(scratch / "pf/SumatraPDF/SumatraPDF.exe", 2, "Printer not found\r\n");
    const fs::path reader = program(scratch / "pf86/Adobe/Acrobat Reader DC/Reader/AcroRd32.exe", 1);
    _wputenv_s(L"FAKE_PS_EXIT", L"1");
    _wputenv_s(L"FAKE_PS_ERR", L"no association");
    EXPECT_EQ(error_of([this] {
                  office::print_office_bytes(b("%PDF-1.4"), {.mime = "application/pdf", .printer_name = QUEUE});
              }),
              CHAIN_FAILED +
                  "SumatraPDF: SumatraPDF failed: Printer not found; Acrobat: Acrobat failed: 1; PrintTo failed: no "
                  "association");
    ASSERT_EQ(args_of(sumatra).size(), 5u);
    ASSERT_EQ(args_of(reader).size(), 3u);
    const auto calls = ps_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].script, PRINT_TO);
    EXPECT_EQ(calls[0].queue, QUEUE);
    EXPECT_EQ(calls[0].file, args_of(sumatra)[4]);
    EXPECT_EQ(args_of(reader)[1], args_of(sumatra)[4]);
    EXPECT_TRUE(handed_off().empty());
}

// ---- the printer test page ----

TEST_F(OfficeWine, TestPageAsksWmiWithTheQueueAsAValueThenPrintUi) {
    const fs::path rundll32 = program(bin / "rundll32.exe", 0);
    EXPECT_EQ(proof::print_proofsheet(QUEUE), QUEUE);
    auto calls = ps_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "-NoProfile -Command ");
    EXPECT_EQ(calls[0].script, proof::detail::wmi_print_proofsheet_script());
    EXPECT_EQ(calls[0].testpage_queue, QUEUE);
    EXPECT_EQ(calls[0].script.find("Bob"), std::string::npos);
    EXPECT_TRUE(args_of(rundll32).empty()) << "WMI took it: printui is not asked";

    // No such printer for WMI: the printer user interface gets the queue as one argument.
    _wputenv_s(L"FAKE_PS_EXIT", L"2");
    EXPECT_EQ(proof::print_proofsheet(QUEUE), QUEUE);
    EXPECT_EQ(args_of(rundll32), (Lines{"printui.dll,PrintUIEntry", "/k", "/n", QUEUE}));
    EXPECT_EQ(ps_calls().size(), 2u);

    program(rundll32, 1, "The printer is offline\r\n");
    EXPECT_EQ(error_of([] { proof::print_proofsheet("Q"); }), "Windows test page failed: The printer is offline");
}

// ---- the drawer ----

TEST(CashboxWine, PulseReachesALoopbackPrinterAndASpoolerQueue) {
    tessal::tests::TcpCapture printer;
    EXPECT_EQ(cashbox::open_cashbox_pulse({.device_identifier = printer.endpoint(), .pin = 2}),
              (json{{"success", true}, {"printer", printer.endpoint()}, {"pin", 2}}));
    EXPECT_EQ(printer.wait_first(10s), std::string("\x1b\x3d\x01\x1b\x70\x00\x19\x19\x1b\x70\x01\x19\x19", 13));

    // A plug-and-play path with the queue as the device's name: the job waits
    // for the spooler and the queue's port gets the pulse.
    tessal::testing::WinePrinter queue(L"Tessal Drawer");
    EXPECT_EQ(cashbox::open_cashbox_pulse(
                  {.device_identifier = "USBPRINT\\GP-80\\7&1", .device_name = queue.name(), .pin = 1}),
              (json{{"success", true}, {"printer", queue.name()}, {"pin", 1}}));
    EXPECT_EQ(queue.received(), b(std::string("\x1b\x3d\x01\x1b\x70\x01\x19\x19", 8)));
}
