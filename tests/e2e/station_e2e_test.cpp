// The station from a fresh machine to a printed receipt, as a cashier meets
// it: the real tessal executable on a desktop of its own, a scratch home and
// data folder, the fake Dazo server, a private cupsd whose raw queue sends to
// a loopback network printer. The test clicks and types into the window:
// registers the printer CUPS offers, sets it up as the receipt printer, adds
// the account on the login screen and logs in; the point-of-sale page then
// prints a receipt it drew, opens the drawer and asks for the displays; the
// walk goes Home and back to the kept page, which stays drawn through dark
// and light, and whose chrome follows the language and the look picked on
// Settings meanwhile. Screenshots of each step are kept in the build folder.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/text.hpp"
#include "models/settings.hpp"
#include "services/printing/dotimage.hpp"
#include "tests/core/desktop/support.hpp"
#include "tests/e2e/desktop.hpp"
#include "tests/fixtures/cupsd.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/fixtures/tcp_capture.hpp"

namespace tessal::tests::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace dot = services::printing::dotimage;

// The point of sale as the web client behaves: it draws the receipt on a
// canvas, hands the picture to the station, then opens the drawer and asks
// for the customer displays; every answer is reported back to the server.
const char* POS_PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>Point of Sale</title>
<style>body{font-family:sans-serif;margin:24px} .order{font-size:20px}</style></head>
<body><h1>Point of Sale</h1><p class="order">Order 00012-003-0001 &middot; Table 4</p>
<p id="status" class="order">Printing the receipt&hellip;</p><canvas id="r" width="576" height="760"></canvas>
<script>
function report(kind, cb, r) {
  const x = new XMLHttpRequest();
  x.open('POST', '/done?kind=' + kind + '&cb=' + encodeURIComponent(cb), false);
  x.send(JSON.stringify(r));
}
function receipt() {
  const c = document.getElementById('r'), g = c.getContext('2d');
  g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
  g.fillStyle = '#000'; g.textBaseline = 'top';
  g.font = 'bold 40px sans-serif'; g.textAlign = 'center'; g.fillText('CORNER BAKERY', 288, 20);
  g.font = '24px sans-serif'; g.fillText('12 Market Street', 288, 72); g.fillText('Order 00012-003-0001', 288, 104);
  g.fillRect(16, 146, 544, 3);
  const items = [['2 x Sourdough loaf', '9.80'], ['1 x Croissant', '2.40'], ['3 x Cinnamon roll', '8.70'],
                 ['1 x Flat white', '3.60'], ['1 x Orange juice', '3.20']];
  g.font = '26px sans-serif';
  items.forEach(function (it, i) {
    g.textAlign = 'left'; g.fillText(it[0], 20, 170 + i * 44);
    g.textAlign = 'right'; g.fillText(it[1], 556, 170 + i * 44);
  });
  g.fillRect(16, 400, 544, 3);
  g.font = 'bold 34px sans-serif'; g.textAlign = 'left'; g.fillText('TOTAL', 20, 420);
  g.textAlign = 'right'; g.fillText('EUR 27.70', 556, 420);
  g.font = '24px sans-serif'; g.textAlign = 'left'; g.fillText('Card', 20, 476); g.textAlign = 'right'; g.fillText('27.70', 556, 476);
  for (let i = 0; i < 60; i++) g.fillRect(60 + i * 8, 540, (i * 7) % 3 + 2, 110);  // a bar code
  g.textAlign = 'center'; g.font = 'italic 24px sans-serif'; g.fillText('Thank you, see you soon!', 288, 680);
  return c.toDataURL('image/png').split(',')[1];
}
const said = {'print-1': 'Receipt printed', 'drawer-1': 'drawer opened'};
window.dazo = {native_notify: function (cb, r) {
  report('cb', cb, r);
  const s = document.getElementById('status');
  const line = (said[cb] || cb) + (r && r.success ? ' \u2713' : ' \u2717 ' + JSON.stringify(r));
  s.textContent = s.dataset.done ? s.textContent + ' \u00b7 ' + line : line;
  s.dataset.done = '1';
  if (cb === 'print-1') dazoVevivi.send('posOpenCashbox', {}, 'drawer-1', 'console');
}};
function go() {
  if (!window.dazoVevivi) { setTimeout(go, 50); return; }
  const b64 = receipt();
  report('sent', 'print-1', b64);
  dazoVevivi.send('posPrintReceipt', {format: 'escpos', payload_base64: b64, name: 'Order 00012-003-0001'}, 'print-1', 'console');
  dazoVevivi.call('getDisplays', {}).then(function (r) { report('promise', 'displays', r); },
                                          function (e) { report('promise', 'displays', {error: String(e)}); });
}
window.addEventListener('load', function () { setTimeout(go, 300); });
</script></body></html>)";

// The light/dark switch in the header, and a point of the header's own plate.
constexpr int DARK_SWITCH_X = 1535, DARK_SWITCH_Y = 52;
constexpr int HEADER_X = 1100, HEADER_Y = 52;

