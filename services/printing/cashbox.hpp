#pragma once
// Opening the cash drawer: the ESC/POS drawer-kick pulse sent to the receipt printer.
#include <string>

#include <nlohmann/json.hpp>

namespace tessal::services::printing::cashbox {

struct OpenCashboxPulseOptions {
    std::string device_identifier = {};
    std::string device_name = {};
    std::string device_connection = {};
    nlohmann::json device_parameter = nullptr;
    double pin = 0;  // 0: connector pin 2, 1: pin 5, anything else: both (truncated to a whole number)
};

// Sends the pulse and returns {"success": true, "printer": label, "pin": pin}.
// Throws tessal::Error when the printer cannot be reached.
nlohmann::json open_cashbox_pulse(const OpenCashboxPulseOptions& options = {});

}  // namespace tessal::services::printing::cashbox
