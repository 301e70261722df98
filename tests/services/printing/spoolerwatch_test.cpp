// The spooler status layer against a scripted spooler: masks, messages, the
// job wait and cancel, clearing and purging, and the missing spooler.
#include "services/printing/spoolerwatch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "services/printing/bytecourier.hpp"
#include "services/printing/spoolworker.hpp"

namespace sw = tessal::services::printing::spoolerwatch;
using namespace sw::detail;
using sw::PRINTER_DEFAULTS;
using sw::utf16_of;
using sw::utf8_of;

namespace {

// One scripted print job. `statuses` must hold at least one entry, because GetJobW and EnumJobsW
// take front() without checking.
struct FakeJob {
    std::uint32_t id = 0;
    std::deque<std::uint32_t> statuses;  // one per full read; the last one stays
    bool sticky = false;                 // a delete leaves it in the queue
};

// The address of a queue inside the map serves as its printer handle. std::map keeps that address
// valid while other queues are added, but erasing the queue would leave open handles dangling.
struct FakeQueue {
    std::uint32_t status = 0, attributes = 0;
    std::u16string port, driver;
    std::vector<FakeJob> jobs;
    bool refuse_purge = false;
};

// A spooler of named queues; every binding shares it.
struct FakeState {
    // Guards everything below during spooler calls. It is not recursive, so code that already
    // holds it must not call into the fake spooler.
    std::mutex mu;
    std::map<std::u16string, FakeQueue> queues;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> set_job_calls;  // (job, command)
    // Goes up on a successful open and down on each close, so a balanced test ends at 0.
    int open_handles = 0;
    int purges = 0;
};

// Answers the Winspool calls from the shared FakeState. The last error belongs to each instance,
// so a failure seen through one binding does not change the code another one reports.
class FakeWinspool : public Winspool {
public:
    explicit FakeWinspool(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
    bool OpenPrinterW(const char16_t* name, void** handle, PRINTER_DEFAULTS*) override {
        std::lock_guard lock(s_->mu);
        auto it = s_->queues.find(name);
        // A name that was not set up fails like an unknown printer and leaves both the handle and
        // the open count alone.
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
    // Follows the Win32 two-call habit: a first call with no buffer fails but reports the size in
    // `needed`, and a second call with that much room gets the record.
    bool GetPrinterW(void* h, std::uint32_t, void* buf, std::uint32_t size, std::uint32_t* needed) override {
        std::lock_guard lock(s_->mu);
        auto& q = *static_cast<FakeQueue*>(h);
        // Room for both texts with their terminators, in bytes. Port "USB001" with an empty driver
        // takes (6 + 1 + 0 + 1) * 2 = 16 bytes on top of the struct.
        std::size_t texts = (q.port.size() + 1 + q.driver.size() + 1) * sizeof(char16_t);
        *needed = static_cast<std::uint32_t>(sizeof(PRINTER_INFO_2W) + texts);
        if (!buf || size < *needed) return fail(122);
        auto* info = static_cast<PRINTER_INFO_2W*>(buf);
        // The texts are laid out right behind the struct in the caller's buffer, so the two
        // pointers set below are valid just as long as that buffer is.
        auto* text = reinterpret_cast<char16_t*>(info + 1);
        std::memcpy(text, q.port.c_str(), (q.port.size() + 1) * sizeof(char16_t));
        // An empty port is handed out as a null pointer, while an empty driver stays a pointer to
        // an empty text. The reader under test has to cope with both forms.
        info->pPortName = q.port.empty() ? nullptr : text;
        text += q.port.size() + 1;
        std::memcpy(text, q.driver.c_str(), (q.driver.size() + 1) * sizeof(char16_t));
        info->pDriverName = text;
        info->Status = q.status;
        info->Attributes = q.attributes;
        return true;
    }
    bool GetJobW(void* h, std::uint32_t id, std::uint32_t, void* buf, std::uint32_t size,
                 std::uint32_t* needed) override {
        std::lock_guard lock(s_->mu);
        auto& q = *static_cast<FakeQueue*>(h);
        for (auto& j : q.jobs) {
            if (j.id != id) continue;
            *needed = sizeof(JOB_INFO_1W);
            // The size probe returns before a status is consumed, so one probe plus one read
            // advances the script by a single step.
            if (!buf || size < *needed) return fail(122);
            auto* info = static_cast<JOB_INFO_1W*>(buf);
            info->JobId = id;
            info->Status = j.statuses.front();
            // The last status stays in place. With {0x1090, 0x1090, 0x1080} the third read and all
            // later ones give 0x1080.
            if (j.statuses.size() > 1) j.statuses.pop_front();
            return true;
        }
        *needed = 0;
        // `needed` is 0 here, which sets a job that has left the queue apart from a buffer that is
        // too small.
        return fail(87);
    }
    bool EnumJobsW(void* h, std::uint32_t, std::uint32_t count, std::uint32_t, void* buf, std::uint32_t size,
                   std::uint32_t* needed, std::uint32_t* returned) override {
        std::lock_guard lock(s_->mu);
        auto& q = *static_cast<FakeQueue*>(h);
        // No more than `count` jobs are reported, and listing them leaves their status scripts
        // where they are, unlike GetJobW.
        std::size_t n = std::min<std::size_t>(q.jobs.size(), count);
        *needed = static_cast<std::uint32_t>(n * sizeof(JOB_INFO_1W));
        *returned = 0;
        // A probe without a buffer fails even for an empty queue, then with `needed` at 0, so the
        // caller has to read that as no jobs.
        if (!buf || size < *needed) return fail(122);
        auto* info = static_cast<JOB_INFO_1W*>(buf);
        for (std::size_t i = 0; i < n; ++i)
            info[i] = JOB_INFO_1W{.JobId = q.jobs[i].id,
                                  .pPrinterName = nullptr,
                                  .pMachineName = nullptr,
                                  .pUserName = nullptr,
                                  .pDocument = nullptr,
                                  .pDatatype = nullptr,
                                  .pStatus = nullptr,
                                  .Status = q.jobs[i].statuses.front(),
                                  .Priority = 0,
                                  .Position = 0,
                                  .TotalPages = 0,
                                  .PagesPrinted = 0,
                                  .Submitted = {}};
        *returned = static_cast<std::uint32_t>(n);
        return true;
    }
    bool SetJobW(void* h, std::uint32_t id, std::uint32_t, void*, std::uint32_t command) override {
        std::lock_guard lock(s_->mu);
        // Recorded before the command is looked at, so commands that change nothing and deletes
        // that fail to remove the job show up in the test's list too.
        s_->set_job_calls.emplace_back(id, command);
        auto& q = *static_cast<FakeQueue*>(h);
        if (command != JOB_CONTROL_DELETE) return true;
        // A sticky job survives although the call reports success. The code under test can find
        // that out only by looking at the queue again.
        std::erase_if(q.jobs, [&](const FakeJob& j) { return j.id == id && !j.sticky; });
        return true;
    }
    bool SetPrinterW(void* h, std::uint32_t, void*, std::uint32_t command) override {
        std::lock_guard lock(s_->mu);
        auto& q = *static_cast<FakeQueue*>(h);
        // A refused purge leaves the jobs and the purge count untouched. Its code 5 is what the
        // refused-purge test later finds in the log line.
        if (command != PRINTER_CONTROL_PURGE || q.refuse_purge) return fail(5);
        ++s_->purges;
        // Unlike a single delete, a purge takes sticky jobs as well.
        q.jobs.clear();
        return true;
    }
    std::uint32_t last_error() override { return error_; }

private:
    // Stores the code and returns false in one step, so that each failing call can end with
    // `return fail(...)`. A later success does not reset the code.
    bool fail(std::uint32_t code) {
        error_ = code;
        return false;
    }
    std::shared_ptr<FakeState> s_;
    std::uint32_t error_ = 0;
};

// Collects the log as plain lines, "LEVEL message", so that tests can check the level and the text
// with one substring search.
class Capture : public tessal::core::logging::Handler {
public:
    // Hands out a copy made under the lock, so a caller can walk the lines while another thread is
    // still logging.
    std::vector<std::string> lines() {
        std::lock_guard lock(mu);
        return lines_;
    }
    // Does not take the lock itself: lines() does, and locking the same std::mutex twice on one
    // thread would hang.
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

// Binds a fresh fake spooler and captures the spoolerwatch log for each test. Afterwards it checks
// that every printer handle opened was closed again, including on the paths that throw.
class SpoolerWatch : public ::testing::Test {
protected:
    void SetUp() override {
        state = std::make_shared<FakeState>();
        // The binder keeps its own shared_ptr to the state, so each binding made later sees the
        // queues the test sets up after this point.
        set_winspool_binder([s = state] { return std::make_unique<FakeWinspool>(s); });
        auto& log = tessal::core::logging::get_logger("services.printing.spoolerwatch");
        // Several tests look for DEBUG lines, which a higher level would drop before they reach
        // the handler.
        log.set_level(tessal::core::logging::DEBUG);
        log.add_handler(capture);
    }
    void TearDown() override {
        // The binder and the logger outlive the fixture, so both are detached here. Otherwise the
        // next test would still reach this one's queues and log lines.
        set_winspool_binder({});
        tessal::core::logging::get_logger("services.printing.spoolerwatch").remove_handler(capture);
        EXPECT_EQ(state->open_handles, 0) << "a printer handle was left open";
    }
    // Creates the queue when the name is new, so a bare call such as queue("NoPort") is enough to
    // make it exist. It takes no lock, which lets a thread that already holds `mu` call it.
    FakeQueue& queue(const std::string& name) { return state->queues[utf16_of(name)]; }

    std::shared_ptr<FakeState> state;
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

// Turns a thrown tessal::Error into its text, so a refusal can be compared in one line. `kind` is
// written only when something was thrown, and exceptions of other types pass through and fail the
// test.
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

// Names are listed from the lowest bit up: 0x2012 is 0x2 ERROR, 0x10 PRINTING and 0x2000 RETAINED.
// Bits without a name, such as 0x1, 0x800 and 0x4000, are left out, and when nothing remains the
// text is "0".
TEST(SpoolerWatchWords, JobStatusNames) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "0"},
        {1, "0"},
        {0x4800, "0"},
        {0x2012, "ERROR|PRINTING|RETAINED"},
        {0x400, "USER"},
        {0x762, "ERROR|OFFLINE|PAPEROUT|DELETED|BLOCKED|USER"},
        {0x1080, "PRINTED|COMPLETE"},
        {0x3FFE, "ERROR|DELETING|SPOOLING|PRINTING|OFFLINE|PAPEROUT|PRINTED|DELETED|BLOCKED|USER|COMPLETE|RETAINED"},
    };
    for (const auto& [status, names] : cases) EXPECT_EQ(sw::describe_job_status(status), names) << status;
    // The masks are checked as numbers so that a bit added or lost is noticed. PRINTING, SPOOLING
    // and RETAINED are in neither job mask: alone they neither fail a job nor finish it.
    EXPECT_EQ(JOB_FAIL, 0x762u);
    EXPECT_EQ(JOB_OK, 0x1080u);
    // Same value as JOB_OK, but it applies to printer words, where 0x80 means offline and 0x1000
    // not available. The media mask adds up from 0x8 paper jam, 0x10 paper out, 0x40 and 0x400000
    // cover open.
    EXPECT_EQ(BLOCKING_HARD, 0x1080u);
    EXPECT_EQ(BLOCKING_MEDIA, 0x400058u);
}

// Offline comes from status bit 0x80 or attribute bit 0x400, either one being enough. The error
// bit 0x2 alone leaves the printer ready, and 0x40, which has no words of its own, is reported
// with its hex status.
TEST(SpoolerWatchWords, PrinterStateAndMessage) {
    struct Case {
        std::uint32_t status, attributes;
        bool offline, ready;
        const char* message;
    };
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
        auto info =
            sw::describe_printer_words("Q", {.status = c.status, .attributes = c.attributes, .port = "", .driver = ""});
        EXPECT_EQ(info.offline, c.offline) << c.status;
        EXPECT_EQ(info.ready, c.ready) << c.status;
        EXPECT_EQ(info.message, c.message) << c.status;
        EXPECT_EQ(info.status, c.status);
        EXPECT_EQ(info.attributes, c.attributes);
    }
}

// The receipt emoji lies above U+FFFF and so needs a surrogate pair in UTF-16. It covers the
// joining and splitting that the other names do not reach.
TEST(SpoolerWatchWords, Utf16RoundTrip) {
    for (std::string s : {"", "POS-80", "Kassé 1", "打印机", "emoji 🧾 end"})
        EXPECT_EQ(utf8_of(utf16_of(s).c_str()), s);
}

TEST(SpoolerWatchWords, BytesThatAreNoUtf8BecomeReplacementCharacters) {
    // One replacement character stands for each bad byte, not for each broken sequence: the two
    // bytes left of a cut character give two. The literals are split before "b" because b is a hex
    // digit and would be read into the escape.
    const std::pair<std::string, std::u16string> cases[] = {
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xC0\x80", u"\uFFFD\uFFFD"},            // an overlong NUL does not cut the name
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // nor does an encoded surrogate pass
        {"POS \xE6\x89", u"POS \uFFFD\uFFFD"},    // cut at the end
    };
    for (const auto& [bytes, units] : cases) EXPECT_EQ(utf16_of(bytes), units) << bytes;
    // The other direction: half a surrogate pair has no UTF-8 form and becomes U+FFFD, written EF
    // BF BD, while the letters around it are kept.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(utf8_of(lone),
              "a\xEF\xBF\xBD"
              "b");
}