// The build folder's, or one of a copy's own when several run at once.
fs::path artefacts() {
    const char* own = std::getenv("TESSAL_E2E_ARTEFACTS");
    fs::path p = own && *own ? own : TESSAL_E2E_ARTEFACTS;
    fs::create_directories(p);
    return p;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The last error a query below met, for a failed step's message.
std::string last_db_error;

// One number from the station's database (read-only, while it runs); -1 on any error.
long long query(const fs::path& db, const std::string& sql) {
    try {
        SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
        d.setBusyTimeout(2000);
        SQLite::Statement q(d, sql);
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    } catch (const std::exception& e) {
        last_db_error = e.what();
        return -1;
    }
}

// One text from the station's database; "" on any error.
std::string query_text(const fs::path& db, const std::string& sql) {
    try {
        SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
        d.setBusyTimeout(2000);
        SQLite::Statement q(d, sql);
        return q.executeStep() ? q.getColumn(0).getString() : "";
    } catch (const std::exception& e) {
        last_db_error = e.what();
        return "";
    }
}

// A call to the station's tray icon over the session bus; its reply as dbus-send prints it.
std::string item_call(const std::string& bus, const std::string& sender, const std::string& path,
                      const std::string& method, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"dbus-send", "--session", "--print-reply", "--dest=" + sender, path, method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, {{"DBUS_SESSION_BUS_ADDRESS", bus}});
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Station {
    Desktop& desk;
    fs::path log;
    Child proc;

    // A log line of the station containing `text`, within `timeout`: generous,
    // as a login on a loaded two-core machine took over 30 s.
    bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 90s) const {
        return wait_for([&] { return read_file(log).find(text) != std::string::npos; }, timeout, 20ms);
    }
    std::size_t log_count(const std::string& text) const {
        std::string all = read_file(log);
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
};

// The runs of dark pixels along a row from x: (first x, width) of each.
std::vector<std::pair<int, int>> dark_runs(const std::vector<long>& row, int x) {
    std::vector<std::pair<int, int>> runs;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const long c = row[i];
        const bool dark = c >= 0 && ((c >> 16) & 255) < 100 && ((c >> 8) & 255) < 100 && (c & 255) < 100;
        if (!dark) continue;
        if (!runs.empty() && runs.back().first + runs.back().second == x + int(i)) ++runs.back().second;
        else runs.push_back({x + int(i), 1});
    }
    return runs;
}

// Text typed into a field drawn to its end: the row through it shows the
// same ink twice in a row, but for the blinking caret (one thin run right of
// the text). `last` keeps the previous look between calls.
bool typed_text_drawn(const Desktop& desk, int x, int y, int width, std::vector<std::pair<int, int>>& last) {
    auto now = dark_runs(desk.row(x, y, width), x);
    auto without_caret = [](std::vector<std::pair<int, int>> runs) {
        if (!runs.empty() && runs.back().second <= 2) runs.pop_back();
        return runs;
    };
    const bool same = !now.empty() && (now == last || without_caret(now) == last || now == without_caret(last));
    last = std::move(now);
    return same;
}

// A filled button drawn at (x, y) on a light screen (no splash, no scrim) at (lx, ly).
bool button_shown(const Desktop& desk, int x, int y, int lx, int ly) {
    return is_light(desk.pixel(lx, ly)) && is_brand_fill(desk.pixel(x, y));
}

// The light boxes a column crosses from y down, each bounded above and below by
// darker ink: the fields of a form on its plate, whatever the text's height.
struct Box {
    int top, bottom;
    int middle() const { return (top + bottom) / 2; }
};
std::vector<Box> light_boxes(const Desktop& desk, int x, int y, int height) {
    std::vector<Box> out;
    auto col = desk.column(x, y, height);
    int start = -1;
    for (std::size_t i = 1; i < col.size(); ++i) {
        const bool light = is_light(col[i]), was = is_light(col[i - 1]);
        if (light && !was) start = y + static_cast<int>(i);
        if (!light && was && start >= 0) {
            if (y + static_cast<int>(i) - start >= 24) out.push_back({start, y + static_cast<int>(i) - 1});
            start = -1;
        }
    }
    return out;
}

class StationEndToEnd : public ::testing::Test {
protected:
    void shot(Desktop& desk, const std::string& name) {
        fs::path p = artefacts() / (name + ".png");
        EXPECT_TRUE(desk.screenshot(p)) << p;
    }
    // Waits for a condition; on a time-out keeps the screen as "failed-<name>.png".
    bool step(Desktop& desk, const std::string& name, const std::function<bool()>& done,
              std::chrono::milliseconds timeout = 90s) {
        if (wait_for(done, timeout, 50ms)) return true;
        shot(desk, "failed-" + name);
        return false;
    }
};

