// The local services runtime against a scratch database and real peers: TCP
// captures as network printers, pty pairs (joined COM ports under wine) as
// serial scales and the fake Android services as the scan-broadcast listener.
#include "models/stationkit.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "models/storefile.hpp"
#include "platform/android/services.hpp"
#include "services/codecast.hpp"
#include "services/rpc/download.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/fixtures/pty_pair.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/models/support.hpp"

using namespace std::chrono_literals;
using namespace tessal::models;
using namespace tessal::models::testing;
using devices::Device;
using stationkit::LocalService;
using stationkit::LocalServices;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace android = tessal::platform::android;
namespace cc = tessal::services::codecast;

namespace {

std::vector<std::string> keys_of(const ojson& m) {
    std::vector<std::string> out;
    for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
    return out;
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Plays a scale on the master end of a pty until destroyed.
class ScaleWriter {
public:
    ScaleWriter(tessal::tests::PtyPair& pty, std::string frame)
        : thread_([&pty, frame, this] {
              while (!stop_) {
                  pty.write(frame);
                  std::this_thread::sleep_for(30ms);
              }
          }) {}
    ~ScaleWriter() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ErrorSeen {
    std::string message;
    tessal::ErrorKind kind = tessal::ErrorKind::other;
    bool raised = false;
};
ErrorSeen error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const tessal::Error& e) {
        return {e.what(), e.kind(), true};
    }
    return {};
}

// A scratch database with the device and service stores, and the fake
// Android services standing in for the scan-broadcast listener.
class Station : public ::testing::Test {
protected:
    void SetUp() override {
        cc::detail::reset();
        fake = std::make_shared<android::FakeAndroidServices>();
        android::set_services(fake);
        db = std::make_unique<storefile::LocalDb>(s.db);
        db->stationkit->wait_auto_start();
    }
    void TearDown() override {
        db->close();
        cc::detail::reset();
        android::set_services(nullptr);
    }

    Device device(const std::string& name, const std::string& type, const std::string& conn,
                  const std::string& identifier, json parameter = json::object(), bool active = true) {
        auto d = db->devices->upsert({.name = name,
                                      .type_identifier = type,
                                      .connection_identifier = conn,
                                      .identifier = identifier,
                                      .parameter = ojson(parameter)});
        if (!active) db->devices->set_active(d.id, false);
        return d;
    }
    Device printer(const std::string& endpoint, const std::string& name = "P") {
        return device(name, "printer", "network", endpoint);
    }
    Device broadcast_scanner(const std::string& name = "PDA") {
        return device(name, "scanner", "software", "hikvision-pdaservice");
    }
    LocalService service(const std::string& type, const std::string& name, std::optional<std::int64_t> device_id,
                         const std::string& subtype = "", std::optional<bool> is_default = false, bool active = true,
                         bool auto_start = false) {
        return db->service_store->upsert({.identifier = type,
                                          .name = name,
                                          .default_device_id = device_id,
                                          .subtype = subtype,
                                          .active = active,
                                          .auto_start = auto_start,
                                          .is_default = is_default});
    }
    LocalService scale_service(const std::string& name, std::int64_t device_id, const std::string& port,
                               std::optional<bool> is_default = false, bool auto_start = false) {
        auto sv = service("scale", name, device_id, "", is_default, true, auto_start);
        return db->service_store->set_parameter(sv.id, ojson{{"serial", {{"port", port}}}});
    }
    std::unique_ptr<LocalServices> runtime(stationkit::LocalServicesOptions o = {}) {
        return std::make_unique<LocalServices>(*db->devices, *db->service_store, db->settings.get(), std::move(o));
    }

    Scratch s;
    std::shared_ptr<android::FakeAndroidServices> fake;
    std::unique_ptr<storefile::LocalDb> db;
};

}  // namespace

// ---- print settings ----

TEST_F(Station, PrintSettingsReadFreshFromTheStore) {
    auto ks = runtime();
    LocalServices bare(*db->devices, *db->service_store, nullptr);
    EXPECT_EQ(bare.cut_feed_lines(), 6);
    EXPECT_DOUBLE_EQ(bare.taxcore_qr_erode(), 0.5);
    EXPECT_EQ(bare.escpos_fit_mode(), "center");
    EXPECT_EQ(bare.escpos_density({.invoice = true}), 100);
    EXPECT_EQ(bare.escpos_density({.invoice = false}), 100);

    struct Case {
        std::vector<std::pair<std::string, std::string>> stored;
        int cut;
        double erode;
        std::string fit;
        int receipt;
        int invoice;
    } cases[] = {
        {{}, 6, 0.5, "center", 100, 100},
        {{{"escpos_cut_feed_lines", "many"}}, 6, 0.5, "center", 100, 100},
        {{{"escpos_cut_feed_lines", "20"}, {"taxcore_qr_erode", "9"}}, 12, 3.0, "center", 100, 100},
        {{{"escpos_cut_feed_lines", "0"}, {"taxcore_qr_erode", "1.3"}}, 1, 1.5, "center", 100, 100},
        {{{"escpos_fit_mode", "  FILL "}}, 6, 0.5, "fill", 100, 100},
        {{{"escpos_fit_mode", "stretch"}}, 6, 0.5, "center", 100, 100},
        {{{"escpos_receipt_density", "   "}, {"escpos_density", "160"}}, 6, 0.5, "center", 160, 160},
        {{{"escpos_receipt_density", "dark"}, {"escpos_density", "40"}}, 6, 0.5, "center", 140, 40},
        {{{"escpos_invoice_density", "light"}}, 6, 0.5, "center", 100, 60},
    };
    const char* all[] = {"escpos_cut_feed_lines",  "taxcore_qr_erode",       "escpos_fit_mode",
                         "escpos_receipt_density", "escpos_invoice_density", "escpos_density"};
    for (const auto& c : cases) {
        for (auto k : all) db->settings->set_param(k, std::nullopt);
        std::string label;
        for (auto& [k, v] : c.stored) {
            db->settings->set_param(k, v);
            label += k + "=" + v + " ";
        }
        EXPECT_EQ(ks->cut_feed_lines(), c.cut) << label;
        EXPECT_DOUBLE_EQ(ks->taxcore_qr_erode(), c.erode) << label;
        EXPECT_EQ(ks->escpos_fit_mode(), c.fit) << label;
        EXPECT_EQ(ks->escpos_density({.invoice = false}), c.receipt) << label;
        EXPECT_EQ(ks->escpos_density({.invoice = true}), c.invoice) << label;
    }
}

