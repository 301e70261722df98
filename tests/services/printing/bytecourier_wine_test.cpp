// The raw transports' Windows road against real peers under wine: a loopback
// printer, a file behind a device path and the COM pair of scripts/test-windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <regex>
#include <thread>

#include "core/error.hpp"
#include "services/printing/bytecourier.hpp"
#include "tests/fixtures/tcp_capture.hpp"

namespace bc = tessal::services::printing::bytecourier;
using namespace std::chrono_literals;

namespace {

// The length comes from the view, so a std::string argument keeps its NUL bytes, while a plain
// literal ends at its first NUL.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(BytecourierWine, NetworkPrinterGetsEveryByte) {
    tessal::tests::TcpCapture printer;
    std::string job(300000, '\0');
    // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so NUL, line feed
    // and the control bytes are each in the job. A transport that translated or cut at one of them
    // would fail the comparison.
    for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7);
    auto label = bc::send_escpos_raw(bytes(job), {.device_identifier = printer.endpoint(), .timeout = 10});
    EXPECT_EQ(label, printer.endpoint());
    EXPECT_EQ(printer.wait_first(10s), job);
}

TEST(BytecourierWine, ATalkativePrinterDoesNotHoldTheJob) {
    tessal::tests::TcpCapture printer({.greeting = "\x14\x00\x00\x0f"});
    auto label = bc::send_escpos_raw(bytes("\x1b@hello\n"), {.device_identifier = printer.endpoint(), .timeout = 5});
    EXPECT_EQ(label, printer.endpoint());
    EXPECT_EQ(printer.wait_first(10s), "\x1b@hello\n");
}

TEST(BytecourierWine, APrinterThatDropsTheRestFailsTheJob) {
    // The rest cannot all sit in buffers when the printer closes: the system
    // here tells nothing of what the printer acknowledged, so a job handed
    // over whole before a close would read as taken.
    tessal::tests::TcpCapture printer({.receive_buffer = 4096, .close_after = 1000});
    const std::string job(16 << 20, 'x');
    EXPECT_THROW(bc::send_escpos_raw(bytes(job), {.device_identifier = printer.endpoint(), .timeout = 10}),
                 tessal::Error);
}

TEST(BytecourierWine, AStalledJobSaysWhatThePrinterMayStillPrint) {
    // Out of paper past the time-out, then reading again; it greets, and its
    // unread status bytes must not turn our close into a reset.
    tessal::tests::TcpCapture printer({.receive_buffer = 4096, .greeting = "\x14", .stop_after = 1});
    std::string job(16u << 20, '\0');
    // Steps of 7 make neighbouring bytes differ (3, 10, 17, ...), so a byte lost or doubled within
    // the part that arrives shows in the comparison with the job's start.
    for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7 + 3);
    // Declared outside the try block because the match results below point into this string and
    // must not outlive it.
    std::string message;
    try {
        bc::send_escpos_raw(bytes(job), {.device_identifier = printer.endpoint(), .timeout = 1});
        // This records a failure but does not leave the test; message then stays empty and the
        // ASSERT on the pattern ends it.
        ADD_FAILURE() << "a stalled job was reported as printed";
    } catch (const tessal::Error& e) {
        message = e.what();
        EXPECT_TRUE(e.is_timeout());
    }
    std::smatch m;
    // The match must be an ASSERT: without one, m[1] is empty and std::stoull would throw. The
    // first group is the count handed over, the second the size of the job, here 16777216.
    ASSERT_TRUE(
        std::regex_match(message, m,
                         std::regex("Network RAW failed 127\\.0\\.0\\.1:" + std::to_string(printer.port()) +
                                    R"(: Connection timed out; (\d+) of the job's (\d+) bytes are on their )"
                                    R"(way to the printer, which may still print them once it takes data again)")))
        << message;
    const std::size_t handed = std::stoull(m[1]);
    EXPECT_EQ(std::stoull(m[2]), job.size());
    EXPECT_GT(handed, 0u);
    // The printer has to read again before the wait below, since the bytes already handed over
    // still have to reach it.
    printer.resume();
    const std::string got = printer.wait_first(60s);
    // The reported count must be exact, not an estimate. If the message said 70000, the printer
    // must end up with the first 70000 bytes of the job, no more and no fewer.
    EXPECT_EQ(got.size(), handed);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(got == job.substr(0, handed)) << "the bytes that arrived are not the job's";
}

TEST(BytecourierWine, RefusedConnectionIsRefused) {
    const std::string target = "127.0.0.1:" + std::to_string(tessal::tests::TcpCapture::unused_port());
    try {
        bc::send_escpos_raw(bytes("x"), {.device_identifier = target, .timeout = 3});
        ADD_FAILURE() << "sent to a closed port";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::refused) << e.what();
        // rfind with position 0 only tests the prefix: it gives 0 when the message starts with
        // this text and npos otherwise. What follows the target is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Network RAW failed " + target, 0), 0u) << e.what();
    }
}

