// The spooler status layer against a scripted spooler: masks, messages, the
// job wait and cancel, clearing and purging, and the missing spooler.
#include "services/printing/spoolerwatch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "core/logging.hpp"

namespace sw = tessal::services::printing::spoolerwatch;
using namespace sw::detail;

namespace {

// statuses needs at least one entry, because the fake reads front() without a check. With {0x2012}
// every read gives 0x2012.
struct FakeJob {
    std::uint32_t id = 0;
    std::deque<std::uint32_t> statuses;  // one per full read; the last one stays
    bool sticky = false;                 // a delete leaves it in the queue
};

// A default queue is idle, has no port and accepts a purge, so a test sets just the fields it is
// about.
struct FakeQueue {
    std::uint32_t status = 0, attributes = 0;
    std::u16string port, driver;
    std::vector<FakeJob> jobs;
    bool refuse_purge = false;
};

// A spooler of named queues; every binding shares it.
struct FakeState {
    // Guards the state between the code under test and a test's own threads. It is not recursive,
    // and queue() in the fixture does not take it.
    std::mutex mu;
    // Handles are pointers to the values in this map. That works because adding queues to a
    // std::map doesn't move the existing ones.
    std::map<std::u16string, FakeQueue> queues;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> set_job_calls;  // (job, command)
    // Raised by a successful open and lowered by a close; the fixture expects 0 after each test.
    int open_handles = 0;
    int purges = 0;
};

// Each binding is its own object with its own last error, while the queues live in the shared
// state and outlast the binding.
class FakeWinspool : public Winspool {
public:
    explicit FakeWinspool(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
    bool OpenPrinterW(const char16_t* name, void** handle, PRINTER_DEFAULTS*) override {
        std::lock_guard lock(s_->mu);
        auto it = s_->queues.find(name);
        // An unknown name gives no handle and leaves the open count alone, so the caller has
        // nothing to close.
        if (it == s_->queues.end()) return fail(1801);
        *handle = &it->second;
        ++s_->open_handles;
        return true;
    }
    bool ClosePrinter(void*) override {
        std::lock_guard lock(s_->mu);
        --s_->open_handles;
        return true;
    }
    // Follows the two-call pattern of the real interface: needed is set on each call, a null or
    // short buffer fails with 122, and the caller comes back with enough room. The texts lie right
    // behind the struct: port "LPT1" and driver "Gen" need (4 + 1 + 3 + 1) * 2 = 18 bytes more.
    bool GetPrinterW(void* h, std::uint32_t, void* buf, std::uint32_t size, std::uint32_t* needed) override {
        std::lock_guard lock(s_->mu);
        auto& q = *static_cast<FakeQueue*>(h);
        std::size_t texts = (q.port.size() + 1 + q.driver.size() + 1) * sizeof(char16_t);
        *needed = static_cast<std::uint32_t>(sizeof(PRINTER_INFO_2W) + texts);
        if (!buf || size < *needed) return fail(122);
        auto* info = static_cast<PRINTER_INFO_2W*>(buf);
        auto* text = reinterpret_cast<char16_t*>(info + 1);
        std::memcpy(text, q.port.c_str(), (q.port.size() + 1) * sizeof(char16_t));
        // A queue without a port reports a null pointer instead of an empty text, so the reading
        // code has to cope with null.
        info->pPortName = q.port.empty() ? nullptr : text;
        // Steps over the port and its terminator. This holds for an empty port too, where a single
        // zero was copied.
        text += q.port.size() + 1;
        std::memcpy(text, q.driver.c_str(), (q.driver.size() + 1) * sizeof(char16_t));
        info->pDriverName = text;
        info->Status = q.status;
        info->Attributes = q.attributes;
        return true;
    }
    bool GetJobW(void* h, std::uint32_t id, std::uint32_t, void* buf, std::uint32_t size, std::uint32_t* needed) override {
        std::lock_guard lock(s_->mu);
        auto& q = *static_cast<FakeQueue*>(h);
        for (auto& j : q.jobs) {
            if (j.id != id) continue;
            *needed = sizeof(JOB_INFO_1W);
            if (!buf || size < *needed) return fail(122);
            auto* info = static_cast<JOB_INFO_1W*>(buf);
            info->JobId = id;
            info->Status = j.statuses.front();
            // A status is used up by a full read alone, not by the size probe, and the last one
            // stays. {0x1090, 0x1080} gives 0x1090 once and 0x1080 from then on.
            if (j.statuses.size() > 1) j.statuses.pop_front();
            return true;
        }
        *needed = 0;
        // A job that is not in the queue fails with another code than the size probe, and with
        // needed at 0.
        return fail(87);
    }
    bool EnumJobsW(void* h, std::uint32_t, std::uint32_t count, std::uint32_t, void* buf, std::uint32_t size,
                   std::uint32_t* needed, std::uint32_t* returned) override {
        std::lock_guard lock(s_->mu);
        auto& q = *static_cast<FakeQueue*>(h);
        // count caps the listing, so needed and returned cover just the jobs that will be handed
        // out.
        std::size_t n = std::min<std::size_t>(q.jobs.size(), count);
        *needed = static_cast<std::uint32_t>(n * sizeof(JOB_INFO_1W));
        *returned = 0;
        // An empty queue asked with a null buffer also fails with 122 while needed is 0, so the
        // caller has to handle a required size of zero.
        if (!buf || size < *needed) return fail(122);
        auto* info = static_cast<JOB_INFO_1W*>(buf);
        // The status is looked at without being used up; listing the queue does not advance the
        // script that GetJobW plays.
        for (std::size_t i = 0; i < n; ++i) info[i] = JOB_INFO_1W{.JobId = q.jobs[i].id, .pPrinterName = nullptr,
            .pMachineName = nullptr, .pUserName = nullptr, .pDocument = nullptr, .pDatatype = nullptr, .pStatus = nullptr,
            .Status = q.jobs[i].statuses.front(), .Priority = 0, .Position = 0, .TotalPages = 0, .PagesPrinted = 0, .Submitted = {}};
        *returned = static_cast<std::uint32_t>(n);
        return true;
    }
    bool SetJobW(void* h, std::uint32_t id, std::uint32_t, void*, std::uint32_t command) override {
        std::lock_guard lock(s_->mu);
        // Every command is recorded before it is judged, so tests can check the order of calls
        // even for commands that change nothing here.
        s_->set_job_calls.emplace_back(id, command);
        auto& q = *static_cast<FakeQueue*>(h);
        if (command != JOB_CONTROL_DELETE) return true;
        // Deleting a sticky job still returns true. The caller learns that it is stuck only by
        // looking at the queue again.
        std::erase_if(q.jobs, [&](const FakeJob& j) { return j.id == id && !j.sticky; });
        return true;
    }
    bool SetPrinterW(void* h, std::uint32_t, void*, std::uint32_t command) override {
        std::lock_guard lock(s_->mu);
        auto& q = *static_cast<FakeQueue*>(h);
        // Both an unexpected command and a refused purge fail with 5, and neither touches the jobs
        // or the purge count.
        if (command != PRINTER_CONTROL_PURGE || q.refuse_purge) return fail(5);
        ++s_->purges;
        // A purge ignores the sticky flag, so it removes what a single delete could not.
        q.jobs.clear();
        return true;
    }
    std::uint32_t last_error() override { return error_; }

private:
    // Returns false so that a call can store its code and fail in one statement. A later success
    // does not reset the code.
    bool fail(std::uint32_t code) {
        error_ = code;
        return false;
    }
    std::shared_ptr<FakeState> s_;
    std::uint32_t error_ = 0;
};

class Capture : public tessal::core::logging::Handler {
public:
    // Hands out a copy made under the lock, so has() can search it while other threads go on
    // logging.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu);
        return lines_;
    }
    // Looks for a part of a line. Lines start with the level name, so a test can include "WARNING
    // " to check the level as well.
    bool has(const std::string& part) {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

protected:
    void emit(const tessal::core::logging::Record& r) override {
        std::lock_guard lock(mu);
        lines_.push_back(tessal::core::logging::level_name(r.level) + " " + r.message);
    }

private:
    std::mutex mu;
    std::vector<std::string> lines_;
};

class SpoolerWatch : public ::testing::Test {
protected:
    void SetUp() override {
        state = std::make_shared<FakeState>();
        // The lambda holds its own shared pointer to the state, not the fixture, and each binding
        // it makes sees the same queues.
        set_winspool_binder([s = state] { return std::make_unique<FakeWinspool>(s); });
        auto& log = tessal::core::logging::get_logger("services.printing.spoolerwatch");
        log.set_level(tessal::core::logging::DEBUG);
        log.add_handler(capture);
    }
    void TearDown() override {
        // The binder and the logger are global, so both are put back here; otherwise the next test
        // would meet this test's spooler and handler.
        set_winspool_binder({});
        tessal::core::logging::get_logger("services.printing.spoolerwatch").remove_handler(capture);
        EXPECT_EQ(state->open_handles, 0) << "a printer handle was left open";
    }
    // The first mention of a name creates its queue. A test for a missing printer must therefore
    // never pass that name through here.
    FakeQueue& queue(const std::string& name) { return state->queues[utf16_of(name)]; }

