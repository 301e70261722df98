#pragma once
// TaxCore fiscal tickets as one ESC/POS job: the journal in the printer's own
// double-byte font (the default) or drawn whole as one raster picture, with the
// verification QR between the invoice body and its end line.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/printing/dotimage.hpp"
#include "services/printing/receipt.hpp"

namespace tessal::services::printing::fiscalslip {

using Bytes = std::vector<std::uint8_t>;
using Image = dotimage::Image;

inline constexpr double DEFAULT_QR_ERODE = 0.5;
inline constexpr double QR_ERODE_MIN = 0.0;
inline constexpr double QR_ERODE_MAX = 3.0;
inline constexpr double QR_ERODE_STEP = 0.5;
inline constexpr int QR_ERODE_DIVISIONS = static_cast<int>((QR_ERODE_MAX - QR_ERODE_MIN) / QR_ERODE_STEP);

// ---- the print entry ----
using PrintFiscalslipPayloadOptions = receipt::PrintFiscalslipPayloadOptions;

// Builds the ticket of a PrintPayload ("journal" or "payload", "verification_qr_code",
// "verification_url", "end_line"), sends it to the target and returns the PrintResult
// {"success": true, "format": "fiscalslip", "printer": label}. Throws tessal::Error.
nlohmann::json print_fiscalslip_payload(const nlohmann::json& payload,
                                        const PrintFiscalslipPayloadOptions& options = {});

// Hands print_fiscalslip_payload to the receipt entry, which routes fiscal jobs to it.
void register_with_receipt();

struct BuildFiscalslipOptions {
    std::string journal = {};
    std::string verification_qr_code = {};
    std::string verification_url = {};
    std::string end_line = {};
    nlohmann::json qr_erode = nullptr;
    std::optional<int> paper_dots = std::nullopt;
    std::optional<std::string> fit_mode = std::nullopt;
    nlohmann::json density = nullptr;
    std::optional<int> cut_feed_lines = std::nullopt;
};
// The whole job; text mode unless PELMAR_TAXCORE_RASTER asks for the raster ticket.
Bytes build_fiscalslip(const BuildFiscalslipOptions& options);

// ---- journal text ----
std::string normalize_journal_text(const std::string& journal);

struct JournalSplit {
    std::string before = {};
    std::string after = {};
    bool found = false;
    bool operator==(const JournalSplit&) const = default;
};
// Cut at the last "=== END OF FISCAL INVOICE ===" line.
JournalSplit split_journal_at_fiscal_end(const std::string& journal);

// ---- QR erosion setting ----
// An amount 0.0..3.0 on the 0.5 grid from a stored or page value of any kind.
double resolve_qr_erode(const nlohmann::json& raw);
std::string format_qr_erode(double n);

namespace detail {

inline constexpr int PAPER_DOTS = 512;
inline constexpr int QR_DOTS = 480;
inline constexpr int TARGET_COLS = 48;
inline constexpr int PAPER_COLS_80 = 48;
inline constexpr int PAPER_COLS_58 = 42;
inline constexpr int TAXCORE_LAYOUT_COLS = 42;
inline constexpr int FONT_A_DOTS = 12;
inline constexpr const char* DEFAULT_END = "======== END OF FISCAL INVOICE =========";
inline constexpr int QR_BIN_THRESHOLD = 180;
inline constexpr long long MAX_QR_PIXELS = 1048576;
inline constexpr long long MAX_QR_SIDE = 2048;
// The store command counts its data in two bytes, three of which it uses itself.
inline constexpr std::size_t MAX_QR_DATA = 65532;

bool use_raster_path();

// ---- text-mode pieces ----
int paper_cols(std::optional<int> paper_dots);
// GB18030, else GBK, else UTF-8; bytes that are not UTF-8 at all become "?".
Bytes encode_escpos_text(const std::string& text);
int block_left_pad(const std::vector<std::string>& lines, int paper_cols);
Bytes gs_set_print_area(long long left_dots, long long width_dots);
Bytes cut_tail(std::optional<int> feed_lines = std::nullopt);

// ---- verification QR ----
Image apply_qr_erode(const Image& bw, double amount);
struct EscposQrOptions {
    double module = 12;  // dots per module, truncated and held to 1..16
};
// The five GS ( k blocks; empty for empty data. Data longer than the store
// command can count is refused with tessal::Error (invalid).
Bytes escpos_qr(const std::string& data, const EscposQrOptions& options = {});
struct QrImageEscposChunkOptions {
    int threshold = 180;
};
Bytes qr_image_escpos_chunk(const Image& qr_img, int paper_dots, const QrImageEscposChunkOptions& options = {});
std::optional<Image> scale_qr_for_paper(const std::optional<Image>& qr, int paper_dots);
struct LoadQrImageOptions {
    double erode = DEFAULT_QR_ERODE;
};
// A 480 x 480 picture of only 0 and 255, or none (logged) for anything unusable.
std::optional<Image> load_qr_image(const std::string& raw_b64, const LoadQrImageOptions& options = {});
Bytes strip_b64(const std::string& raw);
std::optional<std::pair<long long, long long>> peek_image_size(std::span<const std::uint8_t> data);
bool qr_size_unusable(long long width, long long height);

// ---- fonts ----
// A scalable font at one pixel size, ready to measure and draw.
class Font {
public:
    struct Face;
    explicit Font(std::shared_ptr<Face> face) : face_(std::move(face)) {}
    // Font advance of one character in pixels (FreeType's advance, before truncation).
    double advance(char32_t ch) const;
    // Ink box (left, top, right, bottom) of one character, origin at the text's top left.
    std::array<int, 4> bbox(char32_t ch) const;
    // Draws one character with its ascender line at y, ink 0 over what is there.
    void draw(Image& img, int x, int y, char32_t ch) const;
    const std::filesystem::path& path() const;
    int face_index() const;
    int size() const;
    bool is_builtin() const;

private:
    std::shared_ptr<Face> face_;
};

struct FontCandidate {
    std::filesystem::path path;
    int face_index = 0;
    bool operator==(const FontCandidate&) const = default;
};
// The files tried for CJK text, in order (built again on every call).
std::vector<FontCandidate> cjk_font_candidates();
// Tests only: load_cjk_font tries these instead of cjk_font_candidates() until reset with none.
void set_font_candidates_override(std::optional<std::vector<FontCandidate>> candidates);
Font load_cjk_font(double size);

// ---- raster layout ----
struct MonoLayout {
    Font font;
    int line_h = 0;
    int cell_w = 0;
    int cols = 0;
};
MonoLayout mono_layout(const std::vector<std::string>& lines, int paper_dots);
int char_cells(char32_t ch);
int line_cells(const std::string& text);
int glyph_advance(const Font& font, char32_t ch);
void draw_text_mono(Image& draw, std::pair<int, int> xy, const std::string& text, const Font& font, int cell_w,
                    int paper_dots);

struct ComposeTicketImageOptions {
    std::string body = {};
    std::string journal = {};
    std::optional<Image> qr = std::nullopt;
    std::string footer = {};
    std::string end_line = {};
    bool append_url_text = false;
    std::string verification_url = {};
    int paper_dots = PAPER_DOTS;
};
Image compose_ticket_image(const ComposeTicketImageOptions& options);

}  // namespace detail

}  // namespace tessal::services::printing::fiscalslip