TEST_F(Station, CutFeedSettingReachesTheReceiptBytes) {
    tessal::tests::TcpCapture cap;
    auto p = printer(cap.endpoint());
    service("printer", "R", p.id, "printer_receipt", true);
    auto ks = runtime();
    // ESC @, text, full cut: the feed before the cut follows the setting.
    const std::string job = std::string("\x1b@", 2) + "TOTAL 1.00\n" + std::string("\x1dV\x00", 3);
    const json payload = {
        {"format", "escpos"},
        {"payload", tessal::core::text::base64_encode(std::vector<std::uint8_t>(job.begin(), job.end()))}};
    std::vector<std::string> got;
    for (const char* lines : {"2", "9"}) {
        db->settings->set_param("escpos_cut_feed_lines", std::string(lines));
        ASSERT_EQ(ks->print_receipt(payload)["success"], true) << lines;
        got.push_back(cap.wait_closed(got.size() + 1, 5s).back());
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(hex(got[0]), "1B 40 54 4F 54 41 4C 20 31 2E 30 30 0A 1B 64 02 1D 56 00");
    EXPECT_EQ(hex(got[1]), "1B 40 54 4F 54 41 4C 20 31 2E 30 30 0A 1B 64 09 1D 56 00");
}

// ---- device choice ----

TEST_F(Station, PickFollowsDefaultServiceThenLowestId) {
    auto ks = runtime();
    auto p3 = printer("127.0.0.1:1", "P3");
    auto p7 = printer("127.0.0.1:2", "P7");
    auto off = device("Off", "printer", "network", "127.0.0.1:3", json::object(), false);

    EXPECT_EQ(ks->pick("printer").id, p3.id);  // no service: the lowest active id
    service("printer", "low", p3.id, "printer_receipt", false);
    auto def = service("printer", "default", p7.id, "printer_invoice", true);
    EXPECT_EQ(ks->pick("printer").id, p7.id);
    db->devices->set_active(p7.id, false);
    EXPECT_EQ(ks->pick("printer").id, p3.id);
    db->devices->set_active(p7.id, true);
    db->service_store->set_active(def.id, false);  // inactive services do not count
    EXPECT_EQ(ks->pick("printer").id, p3.id);
    EXPECT_EQ(ks->pick("printer", p7.id).id, p7.id);

    struct Case {
        std::string type;
        std::optional<std::int64_t> id;
        std::string message;
    } errors[] = {
        {"scale", std::nullopt, "No available device: scale"},
        {"scale", p3.id, "No available device: scale"},
        {"Printer", std::nullopt, "No available device: Printer"},
        {"printer", off.id, "Device unavailable or not of type printer: id=" + std::to_string(off.id)},
        {"printer", 999, "Device unavailable or not of type printer: id=999"},
    };
    for (const auto& c : errors) {
        auto e = error_of([&] { ks->pick(c.type, c.id); });
        EXPECT_TRUE(e.raised) << c.message;
        EXPECT_EQ(e.kind, tessal::ErrorKind::not_found) << c.message;
        EXPECT_EQ(e.message, c.message);
    }

    auto unbound = service("printer", "Unbound", std::nullopt, "printer_office");
    auto e = error_of([&] { ks->device_for_service(unbound); });
    EXPECT_EQ(e.message, "Service Unbound has no bound device");
    EXPECT_EQ(e.kind, tessal::ErrorKind::not_found);
    EXPECT_EQ(ks->list_definitions().size(), 2u);  // the disabled default is left out
    EXPECT_EQ(ks->list_definitions({.active_only = false}).size(), 3u);
    EXPECT_TRUE(ks->list_active("Printer").empty());
}

// Which service each bridge action takes: printers prefer the default, then a
// running one, then the lowest id; the scale prefers a running one.
TEST(StationChoice, EveryActionChoosesItsService) {
    struct Case {
        std::string name;
        int default_at;  // -1: neither is the default
        int running_at;  // -1: neither runs
        int printer_pick;
        int scale_pick;
    } cases[] = {
        {"default beats running", 1, 0, 1, 0},       {"running beats the lower id", -1, 1, 1, 1},
        {"nothing set: lower id", -1, -1, 0, 0},     {"default, nothing running", 1, -1, 1, 1},
        {"default low, second running", 0, 1, 0, 1},
    };
    const char* subtypes[] = {"printer_receipt", "printer_invoice", "printer_office", "cashbox"};
    for (const auto& c : cases) {
        for (const char* sub : subtypes) {
            Scratch scratch;
            storefile::LocalDb local(scratch.db);
            std::vector<std::unique_ptr<tessal::tests::TcpCapture>> caps;
            std::vector<std::int64_t> ids;
            const std::string subtype = std::string(sub) == "cashbox" ? "printer_receipt" : sub;
            for (int i = 0; i < 2; ++i) {
                caps.push_back(std::make_unique<tessal::tests::TcpCapture>());
                auto d = local.devices->upsert({.name = "P" + std::to_string(i),
                                                .type_identifier = "printer",
                                                .connection_identifier = "network",
                                                .identifier = caps.back()->endpoint()});
                ids.push_back(local.service_store
                                  ->upsert({.identifier = "printer",
                                            .name = "S" + std::to_string(i),
                                            .default_device_id = d.id,
                                            .subtype = subtype,
                                            .is_default = c.default_at == i})
                                  .id);
            }
            LocalServices ks(*local.devices, *local.service_store, local.settings.get());
            if (c.running_at >= 0) ks.start(ids[c.running_at]);
            LogCapture logs;
            ojson r;
            const json text_job = {
                {"format", "escpos"},
                {"payload", tessal::core::text::base64_encode(std::vector<std::uint8_t>{0x1B, '@', 'x'})}};
            if (std::string(sub) == "printer_receipt") r = ks.print_receipt(text_job);
            if (std::string(sub) == "printer_invoice") r = ks.print_invoice(text_job);
            if (std::string(sub) == "cashbox") r = ks.open_cashbox();
            if (std::string(sub) == "printer_office") {
                // The fetch fails without an address; the warning names the choice.
                r = ks.print_file(json::object(), {.base_url = "http://127.0.0.1:1", .session_id = "s"});
                ASSERT_EQ(r["success"], false);
                auto w = logs.warnings();
                ASSERT_EQ(w.size(), 1u) << c.name;
                EXPECT_TRUE(w[0].starts_with("printFile 失败 service=" + std::to_string(ids[c.printer_pick]) + " "))
                    << c.name << ": " << w[0];
                continue;
            }
            ASSERT_EQ(r["success"], true) << c.name << " " << sub << " " << r.dump();
            EXPECT_EQ(r["service_id"], ids[c.printer_pick]) << c.name << " " << sub;
            EXPECT_EQ(caps[c.printer_pick]->wait_closed(1, 5s).size(), 1u) << c.name << " " << sub;
            EXPECT_EQ(caps[1 - c.printer_pick]->accepted(), 0u) << c.name << " " << sub;
        }

        // The scale, read through its demo-less path: the info line names the choice.
        Scratch scratch;
        storefile::LocalDb local(scratch.db);
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 2; ++i) {
            auto d = local.devices->upsert({.name = "W" + std::to_string(i),
                                            .type_identifier = "scale",
                                            .connection_identifier = "serial",
                                            .identifier = "scale-" + std::to_string(i)});
            ids.push_back(local.service_store
                              ->upsert({.identifier = "scale",
                                        .name = "S" + std::to_string(i),
                                        .default_device_id = d.id,
                                        .is_default = c.default_at == i})
                              .id);
        }
        LocalServices ks(*local.devices, *local.service_store, local.settings.get());
        // Started on a pty, then left without a port: the read ends at the
        // missing input path, after the choice is logged.
        if (c.running_at >= 0) {
            tessal::tests::PtyPair pty;
            local.service_store->set_parameter(ids[c.running_at], ojson{{"serial", {{"port", pty.slave_path()}}}});
            ks.start(ids[c.running_at]);
            local.service_store->set_parameter(ids[c.running_at], ojson::object());
        }
        LogCapture logs;
        auto r = ks.read_scale();
        EXPECT_EQ(r["success"], false);
        auto info = logs.info();
        ASSERT_FALSE(info.empty()) << c.name;
        EXPECT_TRUE(info[0].starts_with("读秤 service_id=" + std::to_string(ids[c.scale_pick]) + " "))
            << c.name << ": " << info[0];
    }
}

