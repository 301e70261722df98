// The log's console copy on a Windows console: Chinese text reads right
// whatever the console's output code page, as on a real machine (437 on an
// English Windows); a redirected stream still takes the UTF-8 bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "core/logging.hpp"

namespace lg = tessal::core::logging;

namespace {

// Standard error leads to `to` while the object lives.
class StderrOn {
public:
    // Descriptor 2 is duplicated before it is replaced, since _dup2 closes the old target. The
    // flush comes first so that text already buffered goes to the old stream.
    explicit StderrOn(int to) : saved_(_dup(2)) {
        std::fflush(stderr);
        _dup2(to, 2);
    }
    // Flushes while descriptor 2 still leads to the target, then restores it; the other way round,
    // buffered text would land on the original stream.
    ~StderrOn() {
        std::fflush(stderr);
        _dup2(saved_, 2);
        _close(saved_);
    }

private:
    int saved_;
};

// Calls the handler directly, past any logger. The record's level is left at its default, which
// both tests expect to print as INFO.
void log_through_console_handler(const std::string& message) {
    lg::ConsoleHandler handler;
    lg::Record record;
    record.name = "console.test";
    record.message = message;
    handler.handle(record);
}

// The same text in both encodings; change them together. Code page 437 has neither the Chinese
// characters nor the euro sign.
const char* const MESSAGE = "价格 €1,50 — 收银台 ok";
const wchar_t* const MESSAGE_W = L"价格 €1,50 — 收银台 ok";

}  // namespace

TEST(ConsoleLog, ChineseReadsRightOnAConsoleOfAnotherCodePage) {
    // A process can have only one console, so AllocConsole would fail while an inherited one is
    // attached.
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    ASSERT_TRUE(SetConsoleOutputCP(437));
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    HANDLE writer = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    // The descriptor takes over the writer handle, so _close(fd) closes it and no CloseHandle
    // follows. The screen handle is separate and stays open for reading back.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_WRONLY);
    ASSERT_GE(fd, 0);
    {
        StderrOn console(fd);
        log_through_console_handler(MESSAGE);
    }
    _close(fd);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &info));
    // Covers the full rows from the top down to the cursor: 80 columns with the cursor on row 1
    // give 160 cells. Read as one stretch, a message that wraps is still found.
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwCursorPosition.Y + 1);
    std::wstring shown(cells, L' ');
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), cells, COORD{0, 0}, &read));
    shown.resize(read);
    CloseHandle(screen);
    FreeConsole();
    EXPECT_NE(shown.find(L"INFO console.test: " + std::wstring(MESSAGE_W)), std::wstring::npos)
        << "the console shows: " << std::string(shown.begin(), shown.end());
}

TEST(ConsoleLog, RedirectedStreamTakesTheBytes) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    const std::wstring path = std::wstring(tmp) + L"tessal-console-" + std::to_wstring(GetCurrentProcessId());
    // Binary mode keeps the bytes as written, and truncation clears a leftover file of the same
    // name.
    const int fd = _wopen(path.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
    ASSERT_GE(fd, 0);
    {
        StderrOn file(fd);
        log_through_console_handler(MESSAGE);
    }
    _close(fd);
    FILE* in = _wfopen(path.c_str(), L"rb");
    ASSERT_NE(in, nullptr);
    std::string bytes(4096, '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    std::fclose(in);
    _wremove(path.c_str());
    EXPECT_NE(bytes.find(std::string("INFO console.test: ") + MESSAGE), std::string::npos) << bytes;
}