// A plain TEST, because the fixture would bind the fake spooler. With an empty binder and no
// Windows, reading the printer throws, while the queries and clean-up calls answer false, 0 or an
// empty text.
TEST(SpoolerWatchNoSpooler, OperationsFailOrAnswerNeutrally) {
    set_winspool_binder({});
    auto capture = std::make_shared<Capture>();
    auto& log = tessal::core::logging::get_logger("services.printing.spoolerwatch");
    log.set_level(tessal::core::logging::DEBUG);
    log.add_handler(capture);
    tessal::ErrorKind kind{};
    // The empty name is refused before a spooler is needed, so this holds on Windows too.
    EXPECT_EQ(error_text([] { read_printer_info(""); }, &kind), "Windows printer name is empty");
    EXPECT_EQ(kind, tessal::ErrorKind::invalid);
#if !defined(_WIN32)
    EXPECT_NE(error_text([] { sw::describe_win_printer("POS"); }), "<no error>");
    EXPECT_FALSE(get_job("POS", 7));
    EXPECT_TRUE(capture->has("DEBUG GetJob 失败 job=7: "));
    EXPECT_EQ(sw::count_win_jobs("POS"), 0);
    EXPECT_FALSE(sw::purge_win_printer("POS"));
    EXPECT_EQ(sw::get_win_printer_port("POS"), "");
    // There is nothing to compare here. The check is that the call returns, since an exception
    // would fail the test.
    sw::cancel_win_print_job("POS", 3);
#endif
    // The logger outlives this test, so a handler left on it would go on collecting lines from
    // later ones.
    log.remove_handler(capture);
}