// One runtime prints again and again while the cashier changes the setup:
// each print goes where the stores and the running services say at that moment.
TEST_F(Station, EachPrintFollowsTheSetupAsItIsThen) {
    tessal::tests::TcpCapture a, b, c;
    auto pa = printer(a.endpoint(), "A");
    auto pb = printer(b.endpoint(), "B");
    auto sa = service("printer", "SA", pa.id, "printer_receipt", false);
    auto sb = service("printer", "SB", pb.id, "printer_receipt", false);
    auto ks = runtime();
    const json job = {{"format", "escpos"},
                      {"payload", tessal::core::text::base64_encode(std::vector<std::uint8_t>{0x1B, '@', 'x'})}};
    struct Step {
        const char* change;
        std::function<void()> apply;
        std::int64_t service;
        tessal::tests::TcpCapture* at;
    };
    const Step steps[] = {
        {"nothing set: the lower id", [] {}, sa.id, &a},
        {"the same again", [] {}, sa.id, &a},
        {"the second one runs", [&] { ks->start(sb.id); }, sb.id, &b},
        {"it stops", [&] { ks->stop(sb.id); }, sa.id, &a},
        {"the second one is the default", [&] { db->service_store->make_default(sb.id); }, sb.id, &b},
        {"its device moves to another printer",
         [&] {
             db->devices->upsert({.name = "B",
                                  .type_identifier = "printer",
                                  .connection_identifier = "network",
                                  .identifier = c.endpoint(),
                                  .device_id = pb.id});
         },
         sb.id, &c},
        {"the default is switched off", [&] { db->service_store->set_active(sb.id, false); }, sa.id, &a},
        {"the first one is bound to the second printer", [&] { db->service_store->set_default_device(sa.id, pb.id); },
         sa.id, &c},
    };
    std::map<tessal::tests::TcpCapture*, std::size_t> jobs;
    for (const auto& st : steps) {
        st.apply();
        auto r = ks->print_receipt(job);
        ASSERT_EQ(r["success"], true) << st.change << ": " << r.dump();
        EXPECT_EQ(r["service_id"], st.service) << st.change;
        EXPECT_EQ(st.at->wait_closed(++jobs[st.at], 5s).size(), jobs[st.at]) << st.change;
    }
    EXPECT_EQ(a.accepted() + b.accepted() + c.accepted(), std::size(steps));
}

// ---- receipts and invoices ----

TEST_F(Station, ReceiptAndInvoicePrintToTheirOwnPrinters) {
    tessal::tests::TcpCapture receipt_cap, invoice_cap;
    auto rp = printer(receipt_cap.endpoint(), "Front");
    auto ip = printer(invoice_cap.endpoint(), "Back");
    auto rs = service("printer", "Receipt", rp.id, "printer_receipt", true);
    auto is = service("printer", "Invoice", ip.id, "printer_invoice", true);
    auto ks = runtime();
    LogCapture logs;
    const std::string body = std::string("\x1b@", 2) + "INVOICE 7\n";
    const json payload = {
        {"format", "escpos"},
        {"payload", tessal::core::text::base64_encode(std::vector<std::uint8_t>(body.begin(), body.end()))}};

    auto r = ks->print_invoice(payload);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "format", "printer", "device_id", "service_id"}));
    EXPECT_EQ(r, (ojson{{"success", true},
                        {"format", "escpos"},
                        {"printer", invoice_cap.endpoint()},
                        {"device_id", ip.id},
                        {"service_id", is.id}}));
    EXPECT_NE(invoice_cap.wait_first().find("INVOICE 7"), std::string::npos);
    EXPECT_EQ(receipt_cap.accepted(), 0u);
    auto info = logs.info();
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.front(), "发票选用服务 service_id=" + std::to_string(is.id) +
                                " name=Invoice device_id=" + std::to_string(ip.id) +
                                " device=Back conn=network ident=" + invoice_cap.endpoint() + " format=escpos");
    EXPECT_EQ(info.back(), "发票打印成功 format=escpos printer=" + invoice_cap.endpoint() +
                               " service=" + std::to_string(is.id) + " device=" + std::to_string(ip.id) + "(Back)");

    r = ks->print_receipt(payload);
    EXPECT_EQ(r["service_id"], rs.id);
    EXPECT_EQ(receipt_cap.wait_closed(1, 5s).size(), 1u);

    // Failures: exactly success and message.
    r = ks->print_receipt({{"format", "telex"}});
    EXPECT_EQ(r, (ojson{{"success", false}, {"message", "Unsupported receipt format: telex"}}));
    auto w = logs.warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "小票打印失败 service=" + std::to_string(rs.id) + " device=" + std::to_string(rp.id) +
                        "(Front): Unsupported receipt format: telex");
    EXPECT_THROW(ks->print_receipt(json::array()), tessal::Error);

    const std::string dead = "127.0.0.1:" + std::to_string(tessal::tests::TcpCapture::unused_port());
    db->devices->upsert({.name = "Front",
                         .type_identifier = "printer",
                         .connection_identifier = "network",
                         .identifier = dead,
                         .parameter = ojson{{"timeout", 1}},
                         .device_id = rp.id});
    r = ks->print_receipt(payload);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "message"}));
}

