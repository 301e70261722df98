// The spooler status layer against wine's real spooler.
#include "services/printing/spoolerwatch.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/logging.hpp"
// After the module header: winspool.h defines the spooler constants as macros.
#include "tests/windows/wine_printer.hpp"

namespace sw = tessal::services::printing::spoolerwatch;

namespace {

class Capture : public tessal::core::logging::Handler {
public:
    std::vector<std::string> lines;

protected:
    void emit(const tessal::core::logging::Record& r) override { lines.push_back(r.message); }
};

// Submits one RAW job the plain way and returns its id once it was ended.
DWORD submit_raw(const std::string& printer, const std::string& bytes) {
    std::wstring name(printer.begin(), printer.end());
    HANDLE h = nullptr;
    if (!OpenPrinterW(name.data(), &h, nullptr)) return 0;
    DOC_INFO_1W doc{const_cast<wchar_t*>(L"wine test"), nullptr, const_cast<wchar_t*>(L"RAW")};
    DWORD job = StartDocPrinterW(h, 1, reinterpret_cast<BYTE*>(&doc));
    DWORD written = 0;
    if (job) {
        WritePrinter(h, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()), &written);
        EndDocPrinter(h);
    }
    ClosePrinter(h);
    return written == bytes.size() ? job : 0;
}

}  // namespace

TEST(SpoolerWatchWine, RegisteredQueueIsReadyWithItsFilePort) {
    tessal::testing::WinePrinter printer(L"TessalState");
    auto info = sw::describe_win_printer(printer.name());
    EXPECT_EQ(info.name, "TessalState");
    EXPECT_EQ(info.port, printer.port());
    EXPECT_EQ(info.driver, "Wine PostScript Driver");
    EXPECT_TRUE(info.ready);
    EXPECT_FALSE(info.offline);
    EXPECT_EQ(info.message, "ready");
    EXPECT_EQ(sw::get_win_printer_port(printer.name()), printer.port());
    EXPECT_EQ(sw::count_win_jobs(printer.name()), 0);
    EXPECT_EQ(sw::clear_win_error_jobs(printer.name()), 0);
    // wine refuses the purge command: the refusal is logged with its code and reported as false.
    auto capture = std::make_shared<Capture>();
    auto& log = tessal::core::logging::get_logger("services.printing.spoolerwatch");
    log.set_level(tessal::core::logging::DEBUG);
    log.add_handler(capture);
    bool purged = sw::purge_win_printer(printer.name());
    log.remove_handler(capture);
    if (!purged) {
        ASSERT_EQ(capture->lines.size(), 1u);
        EXPECT_EQ(capture->lines[0].rfind("SetPrinter PURGE 失败 printer=TessalState err=", 0), 0u)
            << capture->lines[0];
    }
    EXPECT_NO_THROW(sw::ensure_win_printer_ready(printer.name()));
    EXPECT_FALSE(sw::detail::get_job(printer.name(), 4242));
}

TEST(SpoolerWatchWine, MissingQueueFailsCleanly) {
    try {
        sw::describe_win_printer("Tessal No Such Printer");
        ADD_FAILURE() << "no error";
    } catch (const tessal::Error& e) {
        EXPECT_STREQ(e.what(), "OpenPrinter failed: Tessal No Such Printer");
    }
    EXPECT_EQ(sw::get_win_printer_port("Tessal No Such Printer"), "");
    EXPECT_EQ(sw::count_win_jobs("Tessal No Such Printer"), 0);
    EXPECT_FALSE(sw::purge_win_printer("Tessal No Such Printer"));
    EXPECT_FALSE(sw::detail::get_job("Tessal No Such Printer", 1));
    sw::cancel_win_print_job("Tessal No Such Printer", 1);
    EXPECT_THROW(sw::ensure_win_printer_ready("Tessal No Such Printer"), tessal::Error);
}

TEST(SpoolerWatchWine, WaitAfterARawJobSeesItDelivered) {
    tessal::testing::WinePrinter printer(L"TessalWait");
    const std::string bytes("\x1b@receipt\x00\xff\r\n\x1dV\x00", 15);
    DWORD job = submit_raw(printer.name(), bytes);
    ASSERT_NE(job, 0u);
    EXPECT_NO_THROW(sw::wait_win_print_job(printer.name(), job, {.timeout_s = 5.0, .poll_s = 0.05}));
    EXPECT_EQ(printer.received(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(sw::count_win_jobs(printer.name()), 0);
}
