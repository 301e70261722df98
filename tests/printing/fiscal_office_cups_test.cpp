// Test pages and office documents through a private cupsd started by the test.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "platform/system.hpp"
#include "services/printing/office.hpp"
#include "services/printing/proofsheet.hpp"
#include "tests/fixtures/cupsd.hpp"
#include "tests/printing/scratch.hpp"

namespace office = tessal::services::printing::office;
namespace proof = tessal::services::printing::proofsheet;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string, not
// an error.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// One server for the whole program: the CUPS client library keeps the server it
// first talked to for the life of each thread.
class CupsOffice : public ::testing::Test {
protected:
    // The client settings are applied before any test prints, because a thread that had already
    // talked to another server would stay with it.
    static void SetUpTestSuite() {
        server = new tessal::tests::PrivateCupsd();
        server->apply_client_env();
        server->add_capture_queue("Office");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // The system name is forced for the length of one test and cleared afterwards, so the override
    // doesn't reach other suites.
    void SetUp() override { tessal::platform::set_system_name_override("Linux"); }
    void TearDown() override { tessal::platform::set_system_name_override(std::nullopt); }
    static tessal::tests::PrivateCupsd* server;
    tessal::tests::Scratch scratch;
};
tessal::tests::PrivateCupsd* CupsOffice::server = nullptr;
// The shared server keeps its captures from test to test, so this counts the documents of the
// whole program: the first test expects 1, the next 2 and then 3.
std::size_t done = 0;

}  // namespace

TEST_F(CupsOffice, TestPageThroughLp) {
    ASSERT_TRUE(std::filesystem::is_regular_file("/usr/share/cups/data/testprint"));
    // The queue comes from the identifier after "cups:", and its name is what is returned;
    // device_name has no say.
    EXPECT_EQ(proof::print_proofsheet("cups:Office", {.device_name = "ignored"}), "Office");
    const auto got = server->wait_captured("Office", ++done);
    ASSERT_EQ(got.size(), done);
    EXPECT_TRUE(got.back() == slurp("/usr/share/cups/data/testprint"));
}

TEST_F(CupsOffice, DocumentsArriveAndLeaveNoTemporaryFile) {
    const std::string pdf = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
    const std::string txt = "Daily report\n中文 line\n";
    for (auto [content, mime] : std::vector<std::pair<std::string, std::string>>{{pdf, "application/pdf"}, {txt, "text/plain"}}) {
        const Bytes bytes(content.begin(), content.end());
        EXPECT_EQ(office::print_office_file(bytes, {.mime = mime, .device_identifier = "cups:Office", .device_name = "x"}), "Office");
        const auto got = server->wait_captured("Office", ++done);
        ASSERT_EQ(got.size(), done) << mime;
        EXPECT_TRUE(got.back() == content) << mime;
        EXPECT_TRUE(scratch.leftovers("dazo_printfile_").empty()) << mime;
    }
    // done is not raised here, since a refused document is never captured. The check that follows
    // covers the clean-up on the error path.
    EXPECT_THROW(office::print_office_file(Bytes{'x'}, {.mime = "text/plain", .device_identifier = "cups:NoSuchQueue"}),
                 tessal::Error);
    EXPECT_TRUE(scratch.leftovers("dazo_printfile_").empty());
}