TEST_F(Station, PrintFailsWithoutAServiceOrDevice) {
    auto ks = runtime();
    auto p = printer("127.0.0.1:1");
    service("printer", "Invoice only", p.id, "printer_invoice", true);
    EXPECT_EQ(
        ks->print_receipt({{"format", "escpos"}}),
        (ojson{{"success", false}, {"message", "Receipt print service not configured (printer + printer_receipt)"}}));
    EXPECT_EQ(
        ks->open_cashbox(),
        (ojson{{"success", false},
               {"message", "Receipt print service not configured (printer + printer_receipt); cannot open cashbox"}}));
    EXPECT_EQ(
        ks->print_file(json::object(), {.base_url = "http://127.0.0.1:1", .session_id = "x"}),
        (ojson{{"success", false}, {"message", "Office print service not configured (printer + printer_office)"}}));
    // The chosen default has no device: its own text, no other candidate tried.
    service("printer", "Bare", std::nullopt, "printer_receipt", true);
    service("printer", "Has one", p.id, "printer_receipt", false);
    EXPECT_EQ(ks->print_receipt({{"format", "escpos"}}),
              (ojson{{"success", false}, {"message", "Service Bare has no bound device"}}));
}

// ---- the cash drawer ----

TEST_F(Station, CashDrawerPulsesTheAskedOutputs) {
    tessal::tests::TcpCapture cap;
    auto p = printer(cap.endpoint(), "Till");
    auto sv = service("printer", "Receipt", p.id, "printer_receipt", true);
    auto ks = runtime();
    const std::string out0 = "1B 3D 01 1B 70 00 19 19", out1 = "1B 3D 01 1B 70 01 19 19",
                      both = "1B 3D 01 1B 70 00 19 19 1B 70 01 19 19";
    struct Case {
        json payload;
        long long pin;
        std::string bytes;
    } cases[] = {
        {nullptr, 0, out0},
        {{{"pin", "1"}}, 1, out1},
        {{{"pin", 2}}, 2, both},
        {{{"pin", -1}}, -1, both},
        {{{"pin", "drawer"}}, 0, out0},
        {{{"pin", 1.7}}, 1, out1},
        {{{"pin", 0}, {"config", {{"pin", 1}}}}, 0, out0},
        {{{"pin", nullptr}, {"config", {{"pin", 1}}}}, 1, out1},
        {{{"config", {{"pin", " 1 "}}}}, 1, out1},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        LogCapture logs;
        auto r = ks->open_cashbox(c.payload);
        EXPECT_EQ(r, (ojson{{"success", true},
                            {"printer", cap.endpoint()},
                            {"pin", c.pin},
                            {"service_id", sv.id},
                            {"device_id", p.id}}))
            << c.payload.dump();
        auto got = cap.wait_closed(++n, 5s);
        ASSERT_EQ(got.size(), n);
        EXPECT_EQ(hex(got.back()), c.bytes) << c.payload.dump();
        if (c.payload.is_null()) {
            EXPECT_EQ(logs.info().at(0), "开钱箱 service_id=" + std::to_string(sv.id) + " device=" +
                                             std::to_string(p.id) + "(Till) conn=network pin=0 source=None");
        }
    }
    EXPECT_THROW(ks->open_cashbox(json("pin")), tessal::Error);

    const std::string dead = "127.0.0.1:" + std::to_string(tessal::tests::TcpCapture::unused_port());
    db->devices->upsert({.name = "Till",
                         .type_identifier = "printer",
                         .connection_identifier = "network",
                         .identifier = dead,
                         .parameter = ojson{{"timeout", 1}},
                         .device_id = p.id});
    LogCapture logs;
    auto r = ks->open_cashbox({{"source", "pos"}});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "message"}));
    ASSERT_EQ(logs.warnings().size(), 1u);
    EXPECT_TRUE(logs.warnings()[0].starts_with("开钱箱失败 service=" + std::to_string(sv.id)));
}

// ---- the scale ----

TEST_F(Station, ScaleReadsTheNamedDeviceOnly) {
    tessal::tests::PtyPair pty_a, pty_b;
    ScaleWriter wa(pty_a, "5.250\r\n"), wb(pty_b, "1.5\r\n");
    auto a = device("Scale A", "scale", "serial", "scale-a");
    auto b = device("Scale B", "scale", "serial", "scale-b");
    auto c = device("Scale C", "scale", "serial", "scale-c", {{"demo_weight", 3}});
    auto sa = scale_service("A", a.id, pty_a.slave_path(), true);
    auto ks = runtime();

    auto r = ks->read_scale();
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "weight", "service_id", "device_id", "unit"}));
    EXPECT_EQ(r,
              (ojson{{"success", true}, {"weight", 5.25}, {"service_id", sa.id}, {"device_id", a.id}, {"unit", "kg"}}));
    EXPECT_TRUE(r["weight"].is_number_float());

    // Scale B has a service of its own; a text id names it.
    auto sb = scale_service("B", b.id, pty_b.slave_path());
    r = ks->read_scale({{"device_id", std::to_string(b.id)}});
    EXPECT_EQ(r,
              (ojson{{"success", true}, {"weight", 1.5}, {"service_id", sa.id}, {"device_id", b.id}, {"unit", "kg"}}));
    auto t = ks->weigh({.device_id = b.id});
    EXPECT_EQ(t["weight"], 1.5);

    // Scale C has no service and no port: never A's or B's port, and its demo
    // weight is no reading.
    t = ks->weigh({.device_id = c.id});
    EXPECT_EQ(t["ok"], false);
    EXPECT_EQ(t["error"], "driver_io_not_implemented");
    r = ks->read_scale({{"device_id", c.id}});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "message"}));
    EXPECT_EQ(r["message"], "Scale has no serial port; set the port in the scale service's serial settings");

    // A payload id without a number weighs on the service's own device.
    r = ks->read_scale({{"device_id", "seven"}});
    EXPECT_EQ(r["device_id"], a.id);
    // An id that is no active scale.
    LogCapture logs;
    r = ks->read_scale({{"device_id", 0}});
    EXPECT_EQ(r, (ojson{{"success", false}, {"message", "Device unavailable or not of type scale: id=0"}}));
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{"读秤失败: Device unavailable or not of type scale: id=0"});
    (void)sb;
}

