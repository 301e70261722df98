// The journal's text, the choice between the two tickets and the print entry;
// the tickets, the QR, the fonts and the code pages are in services/printing/fiscalslip/.
#include "services/printing/fiscalslip.hpp"

#include <cctype>
#include <cstdlib>

#include "core/device_discovery/deviceprofile.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/bytecourier.hpp"
#include "services/printing/fiscalslip/internal.hpp"

namespace tessal::services::printing::fiscalslip {

namespace text = tessal::core::text;
namespace profile = tessal::core::device_discovery::deviceprofile;
using nlohmann::json;
using namespace internal;

namespace {

// The loose value as the log shows it: none as "None".
std::string shown(const json& v) { return v.is_null() ? "None" : text::text_of(v); }

// A fixed ASCII set, so the match does not depend on the locale, and bytes of multi-byte UTF-8
// characters can't count as blanks.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "=+ \s* END \s+ OF \s+ FISCAL \s+ INVOICE \s* =+" (any letter case) starting at i:
// one past its end, or none. Hand-written: the line is short, and the library
// matcher recurses once per repeated character.
std::optional<std::size_t> end_line_at(const std::string& s, std::size_t i) {
    const std::size_t n = s.size();
    // The match has to begin on a '='. The caller tries positions from left to right, so a hit
    // starts at the first '=' of its run.
    if (i >= n || s[i] != '=') return std::nullopt;
    while (i < n && s[i] == '=') ++i;
    while (i < n && is_space(s[i])) ++i;
    const char* words[] = {"END", "OF", "FISCAL", "INVOICE"};
    for (int w = 0; w < 4; ++w) {
        // Blanks are optional before END but required between the words: "== END OF FISCAL INVOICE
        // ==" matches, "== ENDOF FISCAL INVOICE ==" does not.
        if (w > 0) {
            const std::size_t start = i;
            while (i < n && is_space(s[i])) ++i;
            if (i == start) return std::nullopt;
        }
        // The words are stored in capitals and only the journal's side is raised, so a lower-case
        // letter in the table would never match.
        for (const char* c = words[w]; *c; ++c, ++i)
            if (i >= n || std::toupper(static_cast<unsigned char>(s[i])) != *c) return std::nullopt;
    }
    while (i < n && is_space(s[i])) ++i;
    // Without a closing '=' there is no match, so a sentence that merely mentions the phrase does
    // not cut the journal.
    if (i >= n || s[i] != '=') return std::nullopt;
    while (i < n && s[i] == '=') ++i;
    return i;
}

}  // namespace

// ---------------------------------------------------------------- journal text

std::string normalize_journal_text(const std::string& journal) {
    std::string out;
    out.reserve(journal.size());
    // True while the last character handled was an odd space, which lets a run of them shrink to
    // one plain space.
    bool in_odd_run = false;
    for (std::size_t i = 0; i < journal.size();) {
        const char c = journal[i];
        if (c == '\r') {
            out += '\n';
            // CR LF counts as one line break and a lone CR as another: "a\r\nb\rc" becomes
            // "a\nb\nc".
            i += (i + 1 < journal.size() && journal[i + 1] == '\n') ? 2 : 1;
            in_odd_run = false;
            continue;
        }
        // NULs are dropped without touching in_odd_run, so odd spaces on both sides of a NUL still
        // collapse into one.
        if (c == '\0') {
            ++i;
            continue;
        }
        auto cp = next_cp(journal, i);
        // A byte that does not decode is kept as it is and skipped singly, so decoding can resume
        // at the next byte.
        if (!cp) {
            out += c;
            ++i;
            in_odd_run = false;
            continue;
        }
        const char32_t u = cp->first;
        const bool odd =
            u == 0x00A0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200B) || u == 0x202F || u == 0x205F || u == 0xFEFF;
        // Only the listed code points collapse. Ordinary spaces take the other branch and are all
        // kept, because they hold the journal's columns in place.
        if (odd) {
            if (!in_odd_run) out += ' ';
            in_odd_run = true;
        } else {
            in_odd_run = false;
            // The ideographic space is two columns wide, so it turns into two plain spaces and
            // what follows stays aligned.
            if (u == 0x3000) out += "  ";
            else out.append(journal, i, cp->second);
        }
        i += cp->second;
    }
    return strip_lf(out);
}