    std::shared_ptr<FakeState> state;
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

// Gives the message of a tessal::Error, or "<no error>" when f returns normally. kind is written
// only when such an error was caught; other exception types pass through and fail the test.
std::string error_text(const std::function<void()>& f, tessal::ErrorKind* kind = nullptr) {
    try {
        f();
    } catch (const tessal::Error& e) {
        if (kind) *kind = e.kind();
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(SpoolerWatchWords, JobStatusNames) {
    // Names follow the bits from low to high: 0x2012 is 0x2 + 0x10 + 0x2000, hence ERROR,
    // PRINTING, RETAINED. Bits without a name (0x1, 0x800, 0x4000) are dropped, and when no name
    // remains the text is "0".
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "0"}, {1, "0"}, {0x4800, "0"}, {0x2012, "ERROR|PRINTING|RETAINED"}, {0x400, "USER"},
        {0x762, "ERROR|OFFLINE|PAPEROUT|DELETED|BLOCKED|USER"}, {0x1080, "PRINTED|COMPLETE"},
        {0x3FFE, "ERROR|DELETING|SPOOLING|PRINTING|OFFLINE|PAPEROUT|PRINTED|DELETED|BLOCKED|USER|COMPLETE|RETAINED"},
    };
    for (const auto& [status, names] : cases) EXPECT_EQ(sw::describe_job_status(status), names) << status;
    // These masks decide which words stop a job or a printer, so a changed bit must fail here
    // first.
    EXPECT_EQ(JOB_FAIL, 0x762u);
    EXPECT_EQ(JOB_OK, 0x1080u);
    EXPECT_EQ(BLOCKING_HARD, 0x1080u);
    EXPECT_EQ(BLOCKING_MEDIA, 0x400058u);
}

TEST(SpoolerWatchWords, PrinterStateAndMessage) {
    struct Case {
        std::uint32_t status, attributes;
        bool offline, ready;
        const char* message;
    };
    // Offline can come from status bit 0x80 or attribute 0x400, and its word goes before any media
    // trouble. Bit 0x2 alone leaves the printer ready, while 0x40 has no word of its own and is
    // shown as a number.
    const Case cases[] = {
        {0, 0, false, true, "ready"},
        {0, 0x400, true, false, "offline"},
        {0x2, 0, false, true, "ready (stale error bit)"},
        {0x10 | 0x400000, 0, false, false, "paper out, cover open"},
        {0x40, 0, false, false, "not ready (status=0x40)"},
        {0x1000, 0, false, false, "not available"},
        {0x100000, 0, false, true, "ready"},
        {0x80 | 0x8, 0, true, false, "offline, paper jam"},
        {0x80000000u | 0x8, 0x400 | 0x1, true, false, "offline, paper jam"},
    };
    for (const auto& c : cases) {
        auto info = sw::describe_printer_words("Q", {.status = c.status, .attributes = c.attributes, .port = "", .driver = ""});
        EXPECT_EQ(info.offline, c.offline) << c.status;
        EXPECT_EQ(info.ready, c.ready) << c.status;
        EXPECT_EQ(info.message, c.message) << c.status;
        EXPECT_EQ(info.status, c.status);
        EXPECT_EQ(info.attributes, c.attributes);
    }
}

TEST(SpoolerWatchWords, Utf16RoundTrip) {
    // The receipt emoji lies outside the basic plane and takes two UTF-16 units, so this also
    // covers surrogate pairs. The empty text must come back empty.
    for (std::string s : {"", "POS-80", "Kassé 1", "打印机", "emoji 🧾 end"}) EXPECT_EQ(utf8_of(utf16_of(s).c_str()), s);
}

TEST(SpoolerWatchNoSpooler, OperationsFailOrAnswerNeutrally) {
    // An empty binder takes the scripted spooler away for this test, which runs without the
    // fixture.
    set_winspool_binder({});
    auto capture = std::make_shared<Capture>();
    auto& log = tessal::core::logging::get_logger("services.printing.spoolerwatch");
    log.set_level(tessal::core::logging::DEBUG);
    log.add_handler(capture);
    tessal::ErrorKind kind{};
    // The empty name is refused before a spooler is needed, so this check stands outside the
    // platform guard.
    EXPECT_EQ(error_text([] { read_printer_info(""); }, &kind), "Windows printer name is empty");
    EXPECT_EQ(kind, tessal::ErrorKind::invalid);
#if !defined(_WIN32)
    // Describing a printer throws without a spooler, while the job, count, purge and port calls
    // answer with an empty or zero result.
    EXPECT_NE(error_text([] { sw::describe_win_printer("POS"); }), "<no error>");
    EXPECT_FALSE(get_job("POS", 7));
    EXPECT_TRUE(capture->has("DEBUG GetJob 失败 job=7: "));
    EXPECT_EQ(sw::count_win_jobs("POS"), 0);
    EXPECT_FALSE(sw::purge_win_printer("POS"));
    EXPECT_EQ(sw::get_win_printer_port("POS"), "");
    // Has no result to compare: the call passes by not throwing.
    sw::cancel_win_print_job("POS", 3);
#endif
    // Without the fixture's TearDown, the handler has to be taken off the global logger by hand.
    log.remove_handler(capture);
}

TEST_F(SpoolerWatch, PrinterRecordIsReadAndTrimmed) {
    auto& q = queue("POS 80");
    // The top bit is set so that a trip through a signed type would show in the comparison.
    q.status = 0x80000002;
    q.attributes = 0x4001;
    q.port = u"  USB001, USB002 ";
    q.driver = u" Generic / Text Only";
    auto r = read_printer_info("POS 80");
    EXPECT_EQ(r.status, 0x80000002u);
    EXPECT_EQ(r.attributes, 0x4001u);
    // Only the outer spaces go; the one after the comma is part of the port list and stays.
    EXPECT_EQ(r.port, "USB001, USB002");
    EXPECT_EQ(r.driver, "Generic / Text Only");
    EXPECT_EQ(sw::get_win_printer_port("POS 80"), "USB001, USB002");
    queue("NoPort");
    EXPECT_EQ(sw::get_win_printer_port("NoPort"), "");
    // The port lookup answers a missing or unnamed printer with an empty text, whereas
    // read_printer_info throws for the same name.
    EXPECT_EQ(sw::get_win_printer_port("Missing"), "");
    EXPECT_EQ(sw::get_win_printer_port(""), "");
    EXPECT_EQ(error_text([] { read_printer_info("Missing"); }), "OpenPrinter failed: Missing");
}

TEST_F(SpoolerWatch, WaitEndsOnDeliveryOrLeavingTheQueue) {
    // 0x1090 is the finished mask 0x1080 plus the printing bit 0x10, so the wait goes on. It ends
    // at the third read, when 0x10 is gone.
    queue("Q").jobs = {{.id = 5, .statuses = {0x1090, 0x1090, 0x1080}, .sticky = false}};
    sw::wait_win_print_job("Q", 5, {.timeout_s = 3.0, .poll_s = 0.01});
    EXPECT_EQ(capture->lines().size(), 3u) << "printed but still printing is polled again";

    queue("Q").jobs = {{.id = 6, .statuses = {0x4}, .sticky = false}};
    // The job's status never changes, so leaving the queue is the one way this wait can succeed.
    // The lock is needed because the wait polls the same jobs meanwhile.
    std::thread leaver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(state->mu);
        queue("Q").jobs.clear();
    });
    sw::wait_win_print_job("Q", 6, {.timeout_s = 3.0, .poll_s = 0.01});
    leaver.join();
    EXPECT_TRUE(capture->has("INFO Windows 打印作业 status printer=Q job=6 status=0x4 (DELETING)"));
    EXPECT_TRUE(capture->has("INFO Windows 打印作业已结束(队列中无此作业) printer=Q job=6 last=0x4 (DELETING)"));

