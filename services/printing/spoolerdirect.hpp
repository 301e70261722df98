#pragma once
// One RAW document to a Windows print queue through winspool.drv; the
// delivery around it (retries, job wait, port write) is bytecourier's. The
// spooler calls exist only on Windows.
#include <cstdint>
#include <span>
#include <string>

namespace tessal::services::printing::spoolerdirect {

struct WriteRawOptions {
    std::string doc_name = "dazo_escpos";  // "" means "dazo_escpos"
    bool paged = true;                     // the bytes inside one page
};
// Submits the bytes as one RAW document and returns its job id. Throws
// tessal::Error: ErrorKind::invalid for an empty queue name or empty data,
// ErrorKind::other for spooler failures ("OpenPrinter failed: ", ...).
std::uint32_t write_raw(const std::string& printer, std::span<const std::uint8_t> data,
                        const WriteRawOptions& options = {});

namespace detail {
// The spooler's part of write_raw, its arguments checked: the system's half
// (platform/windows/spoolerdirect_win32.cpp; elsewhere it fails as a missing
// winspool.drv does).
std::uint32_t write_raw_doc(const std::string& printer, std::span<const std::uint8_t> data,
                            const WriteRawOptions& options);
}  // namespace detail

}  // namespace tessal::services::printing::spoolerdirect