// The connection begun before the job exists carries it; one begun towards a
// closed port fails at the send as a late one does; one left unsent closes
// without a byte.
TEST(BytecourierWine, EarlyConnectionsCarryOrLeaveTheJob) {
    tessal::tests::TcpCapture printer;
    {
        bc::EarlySend out({.device_identifier = printer.endpoint(), .timeout = 10});
        EXPECT_TRUE(out.early());
        // Waits for the accept before the scope ends, so the printer has really seen a connection
        // when the unsent EarlySend is destroyed.
        ASSERT_TRUE(printer.wait_accepted(1, 10s));
    }
    EXPECT_EQ(printer.wait_first(10s), "");
    {
        bc::EarlySend out({.device_identifier = printer.endpoint(), .timeout = 10});
        EXPECT_EQ(out.send(bytes("\x1b@early\n")), printer.endpoint());
    }
    // Both connections are checked together: the abandoned one stays empty and the job arrives
    // whole on the second, not split between them.
    EXPECT_EQ(printer.wait_closed(2, 10s), (std::vector<std::string>{"", "\x1b@early\n"}));
    const std::string target = "127.0.0.1:" + std::to_string(tessal::tests::TcpCapture::unused_port());
    // Constructed outside the try block, so a refusal thrown here would fail the test. The error
    // has to wait until send.
    bc::EarlySend refused({.device_identifier = target, .timeout = 3});
    try {
        refused.send(bytes("x"));
        ADD_FAILURE() << "sent to a closed port";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::refused) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("Network RAW failed " + target, 0), 0u) << e.what();
    }
}

TEST(BytecourierWine, DevicePathIsWrittenAndNeverCreated) {
    // The process id keeps runs that overlap in the same temp directory apart.
    auto dir = std::filesystem::temp_directory_path() / ("tessal-bc-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(dir);
    auto dev = dir / "lp0";
    // Creates the empty file first, because send_file is expected to open only a path that exists.
    std::ofstream(dev).close();
    EXPECT_EQ(bc::detail::send_file(dev.string(), bytes("\x1b@abc"), 5), dev.string());
    // Binary mode matters on Windows, where text mode would turn CR LF into LF and stop at a
    // Ctrl-Z byte.
    std::ifstream in(dev, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "\x1b@abc");
    // Windows may refuse to delete a file that is still open, so the reader is closed before
    // remove_all.
    in.close();
    auto missing = dir / "lp1";
    try {
        bc::detail::send_file(missing.string(), bytes("x"), 5);
        ADD_FAILURE() << "wrote a missing device";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found) << e.what();
    }
    // The error kind alone would not show a file created on the way to the failure.
    EXPECT_FALSE(std::filesystem::exists(missing));
    std::filesystem::remove_all(dir);
}

TEST(BytecourierWine, ComPortCarriesTheJob) {
    const char* pair = std::getenv("TESSAL_WINE_COM_PAIR");
    if (!pair) GTEST_SKIP() << "TESSAL_WINE_COM_PAIR names no COM ports (scripts/test-windows sets it)";
    std::string s(pair);
    // The variable holds two names split by a comma: "COM5,COM6" gives station COM5, which the
    // courier writes to, and peer COM6, which the test reads.
    std::string station = s.substr(0, s.find(',')), peer = s.substr(s.find(',') + 1);
    // The device prefix is needed for ports from COM10 up, which CreateFileW does not find by bare
    // name.
    std::wstring peer_name = L"\\\\.\\" + std::wstring(peer.begin(), peer.end());
    // The reading end is opened before the job is sent, so it can be purged and given its
    // time-outs first.
    HANDLE h = CreateFileW(peer_name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Drops bytes left over from earlier use of the port, which would otherwise land in front of
    // the job.
    PurgeComm(h, PURGE_RXCLEAR);
    COMMTIMEOUTS t{};
    // Limits each ReadFile to 5000 ms. A read that times out succeeds with n at 0, which ends the
    // loop below instead of hanging the test when bytes are missing.
    t.ReadTotalTimeoutConstant = 5000;
    SetCommTimeouts(h, &t);
    const std::string job =
        "\x1b@line\n\x1d"
        "V\x00";
    EXPECT_EQ(bc::send_escpos_raw(
                  bytes(job), {.device_identifier = station, .device_parameter = {{"baudrate", 19200}}, .timeout = 5}),
              station);
    std::string got;
    char buf[64];
    DWORD n = 0;
    while (got.size() < job.size() && ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
    CloseHandle(h);
    EXPECT_EQ(got, job);
}
