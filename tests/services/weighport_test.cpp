/*
 * Tests how a weight is read from a scale on a serial line, from the text rules up to whole reads.
 * The first tests feed tables of port names, weight lines and settings to the parsers, with no
 * device at all. The later ones open the slave end of a pseudo-terminal pair as the port, while a
 * helper thread or the test itself writes the scale's bytes on the master end. Errors are told
 * apart by type, ValueError and TypeError for bad settings and SerialError for the device, and
 * SerialError further by its kind or text.
 */
#include "services/weighport.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/logging.hpp"
#include "platform/windows/registry.hpp"
#include "tests/fixtures/pty_pair.hpp"

namespace wp = tessal::services::weighport;
namespace win = tessal::platform::windows;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Keeps only the message texts. The vector has no lock, so the logging it captures must happen on
// the thread that reads lines, or be over by then.
struct Capture : tessal::core::logging::Handler {
    std::vector<std::string> lines;
    void emit(const tessal::core::logging::Record& r) override { lines.push_back(r.message); }
};

// Plays a scale on the master end: `frames` over and over, `gap` apart, until stopped.
class ScaleWriter {
public:
    // The thread starts in the initialiser list and holds pty by reference, so the pair must
    // outlive the writer. With repeat false it makes one pass over the frames and ends.
    ScaleWriter(tessal::tests::PtyPair& pty, std::vector<std::string> frames, std::chrono::milliseconds gap,
                bool repeat = true)
        : thread_([&pty, frames = std::move(frames), gap, repeat, this] {
              do {
                  for (const auto& f : frames) {
                      // Asked before each frame, so that a stop takes effect after at most one
                      // write and one gap and not after the whole list.
                      if (stop_) return;
                      pty.write(f);
                      std::this_thread::sleep_for(gap);
                  }
              } while (repeat && !stop_);
          }) {}
    // Joins even when the single pass is long over: a std::thread destroyed while joinable ends
    // the program.
    ~ScaleWriter() {
        stop_ = true;
        thread_.join();
    }

private:
    // Declared before thread_: members are built in this order, and the thread reads the flag as
    // soon as it runs.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// Runs two readings over the same inputs. Normalising takes the whole value as a port name,
// extracting looks for COM with digits inside a longer text, so "COM3:" gives nothing to the first
// and COM3 to the second.
TEST(Weighport, ComPortNames) {
    struct Case {
        json raw;
        std::string normalized;
        std::string extracted;
    };
    // Leading zeros go but one digit stays: COM03 becomes COM3 and COM000 becomes COM0. The number
    // 0, false and null count as no port, while the text "0" is COM0. Blanks inside a name are
    // dropped when normalising, a tab is not.
    const Case cases[] = {
        {"com 3", "COM3", ""},
        {"COM03", "COM3", "COM3"},
        {"3", "COM3", ""},
        {3, "COM3", ""},
        {"C O M 1 2", "COM12", ""},
        {0, "", ""},
        {nullptr, "", ""},
        {false, "", ""},
        {"0", "COM0", ""},
        {"COM000", "COM0", "COM0"},
        {"COM3:", "", "COM3"},
        {"COM", "", ""},
        {"/dev/ttyUSB0", "", ""},
        {"COM\t3", "", ""},
        {"  com7  ", "COM7", "COM7"},
        {"USB-SERIAL CH340 (COM5)", "", "COM5"},
        {"comX COM07y", "", "COM7"},
        {"ECOM3", "", "COM3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wp::normalize_com_port(c.raw), c.normalized) << c.raw.dump();
        EXPECT_EQ(wp::extract_com_port(c.raw), c.extracted) << c.raw.dump();
    }

    struct Dev {
        std::string identifier, name;
    };
    // The identifier wins over the name: by_id gives COM2 although its name says COM4. The name is
    // used when the identifier holds no port.
    Dev by_name{"usb-1a86", "Scale (COM4)"}, by_id{"COM2", "Scale (COM4)"}, neither{"usb", "Scale"};
    EXPECT_EQ(wp::device_com_port(&by_name), "COM4");
    EXPECT_EQ(wp::device_com_port(&by_id), "COM2");
    EXPECT_EQ(wp::device_com_port(&neither), "");
    // The cast gives the null pointer a type, from which the template can deduce Dev; a bare
    // nullptr has none.
    EXPECT_EQ(wp::device_com_port(static_cast<const Dev*>(nullptr)), "");
}

TEST(Weighport, WeightLines) {
    // An empty weight means that the line holds no reading, which is kept apart from a reading of
    // 0.0.
    struct Case {
        std::string line;
        std::optional<double> weight;
    };
    // The last number of the line counts: "W 12 34" gives 34. A number needs a digit before its
    // point, so ".5" reads as 5, and "1.2.3" ends in 2.3. After a carriage return inside the line
    // only the text behind it counts: "12.5\r13.0" gives 13 and "12.5\rkg" gives nothing, while a
    // return at the very end is ignored.
    const Case cases[] = {
        {"ST,GS,+0012.50kg", 12.5},
        {"ST,GS,+  1.250kg", 1.25},
        {"ST,GS,-  1.250kg", -1.25},  // a negative reading keeps its sign
        {"US,NT,-0000.35kg", -0.35},
        {"-1.5", -1.5},
        {"W 12 34", 34.0},
        {"1.2.3", 2.3},
        {"12,5 kg", 12.5},  // decimal comma
        {"12.", 12.0},
        {".5", 5.0},
        {"12.5\r", 12.5},
        {"12.5\r13.0", 13.0},
        {"12.5\rkg", std::nullopt},
        {"2024-05 7", 7.0},
        {"10-5", 5.0},  // a hyphen between numbers is no sign
        {"-0.000kg", 0.0},
        {"  \t 7.25 g \r", 7.25},
        {"kg", std::nullopt},
        {"", std::nullopt},
        {"ST,GS,+" + std::string(400, '9') + "kg", std::nullopt},  // past any real: not a weight
    };
    for (const auto& c : cases) {
        auto w = wp::parse_weight_line(c.line);
        // An assertion and not an expectation, because the comparison below reads both optionals
        // and must not run when only one of them has a value.
        ASSERT_EQ(w.has_value(), c.weight.has_value()) << c.line;
        if (w) {
            EXPECT_DOUBLE_EQ(*w, *c.weight) << c.line;
        }
    }
    // The table cannot show this, as -0.0 and 0.0 compare equal there. Only the sign bit tells
    // them apart.
    EXPECT_FALSE(std::signbit(*wp::parse_weight_line("-0.000kg")));
}

TEST(Weighport, SettingsReadingRules) {
    // Lays the case's settings over a valid port, so that each line below varies one setting
    // alone. A port among them replaces COM3.
    auto r = [](json extra) {
        json cfg = {{"port", "COM3"}};
        if (extra.is_object()) cfg.update(extra);
        return wp::detail::resolve_serial(cfg);
    };
    EXPECT_EQ(r(json::object()), (wp::SerialConfig{.port = "COM3"}));
    // Zero and empty text count as not set and give the default of 9600.
    EXPECT_EQ(r({{"baudrate", 0}}).baudrate, 9600);
    EXPECT_EQ(r({{"baudrate", ""}}).baudrate, 9600);
    EXPECT_EQ(r({{"baudrate", "19200"}}).baudrate, 19200);
    // A real number is cut to 9600, but the same kind of value as text is refused on the next
    // line: text has to be a whole number.
    EXPECT_EQ(r({{"baudrate", 9600.7}}).baudrate, 9600);
    EXPECT_THROW(r({{"baudrate", "9600.0"}}), wp::ValueError);
    EXPECT_THROW(r({{"bytesize", "eight"}}), wp::ValueError);
    EXPECT_THROW(r({{"stopbits", "one"}}), wp::ValueError);
    EXPECT_EQ(r({{"bytesize", 7}}).bytesize, 7);
    EXPECT_EQ(r({{"parity", "e"}}).parity, wp::Parity::even);
    EXPECT_EQ(r({{"parity", "odd"}}).parity, wp::Parity::odd);
    // A parity that is not taken over falls back to none without an error, unlike a bad number,
    // which throws.
    EXPECT_EQ(r({{"parity", "M"}}).parity, wp::Parity::none);
    EXPECT_EQ(r({{"stopbits", 1.5}}).stopbits, 1.5);
    EXPECT_EQ(r({{"stopbits", "2"}}).stopbits, 2.0);
    EXPECT_EQ(r({{"stopbits", nullptr}}).stopbits, 1.0);
    EXPECT_FALSE(r({{"rtscts", "false"}}).rtscts);  // the text false is off
    EXPECT_FALSE(r({{"xonxoff", "False"}}).xonxoff);
    EXPECT_TRUE(r({{"rtscts", "yes"}}).rtscts);
    EXPECT_TRUE(r({{"rtscts", true}}).rtscts);
    EXPECT_FALSE(r({{"rtscts", 0}}).rtscts);
    EXPECT_EQ(r({{"port", "com 3"}}).port, "COM3");
    EXPECT_EQ(r({{"port", " /dev/ttyUSB0 "}}).port, "/dev/ttyUSB0");
    // A name that does not normalise to a COM port is only trimmed, so the colon stays.
    EXPECT_EQ(r({{"port", " COM3: "}}).port, "COM3:");

    // A port that is missing, empty, blank or null ends in the same error with the same text.
    for (json bad : {json::object(), json{{"port", ""}}, json{{"port", "   "}}, json{{"port", nullptr}}}) {
        try {
            wp::detail::resolve_serial(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const wp::ValueError& e) {
            EXPECT_STREQ(e.what(), "serial port not configured");
        }
    }
    EXPECT_THROW(wp::probe_serial_port(json::object()), wp::ValueError);
    EXPECT_THROW(wp::read_latest_weight(json{{"port", " "}}), wp::ValueError);
    // Settings that are no object are an error of type, told apart from an object with a bad
    // value.
    EXPECT_THROW(wp::read_latest_weight(json::array()), wp::TypeError);
}

TEST(Weighport, ListingMergesLibraryAndRegistry) {
    auto registry = std::make_shared<win::FakeRegistry>();
    // "com3" is brought to COM3 and later meets the library's COM3, which must give one entry.
    // Data that is no port name, or is absent, is left out.
    registry->keys["HARDWARE\\DEVICEMAP\\SERIALCOMM"] = {
        {"\\Device\\Serial0", "com3"}, {"\\Device\\Serial1", "COM10"}, {"\\Device\\X", "not a port"},
        {"\\Device\\Y", std::nullopt}, {"\\Device\\Z", "COM2"},
    };
    auto lib = [] { return std::vector<std::string>{"/dev/ttyUSB0", "COM3", "", "COMx", "/dev/ttyACM0", "COM"}; };
    auto names = wp::list_serial_ports({.enumerate = lib, .registry = registry});
    // Ports with a number come first, ordered by that number, so COM10 follows COM3. The others
    // follow in plain text order, where a slash sorts before a letter; "COM" and "COMx" have no
    // number and belong there.
    EXPECT_EQ(names,
              (std::vector<std::string>{"COM2", "COM3", "COM10", "/dev/ttyACM0", "/dev/ttyUSB0", "COM", "COMx"}));
    EXPECT_EQ(registry->closed, 1);

    // A failed enumeration is logged; the registry's names stand.
    auto cap = std::make_shared<Capture>();
    auto& logger = tessal::core::logging::get_logger("services.weighport");
    logger.add_handler(cap);
    registry->fail_close = true;
    // The return type is written out because the body only throws, and would otherwise be deduced
    // as void.
    auto broken = []() -> std::vector<std::string> { throw std::runtime_error("no udev"); };
    names = wp::list_serial_ports({.enumerate = broken, .registry = registry});
    // Taken off before the checks, since the logger is shared by name and a failed assertion
    // leaves the test at once.
    logger.remove_handler(cap);
    EXPECT_EQ(names, (std::vector<std::string>{"COM2", "COM3", "COM10"}));
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_EQ(cap->lines[0], "comports 枚举失败");

    // Without a registry only the library's names.
    names = wp::list_serial_ports({.enumerate = lib, .registry = nullptr, .use_system_registry = false});
    EXPECT_EQ(names.front(), "COM3");
    // Six names less the empty one.
    EXPECT_EQ(names.size(), 5u);
    // A missing key is no failure.
    names = wp::list_serial_ports({.enumerate = lib, .registry = std::make_shared<win::FakeRegistry>()});
    EXPECT_EQ(names.size(), 5u);
}

TEST(Weighport, OpensPtyWithTheStoredSettings) {
    tessal::tests::PtyPair pty;
    auto port = wp::open_serial({{"port", pty.slave_path()},
                                 {"baudrate", "19200"},
                                 {"bytesize", 7},
                                 {"parity", "Even"},
                                 {"stopbits", 2},
                                 {"xonxoff", true}});
    ASSERT_TRUE(port->is_open());
    EXPECT_EQ(port->name(), pty.slave_path());
    termios t{};
    ASSERT_EQ(tcgetattr(port->fd(), &t), 0);
    // A pty keeps 8 data bits and no parity whatever it is told; speed and stop bits stay.
    EXPECT_EQ(cfgetispeed(&t), B19200);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_lflag & ECHO);

    // The first port is still open and both share one terminal, whose settings this open
    // overwrites. The checks on the first port therefore have to come before it.
    auto defaults = wp::open_serial({{"port", pty.slave_path()}, {"baudrate", 0}});
    ASSERT_EQ(tcgetattr(defaults->fd(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & (CSTOPB | CRTSCTS));
    EXPECT_FALSE(t.c_iflag & IXON);

    EXPECT_EQ(wp::probe_serial_port({{"port", pty.slave_path()}}), pty.slave_path());
    try {
        wp::probe_serial_port({{"port", "/dev/tessal-no-such-port"}});
        ADD_FAILURE();
    } catch (const wp::SerialError& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
    }
    EXPECT_THROW(wp::probe_serial_port({{"port", "/dev/null"}}), wp::SerialError);  // no serial line
    // A speed for which termios has no constant is refused, not rounded to a near one.
    EXPECT_THROW(wp::open_serial({{"port", pty.slave_path()}, {"baudrate", 12345}}), wp::SerialError);
}

TEST(Weighport, ReadsTheLastFrameOfAStreamingScale) {
    tessal::tests::PtyPair pty;
    json cfg = {{"port", pty.slave_path()}};
    {
        ScaleWriter scale(pty, {"ST,GS,+  1.250kg\r\n", "ST,GS,+  1.260kg\r\n", "US,GS,+  1.270kg\r\n"}, 20ms);
        // Which frame is the last one when the read ends depends on timing, so each of the three
        // is accepted.
        double w = wp::read_latest_weight(cfg, 0.6);
        EXPECT_TRUE(w == 1.25 || w == 1.26 || w == 1.27) << w;
    }
    {
        // The block above has joined its writer by now, so the frames of two writers never mix on
        // the line.
        ScaleWriter scale(pty, {"ST,GS,-  0.500kg\r\n"}, 20ms);
        EXPECT_DOUBLE_EQ(wp::read_latest_weight(cfg, 0.5), -0.5);
    }
    {
        // A frame split over two writes counts once its LF arrived.
        ScaleWriter scale(pty, {"ST,NT,+00", "12.50kg\r\n", "\r\n", "kg\r\n"}, 30ms, false);
        // The two parts join to "ST,NT,+0012.50kg". The empty line and the bare "kg" that follow
        // hold no number and must not displace the reading.
        EXPECT_DOUBLE_EQ(wp::read_latest_weight(cfg, 1.5), 12.5);
    }
}

TEST(Weighport, ReturnsOnTheFirstPauseAfterAFrame) {
    tessal::tests::PtyPair pty;
    json cfg = {{"port", pty.slave_path()}};
    std::thread once([&] {
        // Gives the read time to open the port and discard what it held, so that the frame arrives
        // after that.
        std::this_thread::sleep_for(150ms);
        pty.write("12.5\r\n");
    });
    auto t0 = std::chrono::steady_clock::now();
    double w = wp::read_latest_weight(cfg, 5.0);
    auto took = std::chrono::steady_clock::now() - t0;
    once.join();
    EXPECT_DOUBLE_EQ(w, 12.5);
    EXPECT_LT(took, 3s);  // well before the 5 s deadline
}

TEST(Weighport, NoFrameWithinTheTimeout) {
    tessal::tests::PtyPair pty;
    json cfg = {{"port", pty.slave_path()}};
    // Checks the whole message too, where the time is printed with one decimal: 0 appears as 0.0s
    // and 2 as 2.0s.
    auto expect_timeout = [&](double timeout, const std::string& text) {
        try {
            wp::read_latest_weight(cfg, timeout);
            ADD_FAILURE() << "no error for " << timeout;
        } catch (const wp::SerialError& e) {
            EXPECT_EQ(e.kind(), tessal::ErrorKind::timeout);
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    auto t0 = std::chrono::steady_clock::now();
    expect_timeout(1.5, "no weight frame from " + pty.slave_path() + " within 1.5s");
    // Only a lower bound, because a busy machine can make the wait longer but never shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
    expect_timeout(0, "no weight frame from " + pty.slave_path() + " within 0.0s");

    // Numbers without a line end never count.
    {
        // The pieces add up to one growing line, "12.5 12.5 12.5 ", that is never ended.
        ScaleWriter scale(pty, {"12.5 "}, 50ms);
        expect_timeout(2, "no weight frame from " + pty.slave_path() + " within 2.0s");
    }
    // What arrived before the call is discarded.
    pty.write("99.9\r\n");
    // Lets the bytes reach the slave end, so that they are waiting there before the port is
    // opened.
    std::this_thread::sleep_for(50ms);
    expect_timeout(0.5, "no weight frame from " + pty.slave_path() + " within 0.5s");
}

TEST(Weighport, AHangUpIsADisconnectNotATimeOut) {
    const struct {
        const char* name;
        std::string before;  // what the scale sends before the line hangs up
        std::optional<double> weight;
    } cases[] = {
        {"nothing sent", "", std::nullopt},
        {"a partial line", "12.5", std::nullopt},
        {"a full reading", "12.5\r\n", 12.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tessal::tests::PtyPair pty;
        json cfg = {{"port", pty.slave_path()}};
        // Set before the reading starts, or the discard could pass unseen and the thread below
        // would wait in vain.
        pty.watch_discards();
        std::thread unplug([&] {
            // Sent once the reader has the port and has discarded what it held.
            EXPECT_TRUE(pty.wait_discarded(30s));
            pty.write(c.before);
            // A hang-up drops what the port has not handed over.
            if (!c.before.empty()) pty.wait_taken(500ms);
            pty.hang_up();
        });
        std::optional<double> weight;
        std::string error;
        try {
            // The limit is far longer than the hang-up takes, so a time-out here means that the
            // hang-up went unnoticed.
            weight = wp::read_latest_weight(cfg, 30.0);
        } catch (const wp::SerialError& e) {
            EXPECT_NE(e.kind(), tessal::ErrorKind::timeout);
            error = e.what();
        }
        unplug.join();
        // Either the weight or the error is set, not both: a full reading taken before the hang-up
        // is still returned as a success.
        EXPECT_EQ(weight, c.weight);
        EXPECT_EQ(error, c.weight ? "" : "device disconnected: " + pty.slave_path());
    }
}

TEST(Weighport, AHungUpPortIsClosed) {
    tessal::tests::PtyPair pty;
    auto port = wp::open_serial({{"port", pty.slave_path()}}, 5.0);
    std::thread unplug([&] {
        pty.write("1.0\n");
        // Gives the reader time to take the bytes, since a hang-up can drop what is still in the
        // port.
        std::this_thread::sleep_for(100ms);
        pty.hang_up();
    });
    // What arrived before the hang-up is still handed over, then the port is gone.
    std::vector<std::uint8_t> got;
    try {
        // Asks for more than the four bytes sent and must return those four without an error.
        got = port->read(64);
    } catch (const wp::SerialError& e) {
        ADD_FAILURE() << e.what();
    }
    unplug.join();
    EXPECT_EQ(std::string(got.begin(), got.end()), "1.0\n");
    // The second round meets a port that is closed already and must still name the disconnect as
    // the cause.
    for (int i = 0; i < 2; ++i) {
        try {
            port->read(64);
            ADD_FAILURE() << "read after the hang-up gave no error";
        } catch (const wp::SerialError& e) {
            EXPECT_EQ(std::string(e.what()), "device disconnected: " + pty.slave_path());
        }
    }
    EXPECT_FALSE(port->is_open());
    EXPECT_TRUE(port->hung_up());
}

TEST(Weighport, TwoReadsOfOnePortTakeTurns) {
    tessal::tests::PtyPair pty;
    json cfg = {{"port", pty.slave_path()}};
    // Takes the very lock that a read of this path takes, so the test stands in for another read
    // in progress.
    std::unique_lock held(wp::detail::port_lock(pty.slave_path()));
    // Asks for a real thread: a deferred call would not start before get() and would show nothing
    // about waiting.
    auto reader = std::async(std::launch::async, [&] { return wp::read_latest_weight(cfg, 1.0); });
    // While another read holds the port, this one has not even opened it.
    ScaleWriter scale(pty, {"5.0\r\n"}, 20ms);
    EXPECT_EQ(reader.wait_for(400ms), std::future_status::timeout);
    // Released before get(), which would otherwise wait for a reader that waits for this lock.
    held.unlock();
    EXPECT_DOUBLE_EQ(reader.get(), 5.0);
}