// Spaces are trimmed at the ends only, so a port list with a comma and an inner space comes back
// whole. The status has its top bit set to show that the word stays unsigned.
TEST_F(SpoolerWatch, PrinterRecordIsReadAndTrimmed) {
    auto& q = queue("POS 80");
    q.status = 0x80000002;
    q.attributes = 0x4001;
    q.port = u"  USB001, USB002 ";
    q.driver = u" Generic / Text Only";
    auto r = read_printer_info("POS 80");
    EXPECT_EQ(r.status, 0x80000002u);
    EXPECT_EQ(r.attributes, 0x4001u);
    EXPECT_EQ(r.port, "USB001, USB002");
    EXPECT_EQ(r.driver, "Generic / Text Only");
    EXPECT_EQ(sw::get_win_printer_port("POS 80"), "USB001, USB002");
    queue("NoPort");
    EXPECT_EQ(sw::get_win_printer_port("NoPort"), "");
    // The port query turns every failure into an empty text, whereas read_printer_info below
    // throws for the same missing queue.
    EXPECT_EQ(sw::get_win_printer_port("Missing"), "");
    EXPECT_EQ(sw::get_win_printer_port(""), "");
    EXPECT_EQ(error_text([] { read_printer_info("Missing"); }), "OpenPrinter failed: Missing");
}

