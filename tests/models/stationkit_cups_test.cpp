// Documents from a fake Dazo server printed through a private cupsd, the
// printer test page on a CUPS queue, and the scan test that waits out its time.
#include <filesystem>

#include <gtest/gtest.h>

#include "models/stationkit.hpp"
#include "models/storefile.hpp"
#include "platform/android/services.hpp"
#include "platform/system.hpp"
#include "services/codecast.hpp"
#include "tests/fixtures/cups_suite.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/models/support.hpp"

using namespace tessal::models;
using namespace tessal::models::testing;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using tessal::tests::FakeDazo;
using tessal::tests::FakeReply;
namespace android = tessal::platform::android;
namespace cc = tessal::services::codecast;

namespace {

// Gives each test a station with one office printer: a device on the CUPS queue "Office" and a
// printer service that has it as its default device. Tests that need other printers add them to
// the same database.
class CupsStation : public tessal::tests::CupsSuite {
protected:
    void SetUp() override {
        CupsSuite::SetUp();
        // The directory must exist before TMPDIR points to it, and both are set before the
        // services are built, so temporary files land in the scratch area.
        std::filesystem::create_directories(s.root / "tmp");
        ::setenv("TMPDIR", (s.root / "tmp").c_str(), 1);
        db = std::make_unique<storefile::LocalDb>(s.db);
        office = db->devices->upsert({.name = "Back office",
                                      .type_identifier = "printer",
                                      .connection_identifier = "direct",
                                      .identifier = "cups:Office"});
        // The id comes from the row that upsert() returned, so the device has to be stored before
        // the service that refers to it.
        service = db->service_store->upsert(
            {.identifier = "printer", .name = "Reports", .default_device_id = office.id, .subtype = "printer_office"});
        ks = std::make_unique<stationkit::LocalServices>(*db->devices, *db->service_store, db->settings.get());
    }
    void TearDown() override {
        // The services were built on the database's stores, so they go before it is closed. The
        // base class, set up first, is torn down last.
        ks.reset();
        db->close();
        ::unsetenv("TMPDIR");
        CupsSuite::TearDown();
    }

    // Declared before db, so it is destroyed after it and the scratch directory outlasts the
    // database object.
    Scratch s;
    std::unique_ptr<storefile::LocalDb> db;
    devices::Device office;
    stationkit::LocalService service;
    std::unique_ptr<stationkit::LocalServices> ks;
};

}  // namespace

