// Stands in for powershell.exe in the notification and printing tests: writes
// the -Command script it was given and the text of the toast file that script
// reads (its single-quoted path taken as PowerShell reads it) to the file
// named by FAKE_PS_LOG, and exits with FAKE_PS_EXIT.
// For the printing scripts, which get their values from the environment: each
// call appends "args:", "script:" and a "NAME=value" line for each variable
// named in FAKE_PS_VARS (";" between names), and "NAME names a file" when its
// value is one, to the file named by FAKE_PS_CALLS; FAKE_PS_OUT and FAKE_PS_ERR
// are written to standard output and error; FAKE_PS_HANG makes it stay a
// minute, for the callers' time-outs.
#include <windows.h>

#include <cstdio>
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
    if (const wchar_t* calls = _wgetenv(L"FAKE_PS_CALLS"); calls && *calls) {
        std::string record = "args: " + args + "\nscript: " + script + "\n";
        std::wstring names = _wgetenv(L"FAKE_PS_VARS") ? _wgetenv(L"FAKE_PS_VARS") : L"";
        for (std::size_t start = 0; start < names.size();) {
            std::size_t end = names.find(L';', start);
            if (end == std::wstring::npos) end = names.size();
            const std::wstring name = names.substr(start, end - start);
            if (const wchar_t* v = name.empty() ? nullptr : _wgetenv(name.c_str())) {
                record += narrow(name.c_str()) + "=" + narrow(v) + "\n";
                const DWORD attributes = GetFileAttributesW(v);
                if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                    record += narrow(name.c_str()) + " names a file\n";
            }
            start = end + 1;
        }
        std::ofstream(calls, std::ios::binary | std::ios::app) << record;
    }
    if (const char* out = std::getenv("FAKE_PS_OUT"); out && *out) std::fputs(out, stdout);
    if (const char* err = std::getenv("FAKE_PS_ERR"); err && *err) std::fputs(err, stderr);
    if (const char* hang = std::getenv("FAKE_PS_HANG"); hang && *hang) Sleep(60000);
    const char* code = std::getenv("FAKE_PS_EXIT");
    return code ? std::atoi(code) : 0;
}
