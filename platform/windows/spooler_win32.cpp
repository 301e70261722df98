// The spooler back end on Windows (built only there): the delivery of the
// printing service, in this process or through the spool worker.
#include "platform/windows/spooler.hpp"

#include "services/printing/spoolerdirect.hpp"

namespace tessal::platform::windows {

namespace {

class Win32RawSpooler : public RawSpooler {
public:
    std::string send_win_raw(const std::string& queue, std::span<const std::uint8_t> data, const std::string& doc_name,
                             bool wait_job) override {
        return services::printing::spoolerdirect::send_win_raw(queue, data, doc_name, wait_job);
    }
};

}  // namespace

std::shared_ptr<RawSpooler> make_win32_raw_spooler() { return std::make_shared<Win32RawSpooler>(); }

}  // namespace tessal::platform::windows