TEST_F(SpoolerWatch, WaitEndsOnDeliveryOrLeavingTheQueue) {
    // 0x1090 is PRINTED and COMPLETE together with PRINTING. The finished bits do not count while
    // PRINTING is set, so the wait goes on until 0x1080.
    queue("Q").jobs = {{.id = 5, .statuses = {0x1090, 0x1090, 0x1080}, .sticky = false}};
    sw::wait_win_print_job("Q", 5, {.timeout_s = 3.0, .poll_s = 0.01});
    EXPECT_EQ(capture->lines().size(), 3u) << "printed but still printing is polled again";

    // DELETING is in neither job mask, so this wait can end well only when the job leaves the
    // queue.
    queue("Q").jobs = {{.id = 6, .statuses = {0x4}, .sticky = false}};
    std::thread leaver([&] {
        // Five poll intervals long, so that the wait normally reads 0x4 before the job vanishes.
        // The closing log line expects that as the last status.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(state->mu);
        queue("Q").jobs.clear();
    });
    sw::wait_win_print_job("Q", 6, {.timeout_s = 3.0, .poll_s = 0.01});
    leaver.join();
    EXPECT_TRUE(capture->has("INFO Windows 打印作业 status printer=Q job=6 status=0x4 (DELETING)"));
    EXPECT_TRUE(capture->has("INFO Windows 打印作业已结束(队列中无此作业) printer=Q job=6 last=0x4 (DELETING)"));

    // Job id 0 and an id the queue does not know both return without an error. For 77 no status
    // was read, hence last=0x0 in the log.
    sw::wait_win_print_job("Q", 0);
    sw::wait_win_print_job("Q", 77);
    EXPECT_TRUE(capture->has("job=77 last=0x0 (0)"));
    // Jobs that ended by themselves must not be cancelled afterwards.
    EXPECT_TRUE(state->set_job_calls.empty());
}

TEST_F(SpoolerWatch, RejectedJobIsCancelledThenReported) {
    // 0x2012 contains ERROR, which is in JOB_FAIL, so the first read settles it although PRINTING
    // is set as well.
    queue("Q").jobs = {{.id = 9, .statuses = {0x2012}, .sticky = false}};
    tessal::ErrorKind kind{};
    EXPECT_EQ(error_text([] { sw::wait_win_print_job("Q", 9); }, &kind),
              "Printer rejected job on Q: 0x2012 (ERROR|PRINTING|RETAINED)");
    // The order counts: command 3 goes out first, then 5, and the job is gone after that.
    EXPECT_EQ(state->set_job_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{9, 3}, {9, 5}}));
    EXPECT_TRUE(capture->has("INFO 已删除打印作业 printer=Q job=9"));
    // The delete worked, so the rest of the queue is left alone.
    EXPECT_EQ(state->purges, 0);
}

// A timeout of 0 is raised to half a second, so the job still gets some polls. Only the lower
// bound is checked, which keeps a slow machine from failing the test.
TEST_F(SpoolerWatch, JobThatNeverFinishesTimesOutAfterHalfASecond) {
    queue("Q").jobs = {{.id = 4, .statuses = {0x8}, .sticky = false}};
    auto start = std::chrono::steady_clock::now();
    tessal::ErrorKind kind{};
    EXPECT_EQ(error_text([] { sw::wait_win_print_job("Q", 4, {.timeout_s = 0, .poll_s = 0.05}); }, &kind),
              "Print job timed out on Q: 0x8 (SPOOLING)");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(kind, tessal::ErrorKind::timeout);
    EXPECT_TRUE(capture->has("WARNING 打印作业超时 printer=Q job=4 status=0x8 (SPOOLING)"));
    EXPECT_TRUE(queue("Q").jobs.empty()) << "the timed-out job is cancelled";
}

TEST_F(SpoolerWatch, CancelOfAStuckJobPurgesTheQueue) {
    // The delete of job 1 reports success but has no effect, so the cancel falls back to a purge.
    // Job 2 did nothing wrong and is lost with it.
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
    // The error clearing accounts for two of these four jobs, and the purge that follows empties
    // what is left. Both steps log a warning of their own.
    q.jobs = {{.id = 11, .statuses = {0x2}, .sticky = false},
              {.id = 0, .statuses = {0x2}, .sticky = false},
              {.id = 12, .statuses = {0x2000}, .sticky = false},
              {.id = 13, .statuses = {0x8}, .sticky = false}};
    sw::ensure_win_printer_ready("Q");
    EXPECT_TRUE(capture->has("WARNING 已清除队列中错误作业 count=2 printer=Q"));
    EXPECT_TRUE(capture->has("WARNING 已清空打印队列 printer=Q"));
    // An empty driver is shown as "-", so the line keeps a value behind each key.
    EXPECT_TRUE(
        capture->has("INFO Windows 打印机状态 name=Q ready=True offline=False status=0x0 attrs=0x0 "
                     "port=/dev/usb/lp0 driver=- msg=ready"));
    EXPECT_TRUE(queue("Q").jobs.empty());
}

