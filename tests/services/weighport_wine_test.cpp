// The scale over the comm API: scripts/test-windows joins two pseudo-terminals
// (socat) and maps them to two COM ports of the wine prefix; the test plays
// the scale on one and the station reads the other as a serial port.
#include <gtest/gtest.h>

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "services/weighport.hpp"

namespace wp = tessal::services::weighport;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct ComPair {
    std::string station, scale;
};

// Splits the variable at its first comma: "COM5,COM6" gives COM5 to the station and COM6 to the
// scale. An unset variable or one without a comma gives nothing, and the tests of the fixture are
// skipped.
std::optional<ComPair> com_pair() {
    const char* v = std::getenv("TESSAL_WINE_COM_PAIR");
    if (!v) return std::nullopt;
    std::string s(v);
    auto comma = s.find(',');
    if (comma == std::string::npos) return std::nullopt;
    return ComPair{s.substr(0, comma), s.substr(comma + 1)};
}

// The scale's end, opened through the same comm API.
class ScaleEnd {
public:
    explicit ScaleEnd(const std::string& com) {
        // The device prefix is needed for ports from COM10 on, which Windows does not open by
        // their bare name. Widening char by char holds for ASCII names only.
        std::wstring name = L"\\\\.\\" + std::wstring(com.begin(), com.end());
        // No sharing, so this end has the port to itself, and no overlapped flag, so each write
        // returns when it is done.
        h_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // The order matters: the writer uses the handle until it is joined, so the handle is closed
    // last.
    ~ScaleEnd() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    bool open() const { return h_ != INVALID_HANDLE_VALUE; }
    void write(const std::string& s) {
        // WriteFile requires a place for the count when no OVERLAPPED is given.
        DWORD n = 0;
        WriteFile(h_, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
    }
    // `frames` over and over, `gap` apart, until the end goes.
    void stream(std::vector<std::string> frames, std::chrono::milliseconds gap) {
        // To be called once for each object: assigning to a std::thread that is still joinable
        // ends the program.
        writer_ = std::thread([this, frames = std::move(frames), gap] {
            while (!stop_)
                for (const auto& f : frames) {
                    if (stop_) return;
                    write(f);
                    std::this_thread::sleep_for(gap);
                }
        });
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

}  // namespace

TEST(WeighportWin, SerialErrorsNameTheSystemsCode) {
    // A missing port fails to open; the null device opens but is no serial line.
    const struct {
        const char* port;
        // A regular expression, which has to match the whole message. The missing port may give
        // code 2 or 3, file or path not found; for the null device any code but zero will do.
        const char* text;
    } cases[] = {
        {"COM199", R"(could not open port COM199: \[WinError [23]\])"},
        {"NUL", R"(could not configure port NUL: \[WinError [1-9][0-9]*\])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        try {
            wp::open_serial({{"port", c.port}});
            ADD_FAILURE() << "opened";
        } catch (const wp::SerialError& e) {
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(c.text))) << e.what();
        }
    }
}

class WeighportCom : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = com_pair();
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on pair_
        // being filled.
        if (!pair) GTEST_SKIP() << "TESSAL_WINE_COM_PAIR names no COM ports (scripts/test-windows sets it)";
        pair_ = *pair;
    }
    ComPair pair_;
};

TEST_F(WeighportCom, OpensTheComPortWithTheStoredSettings) {
    auto port = wp::open_serial({{"port", pair_.station}, {"baudrate", "19200"}, {"stopbits", 2}}, 1.0);
    ASSERT_TRUE(port->is_open());
    EXPECT_EQ(port->name(), pair_.station);
    DCB d{};
    // GetCommState expects the structure's size to be set before the call.
    d.DCBlength = sizeof d;
    // The port hands out a descriptor of the C runtime; the comm API needs the system handle
    // behind it.
    ASSERT_TRUE(GetCommState(reinterpret_cast<HANDLE>(::_get_osfhandle(port->fd())), &d));
    EXPECT_EQ(d.BaudRate, 19200u);
    EXPECT_EQ(d.StopBits, TWOSTOPBITS);
    // Closed before the probe, because Windows gives a serial port to one opener at a time.
    port->close();
    EXPECT_EQ(wp::probe_serial_port({{"port", pair_.station}}), pair_.station);
    EXPECT_THROW(wp::open_serial({{"port", pair_.station}, {"baudrate", 12345}}), wp::SerialError);
    try {
        wp::open_serial({{"port", "COM199"}});
        ADD_FAILURE() << "COM199 opened";
    } catch (const wp::SerialError& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found) << e.what();
    }
}

TEST_F(WeighportCom, ReadsTheLastFrameOfAStreamingScale) {
    json cfg = {{"port", pair_.station}};
    ScaleEnd scale(pair_.scale);
    ASSERT_TRUE(scale.open());
    scale.stream({"ST,GS,+  1.250kg\r\n", "ST,GS,+  1.260kg\r\n", "US,GS,+  1.270kg\r\n"}, 20ms);
    double w = wp::read_latest_weight(cfg, 1.0);
    // The stream never pauses for longer than 20 ms, and which frame comes last depends on timing.
    EXPECT_TRUE(w == 1.25 || w == 1.26 || w == 1.27) << w;
}

TEST_F(WeighportCom, NoFrameWithinTheTimeout) {
    json cfg = {{"port", pair_.station}};
    ScaleEnd scale(pair_.scale);
    ASSERT_TRUE(scale.open());
    // Without a line end the pieces stay one unfinished line, so no number in it counts.
    scale.stream({"12.5 "}, 50ms);
    try {
        wp::read_latest_weight(cfg, 1.0);
        ADD_FAILURE() << "a weight without a line end";
    } catch (const wp::SerialError& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::timeout);
        EXPECT_EQ(std::string(e.what()), "no weight frame from " + pair_.station + " within 1.0s");
    }
}
