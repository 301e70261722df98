// Raw and document jobs through a private cupsd started by the test.
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "services/printing/bytecourier.hpp"
#include "tests/fixtures/cupsd.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/services/printing/scratch.hpp"

namespace bc = tessal::services::printing::bytecourier;
using namespace std::chrono_literals;

namespace {

// The factor 31 is odd, so the bytes pass through all 256 values before repeating. The salt shifts
// the start: salt 5 gives 5, 36, 67, so jobs with different salts can be told apart.
std::vector<std::uint8_t> job_bytes(std::size_t n, int salt) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + salt) & 0xff);
    return v;
}

// One server for the whole program: the CUPS client library keeps the server it
// first talked to for the life of each thread.
class CupsE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new tessal::tests::PrivateCupsd();
        // Must run before the first CUPS call of the thread, which would otherwise settle on
        // another server.
        server->apply_client_env();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static tessal::tests::PrivateCupsd* server;
    // Bound anew for each test, after SetUpTestSuite has set the pointer. Queues and captured jobs
    // outlive a test, so each test uses queue names of its own; a reused one would upset the job
    // counts.
    tessal::tests::PrivateCupsd& cupsd = *server;
    tessal::tests::Scratch scratch;
};
tessal::tests::PrivateCupsd* CupsE2e::server = nullptr;

}  // namespace

TEST_F(CupsE2e, RawJobBytesArriveUnchanged) {
    cupsd.add_capture_queue("Kitchen");
    auto job = job_bytes(70000, 5);
    // The returned label is the bare queue name, without the "cups:" prefix.
    EXPECT_EQ(bc::send_escpos_raw(job, {.device_identifier = "cups:Kitchen"}), "Kitchen");
    auto got = cupsd.wait_captured("Kitchen", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == tessal::tests::str_of(job));
    // No spool file with this prefix may stay behind, neither here nor after the failed job below.
    EXPECT_TRUE(scratch.leftovers("dazo_escpos_").empty());
}

TEST_F(CupsE2e, RawJobToASocketQueue) {
    tessal::tests::TcpCapture printer;
    cupsd.add_socket_queue("Bar", printer.endpoint());
    auto job = job_bytes(5000, 9);
    EXPECT_EQ(bc::send_escpos_raw(job, {.device_identifier = "", .device_name = "Bar"}), "Bar");
    EXPECT_TRUE(printer.wait_first(10s) == tessal::tests::str_of(job));
}

TEST_F(CupsE2e, UnknownQueueFailsSayingSo) {
    try {
        bc::send_escpos_raw(job_bytes(10, 1), {.device_identifier = "NoSuchQueue"});
        FAIL();
    } catch (const tessal::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "CUPS print failed: the print service is not running or has no queue named NoSuchQueue");
    }
    EXPECT_TRUE(scratch.leftovers("dazo_escpos_").empty());
}

TEST_F(CupsE2e, ConcurrentQueuesEachGetTheirOwnJobs) {
    cupsd.add_capture_queue("A");
    cupsd.add_capture_queue("B");
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 6; ++i)
        runs.push_back(std::async(std::launch::async, [i] {
            // Even i goes to A and odd i to B, so A gets the jobs of 3000, 3002 and 3004 bytes.
            // The lambda copies i because the loop changes it while the threads run.
            return bc::send_escpos_raw(job_bytes(3000 + i, i), {.device_identifier = i % 2 ? "B" : "A"});
        }));
    // get() waits for each send and rethrows its error here, so a failed job ends the test before
    // the captures are awaited.
    for (auto& r : runs) r.get();
    auto a = cupsd.wait_captured("A", 3);
    auto b = cupsd.wait_captured("B", 3);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    // Sets, because the threads may submit in any order. The size check above still matters: a set
    // alone would hide a job printed twice.
    std::set<std::string> want_a, got_a(a.begin(), a.end());
    for (int i : {0, 2, 4}) want_a.insert(tessal::tests::str_of(job_bytes(3000 + i, i)));
    EXPECT_EQ(got_a, want_a);
}

TEST_F(CupsE2e, DocumentJobKeepsItsTitle) {
    cupsd.add_capture_queue("Office");
    auto doc = scratch.path() / "page.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is submitted.
    std::ofstream(doc) << "hello";
    // An empty title becomes "dazo"; raw jobs carry their own.
    for (const std::string title : {"Monthly report", "", "Büro: Z-Bericht 7"})
        EXPECT_GT(bc::cups_submit_file("Office", doc.string(), title), 0);
    EXPECT_EQ(bc::send_escpos_raw(job_bytes(10, 3), {.device_identifier = "cups:Office"}), "Office");
    // Four jobs: the three documents from the loop and the raw one.
    auto got = cupsd.wait_captured("Office", 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "hello");
    // Submitted one after another, so the titles are expected in that order, with the non-ASCII
    // one unchanged.
    const std::vector<std::string> want = {"Monthly report", "dazo", "Büro: Z-Bericht 7", "dazo_escpos"};
    EXPECT_EQ(cupsd.captured_titles("Office"), want);
}