TEST_F(SpoolerWatch, ReadinessRefusesOfflineAndMediaTrouble) {
    queue("Off").attributes = 0x400;
    // Offline together with a paper jam: the offline advice wins over the media message.
    queue("Both").status = 0x80 | 0x8;
    queue("Paper").status = 0x10 | 0x400000;
    queue("Problem").status = 0x40;
    queue("Sticky").status = 0x2;
    // 0x1000 makes describe_printer_words answer not ready, yet delivery goes on here. The check
    // refuses offline and media trouble and lets the other states through.
    queue("Busy").status = 0x1000 | 0x100000;
    const std::string offline =
        "Printer is offline: %s. Open the Windows print queue and uncheck 'Use Printer Offline', "
        "then clear stuck jobs.";
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Off"); }), tessal::core::text::fmt(offline, "Off"));
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Both"); }), tessal::core::text::fmt(offline, "Both"));
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Paper"); }),
              "Printer not ready: Paper (paper out, cover open)");
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Problem"); }),
              "Printer not ready: Problem (not ready (status=0x40))");
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Sticky"); }), "<no error>");
    EXPECT_TRUE(capture->has("WARNING 打印机带粘滞 ERROR 位，仍尝试投递 name=Sticky status=0x2"));
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready("Busy"); }), "<no error>");
    EXPECT_TRUE(capture->has("name=Off ready=False offline=True")) << "the state line comes before the refusal";
    EXPECT_EQ(error_text([] { sw::ensure_win_printer_ready(""); }), "Windows printer name is empty");
}

// A purge that cannot be done answers false instead of throwing, whether it was refused, the name
// is empty or the queue does not exist. The job must still be counted afterwards.
TEST_F(SpoolerWatch, RefusedPurgeIsLoggedWithTheErrorCode) {
    auto& q = queue("Q");
    q.refuse_purge = true;
    q.jobs = {{.id = 3, .statuses = {0}, .sticky = false}};
    EXPECT_FALSE(sw::purge_win_printer("Q"));
    EXPECT_TRUE(capture->has("DEBUG SetPrinter PURGE 失败 printer=Q err=5"));
    EXPECT_EQ(sw::count_win_jobs("Q"), 1);
    EXPECT_FALSE(sw::purge_win_printer(""));
    EXPECT_FALSE(sw::purge_win_printer("Missing"));
}

// ---- the delivery around it, with the spool worker scripted -------------------