TEST_F(Station, ScaleWithoutInputPathNeverInventsAWeight) {
    const std::string NO_PORT = "Scale has no serial port; set the port in the scale service's serial settings";
    auto ks = runtime();
    EXPECT_EQ(ks->read_scale(),
              (ojson{{"success", false},
                     {"message", "Scale service not configured; add an active scale service with a device"}}));
    struct Case {
        json parameter;
        std::string message;
    } cases[] = {
        // no demo weight is asked for, and none is taken
        {json::object(), NO_PORT},       {{{"demo_weight", -1}}, NO_PORT},      {{{"demo_weight", "heavy"}}, NO_PORT},
        {{{"demo_weight", 0}}, NO_PORT}, {{{"demo_weight", " 2.5 "}}, NO_PORT},
    };
    auto d = device("Scale", "scale", "serial", "scale-x");
    service("scale", "S", d.id, "", true);
    for (const auto& c : cases) {
        db->devices->set_parameter(d.id, ojson(c.parameter));
        EXPECT_EQ(ks->read_scale(), (ojson{{"success", false}, {"message", c.message}})) << c.parameter.dump();
    }
    // A failed serial read is the reader's own text.
    db->devices->set_parameter(d.id, ojson::object());
    tessal::tests::PtyPair silent;
    auto sv = db->service_store->list_services().front();
    db->service_store->set_parameter(sv.id, ojson{{"serial", {{"port", silent.slave_path()}}}});
    auto r = ks->read_scale();
    EXPECT_EQ(r["success"], false);
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("no weight frame from " + silent.slave_path())) << r.dump();
}

// ---- start, stop and auto-start ----

TEST_F(Station, ScaleStartProbesItsPortAndAFailedRestartStopsIt) {
    auto pty = std::make_unique<tessal::tests::PtyPair>();
    auto d = device("Scale", "scale", "serial", "scale-1");
    auto sv = scale_service("S", d.id, pty->slave_path(), true);
    auto ks = runtime();
    LogCapture logs;
    ks->start(sv.id);
    EXPECT_TRUE(ks->is_running(sv.id));
    ASSERT_EQ(logs.info().size(), 1u);
    EXPECT_EQ(logs.info()[0], "电子秤服务已启动 service_id=" + std::to_string(sv.id) +
                                  " name=S device_id=" + std::to_string(d.id) + " port=" + pty->slave_path() +
                                  " baud=9600 bytesize=8 parity=N stopbits=1 rtscts=False xonxoff=False "
                                  "source=service.parameter");
    EXPECT_TRUE(logs.warnings().empty());

    // The port goes away. A closed pty's number is handed to the next pty
    // any parallel test opens, so the gone port is a path that never exists.
    pty.reset();
    db->service_store->set_parameter(sv.id, ojson{{"serial", {{"port", (s.root / "gone-tty").string()}}}});
    auto e = error_of([&] { ks->start(sv.id); });
    EXPECT_TRUE(e.message.starts_with("Failed to open scale serial port: ")) << e.message;
    EXPECT_FALSE(ks->is_running(sv.id));

    struct Case {
        std::string name;
        std::function<std::int64_t()> make;
        std::string message;
        tessal::ErrorKind kind;
    } cases[] = {
        {"unknown id", [] { return std::int64_t{999}; }, "Service does not exist", tessal::ErrorKind::invalid},
        {"disabled", [&] { return service("scale", "Off", d.id, "", false, false).id; }, "Service is disabled: Off",
         tessal::ErrorKind::other},
        {"unbound", [&] { return service("scale", "Loose", std::nullopt).id; }, "Service Loose has no bound device",
         tessal::ErrorKind::invalid},
        {"no port", [&] { return service("scale", "Portless", d.id).id; }, "Serial port not configured",
         tessal::ErrorKind::invalid},
        {"inactive device",
         [&] {
             auto off = device("Gone", "scale", "serial", "scale-2", json::object(), false);
             return service("scale", "OnGone", off.id).id;
         },
         "", tessal::ErrorKind::invalid},
    };
    for (const auto& c : cases) {
        auto id = c.make();
        auto got = error_of([&] { ks->start(id); });
        EXPECT_TRUE(got.raised) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(got.message, c.message) << c.name;
        }
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_FALSE(ks->is_running(id)) << c.name;
    }

    // Printers and displays only check the record, bound or not.
    auto ps = service("printer", "Any", std::nullopt, "printer_office");
    ks->set_running(ps.id, true);
    EXPECT_TRUE(ks->is_running(ps.id));
    ks->set_running(ps.id, false);
    EXPECT_FALSE(ks->is_running(ps.id));
    ks->stop(12345);  // never started, no record: nothing happens
}

TEST_F(Station, ScannerListenerArmsAndStopsWithTheLastRunningScanner) {
    auto page = std::make_shared<android::FakePage>();
    cc::bind_page(page);
    auto d1 = broadcast_scanner("PDA 1");
    auto d2 = broadcast_scanner("PDA 2");
    auto plain = device("USB gun", "scanner", "direct", "usb-gun");
    auto s1 = service("scanner", "One", d1.id, "", true);
    auto s2 = service("scanner", "Two", d2.id);
    db->service_store->set_parameter(s2.id, ojson{{"broadcast", {{"broadcast_action", "com.two.scan"}}}});
    auto s3 = service("scanner", "Gun", plain.id);
    auto ks = runtime();

    LogCapture logs;
    ks->start(s3.id);  // no listener for a non-broadcast device
    EXPECT_TRUE(ks->is_running(s3.id));
    EXPECT_TRUE(fake->listener->started().empty());

    ks->start(s1.id);
    EXPECT_EQ(logs.info().back(), "扫描广播服务已启动 service_id=" + std::to_string(s1.id) +
                                      " device_id=" + std::to_string(d1.id) + " action=com.service.scanner.data");
    ks->start(s2.id);
    page->drain();
    EXPECT_EQ(fake->listener->started(), (std::vector<std::string>{"com.service.scanner.data", "com.two.scan"}));
    EXPECT_EQ(cc::detail::listen_action(), "com.two.scan");
    const int stops_before = fake->listener->stops();

    ks->stop(s1.id);  // s2 still needs the listener
    page->drain();
    EXPECT_TRUE(cc::is_listening());
    EXPECT_EQ(fake->listener->stops(), stops_before);
    // A running scanner whose device was switched off keeps nothing armed.
    db->devices->set_active(d2.id, false);
    ks->start(s1.id);
    ks->stop(s1.id);
    page->drain();
    EXPECT_FALSE(cc::is_listening());
    EXPECT_GT(fake->listener->stops(), stops_before);
    EXPECT_TRUE(ks->is_running(s2.id));

    // Unbinding stops every service on the device, active or not.
    db->devices->set_active(d2.id, true);
    auto idle = service("scanner", "Idle", d2.id, "", false, false);
    auto unbound = ks->unbind_device(d2.id);
    ASSERT_EQ(unbound.size(), 2u);
    EXPECT_EQ(unbound[0].id, s2.id);
    EXPECT_EQ(unbound[1].id, idle.id);
    EXPECT_FALSE(ks->is_running(s2.id));
    EXPECT_EQ(db->service_store->get_by_id(s2.id)->default_device_id, d2.id);
    EXPECT_EQ(logs.info().back(),
              "设备 id=" + std::to_string(d2.id) + " 已从服务解绑 id=" + std::to_string(idle.id) + " name=Idle");
    EXPECT_TRUE(ks->unbind_device(99999).empty());
}

