// The child program of the Windows process tests: what sh, printf and sleep
// do for the Linux ones.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) std::cout << argv[i] << '|';
        return 0;
    }
    if (mode == "io") {
        std::string line;
        std::getline(std::cin, line);
        std::cout << "out:" << line << "\n";
        std::cerr << "err\n";
        return 3;
    }
    if (mode == "env") {
        for (int i = 2; i < argc; ++i) {
            const char* v = std::getenv(argv[i]);
            std::cout << (v ? v : "gone") << (i + 1 < argc ? "-" : "\n");
        }
        return 0;
    }
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "tree") {
        // A grandchild that keeps our output pipe open, then a long wait
        // (ten minutes each: only the caller's time-out ends them sooner).
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep 600000";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 9;
        std::cout << pi.dwProcessId << std::endl;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 0;
    }
    if (mode == "lend") {
        // Hands a copy of our output pipe to the process argv[2] names (one
        // outside our job), so that it stays open after we are ended.
        HANDLE other = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(std::atoi(argv[2])));
        HANDLE copy = nullptr;
        if (!other || !DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), other, &copy, 0, FALSE,
                                       DUPLICATE_SAME_ACCESS))
            return 9;
        std::cout << "lent" << std::endl;
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    return 2;
}
