#pragma once
// Office documents (PDF, text, reports) to a printer queue through the
// system's printing, and the printer-name resolution that the raw transports,
// the receipt entry and the test page call.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessal::services::printing::office {

// The operating system's queue name for a device: on Windows a Plug-and-Play
// path is replaced by the fallback name; elsewhere "cups:NAME" gives NAME.
std::string resolve_printer_name(const std::string& identifier, const std::string& fallback_name = "");

struct PrintOfficeFileOptions {
    std::string mime = {};
    std::string device_identifier = {};
    std::string device_name = {};
    std::string title = {};
};
// Prints a document on the device's queue and returns the queue name. Throws tessal::Error.
std::string print_office_file(std::span<const std::uint8_t> content, const PrintOfficeFileOptions& options);

struct PrintOfficeBytesOptions {
    std::string mime = {};
    std::string printer_name = {};
    std::string title = {};  // CUPS job title (the temporary file's name when empty)
};
// The document goes through a temporary "dazo_printfile_*" file. A Windows
// program may open it after it was handed off, so there it stays (a later
// print removes the ones over an hour old); elsewhere it goes when the call
// ends. Returns the trimmed queue name.
std::string print_office_bytes(std::span<const std::uint8_t> content, const PrintOfficeBytesOptions& options);

// ".pdf", ".html", ".txt" or ".bin".
std::string suffix_for_mime(const std::string& mime, std::span<const std::uint8_t> content);

namespace detail {

// ---- the Windows document chain (programs run as children; testable anywhere) ----
struct WinPrintFileOptions {
    std::string mime = {};
    std::span<const std::uint8_t> content;
};
void win_print_file(const std::filesystem::path& path, const std::string& printer, const WinPrintFileOptions& options);
bool win_acrobat_print(const std::filesystem::path& path, const std::string& printer);
bool win_ghostscript_print(const std::filesystem::path& path, const std::string& printer);
// Tests only: every child of the chain gets this time-out instead of its own.
void set_child_timeout_override(std::optional<std::chrono::milliseconds> timeout);
// Folder names like "gs10.02.1" ordered as versions: true when a sorts after b.
bool version_less(const std::string& a, const std::string& b);

}  // namespace detail

}  // namespace tessal::services::printing::office