TEST_F(Station, AutoStartRunsOffTheStartThreadAndLogsFailures) {
    tessal::tests::PtyPair pty;
    auto scale = device("Scale", "scale", "serial", "scale-1");
    auto pda = broadcast_scanner();
    auto p = printer("127.0.0.1:1");
    auto ok_scale = scale_service("Scale", scale.id, pty.slave_path(), true, true);
    auto bad_scale = service("scale", "Broken", scale.id, "", false, true, true);  // no port
    auto scanner = service("scanner", "PDA", pda.id, "", true, true, true);
    auto prn = service("printer", "Receipt", p.id, "printer_receipt", true, true, true);
    auto no_auto = service("printer", "Manual", p.id, "printer_invoice", true, true, false);
    auto inactive = service("printer", "Off", p.id, "printer_office", true, false, true);
    auto unbound = service("printer", "Loose", std::nullopt, "printer_label", true, true, true);
    db->close();
    db.reset();

    LogCapture logs;
    storefile::LocalDb reopened(s.db);
    auto& ks = *reopened.stationkit;
    ks.wait_auto_start();
    EXPECT_TRUE(ks.is_running(ok_scale.id));
    EXPECT_TRUE(ks.is_running(scanner.id));
    EXPECT_TRUE(ks.is_running(prn.id));
    for (auto id : {bad_scale.id, no_auto.id, inactive.id, unbound.id}) EXPECT_FALSE(ks.is_running(id)) << id;
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{"自动启动失败 service=" + std::to_string(bad_scale.id) +
                                                        " name=Broken: Serial port not configured"});
    EXPECT_TRUE(cc::is_listening());
    // The failure is remembered for the screens until the service is started
    // or stopped by hand; services that were never tried have none.
    EXPECT_EQ(ks.auto_start_failure(bad_scale.id), std::optional<std::string>("Serial port not configured"));
    for (auto id : {ok_scale.id, no_auto.id, inactive.id, unbound.id}) EXPECT_FALSE(ks.auto_start_failure(id)) << id;
    ks.stop(bad_scale.id);
    EXPECT_FALSE(ks.auto_start_failure(bad_scale.id));

    // The background start never blocks the caller's thread: the runtime is
    // usable while it runs, and the same starts happen inline when asked.
    LocalServices inline_ks(*reopened.devices, *reopened.service_store, reopened.settings.get());
    EXPECT_TRUE(inline_ks.is_running(ok_scale.id));
    EXPECT_FALSE(inline_ks.is_running(bad_scale.id));
    reopened.close();
    db = std::make_unique<storefile::LocalDb>(s.db);
}

// ---- the device action runner ----