    sw::wait_win_print_job("Q", 0);
    // A job that was never in the queue counts as ended. No status was read, so the last one is
    // logged as 0x0.
    sw::wait_win_print_job("Q", 77);
    EXPECT_TRUE(capture->has("job=77 last=0x0 (0)"));
    // None of these waits ended in a failure, so no command may have been sent for any job.
    EXPECT_TRUE(state->set_job_calls.empty());
}

TEST_F(SpoolerWatch, RejectedJobIsCancelledThenReported) {
    // 0x2012 shares bit 0x2 with JOB_FAIL (0x762), which is enough to reject the job although it
    // still says PRINTING.
    queue("Q").jobs = {{.id = 9, .statuses = {0x2012}, .sticky = false}};
    tessal::ErrorKind kind{};
    EXPECT_EQ(error_text([] { sw::wait_win_print_job("Q", 9); }, &kind),
              "Printer rejected job on Q: 0x2012 (ERROR|PRINTING|RETAINED)");
    // The wait cleans up before it throws: command 3 and then command 5, both for job 9.
    EXPECT_EQ(state->set_job_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{9, 3}, {9, 5}}));
    EXPECT_TRUE(capture->has("INFO 已删除打印作业 printer=Q job=9"));
    // The job left the queue on the delete, so there was no reason to purge the others.
    EXPECT_EQ(state->purges, 0);
}

