// Stands in for powershell.exe in the notification tests: writes the
// -Command script it was given and the text of the toast file that script
// reads (its single-quoted path taken as PowerShell reads it) to the file
// named by FAKE_PS_LOG, and exits with FAKE_PS_EXIT.
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

static std::string narrow(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

int wmain(int argc, wchar_t** argv) {
    std::string script = argc > 0 ? narrow(argv[argc - 1]) : "";
    std::string args;
    for (int i = 1; i < argc - 1; ++i) args += narrow(argv[i]) + " ";
    std::string path;
    const std::string open = "ReadAllText('";
    if (auto at = script.find(open); at != std::string::npos) {
        for (std::size_t i = at + open.size(); i < script.size(); ++i) {
            if (script[i] == '\'') {
                if (i + 1 < script.size() && script[i + 1] == '\'') {
                    path += '\'';
                    ++i;
                    continue;
                }
                break;
            }
            path += script[i];
        }
    }
    int wn = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wpath(wn > 0 ? wn - 1 : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wpath.data(), wn);
    std::ifstream in(wpath.c_str(), std::ios::binary);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const char* log = std::getenv("FAKE_PS_LOG")) {
        std::ofstream out(log, std::ios::binary);
        out << args << "\n" << script << "\n" << xml;
    }
    const char* code = std::getenv("FAKE_PS_EXIT");
    return code ? std::atoi(code) : 0;
}