TEST_F(StationEndToEnd, FromAFreshMachineToAPrintedReceipt) {
    fs::path scratch = fs::temp_directory_path() / ("tessal-e2e-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch / "home");
    fs::create_directories(scratch / "data");
    fs::path out = artefacts();
    // The station's logs stay in the scratch folder while it runs (each copy
    // of this test reads its own) and are kept beside the screenshots after.
    struct Cleanup {
        fs::path p, keep;
        ~Cleanup() {
            std::error_code ec;
            for (const char* f : {"station.log", "station.out", "station-2.log", "station-2.out"})
                fs::copy_file(p / f, keep / f, fs::copy_options::overwrite_existing, ec);
            fs::remove_all(p, ec);
        }
    } cleanup{scratch, out};

    TcpCapture printer;
    PrivateCupsd cups;
    cups.add_socket_queue("Receipts", printer.endpoint());
    FakeDazo dazo;
    dazo.set_reply("/web", FakeReply::html(POS_PAGE));

    Desktop desk(1600, 900, scratch / "desktop");
    // A session bus of the walk's own with a StatusNotifier watcher: the
    // station's tray icon registers there and is clicked over it.
    tessal::tests::desktop::PrivateBus bus;
    tessal::tests::desktop::BusPeer watcher(scratch / "watcher.log", {"--watcher", "org.kde.StatusNotifierWatcher"});
    std::map<std::string, std::string> env{
        {"DISPLAY", desk.display()},
        {"HOME", (scratch / "home").string()},
        {"XDG_CONFIG_HOME", (scratch / "home/.config").string()},
        {"XDG_DATA_HOME", (scratch / "home/.local/share").string()},
        {"XDG_CACHE_HOME", (scratch / "home/.cache").string()},
        {"XDG_RUNTIME_DIR", ""},
        {"PELMAR_DB_DIR", (scratch / "data").string()},
        {"PELMAR_LANG", "en"},
        {"LC_ALL", "C.UTF-8"},
        {"NO_AT_BRIDGE", "1"},
        {"WAYLAND_DISPLAY", ""},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
    };
    for (const auto& [k, v] : cups.client_env()) env[k] = v.value_or("");
    env["HOME"] = (scratch / "home").string();

    // The page bridge's default port is fixed, and may be held by another
    // station on this machine: this one gets a port of its own from the
    // system, stored before it starts as a technician would set it.
    const fs::path db = scratch / "data" / "mobile.db";
    models::settings::SettingsStore::from_data_dir(scratch / "data")->set_param("js_vevivi_port", "0");

    std::vector<std::string> argv{TESSAL_EXE};
    Station st{desk, scratch / "station.log", Child(argv, env, scratch / "station.out", scratch / "station.log")};

    // Start: the first frame is the window becoming visible; then the home screen.
    std::string win;
    ASSERT_TRUE(wait_for([&] { return !(win = desk.find_window("^Tessal$")).empty(); }, 90s, 5ms)) << read_file(st.log);
    double first_frame_ms = ms(Clock::now() - st.proc.started());
    ASSERT_TRUE(st.wait_log("→ /home")) << read_file(st.log);
    ASSERT_TRUE(wait_for([&] { return st.log_count("窗体事件 type=resized") > 0; }, 90s));
    // The splash has gone (the home screen's light surface, not the brand
    // colour), and the layout is the maximised one: Add account stands where
    // only the full width puts it.
    ASSERT_TRUE(step(desk, "home-drawn",
                     [&] { return is_light(desk.pixel(1200, 700)) && button_shown(desk, 800, 143, 400, 143); }));
    double home_ms = ms(Clock::now() - st.proc.started());
    shot(desk, "01-home");
    // Devices: register the printer this station sees through CUPS.
    desk.click(35, 270);
    ASSERT_TRUE(st.wait_log("→ /devices"));
    // The scan lists printers first: the CUPS queue's row, its Register button filled.
    ASSERT_TRUE(step(desk, "devices", [&] { return button_shown(desk, 1425, 241, 800, 241); }));
    shot(desk, "02-devices");
    desk.click(1477, 241);
    // Registered: its row below, with the Active switch on.
    ASSERT_TRUE(step(desk, "registered", [&] { return button_shown(desk, 1062, 493, 800, 493); }));
    shot(desk, "03-registered");

    // Services: a receipt printer on that device.
    desk.click(35, 195);
    ASSERT_TRUE(st.wait_log("→ /services"));
    // The receipt printer card's Add (a text button): the card is drawn once its title is.
    ASSERT_TRUE(
        step(desk, "services", [&] { return is_light(desk.pixel(800, 179)) && !is_light(desk.pixel(130, 179)); }));
    // The page's plate beside the cards, as it is with no dialog over it.
    const long services_plate = desk.pixel(1500, 100);
    desk.click(1509, 179);
    // The dialog: its Save button filled, on the dialog's light plate (its left margin, clear of any text).
    ASSERT_TRUE(step(desk, "new-service", [&] { return button_shown(desk, 962, 637, 565, 460); }));
    shot(desk, "04-new-service");
    desk.click(776, 455);  // the device menu
    ASSERT_TRUE(step(desk, "device-menu", [&] { return is_light(desk.pixel(700, 410)); }));
    shot(desk, "05-device-menu");
    desk.click(640, 458);  // "Receipts", the one registered device
    // The menu has closed once the field's dark arrow shows again where it lay.
    ASSERT_TRUE(step(desk, "device-picked", [&] {
        const long arrow = desk.pixel(950, 456);
        return arrow >= 0 && !is_light(arrow);
    }));
    shot(desk, "06-device-picked");
    desk.click(982, 637);  // Save
    ASSERT_TRUE(
        step(desk, "saved",
             [&] {
                 return query(db,
                              "SELECT count(*) FROM stationkit s JOIN local_devices d ON d.id = s.default_device_id "
                              "WHERE s.subtype = 'printer_receipt' AND s.is_default AND s.active AND d.identifier = "
                              "'Receipts'") == 1;
             }))
        << "the receipt printer is bound to the CUPS queue; services: "
        << query_text(db,
                      "SELECT group_concat(id || ' ' || identifier || '/' || COALESCE(subtype, '') || ' device=' || "
                      "COALESCE(default_device_id, '-') || ' active=' || COALESCE(active, '-') || ' default=' || "
                      "COALESCE(is_default, '-'), '; ') FROM stationkit")
        << "; devices: " << query_text(db, "SELECT group_concat(id || ' ' || identifier, '; ') FROM local_devices")
        << "; last database error: " << last_db_error;
    // The dialog's scrim has faded out to the last step: a click now reaches the page.
    ASSERT_TRUE(step(desk, "services-card", [&] { return desk.pixel(1500, 100) == services_plate; }));
    shot(desk, "07-services");

    // Home: add the account on the login screen.
    desk.click(35, 120);
    ASSERT_TRUE(st.wait_log("→ /home"));
    ASSERT_TRUE(step(desk, "home", [&] { return button_shown(desk, 800, 143, 400, 143); }));
    auto add_clicked = Clock::now();
    desk.click(859, 143);
    ASSERT_TRUE(st.wait_log("→ /user-add"));
    // The form on its plate: the protocol and address boxes, the plate beside them.
    std::vector<Box> fields;
    ASSERT_TRUE(step(desk, "add-account", [&] {
        fields = light_boxes(desk, 960, 250, 600);  // right of any text in the boxes
        return fields.size() >= 2 && !is_light(desk.pixel(640, fields[1].middle()));
    }));
    auto login_shown = Clock::now();
    desk.click(835, fields[1].middle());  // Address
    desk.type("127.0.0.1:" + std::to_string(dazo.port()));
    {
        std::vector<std::pair<int, int>> last;
        EXPECT_TRUE(step(desk, "address-typed", [&] { return typed_text_drawn(desk, 690, 541, 200, last); }))
            << "the address drawn in its field";
    }
    shot(desk, "08-add-account");
    desk.key("Tab");  // leaving the address: the station asks the server for its databases
    auto teal = [](long c) { return c >= 0 && ((c >> 8) & 255) > ((c >> 16) & 255) + 40; };
    // The Log in button (teal) moves down as the form grows: where it is now.
    auto login_y = [&] {
        auto px = desk.column(700, 650, 200);
        for (std::size_t i = 0; i + 8 < px.size(); ++i)
            if (teal(px[i]) && teal(px[i + 8])) return 650 + static_cast<int>(i) + 20;
        return -1;
    };
    int login_at = -1;
    ASSERT_TRUE(step(desk, "login", [&] {
        if (dazo.requests_to("/web/database/list").empty()) return false;
        fields = light_boxes(desk, 960, 150, 700);
        return fields.size() >= 5 && (login_at = login_y()) > fields[4].bottom;
    })) << "the login form grows a database, username and password";
    desk.click(835, fields[3].middle());  // Username
    desk.type("admin");
    desk.click(835, fields[4].middle());  // Password
    desk.type("admin");
    // The Password field keeps its label while it has the focus and a text:
    // above the fifth field's box, ink that stands out from the form's plate,
    // once the box shows the five dots of the typed password.
    {
        auto near = [](long a, long b, int tol) {
            if (a < 0 || b < 0) return false;
            int d = 0;
            for (int shift : {16, 8, 0}) d += std::abs(int((a >> shift) & 255) - int((b >> shift) & 255));
            return d <= tol;
        };
        const int top = 150;
        auto col = desk.column(980, top, 650);
        const long plate = desk.pixel(640, 600);
        std::vector<int> box_tops;
        for (std::size_t i = 1; i < col.size(); ++i)
            if (near(col[i - 1], plate, 20) && !near(col[i], plate, 20) && !teal(col[i]))
                box_tops.push_back(top + int(i));
        ASSERT_GE(box_tops.size(), 5u) << "protocol, address, database, username and password boxes";
        auto dots_shown = [&] {
            for (int y : {box_tops[4] + 35, box_tops[4] + 31, box_tops[4] + 39}) {
                int dots = 0;
                for (const auto& run : dark_runs(desk.row(690, y, 140), 690)) dots += run.second >= 8;
                if (dots == 5) return true;
            }
            return false;
        };
        ASSERT_TRUE(step(desk, "password-typed", dots_shown)) << "the password's five dots";
        shot(desk, "09-login");
        const int label_bottom = box_tops[4] - 2;
        int ink = 0;
        for (int x = 652; x < 716; x += 2)
            for (long c : desk.column(x, label_bottom - 18, 18)) ink += !near(c, plate, 40);
        EXPECT_GT(ink, 10) << "the Password label reads while the field has the focus and a text";
    }
    desk.click(835, login_at);  // Log in
    ASSERT_TRUE(step(desk, "account-saved", [&] { return query(db, "SELECT count(*) FROM dazo_users") == 1; }));
    ASSERT_TRUE(st.wait_log("/user-add → /home"));
    // The account's card on the home screen opens the shell.
    ASSERT_TRUE(step(desk, "account-card",
                     [&] { return button_shown(desk, 800, 143, 400, 143) && !is_light(desk.pixel(155, 246)); }));
    desk.click(907, 246);

    // The shell: the point of sale prints, opens the drawer and asks for the displays.
    auto done = [&](const std::string& kind) {
        std::vector<FakeRequest> out;
        for (const auto& r : dazo.requests_to("/done"))
            if (r.query.count("kind") && r.query.at("kind") == kind) out.push_back(r);
        return out;
    };
    ASSERT_TRUE(step(
        desk, "shell", [&] { return !dazo.requests_to("/web").empty(); }, 90s))
        << "the shell opened";
    ASSERT_TRUE(wait_for([&] { return !done("sent").empty(); }, 90s, 1ms)) << "the point of sale ran in the shell";
    auto print_called = Clock::now();
    ASSERT_TRUE(wait_for([&] { return !printer.wait_closed(1, 5ms).empty(); }, 30s, 1ms)) << "bytes at the printer";
    auto last_byte = Clock::now();
    ASSERT_TRUE(step(desk, "callbacks", [&] { return done("cb").size() >= 2 && !done("promise").empty(); }))
        << "callbacks: " << done("cb").size();
    // The page drawn with the station's answers: its heading's ink at the left.
    auto page_drawn = [&] {
        int dark = 0;
        for (long c : desk.column(100, 150, 150)) dark += c >= 0 && ((c >> 16) & 255) < 90 && ((c >> 8) & 255) < 90;
        return dark > 5;
    };
    ASSERT_TRUE(step(desk, "shell-drawn", page_drawn)) << "the point of sale drawn in the shell";
    // Its status line says both answers: the drawer's words follow the receipt's.
    EXPECT_TRUE(step(desk, "shell-status", [&] { return dark_runs(desk.row(340, 274, 100), 340).size() > 4; }))
        << "the drawer's answer shown on the page";
    shot(desk, "10-shell");

    // The bytes are the receipt the page drew: the printed dots against the
    // picture brought to the printed width and made black and white.
    auto jobs = printer.wait_closed(2, 60s);
    ASSERT_EQ(jobs.size(), 2u) << "the receipt, then the drawer";
    std::vector<std::uint8_t> bytes(jobs[0].begin(), jobs[0].end());
    auto printed = dot::gsv0_to_image(bytes);
    ASSERT_TRUE(printed) << "a GS v 0 raster";
    std::string sent_b64 = json::parse(done("sent").at(0).body).get<std::string>();
    auto png = core::text::base64_decode_lenient(sent_b64);
    dot::Image drawn = dot::as_l_on_white(dot::decode_image(png));
    ASSERT_EQ(drawn.width, 576);
    ASSERT_GE(printed->width, 384);
    int height = drawn.height * printed->width / drawn.width;
    ASSERT_NEAR(printed->height, height, 2);
    dot::Image expect = dot::resize_lanczos(drawn, printed->width, printed->height);
    std::size_t differ = 0, ink = 0;
    for (int y = 0; y < printed->height; ++y)
        for (int x = 0; x < printed->width; ++x) {
            bool black = printed->row(y)[x] == 0;
            ink += black;
            differ += black != (expect.row(y)[x] < 128);
        }
    std::size_t area = static_cast<std::size_t>(printed->width) * printed->height;
    EXPECT_GT(ink, area / 40) << "the receipt's text and bar code are printed";
    EXPECT_LT(differ, area / 100) << "printed dots that differ from the drawn receipt";
    EXPECT_NE(jobs[1].find("\x1bp"), std::string::npos) << "a drawer pulse";

    // Each call answered once, as the page expects.
    std::map<std::string, json> answers;
    for (const auto& r : done("cb")) answers[r.query.at("cb")] = json::parse(r.body);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers["print-1"].value("success", false), true) << answers["print-1"].dump();
    EXPECT_EQ(answers["drawer-1"].value("success", false), true) << answers["drawer-1"].dump();
    json displays = json::parse(done("promise").at(0).body);
    EXPECT_FALSE(displays.contains("error")) << displays.dump();

    // Memory with the web client open: the UI process and WebKit's processes.
    auto rss = resident_tree_kb(st.proc.pid());
    long ui = 0, web = 0;
    for (const auto& [name, kb] : rss) {
        if (name.rfind("WebKit", 0) == 0) web += kb;
        if (name == "tessal") ui += kb;  // not the session bus a bare run starts for it
    }
    ASSERT_GT(web, 0) << "WebKit's processes below the station";
    ASSERT_GT(ui, 0);

    // Light to dark with the point of sale open: the page and its order stay,
    // the server sees no new GET /web.
    const std::size_t web_gets = dazo.requests_to("/web").size();
    desk.click(DARK_SWITCH_X, DARK_SWITCH_Y);
    ASSERT_TRUE(step(desk, "dark", [&] { return !is_light(desk.pixel(HEADER_X, HEADER_Y)); }))
        << "the header turned dark";
    shot(desk, "11-dark");

    // A second start on the same data folder brings this station forward and
    // ends with 0; this one goes on, shell and all.
    std::map<std::string, std::optional<std::string>> again(env.begin(), env.end());
    auto second = core::process::run(argv, {.env = again, .timeout = 60s});
    EXPECT_FALSE(second.timed_out) << "the second start kept running";
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.err.find("Tessal is already running"), std::string::npos) << second.err;
    EXPECT_TRUE(st.wait_log("再次启动，显示已运行的窗口")) << "the running station was asked for its window";
    EXPECT_TRUE(st.proc.running()) << "the first station goes on";
    EXPECT_EQ(dazo.requests_to("/web").size(), web_gets) << "the kept point of sale was loaded again";
    shot(desk, "12-second-start");

    // Back to light for the rest of the road (the look is kept across a start).
    desk.click(DARK_SWITCH_X, DARK_SWITCH_Y);
    ASSERT_TRUE(step(desk, "light", [&] { return is_light(desk.pixel(HEADER_X, HEADER_Y)); }))
        << "the header turned light";

    // Home, then the point of sale again: the kept page comes back, and a
    // switch to dark and back leaves it drawn. Its white paper and the
    // heading's ink on the screen: a blank view is all dark or all light.
    auto page_on_screen = [&] {
        int ink = 0, paper = 0;
        for (long c : desk.column(100, 150, 150)) {
            if (c < 0) continue;
            const int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
            ink += r < 90 && g < 90;
            paper += r >= 254 && g >= 254 && b >= 254;
        }
        return ink > 5 && paper > 20;
    };
    ASSERT_TRUE(step(desk, "shell-light", page_on_screen)) << "the point of sale drawn before going Home";
    desk.click(35, 120);
    ASSERT_TRUE(st.wait_log("/shell → /home"));
    ASSERT_TRUE(step(desk, "home-again", [&] { return button_shown(desk, 800, 143, 400, 143); }));
    desk.click(907, 246);
    ASSERT_TRUE(st.wait_log("复用壳 /home → /shell")) << "the kept point of sale came back";
    ASSERT_TRUE(step(desk, "shell-again", page_on_screen)) << "the kept point of sale drawn when it came back";
    shot(desk, "12-shell-again");
    for (const bool dark : {true, false}) {
        desk.click(DARK_SWITCH_X, DARK_SWITCH_Y);
        ASSERT_TRUE(step(desk, dark ? "again-dark" : "again-light",
                         [&] { return is_light(desk.pixel(HEADER_X, HEADER_Y)) != dark; }));
        // A page that lost its picture does not get it back by waiting: 15 s are plenty.
        EXPECT_TRUE(step(desk, dark ? "again-dark-drawn" : "again-light-drawn", page_on_screen, 15s))
            << "the kept point of sale drawn after the switch to " << (dark ? "dark" : "light");
        if (dark) shot(desk, "12-shell-again-dark");
    }
    EXPECT_EQ(dazo.requests_to("/web").size(), web_gets) << "the kept point of sale was loaded again";

    // The tray: activating the icon over the bus, as a panel does on a
    // click, hides the window into the tray; the next activation brings it back.
    ASSERT_TRUE(wait_for([&] { return !watcher.records().empty(); }, 90s)) << "the tray icon registered";
    std::istringstream rec(watcher.records()[0]);
    std::string word, sender, item_path;
    rec >> word >> sender >> item_path;
    ASSERT_EQ(word, "item");
    item_call(bus.address(), sender, item_path, "org.kde.StatusNotifierItem.Activate", {"int32:0", "int32:0"});
    ASSERT_TRUE(step(desk, "tray-hidden", [&] { return desk.find_window("^Tessal$").empty(); }))
        << "hidden into the tray";
    EXPECT_TRUE(st.wait_log("关窗已 skip_task_bar"));
    item_call(bus.address(), sender, item_path, "org.kde.StatusNotifierItem.SecondaryActivate", {"int32:0", "int32:0"});
    ASSERT_TRUE(step(desk, "tray-shown", [&] { return !desk.find_window("^Tessal$").empty(); }))
        << "back from the tray";
    ASSERT_TRUE(step(desk, "tray-drawn", [&] { return is_light(desk.pixel(HEADER_X, HEADER_Y)) && page_on_screen(); }))
        << "the window drawn again, the point of sale in it";

    // A language menu (the header's or the one on Settings): open once its
    // entries are drawn and still; closed once the screen below it is back as it was.
    auto stored_lang = [&] { return query_text(db, "SELECT value FROM local_settings WHERE key = 'default_lang'"); };
    std::vector<long> closed;
    auto open_menu = [&](int button_x, int button_y, int entries_x, int entries_y) {
        closed = desk.column(entries_x, entries_y, 70);
        desk.click(button_x, button_y);
        std::vector<long> last;
        return wait_for(
            [&] {
                auto now = desk.column(entries_x, entries_y, 70);
                const bool still = now != closed && now == last;
                last = std::move(now);
                return still;
            },
            20s, 100ms);
    };
    auto open_language_menu = [&] { return open_menu(1487, 48, 1401, 90); };
    const std::string menu_path = item_path + "/Menu";
    auto tray_says = [&](const std::string& label) {
        return wait_for(
            [&] {
                return item_call(bus.address(), sender, menu_path, "com.canonical.dbusmenu.GetLayout",
                                 {"int32:0", "int32:-1", "array:string:label"})
                           .find("\"" + label + "\"") != std::string::npos;
            },
            90s);
    };
    // A stretch of the screen as it is drawn, once it holds still.
    auto still_area = [&](int x, int y, int w, int h) {
        std::vector<long> last = desk.area(x, y, w, h), now;
        wait_for(
            [&] {
                now = desk.area(x, y, w, h);
                const bool still = now == last;
                last = now;
                return still;
            },
            20s, 100ms);
        return now;
    };
    auto area_is = [&](int x, int y, int w, int h, const std::vector<long>& want) {
        return desk.area(x, y, w, h) == want;
    };

    // Dark and 简体中文 picked on Settings while the point of sale waits
    // under Home: reopened, the kept page comes back as it was (no new GET
    // /web) inside chrome that follows both, drawn as Home's own: the rail
    // in Chinese, the header's theme button offering the light look.
    desk.click(35, 120);
    ASSERT_TRUE(wait_for([&] { return st.log_count("/shell → /home") == 2; }, 90s));
    ASSERT_TRUE(step(desk, "home-before-settings", [&] { return button_shown(desk, 800, 143, 400, 143); }));
    desk.click(35, 850);  // Settings, at the foot of the rail
    ASSERT_TRUE(st.wait_log("/home → /settings"));
    // Its first section, Appearance: the light/dark switch, then the language menu.
    // Ink in a w x h stretch of the screen: what a control drew there.
    auto ink_in = [&](int x, int y, int w, int h) {
        int n = 0;
        for (long c : desk.area(x, y, w, h)) n += c >= 0 && ((c >> 16) & 255) < 120 && ((c >> 8) & 255) < 120;
        return n;
    };
    ASSERT_TRUE(
        step(desk, "settings", [&] { return is_light(desk.pixel(1200, 700)) && ink_in(1521, 133, 24, 24) > 0; }));
    desk.click(1533, 145);
    ASSERT_TRUE(step(desk, "settings-dark", [&] { return !is_light(desk.pixel(HEADER_X, HEADER_Y)); }));
    ASSERT_TRUE(open_menu(1533, 324, 1448, 355)) << "the language menu on Settings opened";
    shot(desk, "12-settings-language-menu");
    desk.click(1448, 379);  // "简体中文", the first entry
    ASSERT_TRUE(step(desk, "settings-chinese", [&] { return stored_lang() == "zh_CN"; })) << stored_lang();
    EXPECT_TRUE(tray_says("\u663e\u793a")) << "the tray menu relabelled in Chinese";  // "Show"
    // Settings built again in Chinese, its splash gone.
    ASSERT_TRUE(step(desk, "settings-rebuilt", [&] {
        const long c = desk.pixel(1200, 700);
        return st.log_count("/settings → /settings") > 0 && c >= 0 && !is_light(c) && !is_brand_fill(c);
    }));
    const std::size_t reopened = st.log_count("/home → /shell");
    desk.click(35, 120);
    ASSERT_TRUE(st.wait_log("/settings → /home"));
    ASSERT_TRUE(step(desk, "home-dark", [&] {
        const long c = desk.pixel(1200, 700);
        return c >= 0 && !is_light(c) && !is_brand_fill(c) && !is_light(desk.pixel(HEADER_X, HEADER_Y));
    }));
    // Clear of the rail and the header, beside where the card's click goes next (a move
    // to where the pointer is already would wait for a motion that never comes).
    desk.xdotool({"mousemove", "--sync", "900", "246"});
    const auto rail_label = still_area(2, 207, 62, 20);  // the rail's second place, Services
    const auto theme_button = still_area(DARK_SWITCH_X - 16, DARK_SWITCH_Y - 16, 32, 32);
    shot(desk, "12-home-chinese-dark");
    desk.click(907, 246);
    ASSERT_TRUE(wait_for([&] { return st.log_count("/home → /shell") > reopened; }, 90s));
    EXPECT_TRUE(step(
        desk, "reopened-chinese-dark",
        [&] {
            return page_on_screen() && area_is(2, 207, 62, 20, rail_label) &&
                   area_is(DARK_SWITCH_X - 16, DARK_SWITCH_Y - 16, 32, 32, theme_button);
        },
        30s))
        << "the point of sale drawn, its rail in Chinese and its theme button as Home's in the dark look";
    shot(desk, "12-reopened-chinese-dark");
    EXPECT_EQ(dazo.requests_to("/web").size(), web_gets) << "the kept point of sale was loaded again";
    // Back to light and English from the shell's own header, for the rest of the road.
    desk.click(DARK_SWITCH_X, DARK_SWITCH_Y);
    ASSERT_TRUE(step(desk, "reopened-light", [&] { return is_light(desk.pixel(HEADER_X, HEADER_Y)); }));
    ASSERT_TRUE(open_language_menu()) << "the language menu opened in the reopened shell";
    desk.click(1401, 150);  // "English (US)", the second entry
    ASSERT_TRUE(step(desk, "english-again", [&] { return !stored_lang().empty() && stored_lang() != "zh_CN"; }));
    EXPECT_TRUE(tray_says("Show")) << "the tray menu relabelled in English";
    EXPECT_TRUE(step(desk, "english-menu-closed", [&] { return desk.column(1401, 90, 70) == closed; }));

    // The header's language menu: Chinese is picked and stored, the tray menu
    // follows, and the next start keeps it although PELMAR_LANG still says English.
    EXPECT_NE(stored_lang(), "zh_CN");
    ASSERT_TRUE(open_language_menu()) << "the language menu opened";
    shot(desk, "11-language-menu");
    desk.click(1401, 103);  // "简体中文", the first entry
    ASSERT_TRUE(step(desk, "language-picked", [&] { return stored_lang() == "zh_CN"; })) << stored_lang();
    EXPECT_TRUE(tray_says("\u663e\u793a")) << "the tray menu relabelled in Chinese";  // "Show"
    EXPECT_TRUE(step(desk, "language-menu-closed", [&] { return desk.column(1401, 90, 70) == closed; }))
        << "the language menu closed on the pick";
    shot(desk, "12-chinese");

    st.proc.stop();
    Station restarted{desk, scratch / "station-2.log",
                      Child(argv, env, scratch / "station-2.out", scratch / "station-2.log")};
    ASSERT_TRUE(restarted.wait_log("已加载翻译 lang=zh_CN", 90s)) << read_file(restarted.log);
    ASSERT_TRUE(wait_for([&] { return !desk.find_window("^Tessal$").empty(); }, 90s, 5ms));
    ASSERT_TRUE(restarted.wait_log("→ /home"));
    ASSERT_TRUE(wait_for([&] { return restarted.log_count("窗体事件 type=resized") > 0; }, 90s));
    // The home screen at full width with the account's card: the splash
    // gone, the avatar drawn, Add account filled at the right of its card.
    ASSERT_TRUE(step(desk, "restart-home", [&] {
        return is_light(desk.pixel(1200, 700)) && !is_light(desk.pixel(155, 246)) &&
               is_brand_fill(desk.pixel(925, 143));
    }));
    shot(desk, "13-restart-chinese");
    ASSERT_TRUE(open_language_menu()) << "the language menu opened after the restart";
    shot(desk, "14-restart-language-menu");
    // The check mark stands at the first entry, Chinese, not at English.
    auto dark_in = [&](int y) {
        int n = 0;
        for (long c : desk.column(1352, y, 18)) n += c >= 0 && ((c >> 16) & 255) < 120 && ((c >> 8) & 255) < 120;
        return n;
    };
    EXPECT_GT(dark_in(95), 0) << "a tick at 简体中文";
    EXPECT_EQ(dark_in(143), 0) << "no tick at English (US)";
    desk.key("Escape");

    // No GTK complaint on the whole road, in either run: nor one of the
    // toolkit's libraries under it (a bad unref is a GLib-GObject-CRITICAL).
    const std::regex complaint(R"(\b(Gtk|Gdk|GdkPixbuf|Pango|GLib|GLib-GObject|GLib-GIO)-(CRITICAL|WARNING))");
    for (const fs::path& log : {st.log, restarted.log}) {
        std::istringstream lines(read_file(log));
        std::vector<std::string> complaints;
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, complaint)) complaints.push_back(line);
        EXPECT_TRUE(complaints.empty()) << log << ": " << complaints.size()
                                        << " GTK complaints, the first: " << (complaints.empty() ? "" : complaints[0]);
    }

    std::printf("start to first frame: %.0f ms\n", first_frame_ms);
    std::printf("start to home screen: %.0f ms\n", home_ms);
    std::printf("Add account click to login screen: %.0f ms\n", ms(login_shown - add_clicked));
    std::printf("print call to last byte at the printer: %.0f ms\n", ms(last_byte - print_called));
    std::printf("resident memory, web client open: station %ld MB, WebKit %ld MB, total %ld MB\n", ui / 1024,
                web / 1024, (ui + web) / 1024);
    for (const auto& [name, kb] : rss) std::printf("  %s: %ld MB\n", name.c_str(), kb / 1024);
}

}  // namespace
}  // namespace tessal::tests::e2e