TEST_F(SpoolerWatch, JobThatNeverFinishesTimesOutAfterHalfASecond) {
    queue("Q").jobs = {{.id = 4, .statuses = {0x8}, .sticky = false}};
    auto start = std::chrono::steady_clock::now();
    tessal::ErrorKind kind{};
    // A limit of 0 does not mean giving up at once: the wait keeps a floor of half a second, which
    // the elapsed time below confirms.
    EXPECT_EQ(error_text([] { sw::wait_win_print_job("Q", 4, {.timeout_s = 0, .poll_s = 0.05}); }, &kind),
              "Print job timed out on Q: 0x8 (SPOOLING)");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(kind, tessal::ErrorKind::timeout);
    EXPECT_TRUE(capture->has("WARNING 打印作业超时 printer=Q job=4 status=0x8 (SPOOLING)"));
    EXPECT_TRUE(queue("Q").jobs.empty()) << "the timed-out job is cancelled";
}

TEST_F(SpoolerWatch, CancelOfAStuckJobPurgesTheQueue) {
    // Job 1 survives its delete, so the cancel falls back to a purge. That costs the healthy job 2
    // as well.
    queue("Q").jobs = {{.id = 1, .statuses = {0x2}, .sticky = true}, {.id = 2, .statuses = {0}, .sticky = false}};
    sw::cancel_win_print_job("Q", 1);
    EXPECT_TRUE(capture->has("WARNING 作业删除未完成，改整队清空 printer=Q job=1"));
    EXPECT_EQ(state->purges, 1);
    EXPECT_TRUE(queue("Q").jobs.empty());
    sw::cancel_win_print_job("Missing", 1);  // silently nothing
    EXPECT_EQ(state->purges, 1);
}

