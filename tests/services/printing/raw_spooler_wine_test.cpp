// RAW delivery to a Windows queue against wine's spooler: the bytes arrive
// exactly once, a missing printer fails cleanly.
#include "services/printing/bytecourier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/error.hpp"
#include "services/printing/spoolerdirect.hpp"
#include "tests/windows/wine_printer.hpp"

namespace winraw = tessal::services::printing::bytecourier::detail;

namespace {

// Since 7 shares no factor with 256, i * 7 cut to a byte runs through all 256 values and repeats
// after 256 bytes, so a changed or lost byte shows in the comparison. The first two bytes, 0 and 7
// by that rule, become ESC @, the printer's reset command.
std::vector<std::uint8_t> job_bytes() {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    bytes[0] = 0x1b;
    bytes[1] = 0x40;
    return bytes;
}

}  // namespace

TEST(RawSpoolerWine, WaitedJobArrivesExactlyOnce) {
    tessal::testing::WinePrinter printer(L"TessalRaw");
    auto bytes = job_bytes();
    EXPECT_EQ(winraw::send_win_raw(printer.name(), bytes, "receipt 1", true), printer.name());
    EXPECT_EQ(printer.received(), bytes) << "the job reaches the port whole";
    // The record is emptied first, so whatever is there after the half second can only come from a
    // second delivery of the same job.
    printer.forget();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(printer.anything_received()) << "the job was sent a second time";
}

TEST(RawSpoolerWine, PagedAndUnpagedDocumentsCarryTheSameBytes) {
    tessal::testing::WinePrinter printer(L"TessalPaged");
    const std::vector<std::uint8_t> bytes = {0x1b, 0x40, 0x00, 0xff, 'O', 'K', 0x0a, 0x1d, 0x56, 0x00};
    for (bool paged : {true, false}) {
        auto job = tessal::services::printing::spoolerdirect::write_raw(printer.name(), bytes,
                                                                        {.doc_name = "", .paged = paged});
        EXPECT_NE(job, 0u);
        EXPECT_EQ(printer.received(), bytes) << paged;
    }
}

TEST(RawSpoolerWine, UnwaitedJobIsDeliveredByItsThread) {
    tessal::testing::WinePrinter printer(L"TessalAsync");
    const std::vector<std::uint8_t> bytes = {'a', 's', 'y', 'n', 'c', 0x0a};
    EXPECT_EQ(winraw::send_win_raw(printer.name(), bytes, "async", false), printer.name());
    // With false as the last argument the call may return before the bytes arrive, so the record
    // is polled for up to ten seconds. The comparison after the loop is what fails the test when
    // the deadline passes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (printer.received() != bytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(printer.received(), bytes);
}

TEST(RawSpoolerWine, MissingPrinterFailsCleanly) {
    const std::vector<std::uint8_t> bytes = {0x1b, 0x40};
    try {
        winraw::send_win_raw("Tessal Missing Queue", bytes, "x", true);
        ADD_FAILURE() << "no error";
    } catch (const tessal::Error& e) {
        EXPECT_STREQ(e.what(), "OpenPrinter failed: Tessal Missing Queue");
    }
    try {
        tessal::services::printing::spoolerdirect::write_raw("Tessal Missing Queue", bytes);
        ADD_FAILURE() << "no error";
    } catch (const tessal::Error& e) {
        EXPECT_STREQ(e.what(), "OpenPrinter failed: Tessal Missing Queue");
    }
    // The empty name has to be refused on the calling thread even though the job is not waited
    // for: an exception raised on another thread would not reach EXPECT_THROW.
    EXPECT_THROW(winraw::send_win_raw("", bytes, "x", false), tessal::Error);
}
