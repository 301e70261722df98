// The Windows tessal.exe under wine: the main window's title, place and size,
// hidden on request, closing with code 0; the back end behind it (store,
// bridge, one station per data folder); worker children headless with their
// own exit codes; and the spool worker road delivering RAW bytes.
#include "tests/windows/wine_printer.hpp"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <iterator>
#include <thread>
#include <vector>

#include "launcher/win32/entry.hpp"
#include "launcher/win32/window.hpp"
#include "platform/fileops.hpp"
#include "services/printing/bytecourier.hpp"
#include "services/printing/spoolworker.hpp"

namespace win32 = tessal::launcher::win32;
namespace worker = tessal::services::printing::spoolworker;
namespace winraw = tessal::services::printing::bytecourier::detail;
using namespace std::chrono_literals;

namespace {

// Turns each byte into one wide character, which is right for ASCII text such as the program's
// path is expected to be.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Builds a path and creates nothing, so the result can serve as a file or as a folder.
std::wstring scratch_file(const wchar_t* name) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // Unique per call: two programs running at once keep apart.
    static int made = 0;
    return std::wstring(tmp) + name + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made);
}

// A file that cannot be opened reads as an empty string, so a message box file that was not
// written compares equal to "". Binary mode keeps line ends as they are.
std::string read_file(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The TRUE in the attributes lets a child process inherit the handle. Sharing for reading and
// writing lets a test read the log while the child still has it open.
HANDLE inheritable(const std::wstring& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
}

// tessal.exe with its standard streams on files and its data folder in a
// scratch folder (never the checkout's): its own one, or the one given.
class Tessal {
public:
    Tessal(const std::wstring& args, const std::string& input = "", const wchar_t* extra_variable = nullptr,
           std::wstring data_dir = L"", std::vector<std::wstring> more_variables = {},
           std::wstring exe = widen(TESSAL_EXE))
        : in_(scratch_file(L"tessal-in-")),
          out_(scratch_file(L"tessal-out-")),
          err_(scratch_file(L"tessal-err-")),
          data_(data_dir.empty() ? scratch_file(L"tessal-data-") : data_dir),
          own_data_(data_dir.empty()) {
        // The unnamed stream closes at the end of this statement, so the input is on disk before
        // it is opened for reading. With no input it still creates the file, which OPEN_EXISTING
        // needs.
        std::ofstream(in_.c_str(), std::ios::binary) << input;
        HANDLE in = inheritable(in_, false), out = inheritable(out_, true), err = inheritable(err_, true);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        // Without this flag the three handles below would be ignored; they also need the handle
        // inheritance switched on in the CreateProcessW call.
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = err;
        std::wstring env;
        wchar_t* block = GetEnvironmentStringsW();
        // The block is a row of null-terminated strings closed by an empty one, so each step is a
        // string's length plus one. An inherited PELMAR_DB_DIR is dropped, its 14 characters
        // compared without regard to case, so the one added below is the sole entry.
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1)
            if (_wcsnicmp(p, L"PELMAR_DB_DIR=", 14) != 0) env.append(p).push_back(L'\0');
        FreeEnvironmentStringsW(block);
        env.append(L"PELMAR_DB_DIR=" + data_).push_back(L'\0');
        if (extra_variable) env.append(extra_variable).push_back(L'\0');
        for (const auto& v : more_variables) env.append(v).push_back(L'\0');
        // A second null in a row ends the block.
        env.push_back(L'\0');
        // The quotes keep a program path with spaces together as the first argument.
        // CreateProcessW may write into the command line, hence the string's own buffer and not a
        // constant.
        std::wstring cmd = L"\"" + exe + L"\" " + args;
        ok_ = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                             nullptr, &si, &pi_) != 0;
        // The child has its own inherited copies by now, so the parent's can go whether or not the
        // start succeeded.
        CloseHandle(in);
        CloseHandle(out);
        CloseHandle(err);
    }
    ~Tessal() {
        // The process handles are valid only after a successful start.
        if (ok_) {
            // A test that stopped at a failed ASSERT may leave its program running; it is ended
            // here with code 99.
            if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
        DeleteFileW(in_.c_str());
        DeleteFileW(out_.c_str());
        DeleteFileW(err_.c_str());
        std::error_code ec;
        // A folder handed in belongs to the caller and stays. The error code form keeps remove_all
        // from throwing out of the destructor for file errors.
        if (own_data_) std::filesystem::remove_all(data_, ec);
    }
    const std::wstring& data_dir() const { return data_; }
    bool started() const { return ok_; }
    // The exit code, however long it takes on a busy machine (the test's own
    // time-out ends a program that never ends).
    int wait() {
        // A wait that fails gives -1, which none of the tests expects as an exit code.
        if (WaitForSingleObject(pi_.hProcess, INFINITE) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return static_cast<int>(code);
    }
    bool ended() const { return WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0; }
    // Its top-level window of the station's class, waiting for it to appear;
    // null when the program ended without one.
    HWND window() {
        for (;;) {
            // Taken before the search: a program that ends during it gets one more round, and null
            // is returned only after a search that began with the program already gone.
            const bool gone = ended();
            struct Find {
                DWORD pid;
                HWND found;
            } find{pi_.dwProcessId, nullptr};
            // The callback captures nothing, so the process id and the result travel through the
            // LPARAM. EnumWindows also lists hidden windows, which the tests that start hidden
            // depend on. TRUE goes on to the next window and FALSE stops at the match.
            EnumWindows(
                [](HWND h, LPARAM p) -> BOOL {
                    auto* f = reinterpret_cast<Find*>(p);
                    DWORD pid = 0;
                    GetWindowThreadProcessId(h, &pid);
                    wchar_t cls[64] = {};
                    GetClassNameW(h, cls, 64);
                    if (pid != f->pid || std::wstring(cls) != win32::WINDOW_CLASS) return TRUE;
                    f->found = h;
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(&find));
            if (find.found) return find.found;
            if (gone) return nullptr;
            std::this_thread::sleep_for(20ms);
        }
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    // Whether its log comes to hold `part`, waiting while it runs.
    bool err_has(const std::string& part) const {
        for (;;) {
            // Taken before the log is read, so lines written just before the end are still found:
            // the last reading happens after the program has gone.
            const bool gone = ended();
            if (err().find(part) != std::string::npos) return true;
            if (gone) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    std::wstring in_, out_, err_, data_;
    // Set after data_ from the same parameter, so data_ has to copy that parameter and not move
    // from it.
    bool own_data_;
    PROCESS_INFORMATION pi_{};
    // Stays false unless CreateProcessW succeeds, and decides whether the destructor touches the
    // process handles.
    bool ok_ = false;
};

std::wstring title_of(HWND h) {
    wchar_t title[128] = {};
    GetWindowTextW(h, title, 128);
    return title;
}

}  // namespace

TEST(LauncherWine, MainWindowOpensAtItsPlaceAndClosesWithCodeZero) {
    Tessal app(L"--debug");
    ASSERT_TRUE(app.started());
    HWND w = app.window();
    ASSERT_NE(w, nullptr) << app.err();
    EXPECT_EQ(title_of(w), L"Tessal");
    // The window can be found before it is shown, so visibility is checked after the log reports
    // the first frame.
    ASSERT_TRUE(app.err_has("first frame; the window is shown")) << app.err();
    EXPECT_TRUE(IsWindowVisible(w));
    // Expected place and size follow the monitor that holds the point 10,10. At 144 dpi the left
    // edge would be 15 and the width 1920.
    const unsigned dpi = win32::monitor_dpi(POINT{10, 10});
    RECT r{};
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, win32::scaled(10, dpi));
    EXPECT_EQ(r.top, win32::scaled(10, dpi));
    EXPECT_EQ(r.right - r.left, win32::scaled(1280, dpi));
    EXPECT_EQ(r.bottom - r.top, win32::scaled(720, dpi));
    EXPECT_NE(GetWindowLongW(w, GWL_STYLE) & WS_CAPTION, 0) << "an ordinary overlapped window";
    EXPECT_TRUE(app.err_has("main window open, 1 arguments"));
    // Posted and not sent, so the test goes straight on to wait for the exit code.
    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.wait(), 0);
    // Written just before the process ends: the log reached its file.
    EXPECT_NE(app.err().find("main window closed, the process ends"), std::string::npos) << app.err();
}

TEST(LauncherWine, TheBackEndRunsBehindTheWindow) {
    Tessal app(L"", "", L"VEXL_HIDE_WINDOW_ON_START=1");
    ASSERT_TRUE(app.started());
    // The data files and the bridge's port are looked for after this line appears in the log.
    ASSERT_TRUE(app.err_has("后端已启动")) << app.err();
    const std::filesystem::path data(app.data_dir());
    EXPECT_TRUE(std::filesystem::exists(data / "mobile.db"));
    EXPECT_TRUE(std::filesystem::exists(data / "tessal.lock"));
    // The log says where the bridge listens; it answers a browser's pre-flight.
    std::smatch m;
    // The match keeps iterators into the searched string, so the log needs a named copy that
    // outlives m.
    const std::string err = app.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("bridge=([0-9]+)"))) << err;
    const int port = std::stoi(m[1]);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto pre = client.Options("/dazo_vevivi", {{"Origin", "https://pos.example.com"}});
    ASSERT_TRUE(pre) << httplib::to_string(pre.error());
    EXPECT_EQ(pre->status, 204);
    // A call without the run's token or a registered page is refused.
    auto call = client.Post("/dazo_vevivi", R"({"method":"posPrintReceipt"})", "application/json");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 403);
    // A second start on the same folder brings the first one's window forward
    // (here it started hidden), ends at once and leaves the first running.
    HWND w = app.window();
    ASSERT_NE(w, nullptr) << app.err();
    // Before the first frame a window is hidden in any case, so checking earlier would prove
    // nothing about the request to hide it.
    ASSERT_TRUE(app.err_has("first frame; the window stays hidden")) << app.err();
    ASSERT_FALSE(IsWindowVisible(w));
    {
        const std::wstring boxes = scratch_file(L"tessal-boxes-");
        // The second program borrows the first one's data folder, so its destructor leaves the
        // folder in place. It is not asked to hide, and its message boxes go to a file where the
        // test can look for them.
        Tessal second(L"", "", nullptr, app.data_dir(), {L"TESSAL_MESSAGE_BOX_FILE=" + boxes});
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait(), 0) << second.err();
        EXPECT_NE(second.err().find("already running"), std::string::npos) << second.err();
        EXPECT_NE(second.err().find("the running station's window was brought forward"), std::string::npos)
            << second.err();
        EXPECT_EQ(second.err().find("main window open"), std::string::npos);
        EXPECT_EQ(read_file(boxes), "") << "no message box beside the window brought forward";
        DeleteFileW(boxes.c_str());
    }
    EXPECT_TRUE(IsWindowVisible(w));
    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.wait(), 0);
}

