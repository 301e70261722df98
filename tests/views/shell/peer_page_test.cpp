// A point-of-sale page that knows nothing of the station's own page script:
// it writes the bridge's console lines and loopback POSTs by hand, the way
// the web client does, and takes the replies through window.dazo.native_notify
// or, in the second page, only window.DazoDeviceUtility.doCallback. Under
// Xvfb in the real shell view, with receipts going to a loopback printer.
// Beside it a plain HTTP client asks the loopback bridge what a browser asks
// and reads each answer byte for byte.
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/journalkit.hpp"
#include "core/text.hpp"
#include "services/printing/dotimage.hpp"
#include "services/webportal.hpp"
#include "tests/fixtures/drawn_shell.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/fixtures/gui_env.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/models/support.hpp"

namespace tessal::views::shell::page {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace dot = services::printing::dotimage;
using tests::gtk::pump_until;

// Noise, so that pieces joined in the wrong order cannot print the same.
dot::Image receipt_picture(int height = 96) {
    dot::Image img = dot::Image::blank(576, height);
    std::mt19937 rng(7);
    for (int y = 8; y < height - 8; ++y)
        for (int x = 16; x < 560; ++x) img.row(y)[x] = (rng() & 1) ? 0 : 255;
    return img;
}

// The page. RECEIVER is "native_notify" or "doCallback": the only receiving
// function the page defines. Every reply and every loopback answer is kept in
// order; once all have come the page makes one more call, and its reply sends
// the whole record to /final, so a call that was answered when it should not
// have been is in that record too.
std::string peer_page(const std::string& receiver, const std::string& png_b64) {
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>Point of Sale</title></head>
<body><h1>Point of Sale</h1><script>
var RECEIVER = ')" +
           receiver +
           R"(';
var PNG = ')" +
           png_b64 +
           R"(';
var record = [];
var replies = 0, answers = 0, lastSent = false;
function keep(entry) {
  record.push(entry);
  fetch('/reply', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(entry)});
  if (entry.cb === 'last') {
    fetch('/final', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(record)});
    return;
  }
  if (entry.kind === 'reply') replies++;
  if (entry.kind === 'answer') answers++;
  if (!lastSent && replies >= 8 && answers >= 3) {
    lastSent = true;
    bridgeLine({method: 'hashChange', callbackId: 'last', args: {}});
  }
}
if (RECEIVER === 'native_notify') {
  window.dazo = {native_notify: function (cb, r) {
    keep({kind: 'reply', argc: arguments.length, cb: cb, cbType: typeof cb, keys: Object.keys(r), r: r});
  }};
} else {
  window.DazoDeviceUtility = {doCallback: function (r, ok, cb) {
    keep({kind: 'reply', argc: arguments.length, ok: ok, okType: typeof ok, cb: cb, cbType: typeof cb,
          keys: Object.keys(r), r: r});
  }};
}
function bridgeLine(req) { console.log('DAZO_VEVIVI:' + JSON.stringify(req)); }
function post(port, body, tag) {
  fetch('http://127.0.0.1:' + port + '/dazo_vevivi', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(body)})
    .then(function (res) {
      return res.text().then(function (t) {
        keep({kind: 'answer', tag: tag, status: res.status, type: res.headers.get('Content-Type'), body: t});
      });
    }, function (e) { keep({kind: 'answer', tag: tag, error: String(e)}); });
}
function go() {
  var port = window.__VEXL_VEVIVI_PORT;
  if (!port) { setTimeout(go, 20); return; }
  fetch('/port?p=' + port);
  bridgeLine({method: 'hashChange', callbackId: 101, args: {hash: '#pos'}});
  bridgeLine({method: 'getReaderData', callbackId: 'reader-1', args: '{}'});
  // A breadcrumb: how a call went, never a call itself.
  bridgeLine({method: 'hashChange', callbackId: 'crumb-1', argsBytes: 42, via: 'console-chunks', chunks: 3});
  console.log('pos ready DAZO_VEVIVI:' + JSON.stringify({method: 'noSuchMethod', callbackId: 'unknown-1', args: {}}));
  bridgeLine({method: 'posPrintReceipt', callbackId: 201,
              args: JSON.stringify({format: 'escpos', payload_base64: PNG, name: 'Order 201'})});
  var text = JSON.stringify({format: 'escpos', payload_base64: PNG, name: 'Order 7'});
  var third = Math.ceil(text.length / 3);
  var parts = [text.slice(0, third), text.slice(third, 2 * third), text.slice(2 * third)];
  [2, 0, 1].forEach(function (i) {
    console.log('DAZO_VEVIVI_CHUNK:' + JSON.stringify({callbackId: 7, method: 'posPrintReceipt',
                                                        i: i === 1 ? '1' : i, total: 3, data: parts[i]}));
  });
  post(port, {method: 'posPrintReceipt', callbackId: 'http-print',
              args: {format: 'escpos', payload_base64: PNG, name: 'Order http'}}, 'print');
  post(port, {method: 'vibrate', callbackId: 55, args: '{"duration": 30}'}, 'vibrate');
  post(port, {method: 'getFCMKey', callbackId: 0, args: {}}, 'fcm');
}
window.addEventListener('load', go);
</script></body></html>)";
}

