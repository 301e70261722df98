// Fiscal tickets from the page's journal: only tessal::Error escapes, the
// journal splits at its end line without losing text, and the job is bounded.
#include "core/error.hpp"
#include "services/printing/fiscalslip.hpp"
#include "tests/fuzz/check.hpp"

namespace fs = tessal::services::printing::fiscalslip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [head, journal_view] = tessal::fuzz::head_and_rest(tessal::fuzz::as_text(data, size));
    const std::string journal(journal_view);

    const std::string normal = fs::normalize_journal_text(journal);
    FUZZ_CHECK(normal.find('\r') == std::string::npos);
    // The page's journal is text: normalized once, it stays as it is. (Stray
    // bytes around a dropped NUL can join into a character the second time.)
    if (tessal::fuzz::valid_utf8(journal)) FUZZ_CHECK(fs::normalize_journal_text(normal) == normal);

    auto split = fs::split_journal_at_fiscal_end(journal);
    if (!split.found) {
        FUZZ_CHECK(split.before == journal && split.after.empty());
    } else {
        FUZZ_CHECK(journal.ends_with(split.after));
        FUZZ_CHECK(journal.starts_with(split.before));
        FUZZ_CHECK(split.before.size() + split.after.size() <= journal.size());
    }

    const double erode = fs::resolve_qr_erode(nlohmann::json(std::string(head)));
    FUZZ_CHECK(erode >= 0 && erode <= 3.0);

    try {
        auto job = fs::build_fiscalslip({.journal = journal,
                                         .verification_qr_code = std::string(head),
                                         .verification_url = "https://tax.example.org/v?i=" + std::string(head),
                                         .paper_dots = 384 + static_cast<int>(size % 3) * 96});
        // Text, commands and at most a QR code of the bounded data.
        FUZZ_CHECK(job.size() <= 16 * (journal.size() + head.size()) + 70'000);
    } catch (const tessal::Error&) {
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }
    return 0;
}
