#include "services/printing/bytecourier.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "platform/serial_speed.hpp"
#include "platform/system.hpp"
#include "platform/windows/spooler.hpp"
#include "tests/fixtures/pty_pair.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/services/rpc/rpc_test_support.hpp"
#include "tests/services/printing/scratch.hpp"

using tessal::tests::SystemAs;

namespace bc = tessal::services::printing::bytecourier;
using bc::Route;
using bc::Transport;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tessal::tests::bytes_of;

namespace {

std::vector<std::uint8_t> every_byte_value(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

}  // namespace

// Runs first: nothing in this program has loaded libcups yet.
TEST(CupsLibrary, MissingLibraryFailsAndIsTriedAgainLater) {
    ASSERT_FALSE(bc::detail::libcups_loaded());
    auto saved = bc::detail::libcups_names();
    bc::detail::libcups_names() = {"libtessal-no-such-cups.so.9"};
    try {
        bc::cups_submit_file("Kitchen", "/etc/hostname", "");
        FAIL() << "expected a failure";
    } catch (const tessal::Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("libcups not found (install cups-client): ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("libtessal-no-such-cups.so.9"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(bc::detail::libcups_loaded());
    bc::detail::libcups_names() = saved;
    // A server that is not running: the library now loads and the failure is the
    // submission's own, said in words; the library's own stay in the log.
    ::setenv("CUPS_SERVER", "/nonexistent/tessal-cups.sock", 1);
    tessal::tests::LogCapture log("services.printing.bytecourier");
    try {
        bc::cups_submit_file("Kitchen", "/etc/hostname", "");
        FAIL() << "expected a failure";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "CUPS print failed: the print service is not running or has no queue named Kitchen");
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
    }
    ::unsetenv("CUPS_SERVER");
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("CUPS 提交失败 printer=Kitchen ")) << lines[0];
    EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos) << lines[0];
    EXPECT_TRUE(bc::detail::libcups_loaded());
}

struct RouteCase {
    std::string system;
    std::string connection, identifier, name;
    json parameter;
    Route want;
};

TEST(Dispatch, RoutingTable) {
    auto tcp = [](std::string host, int port) {
        return Route{Transport::tcp, "tcp://" + host + ":" + std::to_string(port), host, port, "", 0};
    };
    auto serial = [](std::string port, int baud) {
        return Route{Transport::serial, "serial:" + port, "", 0, port, baud};
    };
    auto file = [](std::string path) { return Route{Transport::file, "file:" + path, "", 0, path, 0}; };
    auto cups = [](std::string q) { return Route{Transport::cups, "cups:" + q, "", 0, q, 0}; };
    auto win = [](std::string q) { return Route{Transport::winraw, "winraw:" + q, "", 0, q, 0}; };
    const std::vector<RouteCase> cases = {
        {"Linux", "  Network ", "192.168.1.50", "", json::object(), tcp("192.168.1.50", 9100)},
        {"Linux", "", "10.0.0.7:9101", "", nullptr, tcp("10.0.0.7", 9101)},
        {"Linux", "", "10.0.0.7", "", {{"port", 9200}}, tcp("10.0.0.7", 9200)},
        {"Linux", "", "10.0.0.7:9101", "", {{"port", 9200}}, tcp("10.0.0.7", 9101)},
        {"Linux", "", "10.0.0.7", "", {{"port", 0}, {"raw_port", "9300"}}, tcp("10.0.0.7", 9300)},
        {"Linux", "network", "EPSON TM-T20", "", json::object(), cups("EPSON TM-T20")},
        {"Windows", "network", "EPSON TM-T20", "", json::object(), win("EPSON TM-T20")},
        {"Linux", "network", "EPSON TM-T20", "", {{"ip", "192.168.1.60"}}, tcp("192.168.1.60", 9100)},
        {"Linux", "network", "x", "", {{"host", " 192.168.1.61/path "}, {"ip", 0}}, tcp("192.168.1.61", 9100)},
        {"Linux", "network", "printer1:9100", "", json::object(), tcp("printer1", 9100)},
        {"Linux", "network", "CUPS:Kitchen", "", {{"ip", "10.1.1.1"}}, cups("Kitchen")},
        {"Linux", "network", "host\\queue", "", {{"ip", "10.1.1.1"}}, cups("host\\queue")},
        {"Linux", "usb", "192.168.1.50", "", nullptr, cups("192.168.1.50")},
        {"Linux", "network", "", "Front", json::object(), cups("Front")},
        {"Linux", "", "com3", "", nullptr, serial("com3", 0)},
        {"Linux", "", "com3", "", {{"baud", "115200"}}, serial("com3", 115200)},
        {"Linux", "", "com3", "", {{"baudrate", 19200}, {"baud", "115200"}}, serial("com3", 19200)},
        {"Linux", "", "com3", "", {{"port", "COM7"}}, Route{Transport::serial, "serial:COM7", "", 0, "COM7", 0}},
        {"Linux", "", "/dev/ttyUSB0", "", nullptr, serial("/dev/ttyUSB0", 0)},
        {"Linux", "", "cu.usbserial-10", "", nullptr, serial("cu.usbserial-10", 0)},
        {"Linux", "", "cu.usbserial", "", nullptr, tcp("cu.usbserial", 9100)},
        {"Linux", "serial", "cu.usbserial", "", nullptr, serial("cu.usbserial", 0)},
        {"Linux", "serial", "", "", nullptr, serial("", 0)},
        {"Linux", "", "printer.local", "", nullptr, tcp("printer.local", 9100)},
        {"Linux", "", "/dev/usb/lp0", "", nullptr, file("/dev/usb/lp0")},
        {"Linux", "", "usb:lp1", "", nullptr, file("/dev/lp1")},
        {"Linux", "", "USB:LP1", "", nullptr, cups("USB:LP1")},
        {"Linux", "", "cups:Kitchen", "", nullptr, cups("Kitchen")},
        {"Linux", "", "  Bar Printer ", "", nullptr, cups("Bar Printer")},
        {"Windows", "", "/dev/usb/lp0", "", nullptr, win("/dev/usb/lp0")},
        {"Windows", "", "USBPRINT\\GP-80#123", "GP-80 Series", nullptr, win("GP-80 Series")},
        {"Windows", "", "com3", "", nullptr, serial("com3", 0)},
        {"Windows", "", "10.0.0.7", "", nullptr, tcp("10.0.0.7", 9100)},
    };
    for (const auto& c : cases) {
        SystemAs as(c.system);
        SCOPED_TRACE(c.system + " conn=[" + c.connection + "] ident=[" + c.identifier +
                     "] param=" + c.parameter.dump());
        Route got = bc::route_for({.device_identifier = c.identifier,
                                   .device_name = c.name,
                                   .device_connection = c.connection,
                                   .device_parameter = c.parameter});
        EXPECT_EQ(got, c.want) << "got transport " << static_cast<int>(got.transport) << " key " << got.key;
    }
}