// Scans the whole text and remembers the latest match. "A\n== END OF FISCAL INVOICE ==\nB" gives
// before "A" and after "== END OF FISCAL INVOICE ==\nB"; the marker itself stays in after.
JournalSplit split_journal_at_fiscal_end(const std::string& journal) {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < journal.size();) {
        if (auto end = end_line_at(journal, i)) {
            last = i;
            // Resuming past the match keeps its closing '=' run from being taken as the start of
            // another marker.
            i = *end;
        } else {
            ++i;
        }
    }
    // With no marker the whole journal is in before, untrimmed, and found tells this apart from a
    // marker at the very top.
    if (!last) return {journal, "", false};
    // Only line breaks directly ahead of the marker go. With "Total\n  ===" the two blanks stop
    // the trimming and before keeps "Total\n  ".
    std::string before = journal.substr(0, *last);
    while (!before.empty() && (before.back() == '\r' || before.back() == '\n')) before.pop_back();
    return {before, journal.substr(*last), true};
}

namespace detail {

// The environment is read at each call, so a change applies to the next ticket. Unset, or a value
// such as "on", means text mode.
bool use_raster_path() {
    const char* v = std::getenv("PELMAR_TAXCORE_RASTER");
    if (!v) return false;
    const std::string s = text::lower(text::trim(v));
    return s == "1" || s == "true" || s == "yes";
}

}  // namespace detail

// ---------------------------------------------------------------- entry and builder

Bytes build_fiscalslip(const BuildFiscalslipOptions& o) {
    // A copy, so both builders receive the normalized journal while the caller's options stay as
    // they were.
    BuildFiscalslipOptions ticket = o;
    ticket.journal = normalize_journal_text(o.journal);
    // Tested after normalizing, so a journal made only of NULs is refused too.
    if (ticket.journal.empty()) throw Error(_("TaxCore journal is empty"), ErrorKind::invalid);
    return detail::use_raster_path() ? internal::build_fiscalslip_raster(ticket)
                                     : internal::build_fiscalslip_text(ticket);
}

namespace {

// A missing key and an unset value both come back as an empty string, so the builder sees no
// difference between them.
std::string field_text(const json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || !text::is_set(*it)) return "";
    return text::text_of(*it);
}

// "journal" wins over "payload" when both are set. A list is joined line by line, with null
// entries kept as text: ["A", null, "B"] gives "A\nNone\nB".
std::string journal_of(const json& payload) {
    // Returns a pointer into the payload instead of a copy; it is valid only as long as the
    // payload is.
    auto pick = [&](const char* key) -> const json* {
        auto it = payload.find(key);
        return (it != payload.end() && text::is_set(*it)) ? &*it : nullptr;
    };
    const json* j = pick("journal");
    if (!j) j = pick("payload");
    if (!j) return "";
    if (!j->is_array()) return text::text_of(*j);
    std::string out;
    for (std::size_t i = 0; i < j->size(); ++i) {
        if (i) out += '\n';
        out += (*j)[i].is_null() ? std::string("None") : text::text_of((*j)[i]);
    }
    return out;
}

}  // namespace

json print_fiscalslip_payload(const json& payload, const PrintFiscalslipPayloadOptions& o) {
    // find() on a non-object just reports nothing found, so without this test a wrong payload
    // would be reported as an empty journal.
    if (!payload.is_object()) throw Error(_("The print payload must be a map"), ErrorKind::invalid);
    const std::string journal = journal_of(payload);
    const double erode_n = resolve_qr_erode(o.qr_erode);
    const int paper_dots = profile::resolve_paper_dots(o.device_parameter, o.device_attributes);
    // The job is complete before anything is sent, so an error while building leaves the printer
    // without half a ticket.
    const Bytes job = build_fiscalslip({.journal = journal,
                                        .verification_qr_code = field_text(payload, "verification_qr_code"),
                                        .verification_url = field_text(payload, "verification_url"),
                                        .end_line = field_text(payload, "end_line"),
                                        .qr_erode = erode_n,
                                        .paper_dots = paper_dots,
                                        .fit_mode = o.fit_mode,
                                        .density = o.density,
                                        .cut_feed_lines = o.cut_feed_lines});
    const std::string target = bytecourier::send_escpos_raw(job, {.device_identifier = o.device_identifier,
                                                                  .device_name = o.device_name,
                                                                  .device_connection = o.device_connection,
                                                                  .device_parameter = o.device_parameter});
    log().info("TaxCore ESC/POS 作业 bytes=%s printer=%s conn=%s paper_dots=%s qr_erode=%s dens=%s feed=%s fit=%s",
               job.size(), target, o.device_connection, paper_dots, erode_n, shown(o.density), o.cut_feed_lines,
               o.fit_mode);
    // Reached only when nothing threw. Failures leave as exceptions, so there is no result with
    // success false.
    return json{{"success", true}, {"format", "fiscalslip"}, {"printer", target}};
}

// Passes a function pointer, since this module's header already includes the receipt header and
// the call has to go the other way.
void register_with_receipt() { receipt::set_fiscalslip_printer(&print_fiscalslip_payload); }

}  // namespace tessal::services::printing::fiscalslip
