#pragma once
// Translation: the function `_` every module calls, the active interface
// language and its catalogue, the PO catalogue files in the language-file
// folder, their export and import, and the message list and template.
//
// `tessal::_` (active_catalog.cpp) reads the catalogue that init_lingokit
// publishes; every library that shows a text links tessal_lingokit for it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessal {

// An English message in, its text in the active language out (the message
// itself when there is no translation). Fills no placeholders: look the message
// up with them, then fill the result. Any thread may call it.
std::string _(std::string_view message);

}  // namespace tessal

namespace tessal::core::translation::lingokit {

inline constexpr std::string_view DOMAIN = "pelmar";
inline constexpr std::string_view TEMPLATE_LANG = "en";

// The application root, taken once at first use and kept for the process.
std::filesystem::path SRC_ROOT();

// Chooses the interface language (lang, else PELMAR_LANG, else LANG, else
// "zh_CN"), loads its catalogue and returns the active code.
std::string init_lingokit(std::optional<std::string> lang = std::nullopt);
std::string get_lang();

std::filesystem::path po_path(std::string_view lang);
std::filesystem::path pot_path();
std::string resolve_po_stem(std::string_view lang);
// fr_FR -> fr; zh_CN, pt_BR and codes without a region stay as they are.
std::string get_iso_codes(std::string_view lang);
// Language codes named by a catalogue file: its name, then its Language header.
std::vector<std::string> detect_po_lang_tokens(const std::filesystem::path& src);

// A language's catalogue over the current message list, ready to be saved.
struct ExportedPo {
    std::string file_name;  // stem + ".po"
    std::vector<std::uint8_t> bytes;
    bool operator==(const ExportedPo&) const = default;
};
ExportedPo export_po(std::string_view lang);

struct ImportPoOptions {
    bool merge = true;  // keep the language's present translations the file does not mention
};
// Merges the catalogue file at src into the language's catalogue; returns the path written.
std::filesystem::path import_po(std::string_view lang, const std::filesystem::path& src, ImportPoOptions options = {});

// The message list: every literal first argument of `_` in the sources,
// without repeats, in code point order. With no roots, the message list of the
// template built from the station's sources (pot_path()), or a scan of the
// source folders of SRC_ROOT when there is no template.
using Roots = std::vector<std::filesystem::path>;
std::vector<std::string> extract_msgids(const std::optional<Roots>& roots = std::nullopt);

struct ExportTemplateOptions {
    std::optional<Roots> source_roots = std::nullopt;
};
std::filesystem::path export_template(const std::optional<std::filesystem::path>& dest = std::nullopt,
                                      const ExportTemplateOptions& options = {});

namespace detail {

// Catalogue text <-> mapping. Entries keep the order of their first msgid.
using PoEntries = std::vector<std::pair<std::string, std::string>>;
PoEntries parse_po(std::string_view text);

struct FormatPoOptions {
    std::optional<std::string> lang = std::nullopt;
    bool is_template = false;
};
std::string format_po(const std::map<std::string, std::string>& entries, const FormatPoOptions& options = {});
std::string escape_po(std::string_view s);
std::optional<std::string> parse_quoted_line(std::string_view line);
std::string unescape(std::string_view s);

std::string normalize_lang(std::optional<std::string_view> raw);
std::optional<std::filesystem::path> resolve_po_file(std::string_view lang_or_iso);
// The run of the first "Language:" header field, when it names one.
std::optional<std::string> header_language(std::string_view text);

// The message list of the C++ sources below the roots (never the template).
std::vector<std::string> scan_sources(const Roots& roots);
// Literal first arguments of `_` in one C++ source text; nullopt when the text
// cannot be tokenised (an unterminated literal or comment).
std::optional<std::vector<std::string>> msgids_of_source(std::string_view source);
// The folders below SRC_ROOT that hold the station's sources.
Roots source_folders(const std::filesystem::path& root);

// Writes text as a file by way of a temporary file in the same folder.
void write_text_file(const std::filesystem::path& path, std::string_view text);
std::string read_utf8_file(const std::filesystem::path& path);

// Forgets the application root, the code-to-ISO map and the active language,
// as at process start. Tests use it between scratch roots.
void reset_for_tests();

}  // namespace detail

}  // namespace tessal::core::translation::lingokit
