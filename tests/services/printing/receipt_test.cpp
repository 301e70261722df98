/*
 * Drives the receipt printing entry points and compares what a printer would receive, or the error
 * raised, with fixed expectations. Jobs go from a JSON payload and options through the choice of
 * format to a raw TCP printer, an ePOS service over HTTP or a PowerShell child, and local doubles
 * record what reaches them. FakeEpos keeps the posted documents, while the PowerShell double
 * writes a log that powershell_calls splits up again. Some tests change state of the whole
 * process, such as the fiscal printer hook and environment variables, so they must not run side by
 * side in one process.
 */
#include "services/printing/receipt.hpp"

#include <httplib.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "services/printing/dotimage.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/services/printing/scratch.hpp"

using tessal::tests::SystemAs;

namespace rc = tessal::services::printing::receipt;
namespace dot = tessal::services::printing::dotimage;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string b64(const std::vector<std::uint8_t>& b) { return tessal::core::text::base64_encode(b); }

// A fake ePOS printer: answers every print request with the configured status and body.
class FakeEpos {
public:
    // Binding comes before the thread starts, so port is final before another thread runs. The
    // constructor then waits until the server is running, which keeps a test from posting, or the
    // destructor from calling stop(), too early. The handler copies status and reply because it
    // outlives the constructor's parameters.
    FakeEpos(int status, std::string reply) {
        server.Post("/cgi-bin/epos/service.cgi",
                    [this, status, reply](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        bodies.push_back(req.body);
                        content_type = req.get_header_value("Content-Type");
                        query_devid = req.get_param_value("devid");
                        res.status = status;
                        res.set_content(reply, "text/xml");
                    });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FakeEpos() {
        server.stop();
        thread.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Guards bodies, content_type and query_devid, which the handler writes on a server thread.
    std::mutex mu;
    std::vector<std::string> bodies;
    std::string content_type, query_devid;
};

const std::string kDoc =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\"><text>Tak</text><cut/></epos-print>"
    "</s:Body></s:Envelope>";

std::string soap_reply(const std::string& response) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
           response + "</s:Body></s:Envelope>";
}

}  // namespace