TEST_F(Station, DeviceTestsByTypeAndAction) {
    tessal::tests::PtyPair pty;
    ScaleWriter writer(pty, "0.750\r\n");
    auto nameless = device("", "printer", "network", "");
    auto scale = device("Scale", "scale", "serial", "scale-1");
    auto portless = device("Portless", "scale", "serial", "scale-2");
    auto gun = device("Gun", "scanner", "direct", "usb-gun");
    auto screen = device("Screen", "display", "direct", "HDMI-1");
    scale_service("S", scale.id, pty.slave_path(), true);
    auto ks = runtime();
#ifdef _WIN32
    // The Windows queue lookup refuses the empty name itself.
    const std::string NO_QUEUE = "Cannot resolve Windows printer name";
#else
    const std::string NO_QUEUE = "Cannot resolve printer name: identifier and device name are both empty";
#endif

    struct Case {
        std::string name;
        std::string type;
        std::string action;
        json payload;
        std::int64_t device_id;
        bool ok;
        std::string key;
        ojson value;
        std::string driver;
    } cases[] = {
        {"printer test page fails without a queue name",
         "printer",
         "test",
         {{"text", "hello"}},
         nameless.id,
         false,
         "error",
         NO_QUEUE,
         "ESC/POS network printer"},
        {"printer print is the test page", "printer", "print", nullptr, nameless.id, false, "error", NO_QUEUE,
         "ESC/POS network printer"},
        {"printer asked to scan", "printer", "scan", 5, nameless.id, false, "error", "driver_io_not_implemented",
         "ESC/POS network printer"},
        {"scale weigh", "scale", "weigh", nullptr, scale.id, true, "weight", 0.75, "Serial scale"},
        {"scale test", "scale", "test", {{"a", 1}}, scale.id, true, "weight", 0.75, "Serial scale"},
        {"scale without a port", "scale", "weigh", nullptr, portless.id, false, "error", "driver_io_not_implemented",
         "Serial scale"},
        {"scale asked to print", "scale", "print", nullptr, scale.id, false, "error", "driver_io_not_implemented",
         "Serial scale"},
        {"non-broadcast scanner", "scanner", "scan", nullptr, gun.id, false, "error", "driver_io_not_implemented",
         "Manual"},
        {"display", "display", "test", nullptr, screen.id, false, "error", "driver_io_not_implemented",
         "Customer display"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto r = ks->run(c.type, c.action, c.payload, {.device_id = c.device_id});
        EXPECT_EQ(keys_of(r),
                  (std::vector<std::string>{"ok", "action", "service", "device_id", "driver", c.key, "payload"}))
            << c.name;
        EXPECT_EQ(r["ok"], c.ok) << c.name;
        EXPECT_EQ(r["action"], c.action) << c.name;
        EXPECT_EQ(r["service"], c.type) << c.name;
        EXPECT_EQ(r["device_id"], c.device_id) << c.name;
        EXPECT_EQ(r["driver"], c.driver) << c.name;
        EXPECT_EQ(r[c.key], c.value) << c.name;
        EXPECT_EQ(r["payload"], ojson(c.payload)) << c.name;
        if (c.value == "driver_io_not_implemented") {
            EXPECT_EQ(logs.info().back(), "stationkit." + c.action + " device=" + std::to_string(c.device_id) +
                                              " driver=" + c.driver + " (IO 未接)")
                << c.name;
        }
    }
    EXPECT_EQ(fake->listener->started().size(), 0u);  // the gun touched no listener
    EXPECT_EQ(ks->run("scale")["action"], "test");

    // Refusals before any action.
    auto off = device("Off", "printer", "network", "x", json::object(), false);
    struct Refusal {
        std::string name;
        std::function<void()> call;
        std::string message;
        tessal::ErrorKind kind;
    } refusals[] = {
        {"no device of the type", [&] { ks->run("scanner", "scan", nullptr, {.device_id = 12345}); },
         "Device unavailable or not of type scanner: id=12345", tessal::ErrorKind::not_found},
        {"inactive device", [&] { ks->print_job(nullptr, {.device_id = off.id}); },
         "Device unavailable or not of type printer: id=" + std::to_string(off.id), tessal::ErrorKind::not_found},
        {"no device at all", [&] { LocalServices(*db->devices, *db->service_store).run("other"); },
         "No available device: other", tessal::ErrorKind::not_found},
    };
    for (const auto& c : refusals) {
        auto e = error_of(c.call);
        EXPECT_EQ(e.message, c.message) << c.name;
        EXPECT_EQ(e.kind, c.kind) << c.name;
    }

    // Every stored printer service off: the type is disabled; one active one
    // of any subtype lets the test through.
    auto p1 = service("printer", "Off 1", nameless.id, "printer_receipt", true, false);
    auto e = error_of([&] { ks->run("printer", "test", nullptr, {.device_id = nameless.id}); });
    EXPECT_EQ(e.message, "Service is disabled: printer");
    service("printer", "On", nameless.id, "printer_label", true, true);
    EXPECT_EQ(ks->run("printer", "scan", nullptr, {.device_id = nameless.id})["ok"], false);
    (void)p1;

    // A device no driver supports.
    static const tessal::services::device_drivers::base::Driver only_scales{
        10, "", "Scales only", +[](const nlohmann::ordered_json& i) { return i.value("type", "") == "scale"; }};
    auto picky = runtime({.drivers = {&only_scales}});
    e = error_of([&] { picky->run("display", "test", nullptr, {.device_id = screen.id}); });
    EXPECT_EQ(e.message, "No matching driver: Screen");
    EXPECT_EQ(picky->weigh({.device_id = scale.id})["driver"], "Scales only");
}

TEST_F(Station, ScanTestTakesOnlyACodeScannedAfterItStarts) {
    auto page = std::make_shared<android::FakePage>();
    cc::bind_page(page);
    auto pda = broadcast_scanner();
    auto sv = service("scanner", "PDA", pda.id, "", true);
    db->service_store->set_parameter(sv.id, ojson{{"broadcast", {{"broadcast_action", "com.shop.scan"}}}});
    auto ks = runtime();
    cc::push_code("STALE");
    std::thread scanner([&] {
        while (cc::detail::listen_action() != "com.shop.scan") std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        cc::push_code("4006381333931");
    });
    auto r = ks->scan();
    scanner.join();
    EXPECT_EQ(r, (ojson{{"ok", true},
                        {"action", "scan"},
                        {"service", "scanner"},
                        {"device_id", pda.id},
                        {"driver", "Scan broadcast"},
                        {"code", "4006381333931"},
                        {"payload", nullptr}}));
    EXPECT_TRUE(ks->is_running(sv.id));
    page->drain();
    EXPECT_EQ(fake->listener->started(), std::vector<std::string>{"com.shop.scan"});
}

// ---- reader and display shortcuts ----

TEST_F(Station, EnableReaderArmsThePreferredBroadcastScanner) {
    auto page = std::make_shared<android::FakePage>();
    cc::bind_page(page);
    auto ks = runtime();
    EXPECT_EQ(ks->enable_reader(),
              (ojson{{"success", false}, {"message", "No scanner service on a scan-broadcast device is configured"}}));

    auto gun = device("Gun", "scanner", "direct", "usb-gun");
    auto pda_a = broadcast_scanner("A");
    auto pda_b = broadcast_scanner("B");
    auto gun_sv = service("scanner", "Gun", gun.id);
    auto first = service("scanner", "First", pda_a.id);
    auto preferred = service("scanner", "Preferred", pda_b.id, "", true);
    EXPECT_EQ(ks->enable_reader(), (ojson{{"success", true}}));
    EXPECT_TRUE(ks->is_running(preferred.id));
    EXPECT_FALSE(ks->is_running(first.id));
    EXPECT_FALSE(ks->is_running(gun_sv.id));
    EXPECT_EQ(ks->enable_reader(), (ojson{{"success", true}}));  // re-arms, starts nothing more
    EXPECT_FALSE(ks->is_running(first.id));

    // The preferred device switched off: the next broadcast scanner serves.
    db->devices->set_active(pda_b.id, false);
    EXPECT_EQ(ks->enable_reader(), (ojson{{"success", true}}));
    EXPECT_TRUE(ks->is_running(first.id));

    // Only active services are candidates.
    db->service_store->set_active(first.id, false);
    db->devices->set_active(pda_b.id, true);
    ks->stop(preferred.id);
    db->service_store->set_active(preferred.id, false);
    auto other = service("scanner", "Other", pda_a.id);
    EXPECT_EQ(ks->enable_reader(), (ojson{{"success", true}}));
    EXPECT_TRUE(ks->is_running(other.id));
    EXPECT_FALSE(ks->is_running(preferred.id));

    // resume re-arms running broadcast scanners only, skipping vanished ids.
    cc::stop_listen();
    page->drain();
    EXPECT_FALSE(cc::is_listening());
    ks->resume_scan_listeners();
    EXPECT_TRUE(cc::is_listening());
}

TEST_F(Station, EnableReaderWithNothingToArmIsAFailure) {
    auto pda = broadcast_scanner();
    auto sv = service("scanner", "PDA", pda.id, "", true);
    auto ks = runtime();
    // The bound device is no scanner any more: the only candidate is skipped.
    db->devices->upsert({.name = "PDA",
                         .type_identifier = "printer",
                         .connection_identifier = "software",
                         .identifier = "hikvision-pdaservice",
                         .device_id = pda.id});
    EXPECT_EQ(ks->enable_reader(),
              (ojson{{"success", false}, {"message", "No scanner service on a scan-broadcast device is configured"}}));
    EXPECT_FALSE(ks->is_running(sv.id));

    // An unbound service is never a candidate, even as the default.
    auto pda2 = broadcast_scanner("PDA 2");
    db->service_store->set_default_device(sv.id, std::nullopt);
    auto second = service("scanner", "Second", pda2.id);
    EXPECT_EQ(ks->enable_reader(), (ojson{{"success", true}}));
    EXPECT_TRUE(ks->is_running(second.id));
    EXPECT_FALSE(ks->is_running(sv.id));
}

TEST_F(Station, DisplayFacadeAndTestDisplay) {
    auto screen = device("Screen", "display", "direct", "HDMI-1");
    auto off = device("Dark", "display", "direct", "HDMI-2", json::object(), false);
    service("display", "Customer", screen.id, "", true);
    service("display", "Spare", std::nullopt, "", false, false);
    auto ks = runtime();
    auto& f = ks->display_facade();
    auto defs = f.list_definitions(true);
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].identifier, "display");
    EXPECT_EQ(defs[0].default_device_id, screen.id);
    EXPECT_EQ(f.list_definitions(false).size(), 2u);
    auto devs = f.list_active("display");
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].id, screen.id);
    EXPECT_EQ(devs[0].name, "Screen");
    auto e = error_of([&] { ks->test_display(); });
    EXPECT_EQ(e.message, "Service has no bound device");
    EXPECT_EQ(e.kind, tessal::ErrorKind::not_found);
    (void)off;
}

