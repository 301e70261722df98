/*
 * Opens a cash drawer through the receipt printer it is plugged into. The command bytes are put
 * together from fixed sequences according to the pin, then sent by send_escpos_raw like a small
 * print job, with waiting switched on. Errors from that call pass through to the caller.
 */
#include "services/printing/cashbox.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "services/printing/bytecourier.hpp"

namespace tessal::services::printing::cashbox {

namespace {

// ESC = 1 makes the printer accept the data that follows, so it has to come before the pulses.
const std::vector<std::uint8_t> ESC_SELECT = {0x1B, 0x3D, 0x01};
// ESC p m t1 t2: 25 x 2 ms on, 25 x 2 ms off.
const std::vector<std::uint8_t> PULSE_PIN0 = {0x1B, 0x70, 0x00, 0x19, 0x19};
const std::vector<std::uint8_t> PULSE_PIN1 = {0x1B, 0x70, 0x01, 0x19, 0x19};

}  // namespace

nlohmann::json open_cashbox_pulse(const OpenCashboxPulseOptions& o) {
    // Cut towards zero: 1.9 counts as 1 and -0.5 as 0.
    const auto pin_i = static_cast<long long>(std::trunc(o.pin));
    std::vector<std::uint8_t> data = ESC_SELECT;
    // Each test rules out only the other pin, so 0 and 1 give one pulse each, and a 2 passes both
    // tests and sends both, 13 bytes in all.
    if (pin_i != 1) data.insert(data.end(), PULSE_PIN0.begin(), PULSE_PIN0.end());
    if (pin_i != 0) data.insert(data.end(), PULSE_PIN1.begin(), PULSE_PIN1.end());
    const std::string target = bytecourier::send_escpos_raw(data, {.device_identifier = o.device_identifier,
                                                                   .device_name = o.device_name,
                                                                   .device_connection = o.device_connection,
                                                                   .device_parameter = o.device_parameter,
                                                                   .doc_name = "dazo_cashbox",
                                                                   .wait_job = true});
    return {{"success", true}, {"printer", target}, {"pin", pin_i}};
}

}  // namespace tessal::services::printing::cashbox
