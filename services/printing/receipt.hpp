#pragma once
// The receipt and invoice print entry: picks the route (fiscal ticket, ePOS
// XML, ESC/POS, image or HTML through the system queue) and hands the job to
// it. Also the cut-feed helpers, payload inspection for the log, ePOS delivery
// and printing through the system queue.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::services::printing::receipt {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int DEFAULT_CUT_FEED_LINES = 6;
inline constexpr int CUT_FEED_MIN = 1;
inline constexpr int CUT_FEED_MAX = 12;
inline constexpr int CUT_FEED_DIVISIONS = CUT_FEED_MAX - CUT_FEED_MIN;

// Lines fed before the cut, 1..12 (6 when not given; a fraction is dropped).
int resolve_cut_feed_lines(std::optional<double> settings_value = std::nullopt);

struct EnsureFeedBeforeCutOptions {
    int lines = DEFAULT_CUT_FEED_LINES;
};
// A job ending with a full cut 1D 56 00 gets exactly `lines` of feed before it.
Bytes ensure_feed_before_cut(std::span<const std::uint8_t> job, const EnsureFeedBeforeCutOptions& options = {});

struct LogVeviviPrintPayloadOptions {
    std::string where = "桥";
};
void log_vevivi_print_payload(const nlohmann::json& payload, const LogVeviviPrintPayloadOptions& options = {});

struct PrintReceiptPayloadOptions {
    std::string device_identifier = {};
    std::string device_name = {};
    std::string device_connection = {};
    nlohmann::json device_parameter = nullptr;
    nlohmann::json device_attributes = nullptr;
    std::optional<double> cut_feed_lines = std::nullopt;
    nlohmann::json taxcore_qr_erode = nullptr;
    nlohmann::json fit_mode = nullptr;
    nlohmann::json density = nullptr;
    std::string log_where = "桥";
};
// Prints one receipt or invoice job and returns the PrintResult
// {"success": true, "format": route, "printer": label}. Throws tessal::Error on failure.
nlohmann::json print_receipt_payload(const nlohmann::json& payload, const PrintReceiptPayloadOptions& options = {});

// ---- fiscal tickets: the fiscal module plugs in here ----
struct PrintFiscalslipPayloadOptions {
    std::string device_identifier = {};
    std::string device_name = {};
    std::string device_connection = {};
    nlohmann::json device_parameter = nullptr;
    nlohmann::json device_attributes = nullptr;
    nlohmann::json qr_erode = nullptr;
    std::optional<std::string> fit_mode = std::nullopt;
    nlohmann::json density = nullptr;
    std::optional<int> cut_feed_lines = std::nullopt;
};
using FiscalslipPrinter =
    std::function<nlohmann::json(const nlohmann::json& payload, const PrintFiscalslipPayloadOptions&)>;
// Installs the fiscal-ticket printer (print_fiscalslip_payload); until then a
// fiscal job fails (and falls back to the page's own ESC/POS job when it has one).
void set_fiscalslip_printer(FiscalslipPrinter printer);

// ---- ePOS-Print XML ----
struct PrintEposXmlOptions {
    std::string printer_ip = {};  // required
    double timeout = 15.0;
};
std::string print_epos_xml(const std::string& xml_body, const PrintEposXmlOptions& options);

// ---- through the system queue ----
struct PrintQueueOptions {
    std::string printer_name = {};
};
std::string print_png_bytes(std::span<const std::uint8_t> image_bytes, const PrintQueueOptions& options);
std::string print_html_receipt(const std::string& html, const PrintQueueOptions& options);

namespace detail {
std::string kind_of_bytes(std::span<const std::uint8_t> data);
std::string hex_head(std::span<const std::uint8_t> data, std::size_t n = 64);
std::pair<std::string, Bytes> strip_data_url(std::string_view raw);
struct EpsonIpOptions {
    std::string device_identifier = {};
    std::string device_connection = {};
    nlohmann::json device_parameter = nullptr;
};
std::string epson_ip(const nlohmann::json& config, const EpsonIpOptions& options = {});
}  // namespace detail

}  // namespace tessal::services::printing::receipt
