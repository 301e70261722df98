// The rules around a Windows RAW delivery that hold on every system.
#include "services/printing/spoolerdirect.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "services/printing/bytecourier.hpp"

namespace direct = tessal::services::printing::spoolerdirect;
namespace winraw = tessal::services::printing::bytecourier::detail;

// A text counts as a rejection by its pattern, not by one word. ERROR|PRINTING inside a
// rejected-job message counts, ERROR|DELETED in the same message does not, and neither does the
// bare lowercase pair.
TEST(SpoolerDirect, RejectionPatterns) {
    const std::pair<const char*, bool> cases[] = {
        {"Printer rejected job on POS: 0x2012 (ERROR|PRINTING|RETAINED)", true},
        {"Printer rejected job on POS: 0x12 (ERROR|PRINTING)", true},
        {"Print Job Timed Out on POS: 0x8 (SPOOLING)", true},
        {"Windows RAW timed out: POS", true},
        {"打印超时", true},
        {"state error|printing", false},
        {"OpenPrinter failed: POS", false},
        {"Printer rejected job on POS: 0x102 (ERROR|DELETED)", false},
    };
    for (const auto& [text, reject] : cases) EXPECT_EQ(winraw::is_spool_reject(text), reject) << text;
}

// The wait is bytes / 8000 seconds, held between 8 and 45. So 64000 bytes sits exactly on the
// floor, 100000 gives 12.5, and 360000 reaches the cap.
TEST(SpoolerDirect, JobWaitGrowsWithTheJob) {
    const std::pair<std::size_t, double> cases[] = {{0, 8},         {1000, 8},    {64000, 8},
                                                    {100000, 12.5}, {360000, 45}, {1000000, 45}};
    for (const auto& [bytes, seconds] : cases) EXPECT_DOUBLE_EQ(winraw::job_wait_timeout(bytes), seconds) << bytes;
}

// Outer spaces and trailing colons go before the device prefix is added, and a name that already
// starts with two backslashes stays as it is.
TEST(SpoolerDirect, PortDevicePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"USB001", "\\\\.\\USB001"},
        {" COM1: ", "\\\\.\\COM1"},
        {"LPT1::", "\\\\.\\LPT1"},
        {"\\\\server\\pos", "\\\\server\\pos"},
        {":::", ""},
        {"  ", ""},
    };
    for (const auto& [port, device] : cases) EXPECT_EQ(winraw::port_device_path(port), device) << port;
    const std::uint8_t bytes[] = {0x1b, 0x40};
    try {
        // ":::" shrinks to an empty name, so the call must throw before a device is opened.
        winraw::send_win_port(":::", bytes);
        ADD_FAILURE() << "no error";
    } catch (const tessal::Error& e) {
        EXPECT_STREQ(e.what(), "Windows printer port is empty");
        EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
    }
}

// Both refusals carry the same words on a system without winspool, which shows that the arguments
// are checked before the spooler is loaded.
TEST(SpoolerDirect, EmptyQueueOrDataIsRefusedBeforeTheSpooler) {
    const std::uint8_t bytes[] = {0x1b, 0x40};
    struct Case {
        std::string printer;
        std::span<const std::uint8_t> data;
        const char* message;
    };
    const Case cases[] = {
        {"", bytes, "Windows RAW requires a printer queue name"},
        {"POS", {}, "ESC/POS data is empty"},
    };
    for (const auto& c : cases) {
        try {
            direct::write_raw(c.printer, c.data);
            ADD_FAILURE() << "no error";
        } catch (const tessal::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
        }
    }
}