TEST(ReceiptEntry, RouteChoiceAndItsRefusals) {
    SystemAs as("Plan9");  // the queue routes stop at the platform check, before any printing
    struct Case {
        const char* what;
        json payload;
        rc::PrintReceiptPayloadOptions opt;
        std::string message;
    };
    const std::string png = b64(dot::encode_png(dot::Image::blank(2, 2, 0)));
    // The messages show which route was taken. The number 5 is turned to text; blanks and capitals
    // in "  EPOS_XML  " do not matter, so that job gets as far as the address check; and mime can
    // override html or pdf as the format. QUJDRA has six characters, not a multiple of four, hence
    // the padding error.
    const std::vector<Case> cases = {
        {"empty job: image route without data", json::object(), {}, "Missing PNG/JPEG payload (payload_base64)"},
        {"number as format", {{"format", 5}}, {}, "Unsupported receipt format: 5"},
        {"ePOS text, no ePOS address",
         {{"format", "  EPOS_XML  "}, {"payload", "  <?xml version='1.0'?><epos-print/>"}},
         {.device_identifier = "Kitchen", .device_connection = "usb"},
         "This receipt device is not a network ePOS printer (e.g. USB queue). Set VIZ Avovid Receipt Format to png or "
         "escpos, or select a network printer."},
        {"HTML text in an ePOS job is never Base64",
         {{"payload", "<html><body>x</body></html>"}},
         {},
         "Missing PNG/JPEG payload (payload_base64)"},
        {"escpos without data",
         {{"format", "escpos"}, {"mime", "image/png"}},
         {},
         "Missing ESC/POS image (payload_base64)"},
        {"html without text", {{"format", "html"}}, {}, "Missing HTML payload (payload)"},
        {"fiscal without journal", {{"format", "fiscalslip"}}, {}, "TaxCore journal is empty"},
        {"html with an image type takes the image route",
         {{"format", "html"}, {"mime", "image/jpeg"}, {"payload_base64", png}},
         {.device_identifier = "cups:Front"},
         "Image receipt printing is not supported on this platform: Plan9"},
        {"pdf with text/html takes the HTML route",
         {{"format", "pdf"}, {"mime", "text/html"}, {"payload", "<p>x</p>"}},
         {.device_identifier = "Front"},
         "HTML receipt printing is not supported on this platform: Plan9"},
        {"bad Base64 is raised", {{"format", "escpos"}, {"payload_base64", "QUJDRA"}}, {}, "Incorrect padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            rc::print_receipt_payload(c.payload, c.opt);
            ADD_FAILURE() << "expected a failure";
        } catch (const tessal::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ReceiptEntry, EscposJobsReachTheNetworkPrinter) {
    // A web-made 16-dot job on a printer whose attributes say 80 mm paper at 203 dpi: reworked to 576 dots.
    const std::vector<std::uint8_t> web = {0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 0x02, 0x00,
                                           0x01, 0x00, 0xFF, 0x00, 0x1D, 0x56, 0x00};
    // The web job's raster header gives 2 bytes a row and 1 row, with FF 00 as its picture. At 203
    // dpi, about 8 dots per mm, the 576 dots are 72 mm, which fits on 80 mm paper.
    tessal::tests::TcpCapture printer;
    json result = rc::print_receipt_payload(
        {{"format", "escpos"}, {"payload_base64", "data:application/octet-stream;base64," + b64(web)}},
        {.device_identifier = printer.endpoint(),
         .device_attributes = {{"media_width_mm", 80}, {"dpi", 203}},
         .cut_feed_lines = 4});
    EXPECT_EQ(result, (json{{"success", true}, {"format", "escpos"}, {"printer", printer.endpoint()}}));
    std::string got = printer.wait_first();
    // The expected job comes from the same converter with width and feed written out, so this
    // tests how the entry point derives them. The check of the last six bytes does not depend on
    // the converter: ESC d 4 feeds four lines, then GS V 0 cuts.
    auto want = dot::prepare_escpos_job(web, {.paper_dots = 576, .feed_lines_before_cut = 4});
    ASSERT_TRUE(want);
    EXPECT_TRUE(got == tessal::tests::str_of(*want));
    EXPECT_EQ(got.substr(got.size() - 6), std::string("\x1b\x64\x04\x1d\x56\x00", 6));

    // A page-made job without a raster image goes as it came, with the configured feed before its cut.
    tessal::tests::TcpCapture second;
    // The job brings its own feed, ESC d 2, right before the cut. That 2 becomes 6, the feed used
    // when the options name none, and no second feed is added, so the job stays 11 bytes long.
    const std::vector<std::uint8_t> text_job = {0x1B, 0x40, 'H', 'i', 0x0A, 0x1B, 0x64, 0x02, 0x1D, 0x56, 0x00};
    rc::print_receipt_payload({{"format", "escpos"}, {"payload", b64(text_job)}},
                              {.device_identifier = second.endpoint()});
    EXPECT_EQ(second.wait_first(), std::string("\x1b@Hi\n\x1b\x64\x06\x1d\x56\x00", 11));
}

TEST(ReceiptEntry, FiscalFailureFallsBackOnlyToThePagesOwnJob) {
    tessal::tests::TcpCapture printer;
    json seen;
    // The hook refers to the local variable seen, so it must not be called once this test has
    // ended. The options it gets are the defaults, center and 6, as the caller sets neither.
    rc::set_fiscalslip_printer([&](const json& payload, const rc::PrintFiscalslipPayloadOptions& o) -> json {
        seen = payload;
        EXPECT_EQ(o.fit_mode, "center");
        EXPECT_EQ(o.cut_feed_lines, 6);
        throw tessal::Error("fiscal renderer broke");
    });
    const std::vector<std::uint8_t> job = {0x1B, 0x40, 'X', 0x1D, 0x56, 0x00};
    json r =
        rc::print_receipt_payload({{"format", "fiscalslip"}, {"journal", {"A", 1, "B"}}, {"payload_base64", b64(job)}},
                                  {.device_identifier = printer.endpoint()});
    EXPECT_EQ(seen["journal"], "A\n1\nB");
    // The result names the format that was printed, not the one asked for. The page's 6 bytes gain
    // a three-byte feed, ESC d 6, before the cut, which makes 9.
    EXPECT_EQ(r["format"], "escpos");
    EXPECT_EQ(printer.wait_first(), std::string("\x1b@X\x1b\x64\x06\x1d\x56\x00", 9));
    // A PNG cannot stand in for the ticket: the renderer's error is raised.
    const std::string png = b64(dot::encode_png(dot::Image::blank(2, 2, 0)));
    // Here the format says escpos, and it is taxcore_fiscal, read without its blanks and capitals,
    // that sends the job to the renderer.
    try {
        rc::print_receipt_payload(
            {{"taxcore_fiscal", " Yes "}, {"journal", "J"}, {"format", "escpos"}, {"payload_base64", png}}, {});
        FAIL();
    } catch (const tessal::Error& e) {
        EXPECT_EQ(std::string(e.what()), "fiscal renderer broke");
    }
    rc::set_fiscalslip_printer(nullptr);
}

TEST(Epos, RepliesDecideTheOutcome) {
    struct Case {
        const char* what;
        int status;
        std::string reply;
        std::optional<std::string> error;  // none: printed
    };
    // The response element counts with or without a namespace, as the root or inside the SOAP
    // body, and success is read without regard to case. A refusal without a code shows a question
    // mark. Unexpected replies are quoted up to 120 characters, HTTP error bodies up to 200.
    const std::vector<Case> cases = {
        {"namespaced success", 200,
         soap_reply(
             "<response xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\" success=\"true\" code=\"\"/>"),
         std::nullopt},
        {"root response, TRUE in capitals", 200, "<response success=\"TRUE\"/>", std::nullopt},
        {"namespaced refusal", 200,
         soap_reply("<response xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\" success=\"false\" "
                    "code=\"EPTR_COVER_OPEN\"/>"),
         "ePOS rejected print code=EPTR_COVER_OPEN"},
        {"refusal without code", 200, "<response success=\"false\"/>", "ePOS rejected print code=?"},
        {"no success attribute", 200, "<response/>", "ePOS rejected print code=?"},
        {"not XML", 200, "OK", "Unexpected ePOS reply: OK"},
        {"empty reply", 200, "", "Unexpected ePOS reply: "},
        {"XML without a response", 200, soap_reply("<other/>"),
         "Unexpected ePOS reply: " + soap_reply("<other/>").substr(0, 120)},
        {"HTTP error keeps 200 characters", 500, std::string(300, 'e'), "ePOS HTTP 500: " + std::string(200, 'e')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEpos epos(c.status, c.reply);
        try {
            std::string printer =
                rc::print_epos_xml("\n\n" + kDoc + "  \n", {.printer_ip = " " + epos.address() + " ", .timeout = 5});
            // The streamed *c.error is evaluated only when the expectation fails, that is when an
            // error was expected, so an empty optional is never read.
            EXPECT_FALSE(c.error) << "printed, but expected: " << *c.error;
            EXPECT_EQ(printer, epos.address());
        } catch (const tessal::Error& e) {
            ASSERT_TRUE(c.error) << e.what();
            EXPECT_EQ(std::string(e.what()), *c.error);
        }
        std::lock_guard lock(epos.mu);
        // One request even after a refusal or HTTP 500: a repeated post could print the receipt
        // twice. The count relies on each row having its own server.
        ASSERT_EQ(epos.bodies.size(), 1u);
        EXPECT_EQ(epos.bodies[0], kDoc);  // trimmed, otherwise byte for byte
        EXPECT_EQ(epos.content_type, "text/xml; charset=utf-8");
        EXPECT_EQ(epos.query_devid, "local_printer");
    }
}

TEST(Epos, TheReplyHasItsOwnTimeOut) {
    // At 4 bytes per 300 ms this reply would take about a minute.
    const std::string body = soap_reply("<response success=\"true\"/>") + std::string(600, ' ');
    // The reply starts once the end of kDoc has come in. Each 300 ms pause is shorter than the 1
    // second limit, so a limit on single reads would not trigger; only one on the reply as a whole
    // ends the wait.
    tessal::tests::TcpCapture epos({.reply_after = "</s:Envelope>",
                                    .reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body,
                                    .reply_pause = 300ms});
    const auto start = std::chrono::steady_clock::now();
    try {
        rc::print_epos_xml(kDoc, {.printer_ip = epos.endpoint(), .timeout = 1});
        ADD_FAILURE() << "printed";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(std::string(e.what()), "The ePOS printer did not reply within 1.0 seconds");
        EXPECT_TRUE(e.is_timeout());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the reply would take about a minute";
}

TEST(Epos, OversizedAndDeepRepliesAreRefused) {
    std::string deep;
    // 140,000 opening tags of 3 bytes and as many closing tags of 4 make 980,000 bytes, and the
    // response adds 26. That stays below 1,048,576, so this reply must be refused for its depth
    // and not its size.
    for (int i = 0; i < 140000; ++i) deep += "<a>";
    deep += "<response success=\"true\"/>";
    for (int i = 0; i < 140000; ++i) deep += "</a>";
    ASSERT_LT(deep.size(), 1u << 20);
    // 2 << 20 is 2,097,152 bytes, twice the limit. The error page gets the size message and not
    // the one with HTTP 500, so the limit holds for failed requests too. The deep reply is quoted
    // by its first 120 bytes, 40 opening tags.
    struct Case {
        const char* what;
        int status;
        std::string reply;
        std::string error;
    } cases[] = {
        {"a reply over 1 MiB", 200, std::string(2 << 20, ' ') + "<response success=\"true\"/>",
         "The ePOS printer's reply is larger than 1048576 bytes"},
        {"an error page over 1 MiB", 500, std::string(2 << 20, 'e'),
         "The ePOS printer's reply is larger than 1048576 bytes"},
        {"an answer nested 140,000 deep", 200, deep, "Unexpected ePOS reply: " + deep.substr(0, 120)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEpos epos(c.status, c.reply);
        try {
            rc::print_epos_xml(kDoc, {.printer_ip = epos.address(), .timeout = 5});
            ADD_FAILURE() << "printed";
        } catch (const tessal::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // Shallow nesting is searched through as before.
    FakeEpos nested(200, soap_reply("<a><b/><c><response success=\"true\"/></c></a>"));
    EXPECT_EQ(rc::print_epos_xml(kDoc, {.printer_ip = nested.address(), .timeout = 5}), nested.address());
}

TEST(Epos, AddressesAndRefusals) {
    struct Case {
        json config;
        rc::detail::EpsonIpOptions opt;
        std::string want;
    };
    const std::vector<Case> cases = {
        {nullptr, {.device_parameter = {{"ip", "10.0.0.1"}, {"epson_printer_ip", "10.0.0.2"}}}, "10.0.0.2"},
        {nullptr, {.device_parameter = {{"ip", " 10.0.0.3:8008/path "}}}, "10.0.0.3:8008"},
        {nullptr, {.device_parameter = {{"epson_printer_ip", "/x"}, {"ip", "10.0.0.4"}}}, ""},
        {nullptr,
         {.device_parameter = {{"epson_printer_ip", 0}, {"ip", false}, {"host", "h.example.com"}}},
         "h.example.com"},
        {nullptr, {.device_identifier = "192.168.1.9:80"}, "192.168.1.9:80"},
        {nullptr, {.device_identifier = "printer"}, ""},
        {nullptr, {.device_identifier = "cups:Kitchen"}, ""},
        {{{"epson_printer_ip", "10.9.9.9"}}, {.device_connection = "direct"}, ""},
        {{{"epson_printer_ip", "10.9.9.9"}}, {.device_connection = " WiFi "}, "10.9.9.9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rc::detail::epson_ip(c.config, c.opt), c.want) << c.opt.device_parameter.dump();

    EXPECT_THROW(rc::print_epos_xml("  ", {.printer_ip = ""}), tessal::Error);
    EXPECT_THROW(rc::print_epos_xml("<root>EPOS-PRINT</root>", {.printer_ip = "x"}), tessal::Error);
    // Nothing listens on this port. Only the beginning of the message is compared, because its end
    // depends on how the connection failed. It shows that an address without a scheme gets http,
    // the service path and the device id.
    int port = tessal::tests::TcpCapture::unused_port();
    try {
        rc::print_epos_xml(kDoc, {.printer_ip = "127.0.0.1:" + std::to_string(port), .timeout = 2});
        FAIL();
    } catch (const tessal::Error& e) {
        EXPECT_TRUE(
            std::string(e.what()).starts_with("Cannot connect to ePOS http://127.0.0.1:" + std::to_string(port) +
                                              "/cgi-bin/epos/service.cgi?devid=local_printer: "))
            << e.what();
    }
    // An https address stays https: the peer is greeted with a TLS handshake
    // record, not a request, and the handshake fails when it hangs up.
    tessal::tests::TcpCapture plain({.close_after = 3});
    try {
        rc::print_epos_xml(kDoc, {.printer_ip = "https://" + plain.endpoint() + "//", .timeout = 2});
        FAIL();
    } catch (const tessal::Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Cannot connect to ePOS https://" + plain.endpoint() +
                                                      "/cgi-bin/epos/service.cgi?devid=local_printer: "))
            << e.what();
    }
    // 0x16 is the record type of a TLS handshake and 0x03 the major version, so a plain request,
    // which would start with POST, cannot pass.
    EXPECT_TRUE(plain.wait_first().starts_with(std::string("\x16\x03", 2)));
#ifndef _WIN32
    // The address comes with the page's call: a file address whose file reads
    // like a printer's yes is no printer, and nothing is read from it.
    tessal::tests::Scratch scratch;
    // Repeats the path that is added to a printer address, so the scratch folder used as a file
    // address would lead to this very file.
    const auto cgi = scratch.path() / "cgi-bin" / "epos";
    std::filesystem::create_directories(cgi);
    std::ofstream(cgi / "service.cgi") << "<response success=\"true\"/>";
    for (const std::string scheme : {"file://", "FILE://", "dict://"}) {
        SCOPED_TRACE(scheme);
        try {
            rc::print_epos_xml(kDoc, {.printer_ip = scheme + scratch.path().string(), .timeout = 2});
            ADD_FAILURE() << "printed";
        } catch (const tessal::Error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Cannot connect to ePOS ")) << e.what();
        }
    }
#endif
}

namespace {

// A folder holding a stand-in PowerShell that appends a record of each call to
// the file FAKE_PS_CALLS names: "args: " and the arguments before the script,
// "script: " and the script, "NAME=value" for each variable FAKE_PS_VARS names
// (";" between names) and "NAME names a file" when its value is one. It writes
// FAKE_PS_OUT and FAKE_PS_ERR and exits with FAKE_PS_EXIT. On Windows it is
// tests/windows/fake_powershell.cpp; elsewhere this shell twin of it.
std::filesystem::path fake_powershell_folder(const tessal::tests::Scratch& scratch) {
#ifdef _WIN32
    (void)scratch;
    return std::filesystem::absolute(TESSAL_BINARY_DIR "/fake-powershell");
#else
    auto bin = scratch.path() / "bin";
    std::filesystem::create_directories(bin);
    // The last argument is the script; the others are joined, each followed by a blank, which is
    // why the recorded arguments end in a blank. An empty or unset FAKE_PS_EXIT gives 0. The
    // stream is a temporary, so the script is closed when the statement ends, before it can be
    // run.
    std::ofstream(bin / "powershell")
        << "#!/bin/sh\nargs= n=0\nfor a do n=$((n+1)); if [ \"$n\" -lt $# ]; then args=\"$args$a \"; else script=$a; "
           "fi; done\n"
           "{ printf 'args: %s\\nscript: %s\\n' \"$args\" \"$script\"; IFS=';'\n"
           "  for v in $FAKE_PS_VARS; do eval \"x=\\${$v}\"; printf '%s=%s\\n' \"$v\" \"$x\"; "
           "if [ -f \"$x\" ]; then printf '%s names a file\\n' \"$v\"; fi; done; } >> \"$FAKE_PS_CALLS\"\n"
           "printf '%s' \"$FAKE_PS_OUT\"; printf '%s' \"$FAKE_PS_ERR\" >&2; exit \"${FAKE_PS_EXIT:-0}\"\n";
    std::filesystem::permissions(bin / "powershell", std::filesystem::perms::owner_all);
    return bin;
#endif
}

#ifdef _WIN32
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

// The calls recorded in `log`, one text each.
std::vector<std::string> powershell_calls(const std::filesystem::path& log) {
    std::ifstream in(log, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> calls;
    // A new record is recognised by args: at the start of a line, so scripts of several lines stay
    // whole. With "args: a" and "args: b" on two lines, at is 0 and next is 7; the first piece
    // takes 8 characters with its line break, and the search goes on at 8. The last record takes
    // the rest and ends the loop.
    for (std::size_t at = all.find("args: "); at != std::string::npos;) {
        const std::size_t next = all.find("\nargs: ", at);
        calls.push_back(all.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
        at = next == std::string::npos ? next : next + 1;
    }
    return calls;
}

}  // namespace

TEST(SystemQueue, WindowsValuesReachPowerShellUnquoted) {
    tessal::tests::Scratch scratch;
    const auto log = scratch.path() / "ps.log";
    const char* old_path = ::getenv("PATH");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (fake_powershell_folder(scratch).string() + kPathSeparator + saved).c_str(), 1);
    ::setenv("FAKE_PS_CALLS", std::filesystem::absolute(log).string().c_str(), 1);
    ::setenv("FAKE_PS_VARS", "TESSAL_PRINT_FILE;TESSAL_PRINT_QUEUE", 1);
    // Makes the code take its Windows route on other systems too, where it finds the shell twin on
    // PATH.
    SystemAs as("Windows");
    // The name holds what would break a quoted PowerShell string: plain quotes, the curly U+2019,
    // which PowerShell also reads as a single quote, and $( ), which runs a command inside double
    // quotes. It has to arrive unchanged but for the outer blanks.
    const std::string queue = "Bob\xE2\x80\x99s 'Front' \"Desk\" $(calc)";
    EXPECT_EQ(rc::print_png_bytes(dot::encode_png(dot::Image::blank(1, 1)), {.printer_name = "  " + queue + " "}),
              queue);
    auto calls = powershell_calls(log);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].starts_with("args: -NoProfile -Command \nscript: Add-Type -AssemblyName System.Drawing\n"))
        << calls[0];
    EXPECT_NE(calls[0].find("\nTESSAL_PRINT_QUEUE=" + queue + "\n"), std::string::npos) << calls[0];
    // The fake looks for the file during the call, so the picture must still exist then; the check
    // for leftovers shows that it is gone once the call has returned.
    EXPECT_NE(calls[0].find("\nTESSAL_PRINT_FILE names a file\n"), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find(".png\n"), std::string::npos);
    EXPECT_TRUE(scratch.leftovers("dazo_receipt_").empty());
    // White space on standard error: the message ends with the exit code.
    ::setenv("FAKE_PS_ERR", "   ", 1);
    ::setenv("FAKE_PS_OUT", "out", 1);
    ::setenv("FAKE_PS_EXIT", "3", 1);
    try {
        rc::print_html_receipt("<p>x</p>", {.printer_name = queue});
        ADD_FAILURE();
    } catch (const tessal::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Windows HTML print failed: 3");
    }
    for (const char* name : {"FAKE_PS_ERR", "FAKE_PS_OUT", "FAKE_PS_EXIT"}) ::unsetenv(name);
    // The queue, blanks and all, stays one argument of the page's print handler.
    calls = powershell_calls(log);
    // The log is appended to, so the HTML call is the second entry.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(
        calls[1].find("\nscript: Start-Process -FilePath $env:TESSAL_PRINT_FILE -Verb PrintTo -ArgumentList ('\"' + "
                      "$env:TESSAL_PRINT_QUEUE + '\"') -WindowStyle Hidden -Wait\n"),
        std::string::npos)
        << calls[1];
    EXPECT_NE(calls[1].find("\nTESSAL_PRINT_QUEUE=" + queue + "\n"), std::string::npos) << calls[1];
    EXPECT_TRUE(scratch.leftovers("dazo_receipt_").empty());
    for (const char* name : {"FAKE_PS_CALLS", "FAKE_PS_VARS"}) ::unsetenv(name);
    ::setenv("PATH", saved.c_str(), 1);
    // Content is checked before the queue name, and neither makes a file.
    EXPECT_THROW(rc::print_png_bytes({}, {.printer_name = ""}), tessal::Error);
    EXPECT_THROW(rc::print_html_receipt("  ", {.printer_name = "q"}), tessal::Error);
    EXPECT_TRUE(scratch.leftovers("dazo_receipt_").empty());
}

TEST(PayloadInspection, KindsHeadsAndDataUrls) {
    auto kind = [](const std::string& s) { return rc::detail::kind_of_bytes(tessal::tests::bytes_of(s)); };
    EXPECT_EQ(kind("  <?xml version='1.0'?>"), "epos_xml");
    EXPECT_EQ(kind("<epos-print/>"), "epos_xml");
    // The mark is found at offset 150 and missed at 250, so only the head of the data is searched.
    // The x at the front keeps the blanks from being trimmed, which would move the mark forward.
    EXPECT_EQ(kind(std::string(150, ' ').replace(0, 1, "x") + "epos-print"), "epos_xml");
    EXPECT_EQ(kind(std::string(250, 'x') + "epos-print"), "binary");
    EXPECT_EQ(kind("<!DOCTYPE html>"), "xml/html");
    EXPECT_EQ(kind("  <html>"), "xml/html");
    EXPECT_EQ(kind("\xFF\xD8\xFF\xE0"), "jpeg");
    EXPECT_EQ(kind("\x1b\x3d\x01"), "escpos");
    // GS v is followed by 0x31 here instead of the 0x30 of the raster command.
    EXPECT_EQ(kind("\x1d\x76\x31"), "binary");
    EXPECT_EQ(kind(""), "binary");
    EXPECT_EQ(rc::detail::hex_head(tessal::tests::bytes_of(std::string("\x1b\x40\x1d\x56\x00", 5))), "1b 40 1d 56 00");
    // 64 bytes make 64 pairs of digits and 63 blanks: 128 + 63 = 191. With one byte more the text
    // ends in an ellipsis.
    EXPECT_EQ(rc::detail::hex_head(std::vector<std::uint8_t>(64, 1)).size(), 191u);
    EXPECT_TRUE(rc::detail::hex_head(std::vector<std::uint8_t>(65, 1)).ends_with("01 \xE2\x80\xA6"));
    using P = std::pair<std::string, std::vector<std::uint8_t>>;
    const std::vector<std::uint8_t> abc = {'A', 'B', 'C'};
    EXPECT_EQ(rc::detail::strip_data_url("data:image/jpeg;base64,QUJD"), (P{"image/jpeg", abc}));
    // image/png is the type when the header names none, and also when it lacks the base64 mark;
    // then the jpeg is ignored, but the data is still decoded as Base64.
    EXPECT_EQ(rc::detail::strip_data_url("data:;base64,QUJD"), (P{"image/png", abc}));
    EXPECT_EQ(rc::detail::strip_data_url("data:image/jpeg,QUJD"), (P{"image/png", abc}));
    EXPECT_EQ(rc::detail::strip_data_url("  QU\nJD \n"), (P{"image/png", abc}));
    // Five characters leave a lone one after the first group of four, which cannot form a byte.
    // Surplus padding after a complete group is accepted.
    EXPECT_THROW(rc::detail::strip_data_url("QUJDR"), tessal::Error);
    EXPECT_EQ(rc::detail::strip_data_url("QUJD=="), (P{"image/png", abc}));
    // DATA: in capitals is not a data URL: the whole text is decoded, header letters included.
    EXPECT_THROW(rc::detail::strip_data_url("DATA:image/png;base64,QUJD"), tessal::Error);
}

// A receipt whose picture cannot be read fails as it fails for any printer;
// the connection the network printer was given meanwhile closes without a
// byte, and the next receipt prints.
TEST(ReceiptEntry, AFailingRasterLeavesThePrinterToTheNextJob) {
    tessal::tests::TcpCapture printer;
    // The eight-byte PNG signature followed by filler, so the data passes for a PNG by its head
    // but holds no valid chunk.
    std::vector<std::uint8_t> broken = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (int i = 0; i < 64; ++i) broken.push_back(static_cast<std::uint8_t>(i * 37));
    const json payload = {{"format", "escpos"}, {"payload_base64", b64(broken)}};
    auto failure = [&](const std::string& device) {
        try {
            rc::print_receipt_payload(payload, {.device_identifier = device});
        } catch (const tessal::Error& e) {
            return std::string(e.what());
        }
        return std::string("printed");
    };
    // This path leads to no printer, so an error about the device would differ from the one for
    // the reachable printer. Equal texts show that both come from the picture.
    const std::string anywhere = failure("/dev/null/no-such-printer");
    EXPECT_NE(anywhere, "printed");
    EXPECT_EQ(failure(printer.endpoint()), anywhere);
    EXPECT_EQ(printer.wait_closed(1, 10s), std::vector<std::string>{""});
    const std::vector<std::uint8_t> job = {0x1B, 0x40, 'X', 0x1D, 0x56, 0x00};
    rc::print_receipt_payload({{"format", "escpos"}, {"payload_base64", b64(job)}},
                              {.device_identifier = printer.endpoint()});
    // The failed job keeps its empty entry, and the good one adds 9 bytes: its own 6 and the feed
    // of 3 before the cut.
    EXPECT_EQ(printer.wait_closed(2, 10s),
              (std::vector<std::string>{"", std::string("\x1b@X\x1b\x64\x06\x1d\x56\x00", 9)}));
}