TEST(StationkitHelpers, PinsTitlesAndIds) {
    namespace d = stationkit::detail;
    struct Title {
        json payload;
        std::string title;
    } titles[] = {
        {json::object(), "dazo"},
        {{{"filename", ""}, {"display_name", "Z report"}}, "Z report"},
        {{{"filename", nullptr}, {"report_name", "sale.report"}}, "sale.report"},
        {{{"filename", 42}}, "42"},
        {{{"filename", "inv.pdf"}, {"display_name", "Invoice"}}, "inv.pdf"},
    };
    for (const auto& t : titles) EXPECT_EQ(d::print_file_title(t.payload), t.title) << t.payload.dump();
    struct Id {
        json value;
        std::optional<std::int64_t> id;
    } ids[] = {{7, 7},
               {"7", 7},
               {" 7 ", 7},
               {7.9, 7},
               {-2.5, -2},
               {false, 0},
               {"seven", std::nullopt},
               {json::array(), std::nullopt}};
    for (const auto& i : ids) EXPECT_EQ(d::int_from(i.value), i.id) << i.value.dump();
}

TEST(DocumentAddress, OnlyTheAccountServer) {
    namespace dl = tessal::services::rpc::download::detail;
    struct Case {
        std::string base;
        std::string url;
        std::string address;
    } cases[] = {
        {"https://shop.example/", "/report/pdf/x/1", "https://shop.example/report/pdf/x/1"},
        {"https://shop.example", "report/pdf/x/1", "https://shop.example/report/pdf/x/1"},
        // Handed on in the reader's own form.
        {"https://shop.example/", "HTTPS://Shop.Example:443/web/content/5", "https://shop.example/web/content/5"},
        {"http://127.0.0.1:8069", "http://127.0.0.1:8069/a?b=1", "http://127.0.0.1:8069/a?b=1"},
        {"http://127.0.0.1:8069", "http://127.0.0.1:8070/a", ""},
        {"https://shop.example", "http://shop.example/a", ""},
        {"https://shop.example", "https://shop.example.evil/a", ""},
        {"https://shop.example", "https://shop.example@evil.example/a", ""},
        {"https://shop.example", "//evil.example/a", ""},
        {"https://shop.example", "ftp://shop.example/a", ""},
        {"https://shop.example", "  ", ""},
        {"", "/a", ""},
        // "://" in the query of a relative address does not make it absolute
        {"https://shop.example", "/report/pdf?redirect=http://x", "https://shop.example/report/pdf?redirect=http://x"},
        {"https://shop.example", "report/pdf/1#back=https://y", "https://shop.example/report/pdf/1"},
        {"https://shop.example", "https://shop.example/r?next=http://evil.example",
         "https://shop.example/r?next=http://evil.example"},
        {"https://shop.example", "https://evil.example/r?next=https://shop.example/", ""},
        {"https://shop.example", "javascript:alert(1)", ""},
        {"https://shop.example", "\\\\evil.example\\a", ""},
        {"https://[::1]:8069", "http://[::1]:8069/a", ""},
        {"https://[::1]:8069", "https://[::1]:8069/a", "https://[::1]:8069/a"},
        // A NUL, a control byte or a blank never moves the host: the address is refused.
        {"http://good.example:8069", std::string("http://a") + '\0' + "@good.example:8069/r", ""},
        {"http://good.example:8069", "http://a\x01@good.example:8069/r", ""},
        {"http://good.example:8069", "http://a @good.example:8069/r", ""},
        {"http://good.example:8069", std::string("http://good.example:8069/r") + '\0' + "x", ""},
        // "\\" ends the authority as the web view reads it.
        {"http://good.example:8069", "http://evil.example\\@good.example:8069/r", ""},
        {"http://good.example:8069", "http://good.example:8069\\@evil.example/r",
         "http://good.example:8069/@evil.example/r"},
        {"http://good.example:8069", "/a/../../r", "http://good.example:8069/r"},
    };
    for (const auto& c : cases) EXPECT_EQ(dl::document_address(c.base, c.url), c.address) << c.base << " + " << c.url;
}

TEST(DocumentAddress, TheSessionAndPasswordNeverReachAnotherHost) {
    using tessal::tests::FakeDazo;
    using tessal::tests::FakeReply;
    namespace dl = tessal::services::rpc::download;
    FakeDazo account;
    FakeDazo other({.host = "127.0.0.2"});
    const std::string pdf = "%PDF-1.4 a report";
    account.set_reply("/report/pdf/1", {.content_type = "application/pdf", .body = pdf});
    other.set_reply("/report/pdf/1", {.content_type = "application/pdf", .body = pdf});
    const dl::ResolvePrintFileBytesOptions options{
        .base_url = account.base_url(), .session_id = "s3cret", .http_user = "till", .http_password = "pw"};
    const std::string elsewhere = "127.0.0.2:" + std::to_string(other.port());
    const std::string here = "127.0.0.1:" + std::to_string(account.port());
    const std::string hostile[] = {
        // libcurl reads a C string: everything after the NUL is gone.
        "http://" + elsewhere + std::string(1, '\0') + "@" + here + "/report/pdf/1",
        "http://" + elsewhere + "\\@" + here + "/report/pdf/1",
    };
    for (const auto& url : hostile) {
        try {
            dl::resolve_print_file_bytes({{"url", url}}, options);
            ADD_FAILURE() << "fetched " << json(url).dump();
        } catch (const tessal::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Document address is not on the account's server") << json(url).dump();
        }
    }
    // A redirect from the account's server to another one is not followed.
    account.set_reply("/report/pdf/2", FakeReply::redirect(other.base_url() + "/report/pdf/1", 302));
    try {
        dl::resolve_print_file_bytes({{"url", "/report/pdf/2"}}, options);
        ADD_FAILURE() << "followed the redirect";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(std::string(e.what()), "The server redirected to " + other.base_url() + "/report/pdf/1");
    }
    EXPECT_TRUE(other.requests().empty()) << other.requests().front().header("Cookie");

    // The account's own server gets the document request with both credentials.
    auto [bytes, mime] = dl::resolve_print_file_bytes({{"url", "/report/pdf/1"}}, options);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), pdf);
    EXPECT_EQ(mime, "application/pdf");
    const auto got = account.requests_to("/report/pdf/1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Cookie"), "session_id=s3cret");
    EXPECT_EQ(got[0].header("Authorization"), "Basic dGlsbDpwdw==");
}