namespace {

namespace winraw = tessal::services::printing::bytecourier::detail;
namespace worker = tessal::services::printing::spoolworker;

#if defined(_WIN32)
constexpr const char* WORKER_FILE = "tessal.exe";
// On Windows an empty value removes the variable, which is why this version needs no branch.
void set_switch(const char* value) { _putenv_s(worker::SWITCH_VARIABLE, value); }
#else
constexpr const char* WORKER_FILE = "tessal";
// With setenv an empty value would leave the variable set but empty, so clearing it takes
// unsetenv.
void set_switch(const char* value) {
    if (*value) ::setenv(worker::SWITCH_VARIABLE, value, 1);
    else ::unsetenv(worker::SWITCH_VARIABLE);
}
#endif

// The random number keeps parallel runs out of each other's folders. The caller has to remove the
// folder.
std::filesystem::path scratch_folder(const char* stem) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / (std::string(stem) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Plays the worker child: each run answers with the next scripted result and,
// for a reply with a job id, puts that job into the queue with its statuses.
class ScriptedWorker : public worker::WorkerLauncher {
public:
    // One scripted run. With `job_statuses` left empty no job enters the queue, and
    // `fail_to_start` throws before the result is used.
    struct Step {
        worker::WorkerRun run;
        std::deque<std::uint32_t> job_statuses = {};
        bool fail_to_start = false;
    };
    ScriptedWorker(std::shared_ptr<FakeState> s, std::u16string queue) : s_(std::move(s)), queue_(std::move(queue)) {}

    worker::WorkerRun run(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds timeout) override {
        // Noted before anything can fail, so a worker that does not start still counts as a call.
        // Parsing the input here also proves that the request sent is one the worker would accept.
        calls.push_back({argv, worker::parse_request(input), timeout});
        // at() throws std::out_of_range on a run that was not scripted. error_text does not catch
        // that type, so an unexpected extra attempt fails the test.
        Step step = steps.at(runs++);
        if (step.fail_to_start) throw tessal::Error("The system cannot find the file specified. (err=2)");
        auto reply = worker::reply_of(step.run.out);
        // Only a numeric id puts a job into the queue. A reply with job_id "8" as text adds none,
        // even with statuses scripted, and the wait then finds the job already gone.
        if (reply.is_object() && reply.contains("job_id") && reply["job_id"].is_number() &&
            !step.job_statuses.empty()) {
            std::lock_guard lock(s_->mu);
            s_->queues[queue_].jobs.push_back(
                {.id = reply["job_id"].get<std::uint32_t>(), .statuses = step.job_statuses});
        }
        return step.run;
    }
    // The road without waiting: no step is used up, the timeout is recorded as zero, and 4242 is
    // the process id expected in the log.
    std::uint32_t start(const std::vector<std::string>& argv, const std::string& input) override {
        calls.push_back({argv, worker::parse_request(input), {}});
        return 4242;
    }

    struct Call {
        std::vector<std::string> argv;
        worker::SpoolWorkerRequest request;
        std::chrono::milliseconds timeout;
    };
    std::vector<Step> steps;
    std::vector<Call> calls;
    // Index of the next step. A test that loads new steps into the same fake has to set it back to
    // 0.
    std::size_t runs = 0;

private:
    std::shared_ptr<FakeState> s_;
    std::u16string queue_;
};

// Adds the worker road to the fake spooler: a folder with a worker file, the switch turned on, a
// queue named POS and a scripted launcher in place of real child processes.
class WorkerRoad : public SpoolerWatch {
protected:
    void SetUp() override {
        // Must come first, since queue() and the scripted worker below use the state it creates.
        SpoolerWatch::SetUp();
        folder = scratch_folder("tessal-worker-");
        // The file only has to exist to be found. Its content does not matter, because the
        // launcher is scripted.
        std::ofstream(folder / WORKER_FILE) << "#!/bin/sh\n";
        winraw::set_worker_folder(folder);
        set_switch(" Yes ");
        queue("POS");
        fake = std::make_shared<ScriptedWorker>(state, utf16_of("POS"));
        worker::set_worker_launcher(fake);
        auto& log = tessal::core::logging::get_logger("services.printing.bytecourier");
        log.set_level(tessal::core::logging::DEBUG);
        log.add_handler(capture);
    }
    void TearDown() override {
        tessal::core::logging::get_logger("services.printing.bytecourier").remove_handler(capture);
        worker::set_worker_launcher(nullptr);
        winraw::set_worker_folder(std::nullopt);
        set_switch("");
        std::filesystem::remove_all(folder);
        // Last, so that the handle check and the unbinding happen once the worker settings are
        // gone.
        SpoolerWatch::TearDown();
    }
    // A run that ended in time with this output. Despite the name it also builds failures, through
    // a nonzero code or an output that is no success.
    static worker::WorkerRun ok_reply(const std::string& out, int code = 0) {
        return {.exit_code = code, .timed_out = false, .out = out, .err = ""};
    }

    std::filesystem::path folder;
    std::shared_ptr<ScriptedWorker> fake;
    // The 0xe9 is no valid UTF-8 here and there are zero bytes inside, so the data gets through a
    // JSON request unharmed only when it is encoded. The length of 9 appears in the log checks.
    const std::vector<std::uint8_t> bytes = {0x1b, 0x40, 'h', 0xe9, 0x00, 0x0a, 0x1d, 0x56, 0x00};
};

}  // namespace

// Spaces, line ends and letter case are ignored, but only "1", "true" and "yes" of the values here
// switch it on; "on" does not.
TEST(SpoolWorker, SwitchAndWorkerLookup) {
    const std::pair<const char*, bool> cases[] = {{" Yes ", true}, {"TRUE", true}, {"1", true},
                                                  {"yes\n", true}, {"on", false},  {"2", false},
                                                  {"y", false},    {"", false},    {nullptr, false}};
    for (const auto& [value, on] : cases) EXPECT_EQ(worker::switch_on(value), on) << (value ? value : "(unset)");
    auto dir = scratch_folder("tessal-lookup-");
    std::filesystem::create_directories(dir / WORKER_FILE);  // a folder of that name is no worker
    EXPECT_FALSE(winraw::find_win_spool_worker_in(dir, "1"));
    std::filesystem::remove(dir / WORKER_FILE);
    std::ofstream(dir / WORKER_FILE) << "x";
    EXPECT_EQ(winraw::find_win_spool_worker_in(dir, "1"), dir / WORKER_FILE);
    // The file is there, so it is the switch alone that turns the worker off.
    EXPECT_FALSE(winraw::find_win_spool_worker_in(dir, "off"));
    std::filesystem::remove_all(dir);
}

TEST_F(WorkerRoad, RejectedPagedJobIsPurgedAndSentOnceMoreWithoutPages) {
    // The first output has a progress line before the JSON and blank lines after it, and the reply
    // must still be found. Job 7 then shows ERROR|PRINTING, which counts as a rejection and allows
    // the second attempt.
    fake->steps = {{ok_reply("spooling…\n{\"ok\": true, \"job_id\": 7}\n\n"), {0x2012}},
                   {ok_reply(R"({"ok": true, "job_id": "8"})"), {0x1080}}};
    // The empty document name is replaced in the request to the worker, while the log line keeps
    // it as given, "doc=".
    EXPECT_EQ(winraw::send_win_raw("POS", bytes, "", true), "POS");
    ASSERT_EQ(fake->calls.size(), 2u);
    for (const auto& c : fake->calls) {
        EXPECT_EQ(c.argv,
                  (std::vector<std::string>{(folder / WORKER_FILE).string(), "--worker", "win_spool_subprocess"}));
        EXPECT_EQ(c.request.printer, "POS");
        EXPECT_EQ(c.request.doc_name, "dazo_escpos");
        EXPECT_EQ(c.request.data, bytes);
        EXPECT_EQ(c.timeout, std::chrono::milliseconds(30000));
    }
    EXPECT_TRUE(fake->calls[0].request.paged);
    EXPECT_FALSE(fake->calls[1].request.paged);
    EXPECT_GE(state->purges, 1);
    EXPECT_TRUE(capture->has("mode=subprocess worker=tessal"));
    EXPECT_TRUE(capture->has(
        "WARNING RAW+分页被拒，改试 RAW 不分页 POS: Printer rejected job on POS: 0x2012 (ERROR|PRINTING|RETAINED)"));
    EXPECT_TRUE(capture->has("ESC/POS 已投递(子进程) → winraw:POS (9 bytes, doc=, job=8, paged=False)"));
}

TEST_F(WorkerRoad, FailuresThatAreNoRejectionEndTheCallAtOnce) {
    struct Case {
        const char* name;
        ScriptedWorker::Step step;
        std::string message;
        tessal::ErrorKind kind;
    };
    // The reason is taken from the reply's error field, else from the output or stderr, else from
    // the exit code, with outer spaces trimmed. A nonzero code outweighs "ok": true. None of these
    // texts matches the rejection patterns, so no second attempt follows.
    const Case cases[] = {
        {"refused",
         {ok_reply(R"({"ok": false, "error": "  no paper  "})")},
         "Windows RAW failed: no paper",
         tessal::ErrorKind::other},
        {"silent_code", {ok_reply("", 3)}, "Windows RAW failed: code=3", tessal::ErrorKind::other},
        {"no_json", {ok_reply("done")}, "Windows RAW failed: done", tessal::ErrorKind::other},
        {"stderr",
         {{.exit_code = 1, .timed_out = false, .out = "", .err = " OpenPrinter failed: POS \n"}},
         "Windows RAW failed: OpenPrinter failed: POS",
         tessal::ErrorKind::other},
        {"ok_but_code",
         {ok_reply(R"({"ok": true, "job_id": 3})", 1)},
         "Windows RAW failed: {\"ok\": true, \"job_id\": 3}",
         tessal::ErrorKind::other},
        {"list",
         {ok_reply("[1, 2]")},
         "Windows RAW worker replied with something other than an object: [1, 2]",
         tessal::ErrorKind::invalid},
        {"bad_job",
         {ok_reply(R"({"ok": true, "job_id": "seven"})")},
         "Windows RAW worker replied with a job id that is no number: seven",
         tessal::ErrorKind::invalid},
        {"no_start",
         {{}, {}, true},
         "Windows RAW worker failed: The system cannot find the file specified. (err=2)",
         tessal::ErrorKind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fake, so the steps, the calls and the index are set anew for each.
        fake->steps = {c.step};
        fake->calls.clear();
        fake->runs = 0;
        tessal::ErrorKind kind{};
        EXPECT_EQ(error_text([&] { winraw::send_win_raw("POS", bytes, "r", true); }, &kind), c.message);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(fake->calls.size(), 1u) << "no second attempt";
    }
    EXPECT_EQ(state->purges, 0);
}

// `ok` may be any truthy value, such as 1 or "yes". Without a usable job id the call succeeds at
// once, the log shows job=-, and paged=True tells that the first attempt was enough.
TEST_F(WorkerRoad, JobIdZeroOrMissingMeansNothingToWaitFor) {
    for (const char* reply : {R"({"ok": true})", R"({"ok": 1, "job_id": 0})", R"({"ok": "yes", "job_id": null})"}) {
        fake->steps = {{ok_reply(reply)}};
        fake->runs = 0;
        EXPECT_EQ(winraw::send_win_raw("POS", bytes, "r", true), "POS") << reply;
    }
    EXPECT_TRUE(capture->has("job=-, paged=True"));
}

TEST_F(WorkerRoad, BothAttemptsRejectedEndWithTheLastFailure) {
    // A worker timeout gives "Windows RAW timed out: POS", which is_spool_reject accepts. That is
    // why it leads to a second attempt, unlike the failures in the test above.
    worker::WorkerRun timed_out{.exit_code = 1, .timed_out = true, .out = "", .err = ""};
    // No port: the message carries the second attempt's failure.
    fake->steps = {{timed_out}, {timed_out}};
    EXPECT_EQ(
        error_text([&] { winraw::send_win_raw("POS", bytes, "r", true); }),
        "Printer rejected RAW on POS (Windows RAW timed out: POS). Winspool and USB port write both failed. Remove the "
        "vendor queue sharing the same USB port, or use network :9100 / serial.");
    EXPECT_EQ(fake->calls.size(), 2u);
    EXPECT_GE(state->purges, 2);
    // With a port the direct write is tried; here it cannot open the device, and that failure is the one named.
    queue("POS").port = u"USB001";
    // The two attempts fail in different ways, so the log line below can show that it names the
    // second one.
    fake->steps = {{timed_out}, {ok_reply(R"({"ok": true, "job_id": 12})"), {0x2012}}};
    fake->runs = 0;
    auto message = error_text([&] { winraw::send_win_raw("POS", bytes, "r", true); });
    // Only the beginning is compared, because the error code after "err=" depends on the system.
    EXPECT_EQ(message.rfind("Printer rejected RAW on POS (Open port failed \\\\.\\USB001 (err=", 0), 0u) << message;
    EXPECT_TRUE(
        capture->has("Winspool RAW 均失败，改端口直写 printer=POS port=USB001: Printer rejected job on POS: 0x2012"));
}

TEST_F(WorkerRoad, UnwaitedJobStartsTheWorkerWithoutReadinessCheck) {
    queue("POS").status = 0x80;  // offline: a waiting call would be refused
    EXPECT_EQ(winraw::send_win_raw("POS", bytes, "later", false), "POS");
    ASSERT_EQ(fake->calls.size(), 1u);
    EXPECT_TRUE(fake->calls[0].request.paged);
    EXPECT_EQ(fake->calls[0].request.doc_name, "later");
    EXPECT_TRUE(capture->has("ESC/POS 已异步投递 → winraw:POS (9 bytes, doc=later, pid=4242)"));
    // The same call with waiting checks readiness first and is refused as offline, so the worker
    // is not called a second time.
    EXPECT_THROW(winraw::send_win_raw("POS", bytes, "later", true), tessal::Error);
    EXPECT_EQ(fake->calls.size(), 1u);
}

TEST_F(WorkerRoad, SwitchOffOrNoWorkerFileMeansInProcess) {
    // The switch stays on, so the missing file alone sends the delivery in process.
    std::filesystem::remove(folder / WORKER_FILE);
    // The in-process attempt fails as write_raw does: no spooler here, or no such queue in wine's.
#if defined(_WIN32)
    EXPECT_EQ(error_text([&] { winraw::send_win_raw("POS", bytes, "r", true); }), "OpenPrinter failed: POS");
#else
    // The fake spooler is still bound and lets the readiness check pass. write_raw does not go
    // through that binding and fails on loading the library.
    EXPECT_EQ(error_text([&] { winraw::send_win_raw("POS", bytes, "r", true); }), "winspool.drv cannot be loaded");
#endif
    EXPECT_TRUE(capture->has("mode=inplace worker=-"));
    EXPECT_TRUE(fake->calls.empty());
}

TEST(SpoolWorker, RequestsAreReadStrictly) {
    worker::SpoolWorkerRequest req{
        .printer = "Caisse Nº1", .doc_name = "reçu", .paged = false, .data = {0, 1, 0xff, 0x1b}};
    auto text = worker::serialize_request(req);
    // The exact text is fixed: key order, a space after each colon and comma, and letters beyond
    // ASCII left unescaped. The bytes 00 01 FF 1B become AAH/Gw==, in the Base64 alphabet that
    // uses a slash.
    EXPECT_EQ(text, R"({"printer": "Caisse Nº1", "doc_name": "reçu", "paged": false, "data_b64": "AAH/Gw=="})");
    auto back = worker::parse_request(text);
    EXPECT_EQ(back.printer, req.printer);
    EXPECT_EQ(back.doc_name, req.doc_name);
    EXPECT_FALSE(back.paged);
    EXPECT_EQ(back.data, req.data);
    // Each row breaks one rule. A nested object is refused even under an unknown key. "AAF=" has
    // the right length, but its last letter sets bits beyond the two decoded bytes, where "AAE="
    // leaves them zero.
    const std::pair<std::string, const char*> refused[] = {
        {"{oops", "not JSON"},
        {"[1]", "not a JSON object"},
        {R"({"printer": "P", "data_b64": "AAE=", "x": {"deep": 1}})", "not JSON"},
        {R"({"printer": "P"})", "printer and data_b64 are required"},
        {R"({"printer": "", "data_b64": "AAE="})", "printer must be a queue name"},
        {R"({"printer": "P\nQ", "data_b64": "AAE="})", "printer must be a queue name"},
        {R"({"printer": ")" + std::string(300, 'p') + R"(", "data_b64": "AAE="})", "printer must be a queue name"},
        {R"({"printer": "P", "data_b64": "AAE=", "paged": "yes"})", "paged must be true or false"},
        {R"({"printer": "P", "data_b64": "AAE=", "doc_name": 5})", "doc_name must be text"},
        {R"({"printer": "P", "data_b64": "AAE"})", "data_b64 is not Base64"},
        {R"({"printer": "P", "data_b64": "AA\nE="})", "data_b64 is not Base64"},
        {R"({"printer": "P", "data_b64": "AAF="})", "data_b64 is not Base64"},
        {R"({"printer": "P", "data_b64": ""})", "data_b64 is not Base64"},
    };
    for (const auto& [input, why] : refused) {
        tessal::ErrorKind kind{};
        const std::string& text = input;  // clang 14 cannot capture a structured binding
        EXPECT_EQ(error_text([&] { worker::parse_request(text); }, &kind), std::string("invalid request: ") + why)
            << input;
        EXPECT_EQ(kind, tessal::ErrorKind::invalid);
    }
    // The data alone already has the maximum length, so the whole request is certain to be over
    // it. The comparison stops before the number, which leaves the limit free to change.
    std::string huge = R"({"printer": "P", "data_b64": ")" + std::string(worker::MAX_REQUEST_BYTES, 'A') + "\"}";
    EXPECT_EQ(error_text([&] { worker::parse_request(huge); }).rfind("invalid request: larger than", 0), 0u);
}