TEST_F(CupsStation, DocumentFromTheAccountServerIsPrinted) {
    FakeDazo dazo({.basic_auth = std::pair<std::string, std::string>{"web", "s3cret"}});
    const std::string pdf = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
    dazo.set_reply("/report/pdf/sale.report/7", {.status = 200, .content_type = "application/pdf", .body = pdf});
    LogCapture logs;
    // The trailing slash is deliberate: joined with a path that starts with one, the address must
    // still ask for /report/pdf/sale.report/7, the path under which requests are looked up below.
    const stationkit::PrintFileOptions account{
        .base_url = dazo.base_url() + "/", .session_id = "sess-42", .http_user = "web", .http_password = "s3cret"};

    // A path alone and a full address on the account's own server must both work and give the same
    // result.
    for (const std::string& url :
         {std::string("/report/pdf/sale.report/7"), dazo.base_url() + "/report/pdf/sale.report/7"}) {
        // Drops the requests of the round before, so that exactly one is expected in each round.
        dazo.clear_requests();
        // The caller's mime says text/plain while the server answers application/pdf; the PDF must
        // reach the queue byte for byte all the same.
        auto r = ks->print_file({{"url", url}, {"display_name", "Sales"}, {"mime", "text/plain"}}, account);
        // ordered_json compares members in sequence, so this fixes their order too. The job id is
        // the queue's name here, not a number.
        EXPECT_EQ(r, (ojson{{"success", true},
                            {"printer", "Office"},
                            {"data", {{"job_id", "Office"}}},
                            {"service_id", service.id},
                            {"device_id", office.id}}))
            << url;
        auto got = captured_next();
        // Stops the test before back() is called on an empty list.
        ASSERT_EQ(got.size(), done);
        // Compared inside EXPECT_TRUE so that a mismatch does not dump whole documents into the
        // output.
        EXPECT_TRUE(got.back() == pdf) << url;
        auto reqs = dazo.requests_to("/report/pdf/sale.report/7");
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].header("Cookie"), "session_id=sess-42");
    }
    EXPECT_EQ(logs.info().back(), "printFile 成功 printer=Office service=" + std::to_string(service.id) +
                                      " device=" + std::to_string(office.id));

    // Wrong credentials: the server's refusal comes back as the failure.
    auto r = ks->print_file(
        {{"url", "/report/pdf/sale.report/7"}},
        {.base_url = dazo.base_url(), .session_id = "sess-42", .http_user = "web", .http_password = "no"});
    // A refused download is returned as a result with the HTTP status in its message; it is not
    // thrown.
    EXPECT_EQ(r, (ojson{{"success", false}, {"message", "Document download failed: HTTP 401"}}));
    auto w = logs.warnings();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), "printFile 失败 service=" + std::to_string(service.id) +
                            " device=" + std::to_string(office.id) + ": Document download failed: HTTP 401");
    // Runs after a successful and a refused download, so the lines of both outcomes are searched
    // for the session id and the account's password.
    for (auto& line : logs.handler->messages(tessal::core::logging::INFO)) {
        EXPECT_EQ(line.find("sess-42"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

TEST_F(CupsStation, CredentialsNeverLeaveTheAccountServer) {
    // One server plays the account's, the other a stranger that would gladly serve the document.
    // The refusals below can therefore only come from the address itself.
    FakeDazo dazo, elsewhere;
    elsewhere.set_reply("/doc.pdf", {.status = 200, .content_type = "application/pdf", .body = "%PDF-1.4\n"});
    // Cuts off the scheme and leaves host and port, from which the other spellings of the same
    // server are made.
    const std::string host_port = elsewhere.base_url().substr(std::string("http://").size());
    struct Case {
        std::string url;
        // The address that starts with "//" matters most: it looks like a path on the account's
        // server but names another host. An empty address has its own message, as there is no
        // server to compare.
        std::string message;
    } cases[] = {
        {elsewhere.base_url() + "/doc.pdf", "Document address is not on the account's server"},
        {"//" + host_port + "/doc.pdf", "Document address is not on the account's server"},
        {"https://" + host_port + "/doc.pdf", "Document address is not on the account's server"},
        {"file:///etc/passwd", "Document address is not on the account's server"},
        {"", "Document address is missing"},
    };
    for (const auto& c : cases) {
        auto r = ks->print_file({{"url", c.url}},
                                {.base_url = dazo.base_url(), .session_id = "sess", .http_password = "pw"});
        EXPECT_EQ(r, (ojson{{"success", false}, {"message", c.message}})) << c.url;
    }
    // The refusal has to come before any contact: no request, with or without credentials, may
    // have arrived.
    EXPECT_TRUE(elsewhere.requests().empty());
    // Arguments that are no JSON object are a caller's error and are thrown, unlike a bad address,
    // which gives a failure result.
    EXPECT_THROW(ks->print_file(json::array(), {.base_url = dazo.base_url(), .session_id = "s"}), tessal::Error);
}

TEST_F(CupsStation, PrinterTestPageGoesToTheQueue) {
    ASSERT_TRUE(std::filesystem::is_regular_file("/usr/share/cups/data/testprint"));
    // The text is echoed in the result's payload, but what reaches the queue is the CUPS test page
    // and not "hello".
    auto r = ks->print_job({{"text", "hello"}}, {.device_id = office.id});
    EXPECT_EQ(r, (ojson{{"ok", true},
                        {"action", "print"},
                        {"service", "printer"},
                        {"device_id", office.id},
                        {"driver", "System printer queue"},
                        {"printer", "Office"},
                        {"payload", {{"text", "hello"}}}}));
    auto got = captured_next();
    ASSERT_EQ(got.size(), done);
    EXPECT_TRUE(got.back() == cups_test_page());

    // An unknown queue: the failure's text, logged as a warning.
    auto lost = db->devices->upsert({.name = "Lost",
                                     .type_identifier = "printer",
                                     .connection_identifier = "direct",
                                     .identifier = "cups:NoSuchQueue"});
    // Capture starts after the successful print, so the one warning expected below belongs to the
    // lost queue.
    LogCapture logs;
    // A device can be stored for a queue that cupsd does not have; the failure shows up when
    // something is printed, and run() returns it as ok=false instead of throwing.
    r = ks->run("printer", "test", nullptr, {.device_id = lost.id});
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    ASSERT_EQ(logs.warnings().size(), 1u);
    EXPECT_TRUE(logs.warnings()[0].starts_with("打印测试页失败 device=" + std::to_string(lost.id) + ": "));
}

// Receipt and invoice printers on a raw queue get the station's own ESC/POS
// page: the system's document test page would reach them as its source text.
TEST_F(CupsStation, ReceiptAndInvoiceTestsSendTheStationsOwnPage) {
    // Both queues end at this one listener, so pages are told apart by their order of arrival and
    // by their text.
    tessal::tests::TcpCapture printer;
    cupsd->add_socket_queue("Counter", printer.endpoint());
    cupsd->add_socket_queue("Billing", printer.endpoint());
    auto counter = db->devices->upsert({.name = "Counter printer",
                                        .type_identifier = "printer",
                                        .connection_identifier = "direct",
                                        .identifier = "cups:Counter"});
    auto billing = db->devices->upsert({.name = "Billing printer",
                                        .type_identifier = "printer",
                                        .connection_identifier = "direct",
                                        .identifier = "cups:Billing"});
    auto receipts = db->service_store->upsert(
        {.identifier = "printer", .name = "Receipts", .default_device_id = counter.id, .subtype = "printer_receipt"});
    auto invoices = db->service_store->upsert(
        {.identifier = "printer", .name = "Invoices", .default_device_id = billing.id, .subtype = "printer_invoice"});
    struct Case {
        std::string road;
        std::int64_t device_id;
        // In the third case below it is empty, so the role has to be found through the receipt
        // service that has this device as its default.
        std::string subtype;  // as the services screen asks; empty as the devices screen does
        std::string queue;
        std::string role;
    } cases[] = {
        {"receipt service", counter.id, receipts.subtype, "Counter", "Receipt printer"},
        {"invoice service", billing.id, invoices.subtype, "Billing", "Invoice printer"},
        {"device of a receipt service", counter.id, "", "Counter", "Receipt printer"},
    };
    std::size_t jobs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        auto r = ks->run("printer", "test", nullptr, {.device_id = c.device_id, .subtype = c.subtype});
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["printer"], c.queue);
        // The listener keeps earlier pages, so the number to wait for is a running total: 1, 2,
        // then 3. The page of this round is the last one.
        auto got = printer.wait_closed(++jobs, std::chrono::seconds(10));
        ASSERT_EQ(got.size(), jobs);
        const std::string& page = got.back();
        // ESC @ is the ESC/POS command that initializes the printer; it must come first so that
        // settings from an earlier job do not affect the page.
        EXPECT_TRUE(page.starts_with("\x1b@")) << page.substr(0, 40);
        // The length is given because the cut command GS V 0 ends in a zero byte. Built from the
        // literal alone, the string would stop after two bytes and the check would fail.
        EXPECT_TRUE(page.ends_with(std::string("\x1dV\x00", 3)));
        // Each text must be directly followed by a line feed. The receipt service's page, for
        // example, needs "Receipt printer" and "Address: cups:Counter" as line ends.
        for (const std::string& line : {std::string("TEST PAGE"), c.role, "Address: cups:" + c.queue})
            EXPECT_NE(page.find(line + "\n"), std::string::npos) << line;
        EXPECT_EQ(page.find("BANNER"), std::string::npos);
    }
    // The office printer keeps the system's document test page.
    auto r = ks->run("printer", "test", nullptr, {.device_id = office.id, .subtype = service.subtype});
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(captured_next().back() == cups_test_page());
}

TEST(ScanWait, NoCodeInTimeIsAScanTimeoutAndTheListenerStaysArmed) {
    // The listener state and the Android services are shared by the whole process, so they are
    // cleared before the test and again at its end, or they would leak into later tests.
    cc::detail::reset();
    auto fake = std::make_shared<android::FakeAndroidServices>();
    android::set_services(fake);
    auto page = std::make_shared<android::FakePage>();
    cc::bind_page(page);
    {
        // The inner scope ends the services, the store and the scratch directory before the page
        // is drained and the shared state reset.
        Scratch s;
        storefile::LocalDb db(s.db);
        auto pda = db.devices->upsert({.name = "PDA",
                                       .type_identifier = "scanner",
                                       .connection_identifier = "software",
                                       .identifier = "hikvision-pdaservice"});
        auto sv = db.service_store->upsert({.identifier = "scanner", .name = "PDA", .default_device_id = pda.id});
        stationkit::LocalServices ks(*db.devices, *db.service_store, db.settings.get());
        LogCapture logs;
        // Nothing sends a code, so this call returns when its waiting time is over.
        auto r = ks.run("scanner", "test", nullptr, {.device_id = pda.id});
        EXPECT_EQ(r, (ojson{{"ok", false},
                            {"action", "test"},
                            {"service", "scanner"},
                            {"device_id", pda.id},
                            {"driver", "Scan broadcast"},
                            {"error", "scan_timeout"},
                            {"payload", nullptr}}));
        // The whole list is compared, so the timeout must be the one warning logged.
        EXPECT_EQ(logs.warnings(), std::vector<std::string>{"测试扫描超时 device=" + std::to_string(pda.id) +
                                                            " action=com.service.scanner.data"});
        // The timeout ends this one wait only: the service still counts as running and a later
        // scan can be received.
        EXPECT_TRUE(ks.is_running(sv.id));
        EXPECT_TRUE(cc::is_listening());
        db.close();
    }
    // Done while the page is still bound, before the reset and before the fake services are taken
    // away.
    page->drain();
    cc::detail::reset();
    android::set_services(nullptr);
}