TEST(Dispatch, NetworkNamesReadAsThePatternDoes) {
    // The pattern the identifier rules are written in, as the oracle.
    const std::regex pattern(R"(^(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?$|^[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}(?::\d+)?$)");
    const std::string cases[] = {
        "192.168.1.50",
        "10.0.0.7:9101",
        "1.2.3",
        "1.2.3.4.5",
        "1234.1.1.1",
        "1.2.3.4:",
        "1.2.3.4:x",
        "printer.local",
        "printer.local:9100",
        "a.b",
        "a.bc",
        ".com",
        "a..com",
        "-x.io",
        "x_y.com",
        "prn.local1",
        "prn.lo-cal",
        "EPSON TM-T20",
        "printer1",
        "printer1:9100",
        "",
        ":9100",
        "cu.usbserial",
        "h.example.com:80:81",
        "1.2.3.4:9100:1",
        "1.2.3.a",
        "256.256.256.256",
        "\u00e9.com",
        "a.COM",
        "1.2.3.4\n",
        "a.com\n",
    };
    for (const auto& c : cases) EXPECT_EQ(bc::ip_like(c), std::regex_search(c, pattern)) << "[" << c << "]";
    // Long identifiers are read without the regex library's recursion.
    EXPECT_FALSE(bc::ip_like(std::string(200000, 'a')));
    EXPECT_TRUE(bc::ip_like(std::string(200000, 'a') + ".com"));
}

TEST(Dispatch, RefusalsBeforeAnyTransport) {
    tessal::tests::TcpCapture printer;
    // Empty job: refused whatever the target, with no connection attempt.
    try {
        bc::send_escpos_raw({}, {.device_identifier = printer.endpoint()});
        FAIL();
    } catch (const tessal::Error& e) {
        EXPECT_EQ(std::string(e.what()), "ESC/POS data is empty");
        EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
    }
    // A serial speed that is not a number.
    EXPECT_THROW(bc::route_for({.device_identifier = "com3", .device_parameter = {{"baud", "fast"}}}), tessal::Error);
    // On Windows a Plug-and-Play path without a device name cannot name a queue.
    SystemAs as("Windows");
    EXPECT_THROW(bc::route_for({.device_identifier = "USBPRINT\\X"}), tessal::Error);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(printer.accepted(), 0u);
}

