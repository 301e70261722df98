// A scratch program for the Windows tests, copied under the name a test needs
// (a browser, wmic, taskkill): it appends its process id to "<self>.pids" and
// each argument on a line of "<self>.args", writes its environment to
// "<self>.env", prints "<self>.out" when there is one, then ends with the code
// held in "<self>.exit", or stays 30 seconds when there is none.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string slurp(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));

    std::ofstream((self + L".pids").c_str(), std::ios::app) << GetCurrentProcessId() << "\n";
    {
        // Whole lines appear at once: a reader never sees half of them.
        std::string lines = slurp(self + L".args");
        for (int i = 1; i < argc; ++i) lines += utf8(argv[i]) + "\n";
        std::ofstream((self + L".args.part").c_str(), std::ios::binary) << lines;
        MoveFileExW((self + L".args.part").c_str(), (self + L".args").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    if (wchar_t* block = GetEnvironmentStringsW()) {
        std::ofstream env((self + L".env").c_str(), std::ios::binary);
        for (const wchar_t* e = block; *e; e += wcslen(e) + 1) env << utf8(e) << "\n";
        FreeEnvironmentStringsW(block);
    }
    const std::string out = slurp(self + L".out");
    if (!out.empty()) {
        _setmode(_fileno(stdout), _O_BINARY);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    const std::string code = slurp(self + L".exit");
    if (!code.empty()) return std::stoi(code);
    Sleep(30000);
    return 0;
}