TEST_F(SpoolerWatch, ReadinessClearsFailedJobsPurgesTheRestAndLogsState) {
    auto& q = queue("Q");
    q.port = u"/dev/usb/lp0";
    // The four jobs differ in status, and one has the id 0. Two are counted as cleared; whatever
    // is left goes with the purge, and the queue ends empty.
    q.jobs = {{.id = 11, .statuses = {0x2}, .sticky = false},
              {.id = 0, .statuses = {0x2}, .sticky = false},
              {.id = 12, .statuses = {0x2000}, .sticky = false},
              {.id = 13, .statuses = {0x8}, .sticky = false}};
    sw::ensure_win_printer_ready("Q");
    EXPECT_TRUE(capture->has("WARNING 已清除队列中错误作业 count=2 printer=Q"));
    EXPECT_TRUE(capture->has("WARNING 已清空打印队列 printer=Q"));
    // The state line is logged on success too. An empty driver is written as "-", so the field is
    // never blank.
    EXPECT_TRUE(capture->has("INFO Windows 打印机状态 name=Q ready=True offline=False status=0x0 attrs=0x0 "
                             "port=/dev/usb/lp0 driver=- msg=ready"));
    EXPECT_TRUE(queue("Q").jobs.empty());
}

TEST_F(SpoolerWatch, ReadinessRefusesOfflineAndMediaTrouble) {
    queue("Off").attributes = 0x400;
    // Both troubles at once: the offline refusal wins, and the paper jam is not mentioned in its
    // text.
    queue("Both").status = 0x80 | 0x8;
    queue("Paper").status = 0x10 | 0x400000;
    queue("Problem").status = 0x40;
    queue("Sticky").status = 0x2;
    // 0x1000 alone reads as "not available" in the table of words, yet together with 0x100000 the
    // printer is let through.
    queue("Busy").status = 0x1000 | 0x100000;
    const std::string offline = "Printer is offline: %s. Open the Windows print queue and uncheck 'Use Printer Offline', "
                                "then clear stuck jobs.";
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Off"); }), tessal::core::text::fmt(offline, "Off"));
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Both"); }), tessal::core::text::fmt(offline, "Both"));
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Paper"); }), "Printer not ready: Paper (paper out, cover open)");
    // The double brackets are right: the inner pair belongs to the state message, the outer one to
    // the refusal around it.
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Problem"); }),
              "Printer not ready: Problem (not ready (status=0x40))");
    // A lone error bit is logged as a warning and does not stop the print.
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Sticky"); }), "<no error>");
    EXPECT_TRUE(capture->has("WARNING 打印机带粘滞 ERROR 位，仍尝试投递 name=Sticky status=0x2"));
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Busy"); }), "<no error>");
    EXPECT_TRUE(capture->has("name=Off ready=False offline=True")) << "the state line comes before the refusal";
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready(""); }), "Windows printer name is empty");
}

TEST_F(SpoolerWatch, RefusedPurgeIsLoggedWithTheErrorCode) {
    auto& q = queue("Q");
    q.refuse_purge = true;
    q.jobs = {{.id = 3, .statuses = {0}, .sticky = false}};
    EXPECT_FALSE(sw::purge_win_printer("Q"));
    // The 5 is the code the fake stored when it refused, so this shows that last_error is asked
    // after the failed call and passed on to the log.
    EXPECT_TRUE(capture->has("DEBUG SetPrinter PURGE 失败 printer=Q err=5"));
    EXPECT_EQ(sw::count_win_jobs("Q"), 1);
    // An empty or unknown name gives false like a refused purge; none of the three throws.
    EXPECT_FALSE(sw::purge_win_printer(""));
    EXPECT_FALSE(sw::purge_win_printer("Missing"));
}
