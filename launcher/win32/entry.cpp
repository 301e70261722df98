/*
 * Sets up process-wide Windows state for the launcher and hands it text as UTF-8. The entry point
 * in main.cpp restricts library loading first, reads the whole command line to spot a worker
 * child, and only then attaches a console, so a worker never goes through the stream reopening.
 * Both argument lists come from one splitter that converts through ToUtf8, where a failed
 * conversion yields an empty string.
 */
#include "launcher/win32/entry.hpp"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>

namespace tessal::launcher::win32 {

namespace {

bool handle_leads_somewhere(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

void reopen_on_console(bool keep_out, bool keep_err) {
    FILE* f = nullptr;
    if (!keep_out && freopen_s(&f, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (!keep_err && freopen_s(&f, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
    std::cout.clear();
    std::cerr.clear();
}

std::vector<std::string> split_command_line(bool with_program) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return {};
    std::vector<std::string> out;
    for (int i = with_program ? 0 : 1; i < argc; ++i) out.push_back(ToUtf8(argv[i]));
    LocalFree(argv);
    return out;
}

}  // namespace

bool restrict_library_search() {
    // Takes the current folder out of the search of every later load, then
    // limits the default search to the program's folder and the system folder.
    SetDllDirectoryW(L"");
    return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
}

void attach_console() {
    const bool keep_out = handle_leads_somewhere(STD_OUTPUT_HANDLE);
    const bool keep_err = handle_leads_somewhere(STD_ERROR_HANDLE);
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        reopen_on_console(keep_out, keep_err);
        return;
    }
    if (IsDebuggerPresent()) OpenDebugConsole();
}

void OpenDebugConsole() {
    if (!AllocConsole()) return;
    reopen_on_console(false, false);
}

std::string ToUtf8(const wchar_t* text) {
    if (!text) return {};
    // With length -1 the count includes the terminator: "ab" gives 3, so the string gets 2 bytes
    // and the second call converts just the 2 characters. A count of 0 means failure, such as an
    // unpaired surrogate, and 1 means empty text.
    int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 1) return {};
    std::string out(static_cast<std::size_t>(needed - 1), '\0');
    int length = static_cast<int>(wcslen(text));
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), needed - 1, nullptr, nullptr) == 0)
        return {};
    return out;
}

std::vector<std::string> EntryArgumentsUtf8() { return split_command_line(false); }

std::vector<std::string> CommandLineUtf8() { return split_command_line(true); }

bool EnvironmentVariableExists(const wchar_t* name) {
    // A zero length alone does not prove the variable is missing, so the last error decides;
    // clearing it first keeps an older code from being read.
    SetLastError(ERROR_SUCCESS);
    if (GetEnvironmentVariableW(name, nullptr, 0) != 0) return true;
    return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace tessal::launcher::win32