// A copy of tessal.exe with what the build lays beside it, one folder missing
// or one file damaged: a start without its seed files stops and says why in
// the cashier's language; one without readable translations goes on in the
// source texts and says so.
TEST(LauncherWine, MissingOrDamagedFilesBesideTheProgramAreNamed) {
    namespace fs = std::filesystem;
    const fs::path built = fs::path(widen(TESSAL_EXE)).parent_path();
    // Both lingokit cases still open the window; both data cases end the start. The texts expected
    // for lingokit are English although the language is set to zh_CN, because the translations are
    // what is missing.
    struct Case {
        const char* name;
        const char* folder;   // removed, or holding the damaged file
        const char* damaged;  // none: the folder is removed
        bool starts;
        std::string shown;  // the beginning of the message box's text
    } cases[] = {
        {"lingokit missing", "lingokit", nullptr, true,
         "The folder lingokit with the translations is missing (looked for: "},
        {"lingokit damaged", "lingokit", "zh_CN.po", true, "The translations cannot be read ("},
        {"data missing", "data", nullptr, false, "Tessal 无法启动。\n\n缺少存放本站种子文件的 data 文件夹（查找位置："},
        {"data damaged", "data", "settings.csv", false, "Tessal 无法启动。\n\n文件不是有效的 UTF-8 文本："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = scratch_file(L"tessal-copy-");
        fs::create_directories(copy);
        fs::copy_file(widen(TESSAL_EXE), copy / "tessal.exe");
        // Whole folders are copied first and one is spoilt afterwards, so the build's own files
        // stay intact.
        for (const char* folder : {"lingokit", "data", "assets"})
            fs::copy(built / folder, copy / folder, fs::copy_options::recursive);
        // Names the damaged file or the removed folder; the message is later searched for this
        // same path.
        const fs::path spoilt = c.damaged ? copy / c.folder / c.damaged : copy / c.folder;
        // The added bytes 0xff and 0xfe do not occur in UTF-8, and 0xc3 lacks the byte that must
        // follow it, so the file stops being valid text while its original content stays in front.
        if (c.damaged) std::ofstream(spoilt, std::ios::binary | std::ios::app) << "\n\xff\xfe broken \xc3\n";
        else fs::remove_all(spoilt);
        const std::wstring boxes = scratch_file(L"tessal-boxes-");
        {
            // Running the copy makes it look beside itself for its folders. The block closes
            // before the copy is removed, since Windows does not delete the file of a running
            // program.
            Tessal app(L"", "", L"VEXL_HIDE_WINDOW_ON_START=1", L"",
                       {L"TESSAL_MESSAGE_BOX_FILE=" + boxes, L"PELMAR_LANG=zh_CN"}, (copy / "tessal.exe").wstring());
            ASSERT_TRUE(app.started());
            if (c.starts) {
                ASSERT_TRUE(app.err_has("main window open")) << app.err();
                EXPECT_TRUE(app.err_has("后端已启动")) << app.err();
                PostMessageW(app.window(), WM_CLOSE, 0, 0);
                EXPECT_EQ(app.wait(), 0) << app.err();
            } else {
                // A start that is refused ends by itself with code 1, so nothing has to be closed
                // here.
                EXPECT_EQ(app.wait(), 1) << app.err();
                EXPECT_EQ(app.err().find("main window open"), std::string::npos) << app.err();
            }
        }
        const std::string shown = read_file(boxes);
        // Just the beginning is compared, because the rest holds a path that differs from run to
        // run.
        EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << shown;
        // The place is named: the missing folder where it was looked for, the
        // damaged file by its path.
        const std::string where = tessal::platform::files::utf8(spoilt);
        EXPECT_NE(shown.find(where), std::string::npos) << where << " in " << shown;
        DeleteFileW(boxes.c_str());
        std::error_code ec;
        fs::remove_all(copy, ec);
    }
}

TEST(LauncherWine, WindowStaysHiddenWhenAskedEvenWithAnEmptyValue) {
    // The entry ends at the equals sign: the variable exists with an empty value, and its presence
    // alone must keep the window hidden.
    Tessal app(L"", "", L"VEXL_HIDE_WINDOW_ON_START=");
    ASSERT_TRUE(app.started());
    HWND w = app.window();
    ASSERT_NE(w, nullptr) << app.err();
    ASSERT_TRUE(app.err_has("first frame; the window stays hidden")) << app.err();
    EXPECT_FALSE(IsWindowVisible(w));
    PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(app.wait(), 0);
}

TEST(LauncherWine, WorkerChildrenRunHeadlessAndReturnTheirCode) {
    tessal::testing::WinePrinter printer(L"TessalWorkerChild");
    // Holds bytes that a text stream could change or stop at: nulls, CR LF and 0x1a. Equality at
    // the printer shows the data went through as binary.
    const std::vector<std::uint8_t> bytes = {0x1b, 0x40, 0x00, 0xff, 0x0d, 0x0a, 0x1a, 'W', 0x1d, 0x56, 0x00};
    const std::string good =
        worker::serialize_request({.printer = printer.name(), .doc_name = "w", .paged = true, .data = bytes});
    // Code 0 is a delivered job, 1 a request or printer that failed with a JSON reply, and 2 a
    // command line that was not accepted. An empty reply_starts asks nothing of the output.
    struct Case {
        const char* name;
        std::wstring args;
        std::string input;
        int code;
        std::string reply_starts;
    } cases[] = {
        {"delivers", L"--worker win_spool_subprocess", good, 0, R"({"ok": true, "job_id": )"},
        {"not_json", L"--worker win_spool_subprocess", "{oops", 1,
         R"({"ok": false, "error": "invalid request: not JSON"})"},
        {"missing_queue", L"--worker win_spool_subprocess",
         worker::serialize_request({.printer = "Tessal No Queue", .doc_name = "", .paged = true, .data = bytes}), 1,
         R"({"ok": false, "error": "OpenPrinter failed: Tessal No Queue"})"},
        {"extra_argument", L"--worker win_spool_subprocess C:\\x", good, 2, ""},
        {"unknown_worker", L"--worker format_disk", "", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case delivered, so the checks below speak of this child alone.
        printer.forget();
        Tessal child(c.args, c.input);
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait(), c.code) << child.err();
        EXPECT_EQ(child.out().rfind(c.reply_starts, 0), 0u) << child.out();
        if (!c.reply_starts.empty()) {
            // The first line end is also the last character, so the reply is a single, finished
            // line.
            EXPECT_EQ(child.out().find('\n'), child.out().size() - 1) << "one reply line";
        }
        EXPECT_EQ(child.err().find("main window"), std::string::npos) << "a worker opens no window";
        if (c.code == 0) {
            EXPECT_EQ(printer.received(), bytes);
        } else {
            EXPECT_FALSE(printer.anything_received());
        }
    }
}

TEST(LauncherWine, SpoolWorkerRoadDeliversExactlyOnce) {
    // tessal.exe sits beside this test program, so the switch alone selects it.
    _putenv_s(worker::SWITCH_VARIABLE, "true");
    ASSERT_TRUE(winraw::find_win_spool_worker());
    tessal::testing::WinePrinter printer(L"TessalWorkerRoad");
    std::vector<std::uint8_t> bytes(50000);
    // The values run 1, 14, 27 and wrap at 256, so index 20 gives 261 - 256 = 5. As 13 is odd, 256
    // different bytes pass before the pattern repeats, and a lost or shifted piece shows up in the
    // comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    EXPECT_EQ(winraw::send_win_raw(printer.name(), bytes, "worker road", true), printer.name());
    EXPECT_EQ(printer.received(), bytes);
    // Forgetting the first delivery and then waiting half a second means that anything received
    // now must come from another sending.
    printer.forget();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(printer.anything_received()) << "the job was sent a second time";

    const std::vector<std::uint8_t> later = {'l', 'a', 't', 'e', 'r', 0x0a};
    // The loop after this call compares the whole content, so a job that has arrived in part keeps
    // it waiting.
    EXPECT_EQ(winraw::send_win_raw(printer.name(), later, "", false), printer.name());
    while (printer.received() != later) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(printer.received(), later);
    // On Windows an empty value removes the variable, so tests that run later in this process do
    // not see the switch.
    _putenv_s(worker::SWITCH_VARIABLE, "");
}

TEST(LauncherWin32, TextEnvironmentAndScaling) {
    // 0xD800 must be followed by a low surrogate, and b is not one. The expected result is empty,
    // not the text with the bad unit left out.
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    EXPECT_EQ(win32::ToUtf8(nullptr), "");
    EXPECT_EQ(win32::ToUtf8(L""), "");
    EXPECT_EQ(win32::ToUtf8(lone), "") << "an unpaired surrogate";
    // The expected text is split after BA because the digit 1 would otherwise be read as part of
    // the hex escape. The last character takes two UTF-16 units and becomes four UTF-8 bytes.
    EXPECT_EQ(win32::ToUtf8(L"Caisse N\u00BA1 \u20AC \U0001F600"),
              "Caisse N\xC2\xBA"
              "1 \xE2\x82\xAC \xF0\x9F\x98\x80");
    // Empty and absent must be told apart: an empty value still exists, while passing a null
    // pointer removes the variable.
    SetEnvironmentVariableW(L"TESSAL_EMPTY_PROBE", L"");
    EXPECT_TRUE(win32::EnvironmentVariableExists(L"TESSAL_EMPTY_PROBE"));
    SetEnvironmentVariableW(L"TESSAL_EMPTY_PROBE", nullptr);
    EXPECT_FALSE(win32::EnvironmentVariableExists(L"TESSAL_EMPTY_PROBE"));
    // The result is logical * dpi / 96 rounded down: 1280 at 168 dpi gives 2240, and 10 at 120 dpi
    // gives 12.5 and so 12.
    const std::tuple<int, unsigned, int> cases[] = {{10, 144, 15}, {1280, 144, 1920}, {720, 144, 1080},
                                                    {10, 120, 12}, {1280, 120, 1600}, {720, 120, 900},
                                                    {10, 96, 10},  {1280, 168, 2240}};
    for (const auto& [logical, dpi, px] : cases) EXPECT_EQ(win32::scaled(logical, dpi), px) << logical << "@" << dpi;
}

TEST(LauncherWin32, WorkerArgumentsSurviveTheCommandLine) {
    // These are the hard cases for Windows quoting. An empty argument vanishes unless quoted, and
    // backslashes count double only before a quote, so a trailing one must not swallow the closing
    // quote. Two backslashes and a quote have to be written as five backslashes and the quote.
    const std::wstring args[] = {L"plain",
                                 L"with space",
                                 L"",
                                 L"quote\"inside",
                                 L"trail\\",
                                 L"back\\\\\"q",
                                 L"C:\\Program Files\\Tessal\\",
                                 L"\\\\server\\share"};
    std::wstring cmd = L"tessal.exe";
    for (const auto& a : args) cmd += L" " + worker::detail::quote_argument(a);
    int argc = 0;
    // Windows' own parser undoes the quoting, so the test checks the round trip and not one
    // particular spelling.
    LPWSTR* argv = CommandLineToArgvW(cmd.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    // One more than the list, for the program name in front; that is also why argv[i] is compared
    // with args[i - 1].
    ASSERT_EQ(argc, static_cast<int>(std::size(args)) + 1);
    for (int i = 1; i < argc; ++i) EXPECT_EQ(std::wstring(argv[i]), args[i - 1]) << i;
    // The pointers and their strings are one allocation, released by a single call.
    LocalFree(argv);
}

TEST(LauncherWin32, ClassStaysRegisteredUntilTheLastWindowObjectGoes) {
    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    // Asks Windows afresh at each call instead of trusting the window objects' own state. The
    // class is looked up under this program's module.
    auto registered = [&] { return GetClassInfoExW(GetModuleHandleW(nullptr), win32::WINDOW_CLASS, &info) != 0; };
    auto first = std::make_unique<win32::Win32Window>();
    auto second = std::make_unique<win32::Win32Window>();
    ASSERT_TRUE(first->OpenWindow(L"one", {0, 0}, {200, 100}));
    ASSERT_TRUE(second->OpenWindow(L"two", {5, 5}, {200, 100}));
    EXPECT_TRUE(registered());
    // The first object goes while the second still has a window open, so the class must outlive
    // the object that was opened first.
    first.reset();
    EXPECT_TRUE(registered()) << "the second window still uses the class";
    EXPECT_NE(second->handle(), nullptr);
    // With the last object gone the class must be gone too, leaving the name free to be registered
    // again.
    second.reset();
    EXPECT_FALSE(registered());
}