TEST(Dispatch, LockKeysIgnoreCaseAndBlanks) {
    EXPECT_EQ(&bc::detail::lock_for("tcp://PRN.local:9100"), &bc::detail::lock_for(" tcp://prn.local:9100 "));
    EXPECT_EQ(&bc::detail::lock_for("winraw:EPSON TM-T20"), &bc::detail::lock_for("winraw:epson tm-t20"));
    EXPECT_EQ(&bc::detail::lock_for(""), &bc::detail::lock_for("_"));
    EXPECT_NE(&bc::detail::lock_for("cups:a"), &bc::detail::lock_for("cups:b"));
}

// A spooler that holds each job until the test lets it go.
class GateSpooler : public tessal::platform::windows::RawSpooler {
public:
    std::string send_win_raw(const std::string& queue, std::span<const std::uint8_t>, const std::string& doc,
                             bool) override {
        std::unique_lock lock(mu);
        ++inside;
        max_inside_per_queue = std::max(max_inside_per_queue, ++per_queue[queue]);
        docs.push_back(doc);
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --per_queue[queue];
        --inside;
        return queue;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
    int max_inside_per_queue = 0;
    std::map<std::string, int> per_queue;
    std::vector<std::string> docs;
};

TEST(Dispatch, SameTargetWaitsDifferentTargetsRunTogether) {
    SystemAs as("Windows");
    auto gate = std::make_shared<GateSpooler>();
    tessal::platform::windows::set_raw_spooler(gate);
    auto job = bytes_of("\x1b@x");
    auto a =
        std::async(std::launch::async, [&] { return bc::send_escpos_raw(job, {.device_identifier = "EPSON TM-T20"}); });
    auto b = std::async(std::launch::async, [&] {
        return bc::send_escpos_raw(job, {.device_identifier = "epson tm-t20 ", .doc_name = ""});
    });
    auto c = std::async(std::launch::async, [&] { return bc::send_escpos_raw(job, {.device_identifier = "Kitchen"}); });
    {
        std::unique_lock lock(gate->mu);
        // Two different queues are inside at once; the second job for the first queue is not.
        ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->inside == 2; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(gate->inside, 2);
        gate->open = true;
        gate->cv.notify_all();
    }
    EXPECT_EQ(a.get(), "EPSON TM-T20");
    EXPECT_EQ(b.get(), "epson tm-t20");
    EXPECT_EQ(c.get(), "Kitchen");
    EXPECT_EQ(gate->max_inside_per_queue, 1);
    // An empty document name becomes the default one.
    EXPECT_EQ(std::count(gate->docs.begin(), gate->docs.end(), "dazo_escpos"), 3);
    tessal::platform::windows::set_raw_spooler(nullptr);
}

TEST(TcpTransport, DeliversEveryByteAndLabelsTheTarget) {
    struct Case {
        const char* what;
        tessal::tests::TcpCapture::Options peer;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"plain printer", {}, 100000},
        {"printer that talks back", {.greeting = std::string("\x14\x00\x00\x0f", 4)}, 300000},
        {"slow reader", {.read_delay = 2ms, .read_chunk = 8192, .receive_buffer = 4096}, 200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tessal::tests::TcpCapture printer(c.peer);
        auto job = every_byte_value(c.size);
        std::string label = bc::send_escpos_raw(job, {.device_identifier = printer.endpoint(), .timeout = 5});
        EXPECT_EQ(label, printer.endpoint());
        std::string got = printer.wait_first(5s);
        EXPECT_EQ(got.size(), job.size());
        EXPECT_TRUE(got == tessal::tests::str_of(job));
    }
}

TEST(TcpTransport, HostNameTriesEachAddress) {
    // localhost may name ::1 first; the capture listens on 127.0.0.1 only.
    tessal::tests::TcpCapture printer;
    auto job = bytes_of("\x1b@hello\x1dV\x00");
    std::string label = bc::detail::send_tcp("localhost", printer.port(), job, 3);
    EXPECT_EQ(label, "localhost:" + std::to_string(printer.port()));
    EXPECT_EQ(printer.wait_first(), tessal::tests::str_of(job));
}

TEST(TcpTransport, PrinterThatKeepsTalkingDoesNotHoldTheJob) {
    // A printer that reports its status every 100 ms and never closes the connection.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::atomic<bool> stop{false};
    std::string got;
    std::thread peer([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        auto next_status = std::chrono::steady_clock::now();
        char buf[65536];
        while (!stop) {
            if (std::chrono::steady_clock::now() >= next_status) {
                ::send(c, "\x14", 1, MSG_NOSIGNAL);
                next_status += 100ms;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(c);
    });
    const auto job = every_byte_value(50000);
    const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bc::send_escpos_raw(job, {.device_identifier = endpoint, .timeout = 10}), endpoint);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    peer.join();
    ::close(listener);
    EXPECT_LT(took, 4s);  // the whole time-out was 10 s
    EXPECT_TRUE(got == tessal::tests::str_of(job));
}

TEST(TcpTransport, PrinterThatDropsTheJobFailsTheCall) {
    // The printer reads the head of the job and closes with the rest unread.
    struct Case {
        const char* what;
        tessal::tests::TcpCapture::Options peer;
    } cases[] = {
        {"at once", {.close_after = 100}},
        {"after a pause", {.read_delay = 300ms, .read_chunk = 100, .close_after = 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tessal::tests::TcpCapture printer(c.peer);
        const auto job = every_byte_value(20000);
        try {
            bc::send_escpos_raw(job, {.device_identifier = printer.endpoint(), .timeout = 5});
            ADD_FAILURE() << "a dropped job was reported as printed";
        } catch (const tessal::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Network RAW failed " + printer.endpoint() + ": Connection reset by peer");
            // The transport's own error stays attached as the cause.
            try {
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no cause";
            } catch (const std::system_error& cause) {
                EXPECT_EQ(cause.code().value(), ECONNRESET);
            }
        }
        EXPECT_EQ(printer.wait_first(5s).size(), 100u);
    }
}

TEST(Dispatch, PortsOutsideTheTcpRangeAreRefused) {
    tessal::tests::TcpCapture printer;
    // 2^32 above the capture's port: read into 32 bits it would reach the capture.
    const std::string wraps = std::to_string(4294967296LL + printer.port());
    struct Case {
        std::string identifier;
        json parameter;
        std::string shown;
    } cases[] = {
        {"127.0.0.1:99999999999999999999", nullptr, "99999999999999999999"},
        {"127.0.0.1:" + wraps, nullptr, wraps},
        {"127.0.0.1:65536", nullptr, "65536"},
        {"127.0.0.1", {{"port", 4294967296LL + printer.port()}}, wraps},
        {"127.0.0.1", {{"raw_port", "-1"}}, "-1"},
        {"front.example.com", {{"port", 70000}}, "70000"},
        {"EPSON TM-T20", {{"ip", "127.0.0.1"}, {"port", "0x10"}}, ""},  // not a number: not a network target
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier + " " + c.parameter.dump());
        try {
            const Route r = bc::route_for({.device_identifier = c.identifier, .device_parameter = c.parameter});
            EXPECT_TRUE(c.shown.empty()) << "routed to " << r.key;
            EXPECT_NE(r.transport, Transport::tcp);
        } catch (const tessal::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid printer port " + c.shown + ": use a number from 1 to 65535");
            EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
        }
        if (!c.shown.empty()) {
            EXPECT_THROW(bc::send_escpos_raw(bytes_of("\x1b@"),
                                             {.device_identifier = c.identifier, .device_parameter = c.parameter}),
                         tessal::Error);
        }
    }
    // A colon with nothing after it: a network printer whose port was left out,
    // neither a CUPS queue nor port 9100.
    for (const char* connection : {"", "network"}) {
        for (const char* identifier : {"127.0.0.1:", "front.example.com:"}) {
            SCOPED_TRACE(std::string(identifier) + " conn=" + connection);
            try {
                const Route r = bc::route_for({.device_identifier = identifier, .device_connection = connection});
                ADD_FAILURE() << "routed to " << r.key;
            } catch (const tessal::Error& e) {
                EXPECT_EQ(std::string(e.what()), "Printer address " + std::string(identifier) +
                                                     " has no port after the colon: give a port from 1 to 65535 or "
                                                     "leave the colon out");
                EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
            }
        }
    }
    EXPECT_EQ(bc::route_for({.device_identifier = "10.0.0.7:65535"}).port, 65535);
    EXPECT_EQ(bc::route_for({.device_identifier = "10.0.0.7:1"}).port, 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(printer.accepted(), 0u);
}

TEST(TcpTransport, FailuresNameTheTarget) {
    auto job = every_byte_value(2000000);
    {
        int port = tessal::tests::TcpCapture::unused_port();
        try {
            bc::send_escpos_raw(job, {.device_identifier = "127.0.0.1:" + std::to_string(port), .timeout = 2});
            FAIL();
        } catch (const tessal::Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Network RAW failed 127.0.0.1:" + std::to_string(port) + ": Connection refused");
            EXPECT_EQ(e.kind(), tessal::ErrorKind::refused);
        }
    }
}

// A printer out of paper stops reading past the time-out and takes data again
// later: what was handed over still reaches it, so the failure must not read
// as "nothing printed".
TEST(TcpTransport, AStalledJobSaysWhatThePrinterMayStillPrint) {
    struct Case {
        const char* what;
        std::size_t size;
        bool whole;  // the job fits in the sockets' buffers: the wait after the last byte runs out
    } cases[] = {
        {"no room in the socket", 16u << 20, false},
        {"no acknowledgement after the last byte", 300000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // It greets: status bytes left unread must not turn our close into a reset.
        tessal::tests::TcpCapture printer({.receive_buffer = 4096, .greeting = "\x14", .stop_after = 1});
        const auto job = every_byte_value(c.size);
        std::string message;
        try {
            bc::send_escpos_raw(job, {.device_identifier = printer.endpoint(), .timeout = 0.5});
            ADD_FAILURE() << "a stalled job was reported as printed";
        } catch (const tessal::Error& e) {
            message = e.what();
            EXPECT_TRUE(e.is_timeout());
        }
        const std::string failed = "Network RAW failed " + printer.endpoint() + ": Connection timed out; ";
        std::size_t handed = 0;
        std::smatch m;
        if (c.whole) {
            EXPECT_EQ(message,
                      failed + "the whole job (" + std::to_string(c.size) +
                          " bytes) is on its way to the printer, which may still print it once it takes data again");
            handed = c.size;
        } else {
            const std::string rest = message.rfind(failed, 0) == 0 ? message.substr(failed.size()) : message;
            if (!std::regex_match(rest, m,
                                  std::regex(R"((\d+) of the job's (\d+) bytes are on their way to the )"
                                             R"(printer, which may still print them once it takes data again)"))) {
                ADD_FAILURE() << message;
                continue;
            }
            handed = std::stoull(m[1]);
            EXPECT_EQ(std::stoull(m[2]), c.size);
            EXPECT_GT(handed, 0u);
            EXPECT_LT(handed, c.size);
        }
        printer.resume();
        const std::string got = printer.wait_first(30s);
        EXPECT_EQ(got.size(), handed);
        EXPECT_TRUE(got == tessal::tests::str_of(job).substr(0, handed)) << "the bytes that arrived are not the job's";
    }
}

// The printer takes half a receipt and stops reading past the time-out; the
// cashier prints again meanwhile. Once it reads again it gets the rest of the
// first receipt: had the reprint followed it, both would come out.
TEST(TcpTransport, AJobBehindAStalledOneIsNotSent) {
    const auto first = every_byte_value(4u << 20);
    tessal::tests::TcpCapture printer({.receive_buffer = 4096, .stop_after = first.size() / 2});
    // How much of it the sockets took before the time-out depends on their
    // buffers and the machine's load: the failure says, and that is what arrives.
    std::size_t handed = 0;
    try {
        bc::send_escpos_raw(first, {.device_identifier = printer.endpoint(), .timeout = 0.5});
        ADD_FAILURE() << "a stalled job was reported as printed";
    } catch (const tessal::Error& e) {
        EXPECT_TRUE(e.is_timeout()) << e.what();
        const std::string message = e.what();
        std::smatch m;
        if (message.find("the whole job (" + std::to_string(first.size()) + " bytes) is on its way") !=
            std::string::npos)
            handed = first.size();
        else if (std::regex_search(message, m, std::regex(R"((\d+) of the job's \d+ bytes are on their way)")))
            handed = std::stoull(m[1]);
        else ADD_FAILURE() << "the failure does not say what is on its way: " << message;
    }
    EXPECT_GE(handed, first.size() / 2) << "the printer had read half of it";
    const std::string refused = "Network RAW failed " + printer.endpoint() +
                                ": the printer has not taken the previous receipt yet, so this one was not sent; "
                                "print it again once the previous one has printed";
    const std::vector<std::uint8_t> reprint(5000, 'R');
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "the receipt road (connection made while rendering)" : "a plain send");
        try {
            if (early) {
                bc::EarlySend out({.device_identifier = printer.endpoint(), .timeout = 0.5});
                out.send(reprint);
            } else {
                bc::send_escpos_raw(reprint, {.device_identifier = printer.endpoint(), .timeout = 0.5});
            }
            ADD_FAILURE() << "sent behind a job still on its way";
        } catch (const tessal::Error& e) {
            EXPECT_EQ(std::string(e.what()), refused);
        }
    }
    printer.resume();
    const auto got = printer.wait_closed(1, 30s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), handed);
    EXPECT_TRUE(got[0] == tessal::tests::str_of(first).substr(0, handed))
        << "what was on its way of the first receipt did not arrive once, whole";
    // The printer took everything: the next job goes out, and it is the only one that follows.
    const std::vector<std::uint8_t> next(3000, 'N');
    EXPECT_EQ(bc::send_escpos_raw(next, {.device_identifier = printer.endpoint(), .timeout = 5}), printer.endpoint());
    const auto after = printer.wait_closed(2, 30s);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[1] == tessal::tests::str_of(next)) << after[1].substr(0, 16);
    EXPECT_EQ(printer.accepted(), 2u);
}

TEST(SerialTransport, AppliesOnlyAConfiguredSpeed) {
    struct Case {
        const char* what;
        json parameter;
        int want_speed;
    } cases[] = {
        {"no speed configured", json::object(), 2400},
        {"a speed of the classic table", {{"baudrate", "115200"}}, 115200},
        {"a rate outside that table", {{"baud", 14400}}, 14400},
    };
    // Line feeds and carriage returns must pass untranslated.
    const auto job = bytes_of(std::string("\x1b@\n\r\x0a\x00\xff line\n", 13));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tessal::tests::PtyPair pty;
        // The line as another program left it: 2400 8N2, hardware and software flow control.
        // (A pty holds no other data bits or parity.)
        {
            int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(fd, 0);
            termios t{};
            ASSERT_EQ(::tcgetattr(fd, &t), 0);
            ::cfsetospeed(&t, B2400);
            ::cfsetispeed(&t, B2400);
            t.c_cflag |= CSTOPB | CRTSCTS;
            t.c_iflag |= IXON;
            t.c_oflag |= OPOST | ONLCR;
            ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
            ::close(fd);
        }
        std::string got;
        // Bounded only against a hang: it returns once the whole job is in.
        std::thread reader([&] { got = pty.read(job.size(), 120s); });
        const std::string label = bc::send_escpos_raw(
            job,
            {.device_identifier = pty.slave_path(), .device_connection = "serial", .device_parameter = c.parameter});
        reader.join();
        EXPECT_EQ(label, pty.slave_path());
        EXPECT_EQ(got, tessal::tests::str_of(job));
        int fd = ::open(pty.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        EXPECT_EQ(tessal::platform::serial_speed(fd), c.want_speed);
        ::close(fd);
        EXPECT_TRUE(t.c_cflag & CSTOPB);
        EXPECT_TRUE(t.c_cflag & CRTSCTS);
        EXPECT_TRUE(t.c_iflag & IXON);
    }
    // A speed that is no speed at all is refused before the port is touched.
    for (const json& bad : {json("fast"), json(-9600), json(1e12)})
        EXPECT_THROW(bc::route_for({.device_identifier = "com3", .device_parameter = {{"baud", bad}}}), tessal::Error)
            << bad.dump();
}

TEST(SerialTransport, StuckPortTimesOut) {
    tessal::tests::PtyPair pty;  // nobody reads the other end
    auto job = every_byte_value(1 << 20);
    auto start = std::chrono::steady_clock::now();
    try {
        bc::detail::send_serial(pty.slave_path(), job, 9600, 0.3);
        FAIL();
    } catch (const tessal::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Serial RAW failed " + pty.slave_path() + ": Connection timed out");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(DeviceTargets, MissingDevicesFailWithoutCreatingFiles) {
    tessal::tests::Scratch scratch;
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
    auto job = bytes_of("\x1b@x");
    struct Case {
        std::string identifier, message;
        std::filesystem::path must_not_exist;
    };
    const std::vector<Case> cases = {
        {"com3", "Serial RAW failed com3: No such file or directory", scratch.path() / "com3"},
        {"/dev/tessal-no-such-lp0", "Device file RAW failed /dev/tessal-no-such-lp0: No such file or directory",
         "/dev/tessal-no-such-lp0"},
        {"usb:lp97", "Device file RAW failed /dev/lp97: No such file or directory", "/dev/lp97"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        try {
            bc::send_escpos_raw(job, {.device_identifier = c.identifier});
            ADD_FAILURE() << "expected a failure";
        } catch (const tessal::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
        }
        EXPECT_FALSE(std::filesystem::exists(c.must_not_exist));
    }
    std::filesystem::current_path(cwd);
}

TEST(DeviceTargets, DeviceFileReceivesTheJob) {
    tessal::tests::Scratch scratch;
    auto fifo = scratch.path() / "lp0";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto job = every_byte_value(50000);
    std::string got;
    std::thread reader([&] {
        std::ifstream in(fifo, std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), {});
    });
    // The reader opens the FIFO first, as a printer device is there before the job.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(bc::detail::send_file(fifo.string(), job, 3), fifo.string());
    reader.join();
    EXPECT_TRUE(got == tessal::tests::str_of(job));
    // A device with nobody behind it (a FIFO without a reader) fails at once instead of hanging.
    EXPECT_THROW(bc::detail::send_file(fifo.string(), job, 0.3), tessal::Error);
}

TEST(CupsTransport, EmptyQueueNameIsRefusedBeforeAnyFile) {
    tessal::tests::Scratch scratch;
    try {
        bc::detail::send_cups_raw("", bytes_of("x"));
        FAIL();
    } catch (const tessal::Error& e) {
        EXPECT_EQ(std::string(e.what()), "CUPS RAW requires a printer queue name");
        EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
    }
    EXPECT_TRUE(scratch.leftovers("dazo_escpos_").empty());
}

// ---- early sends: the printer's connection made while the job is rendered

namespace {

// One print call on a thread of its own, as a device task's worker runs it:
// the ticket taken where the test says the call arrived, each step run on the
// call's thread when the test asks for it.
class Call {
public:
    explicit Call(std::shared_ptr<bc::JobTicket> ticket)
        : thread_([this, ticket] {
              bc::JobTicket::Use use(*ticket);
              for (;;) {
                  std::packaged_task<std::string()> step;
                  {
                      std::unique_lock lock(mu_);
                      cv_.wait(lock, [&] { return !steps_.empty(); });
                      step = std::move(steps_.front());
                      steps_.pop_front();
                  }
                  if (!step.valid()) return;
                  step();
              }
          }) {}
    ~Call() {
        run(nullptr);
        thread_.join();
    }
    // A step that returns what the call's send returned, or "" for one that sends nothing.
    std::future<std::string> run(std::function<std::string()> fn) {
        const bool last = !fn;
        std::packaged_task<std::string()> step;
        if (!last) step = std::packaged_task<std::string()>(std::move(fn));
        auto done = last ? std::future<std::string>() : step.get_future();
        std::lock_guard lock(mu_);
        steps_.push_back(std::move(step));
        cv_.notify_all();
        return done;
    }
    // Opens the call's send before its job exists; whether it went early.
    bool open(const bc::SendEscposRawOptions& options) {
        return run([this, options] {
                   out_.emplace(options);
                   return std::string(out_->early() ? "early" : "late");
               }).get() == "early";
    }
    std::future<std::string> send(std::vector<std::uint8_t> job) {
        return run([this, job] {
            struct Drop {
                std::optional<bc::EarlySend>& out;
                ~Drop() { out.reset(); }
            } drop{out_};
            return out_->send(job);
        });
    }
    // The job could not be made: the send goes unsent.
    void drop() {
        run([this] {
            out_.reset();
            return std::string();
        }).get();
    }

private:
    std::optional<bc::EarlySend> out_;  // touched on the call's thread only
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<std::string()>> steps_;
    std::thread thread_;
};

std::shared_ptr<bc::JobTicket> ticket() { return std::make_shared<bc::JobTicket>(); }

bc::SendEscposRawOptions to(const tessal::tests::TcpCapture& printer) {
    return {.device_identifier = printer.endpoint(), .timeout = 10};
}

}  // namespace

// Two calls for one printer: the first takes the printer's turn and its
// connection before its job is made; the second waits behind it and prints
// after it, on a connection of its own.
TEST(EarlySend, TwoJobsForOnePrinterKeepTheirOrder) {
    tessal::tests::TcpCapture printer;
    const auto first = bytes_of("\x1b@first\x1dV\x00"), second = bytes_of("\x1b@second\x1dV\x00");
    Call a(ticket()), b(ticket());
    ASSERT_TRUE(a.open(to(printer)));
    // The printer has the first call's connection while its job is still being made.
    ASSERT_TRUE(printer.wait_accepted(1, 10s));
    EXPECT_FALSE(b.open(to(printer)));
    auto sent_b = b.send(second);
    auto sent_a = a.send(first);
    EXPECT_EQ(sent_a.get(), printer.endpoint());
    EXPECT_EQ(sent_b.get(), printer.endpoint());
    EXPECT_EQ(printer.wait_closed(2, 10s),
              (std::vector<std::string>{tessal::tests::str_of(first), tessal::tests::str_of(second)}));
    EXPECT_EQ(printer.accepted(), 2u);
}

// A call whose job cannot be made, or is refused, leaves an early connection
// without a byte and gives the turn to the next call at once.
TEST(EarlySend, AnUnsentCallClosesItsConnectionAndPassesTheTurn) {
    struct Case {
        const char* what;
        std::function<void(Call&)> give_up;
    };
    const std::vector<Case> cases = {
        {"the raster failed", [](Call& c) { c.drop(); }},
        {"the job is empty",
         [](Call& c) {
             try {
                 c.send({}).get();
                 ADD_FAILURE() << "an empty job was sent";
             } catch (const tessal::Error& e) {
                 EXPECT_EQ(std::string(e.what()), "ESC/POS data is empty");
                 EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tessal::tests::TcpCapture printer;
        const auto job = bytes_of("\x1b@next\x1dV\x00");
        Call a(ticket()), b(ticket());
        ASSERT_TRUE(a.open(to(printer)));
        c.give_up(a);
        EXPECT_EQ(printer.wait_closed(1, 10s), std::vector<std::string>{""});
        ASSERT_TRUE(b.open(to(printer)));
        EXPECT_EQ(b.send(job).get(), printer.endpoint());
        EXPECT_EQ(printer.wait_closed(2, 10s), (std::vector<std::string>{"", tessal::tests::str_of(job)}));
    }
}

// Whatever went wrong before the job was sent is said by send(), as
// send_escpos_raw says it, and the target's turn is free again after it.
TEST(EarlySend, FailuresAreTheSendsOwn) {
    const int closed = tessal::tests::TcpCapture::unused_port();
    const std::string refused = "127.0.0.1:" + std::to_string(closed);
    const auto job = bytes_of("\x1b@x\x1dV\x00");
    struct Case {
        const char* what;
        bc::SendEscposRawOptions target;
        std::vector<std::uint8_t> data;
        bool early;
    };
    const std::vector<Case> cases = {
        {"a printer that refuses the connection", {.device_identifier = refused, .timeout = 5}, job, true},
        {"an empty job for it", {.device_identifier = refused, .timeout = 5}, {}, true},
        {"a port out of range", {.device_identifier = "127.0.0.1:70000"}, job, false},
        {"an empty job for it", {.device_identifier = "127.0.0.1:70000"}, {}, false},
    };
    auto failure = [](const std::function<std::string()>& send) {
        try {
            send();
        } catch (const tessal::Error& e) {
            return std::string(e.what()) + " / " + std::to_string(static_cast<int>(e.kind()));
        }
        return std::string("sent");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string want = failure([&] { return bc::send_escpos_raw(c.data, c.target); });
        EXPECT_NE(want, "sent");
        for (int round = 0; round < 2; ++round) {  // the second finds the turn free
            Call call(ticket());
            EXPECT_EQ(call.open(c.target), c.early);
            EXPECT_EQ(failure([&] { return call.send(c.data).get(); }), want);
        }
    }
}

// A call for another printer waits until every earlier call has reached its
// send; an earlier call's early turn counts as that, so the later one prints
// while the earlier one's job is still being made.
TEST(EarlySend, JobsForTwoPrintersKeepTheOrderOfTheirCalls) {
    tessal::tests::TcpCapture x, y;
    const auto for_x = bytes_of("\x1b@x\x1dV\x00"), for_y = bytes_of("\x1b@y\x1dV\x00");
    Call a(ticket()), b(ticket());
    // The earlier call has not come to its printer yet: the later one takes no early turn.
    EXPECT_FALSE(b.open(to(y)));
    auto sent_b = b.send(for_y);
    ASSERT_TRUE(a.open(to(x)));
    EXPECT_EQ(y.wait_closed(1, 10s), std::vector<std::string>{tessal::tests::str_of(for_y)});
    EXPECT_EQ(sent_b.get(), y.endpoint());
    // Meanwhile the earlier call's printer holds its connection, with nothing on it yet.
    EXPECT_TRUE(x.wait_accepted(1, 10s));
    EXPECT_TRUE(x.wait_closed(1, 0ms).empty());
    EXPECT_EQ(a.send(for_x).get(), x.endpoint());
    EXPECT_EQ(x.wait_closed(1, 10s), std::vector<std::string>{tessal::tests::str_of(for_x)});
}
