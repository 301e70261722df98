// The spooler back end on Windows (built only there): waiting jobs on the
// caller's thread, others on a thread of their own that nobody waits for.
#include "platform/windows/spooler.hpp"

#include <windows.h>

#include <thread>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/spoolerdirect.hpp"

namespace tessal::platform::windows {

namespace {

namespace direct = tessal::services::printing::spoolerdirect;

core::logging::Logger& logger() { return core::logging::get_logger("services.printing.bytecourier"); }

void name_this_thread(const wchar_t* name) {
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Present from Windows 10 1607 on; older systems keep an unnamed thread.
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (fn) fn(GetCurrentThread(), name);
}

class Win32RawSpooler : public RawSpooler {
public:
    std::string send_win_raw(const std::string& queue, std::span<const std::uint8_t> data, const std::string& doc_name,
                             bool wait_job) override {
        if (wait_job) return direct::send_win_raw_waiting(queue, data, doc_name);
        if (queue.empty()) throw Error(_("Windows RAW requires a printer queue name"), ErrorKind::invalid);
        logger().info("Windows RAW 启动 printer=%s bytes=%s doc=%s wait=%s mode=%s worker=%s", queue, data.size(), doc_name,
                      false, "inplace", "-");
        std::thread([queue, bytes = std::vector<std::uint8_t>(data.begin(), data.end()),
                     title = doc_name.empty() ? std::string("dazo_escpos") : doc_name] {
            name_this_thread(L"win-raw-inplace");
            try {
                direct::write_raw(queue, bytes, {.doc_name = title, .paged = true});
            } catch (const std::exception&) {
                logger().exception("异步进程内 RAW 失败 printer=%s", queue);
            }
        }).detach();
        logger().info("ESC/POS 已异步投递(进程内) → winraw:%s (%s bytes, doc=%s)", queue, data.size(), doc_name);
        return queue;
    }
};

}  // namespace

std::shared_ptr<RawSpooler> make_win32_raw_spooler() { return std::make_shared<Win32RawSpooler>(); }

}  // namespace tessal::platform::windows
