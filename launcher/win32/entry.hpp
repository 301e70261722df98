#pragma once
// Process set-up of the Windows launcher: the library search, the console,
// the command line as UTF-8 and the environment test.
#include <windows.h>

#include <string>
#include <vector>

namespace tessal::launcher::win32 {

// From here on, libraries load only from the program's own folder and the
// system folder: never from the current folder or PATH.
bool restrict_library_search();

// Attaches to the parent's console; without one, opens a console only when a
// debugger is attached. Standard streams that already lead somewhere (a pipe
// or file the parent handed over) are kept.
void attach_console();
void OpenDebugConsole();

std::string ToUtf8(const wchar_t* text);
// The command line's arguments after the program path, as UTF-8; an argument
// that cannot be converted stays in its place as "".
std::vector<std::string> EntryArgumentsUtf8();
// The whole command line as UTF-8 (program path included).
std::vector<std::string> CommandLineUtf8();
// Whether the variable is defined; an empty value counts as defined.
bool EnvironmentVariableExists(const wchar_t* name);

}  // namespace tessal::launcher::win32
