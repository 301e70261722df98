// ePOS replies from a network printer, served on loopback: only tessal::Error
// escapes, and a job counts as printed only when the reply says success.
#include <httplib.h>

#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "core/text.hpp"
#include "services/printing/receipt.hpp"
#include "tests/fuzz/check.hpp"

namespace rc = tessal::services::printing::receipt;

namespace {

std::mutex reply_mu;
std::string reply;  // what the printer answers next

int printer_port() {
    static const int port = [] {
        auto* srv = new httplib::Server;
        srv->Post("/cgi-bin/epos/service.cgi", [](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(reply_mu);
            res.set_content(reply, "text/xml; charset=utf-8");
        });
        int p = srv->bind_to_any_port("127.0.0.1");
        std::thread([srv] { srv->listen_after_bind(); }).detach();
        while (!srv->is_running()) std::this_thread::yield();
        return p;
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in(tessal::fuzz::as_text(data, size));
    {
        std::lock_guard lock(reply_mu);
        reply = in;
    }
    const std::string job =
        R"(<?xml version="1.0" encoding="utf-8"?><epos-print xmlns="http://www.epson-pos.com/schemas/2011/03/epos-print"><text>Total 12.50</text><cut/></epos-print>)";
    try {
        rc::print_epos_xml(job, {.printer_ip = "127.0.0.1:" + std::to_string(printer_port()), .timeout = 5.0});
        // Printed: the reply held a response that said so.
        const std::string lower = tessal::core::text::lower(in);
        FUZZ_CHECK(lower.find("response") != std::string::npos && lower.find("true") != std::string::npos);
    } catch (const tessal::Error&) {
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }
    return 0;
}
