// The spool worker's request and reply readers: a request is read whole or
// refused with a reason, and what is read serializes back to the same request.
#include "core/error.hpp"
#include "services/printing/spoolworker.hpp"
#include "tests/fuzz/check.hpp"

namespace sw = tessal::services::printing::spoolworker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);
    try {
        const sw::SpoolWorkerRequest req = sw::parse_request(in);
        FUZZ_CHECK(!req.printer.empty() && req.printer.size() <= sw::MAX_PRINTER_NAME);
        FUZZ_CHECK(tessal::fuzz::valid_utf8(req.printer) && tessal::fuzz::valid_utf8(req.doc_name));
        FUZZ_CHECK(!req.data.empty());
        const sw::SpoolWorkerRequest again = sw::parse_request(sw::serialize_request(req));
        FUZZ_CHECK(again.printer == req.printer && again.doc_name == req.doc_name && again.paged == req.paged &&
                   again.data == req.data);
    } catch (const tessal::Error& e) {
        FUZZ_CHECK(e.kind() == tessal::ErrorKind::invalid);
    }
    const nlohmann::json reply = sw::reply_of(in);
    (void)sw::truthy(reply);
    return 0;
}
