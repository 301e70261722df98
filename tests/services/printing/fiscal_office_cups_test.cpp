// Test pages and office documents through a private cupsd started by the test.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "services/printing/office.hpp"
#include "services/printing/proofsheet.hpp"
#include "tests/fixtures/cups_suite.hpp"
#include "tests/services/printing/scratch.hpp"

namespace office = tessal::services::printing::office;
namespace proof = tessal::services::printing::proofsheet;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Sends a test page and two documents to the queue Office and compares the last captured job with
// what was sent. captured_next() runs once after each successful print, before the comparison.
// Scratch is then searched for leftover files, after successful office prints and after a failed
// one.
class CupsOffice : public tessal::tests::CupsSuite {
protected:
    tessal::tests::Scratch scratch;
};

}  // namespace

TEST_F(CupsOffice, TestPageThroughLp) {
    ASSERT_TRUE(std::filesystem::is_regular_file("/usr/share/cups/data/testprint"));
    // The result is the identifier without its "cups:" prefix, so device_name must not show up in
    // it.
    EXPECT_EQ(proof::print_proofsheet("cups:Office", {.device_name = "ignored"}), "Office");
    const auto got = captured_next();
    ASSERT_EQ(got.size(), done);
    EXPECT_TRUE(got.back() == cups_test_page());
}

TEST_F(CupsOffice, DocumentsArriveAndLeaveNoTemporaryFile) {
    const std::string pdf = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
    // Non-ASCII text makes the equality check below catch any re-encoding on the way.
    const std::string txt = "Daily report\n中文 line\n";
    for (auto [content, mime] :
         std::vector<std::pair<std::string, std::string>>{{pdf, "application/pdf"}, {txt, "text/plain"}}) {
        const Bytes bytes(content.begin(), content.end());
        EXPECT_EQ(
            office::print_office_file(bytes, {.mime = mime, .device_identifier = "cups:Office", .device_name = "x"}),
            "Office");
        const auto got = captured_next();
        ASSERT_EQ(got.size(), done) << mime;
        EXPECT_TRUE(got.back() == content) << mime;
        EXPECT_TRUE(scratch.leftovers("dazo_printfile_").empty()) << mime;
    }
    EXPECT_THROW(office::print_office_file(Bytes{'x'}, {.mime = "text/plain", .device_identifier = "cups:NoSuchQueue"}),
                 tessal::Error);
    // The throwing call must clean up too, so the search is repeated once the error has been
    // caught.
    EXPECT_TRUE(scratch.leftovers("dazo_printfile_").empty());
}