// ---- a plain HTTP client ------------------------------------------------------

struct Answer {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;  // the server ended the connection after the answer
};

Answer ask(int port, const std::string& request) {
    Answer a;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return a;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return a;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    pollfd p{fd, POLLIN, 0};
    // The bridge closes after its answer; the wait only bounds a hang.
    while (poll(&p, 1, 30000) > 0) {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            a.closed = n == 0;
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.body = raw.substr(end + 4);
    std::size_t pos = 0;
    while (pos < end) {
        auto eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        pos = eol + 2;
        if (a.status_line.empty()) {
            a.status_line = line;
            continue;
        }
        auto colon = line.find(':');
        a.headers.emplace_back(line.substr(0, colon), core::text::trim(line.substr(colon + 1)));
    }
    return a;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers CORS = {{"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                      {"Access-Control-Allow-Headers", "Content-Type"},
                      {"Access-Control-Allow-Private-Network", "true"}};

// The answer's headers from the first CORS one on; what comes before is the
// server's general headers, none of them a CORS or content header.
Headers own_headers(const Answer& a) {
    std::size_t at = 0;
    while (at < a.headers.size() && a.headers[at].first != "Access-Control-Allow-Origin") {
        const std::string name = core::text::lower(a.headers[at].first);
        EXPECT_FALSE(name.starts_with("access-control-") || name.starts_with("content-")) << name;
        ++at;
    }
    return Headers(a.headers.begin() + static_cast<std::ptrdiff_t>(at), a.headers.end());
}

Headers with_content(std::size_t length) {
    Headers h = CORS;
    h.emplace_back("Content-Type", "application/json");
    h.emplace_back("Content-Length", std::to_string(length));
    return h;
}

std::string post_request(int port, const std::string& target, const std::string& origin, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- the station under the page ----------------------------------------------

struct Peer {
    models::testing::Scratch scratch;
    tests::TcpCapture printer;
    tests::FakeDazo dazo;
    dot::Image picture;
    std::unique_ptr<tests::DrawnShell> shell;

    // page: the page's HTML for the receipt picture's PNG in base64.
    Peer(dot::Image receipt, const std::function<std::string(const std::string&)>& page) : picture(std::move(receipt)) {
        tests::gtk::gui_env();
        core::journalkit::init_logger("INFO");
        std::filesystem::create_directories(scratch.db);
        std::string b64 = core::text::base64_encode(dot::encode_png(picture));
        dazo.set_reply("/pos/ui", tests::FakeReply::html(page(b64)));
        dazo.set_reply("/receipt.b64", tests::FakeReply::html(b64));
        for (const char* path : {"/reply", "/final", "/port"}) dazo.set_reply(path, tests::FakeReply::html("ok"));
        shell = std::make_unique<tests::DrawnShell>(scratch, printer.endpoint(), dazo);
    }

    std::vector<json> replies_to(const json& cb) const {
        std::vector<json> out;
        for (const auto& r : dazo.requests_to("/reply"))
            if (json e = r.json(); e.value("cb", json()) == cb) out.push_back(e);
        return out;
    }

    // The page's whole record, once its closing call was answered.
    json final_record() {
        EXPECT_TRUE(pump_until([&] { return !dazo.requests_to("/final").empty(); }, 90s))
            << "replies so far: " << dazo.requests_to("/reply").size() << ", printed: " << printer.accepted();
        auto finals = dazo.requests_to("/final");
        return finals.empty() ? json::array() : finals.front().json();
    }

    void expect_printed(std::size_t jobs) {
        auto closed = printer.wait_closed(jobs, 30s);
        ASSERT_EQ(closed.size(), jobs);
        for (const auto& job : closed) {
            auto printed = dot::gsv0_to_image(std::vector<std::uint8_t>(job.begin(), job.end()));
            ASSERT_TRUE(printed);
            ASSERT_EQ(printed->width, picture.width);
            ASSERT_EQ(printed->height, picture.height);
            std::size_t differ = 0;
            for (int y = 0; y < picture.height; ++y)
                for (int x = 0; x < picture.width; ++x) differ += (printed->row(y)[x] == 0) != (picture.row(y)[x] == 0);
            EXPECT_EQ(differ, 0u);
        }
    }
};

// What each call is answered with, and under which callback id: unchanged on
// the console and the loopback bridge, as text once put together from chunks.
struct Expected {
    json sent_cb;
    json echoed_cb;
    bool print;    // a receipt reply: checked by its keys
    json exactly;  // any other reply, as a whole
};

std::vector<Expected> expected_replies() {
    return {
        {101, 101, false, {{"success", true}}},
        {"reader-1", "reader-1", false, {{"success", true}, {"data", nullptr}}},
        {"unknown-1", "unknown-1", false, {{"success", false}, {"message", "Unknown bridge method: noSuchMethod"}}},
        {201, 201, true, nullptr},
        {7, "7", true, nullptr},
        {"http-print", "http-print", true, nullptr},
        {55, 55, false, {{"success", true}}},
        {0, 0, false, {{"success", false}}},
    };
}

void check_record(const json& record, const std::string& receiver, const std::string& printer) {
    ASSERT_TRUE(record.is_array()) << record.dump();
    std::vector<json> replies, answers;
    for (const auto& e : record) {
        if (e.value("cb", json()) == "last") continue;  // the closing call, whose reply sent the record
        (e.value("kind", "") == "reply" ? replies : answers).push_back(e);
    }

    for (const auto& want : expected_replies()) {
        SCOPED_TRACE("callback id sent as " + want.sent_cb.dump());
        std::vector<json> got;
        for (const auto& r : replies)
            if (r["cb"] == want.echoed_cb) got.push_back(r);
        ASSERT_EQ(got.size(), 1u) << record.dump();
        const json& r = got[0];
        EXPECT_EQ(r["cbType"], want.echoed_cb.is_string() ? "string" : "number");
        const json& reply = r["r"];
        EXPECT_EQ(r["keys"].at(0), "success") << reply.dump();
        ASSERT_TRUE(reply["success"].is_boolean()) << reply.dump();
        if (want.print) {
            EXPECT_EQ(reply["success"], true) << reply.dump();
            EXPECT_EQ(reply.value("format", ""), "escpos") << reply.dump();
            EXPECT_EQ(reply.value("printer", ""), printer) << reply.dump();
            EXPECT_TRUE(reply["service_id"].is_number_integer()) << reply.dump();
            EXPECT_TRUE(reply["device_id"].is_number_integer()) << reply.dump();
        } else {
            EXPECT_EQ(reply, want.exactly);
        }
        if (receiver == "doCallback") {
            EXPECT_EQ(r["argc"], 3);
            EXPECT_EQ(r["okType"], "number");
            EXPECT_EQ(r["ok"], reply["success"] == true ? 1 : 0);
        } else {
            EXPECT_EQ(r["argc"], 2);
        }
    }
    // Eight calls, eight replies; the breadcrumb is none of them.
    EXPECT_EQ(replies.size(), 8u) << record.dump();

    ASSERT_EQ(answers.size(), 3u) << record.dump();
    for (const auto& a : answers) {
        SCOPED_TRACE(a.dump());
        EXPECT_EQ(a.value("status", 0), 200);
        EXPECT_EQ(a.value("body", ""), R"({"ok":true})");
        EXPECT_EQ(a.value("type", ""), "application/json");
    }
}

TEST(PeerPage, CallsByHandAnsweredThroughNativeNotify) {
    Peer peer(receipt_picture(), [](const std::string& b64) { return peer_page("native_notify", b64); });
    json record = peer.final_record();
    check_record(record, "native_notify", peer.printer.endpoint());
    peer.expect_printed(3);

    auto ports = peer.dazo.requests_to("/port");
    ASSERT_FALSE(ports.empty());
    const int port = std::stoi(ports.front().query.at("p"));
    auto active = services::webportal::detail::active_vevivi();
    ASSERT_TRUE(active);
    EXPECT_EQ(port, active->port());
    const std::string origin = peer.dazo.base_url();

    // What the engine asks before a JSON POST from the page.
    Answer pre =
        ask(port, "OPTIONS /dazo_vevivi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
                      "\r\nAccess-Control-Request-Method: POST\r\n"
                      "Access-Control-Request-Headers: content-type\r\n\r\n");
    EXPECT_EQ(pre.status_line, "HTTP/1.0 204 No Content");
    EXPECT_EQ(own_headers(pre), CORS);
    EXPECT_EQ(pre.body, "");
    EXPECT_TRUE(pre.closed);

    struct Case {
        const char* what;
        std::string request;
        std::string status_line;
        Headers headers;
        std::string body;  // "" with error: the error answer
        bool error = false;
    };
    const std::string upper_origin = "HTTP://127.0.0.1:" + std::to_string(peer.dazo.port());
    const std::string refused = R"({"method": "hashChange", "callbackId": "refused", "args": {}})";
    // The refused ones first: had one been taken, its reply would come before
    // those of the accepted calls.
    std::vector<Case> cases = {
        {"another site", post_request(port, "/dazo_vevivi", "http://evil.example", refused), "HTTP/1.0 403 Forbidden",
         CORS, R"({"ok":false})"},
        {"a body that is no JSON", post_request(port, "/dazo_vevivi", origin, "{\"method\": "),
         "HTTP/1.0 400 Bad Request", CORS, "", true},
        {"a trailing slash", post_request(port, "/dazo_vevivi/", origin, refused), "HTTP/1.0 404 Not Found", CORS, ""},
        {"capitals in the path", post_request(port, "/DAZO_VEVIVI", origin, refused), "HTTP/1.0 404 Not Found", CORS,
         ""},
        {"the page's own origin",
         post_request(port, "/dazo_vevivi", origin,
                      R"({"method": "hashChange", "callbackId": "raw-1", "args": {"hash": "#raw"}})"),
         "HTTP/1.0 200 OK", with_content(11), R"({"ok":true})"},
        {"the origin in capitals, a query after the path",
         post_request(port, "/dazo_vevivi?from=pos", upper_origin,
                      R"({"method": "hashChange", "callbackId": "raw-2", "args": "{\"hash\": \"#q\"}"})"),
         "HTTP/1.0 200 OK", with_content(11), R"({"ok":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = ask(port, c.request);
        EXPECT_EQ(a.status_line, c.status_line);
        EXPECT_EQ(own_headers(a), c.headers);
        EXPECT_TRUE(a.closed);
        if (!c.error) {
            EXPECT_EQ(a.body, c.body);
            continue;
        }
        EXPECT_TRUE(a.body.starts_with(R"({"ok": false, "error": ")")) << a.body;
        for (unsigned char ch : a.body) EXPECT_LT(ch, 0x80) << a.body;
        json parsed = json::parse(a.body, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << a.body;
        EXPECT_EQ(parsed.size(), 2u);
        EXPECT_TRUE(parsed["error"].is_string());
    }
    // The two accepted calls reach the page, once each; the refused one never.
    ASSERT_TRUE(
        pump_until([&] { return !peer.replies_to("raw-1").empty() && !peer.replies_to("raw-2").empty(); }, 30s));
    for (const char* cb : {"raw-1", "raw-2"}) {
        auto got = peer.replies_to(cb);
        ASSERT_EQ(got.size(), 1u) << cb;
        EXPECT_EQ(got[0]["r"], (json{{"success", true}}));
    }
    EXPECT_TRUE(peer.replies_to("refused").empty());
}

TEST(PeerPage, CallsByHandAnsweredThroughDoCallbackAlone) {
    Peer peer(receipt_picture(), [](const std::string& b64) { return peer_page("doCallback", b64); });
    json record = peer.final_record();
    check_record(record, "doCallback", peer.printer.endpoint());
    peer.expect_printed(3);
}

// A page that keeps its console lines short (a console that cuts long lines
// is common on phones) sends a long receipt in many pieces.
std::string small_pieces_page(const std::string&) {
    return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
window.dazo = {native_notify: function (cb, r) {
  fetch('/reply', {method: 'POST', headers: {'Content-Type': 'application/json'},
                   body: JSON.stringify({cb: cb, r: r})});
}};
fetch('/receipt.b64').then(function (res) { return res.text(); }).then(function (png) {
  var text = JSON.stringify({format: 'escpos', payload_base64: png, name: 'Order long'});
  var size = 2000, total = Math.ceil(text.length / size);
  fetch('/port?pieces=' + total);
  for (var i = total - 1; i >= 0; i--) {
    console.log('DAZO_VEVIVI_CHUNK:' + JSON.stringify({callbackId: 'long-1', method: 'posPrintReceipt', i: i,
                                                        total: total, data: text.slice(i * size, (i + 1) * size)}));
  }
});
</script></body></html>)";
}

TEST(PeerPage, LongReceiptInSmallPieces) {
    Peer peer(receipt_picture(24000), small_pieces_page);
    auto sent = [&] {
        auto p = peer.dazo.requests_to("/port");
        return p.empty() ? 0 : std::stoi(p.front().query.at("pieces"));
    };
    ASSERT_TRUE(pump_until([&] { return !peer.replies_to("long-1").empty(); }, 120s))
        << "printed: " << peer.printer.accepted() << ", pieces sent: " << sent();
    EXPECT_GT(sent(), 1024) << "a call in more than 1024 pieces";
    auto got = peer.replies_to("long-1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["r"].value("success", false), true) << got[0].dump();
    peer.expect_printed(1);
}

}  // namespace
}  // namespace tessal::views::shell::page
