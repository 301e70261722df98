#pragma once
// Printer test pages: the operating system's own on the device's queue for
// office printers, the station's own ESC/POS page for receipt and invoice
// printers; and the queue name of a device.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/printing/office.hpp"

namespace tessal::services::printing::proofsheet {

// The queue name of a device (identifier, then device name). It lives beside
// the raw transports, which need it too; this is its public home for callers.
using office::resolve_printer_name;

struct PrintProofsheetOptions {
    std::string device_name = {};
    std::string extra = {};  // accepted, not used
};
// Asks the system to print its test page on the device's queue and returns the
// queue name. Throws tessal::Error with a translated message.
std::string print_proofsheet(const std::string& identifier, const PrintProofsheetOptions& options = {});

struct EscposProofsheetOptions {
    std::string role = {};     // what the printer serves, e.g. "Receipt printer"
    std::string printer = {};  // the device's name
    std::string address = {};  // where the device is (its identifier)
    std::string printed_at = {};
    int paper_dots = 512;  // printable width
    int feed_lines = 6;    // fed before the cut
};
// The station's own test page as ESC/POS bytes: a heading, the printer's name
// and address, the character set, a column ruler across the paper, then the
// feed and a full cut. Plain ASCII, so any code page prints it.
std::vector<std::uint8_t> escpos_proofsheet(const EscposProofsheetOptions& options);

namespace detail {

// Installed Windows printers as {"Name": …, "PNPDeviceID": …}; empty on any failure.
std::vector<nlohmann::json> list_win32_printers();

// The environment variable that carries the queue name into the WMI script.
inline constexpr const char* WMI_QUEUE_VARIABLE = "PELMAR_TESTPAGE_QUEUE";
std::string wmi_print_proofsheet_script();

// The CUPS test-page files tried in order (tests may replace them).
std::vector<std::filesystem::path>& cups_testprint();

}  // namespace detail

}  // namespace tessal::services::printing::proofsheet
