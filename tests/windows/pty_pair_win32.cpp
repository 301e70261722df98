// The serial peer of the tests under wine. scripts/test-windows joins pairs of
// pseudo-terminals (socat) and maps both ends of each to COM ports: the
// station opens one end by name, the test plays the device on the other
// through the comm API. A pair serves one PtyPair at a time, across the test
// programs ctest runs side by side (a named semaphore), and what an earlier
// holder left in the device's end is thrown away.
#include "tests/fixtures/pty_pair.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace tessal::tests {

namespace {

struct ComPair {
    std::string station, device;
};

// TESSAL_WINE_SCALE_PAIRS: "COM11,COM12;COM13,COM14", station end first.
std::vector<ComPair> com_pairs() {
    std::vector<ComPair> out;
    const char* v = std::getenv("TESSAL_WINE_SCALE_PAIRS");
    std::string s = v ? v : "";
    std::size_t at = 0;
    while (at < s.size()) {
        auto end = std::min(s.find(';', at), s.size());
        auto item = s.substr(at, end - at);
        auto comma = item.find(',');
        if (comma != std::string::npos) out.push_back({item.substr(0, comma), item.substr(comma + 1)});
        at = end + 1;
    }
    return out;
}

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Reads return what came within `read_ms` (at least a byte); a write the
// joined end does not take within a second fails.
void set_timeouts(HANDLE h, DWORD read_ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = std::max<DWORD>(1, read_ms);
    t.WriteTotalTimeoutConstant = 1000;
    SetCommTimeouts(h, &t);
}

}  // namespace

PtyPair::PtyPair() {
    const auto pairs = com_pairs();
    if (pairs.empty())
        throw std::runtime_error("TESSAL_WINE_SCALE_PAIRS names no COM pairs (scripts/test-windows sets it)");
    std::vector<HANDLE> sems;
    for (const auto& p : pairs)
        sems.push_back(CreateSemaphoreW(nullptr, 1, 1, (L"tessal-com-pair-" + wide(p.station)).c_str()));
    // The first pair free, waiting for one while others hold them all.
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(sems.size()), sems.data(), FALSE, 60000);
    const std::size_t got = r - WAIT_OBJECT_0;
    if (got >= sems.size()) {
        for (HANDLE h : sems) CloseHandle(h);
        throw std::runtime_error("no free COM pair within 60 s");
    }
    for (std::size_t i = 0; i < sems.size(); ++i)
        if (i != got) CloseHandle(sems[i]);
    claim_ = sems[got];

    const auto& pair = pairs[got];
    HANDLE h = CreateFileW((L"\\\\.\\" + wide(pair.device)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ReleaseSemaphore(claim_, 1, nullptr);
        CloseHandle(claim_);
        throw std::runtime_error("cannot open " + pair.device + ": error " + std::to_string(GetLastError()));
    }
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    set_timeouts(h, 1);
    master_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    slave_path_ = pair.station;
}

PtyPair::~PtyPair() {
    if (master_ >= 0) ::_close(master_);
    ReleaseSemaphore(claim_, 1, nullptr);
    CloseHandle(claim_);
}

bool PtyPair::write(const std::string& bytes) {
    if (master_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(handle_of(master_), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) ||
            n == 0)
            return false;
        done += n;
    }
    return true;
}

namespace {

template <typename Done>
std::string read_while(int fd, std::chrono::milliseconds timeout, Done done) {
    std::string out;
    const HANDLE h = handle_of(fd);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(out)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        set_timeouts(h, static_cast<DWORD>(left.count()));
        char buf[512];
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) break;
        out.append(buf, n);
    }
    return out;
}

}  // namespace

std::string PtyPair::read(std::size_t want, std::chrono::milliseconds timeout) {
    return read_while(master_, timeout, [want](const std::string& s) { return s.size() >= want; });
}

std::string PtyPair::read_until(const std::string& terminator, std::chrono::milliseconds timeout) {
    return read_while(master_, timeout, [&](const std::string& s) { return s.find(terminator) != std::string::npos; });
}

}  // namespace tessal::tests
