// Contact cards: the vCard text, folding, escapes, the photo, and the file
// handed to a recording xdg-open on PATH, or on Windows to the program the
// shell has registered for .vcf.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <thread>

#include "core/desktop/peoplesave.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "tests/fixtures/error_of.hpp"
#ifdef _WIN32
#include "platform/fileops.hpp"
#include "tests/core/scratch_env.hpp"
#include "tests/fixtures/env_var.hpp"
#else
#include "tests/core/desktop/support.hpp"
#endif

namespace ps = tessal::core::peoplesave;
using nlohmann::json;
#ifndef _WIN32
using tessal::tests::desktop::EnvVar;
using tessal::tests::desktop::FakeBehaviour;
using tessal::tests::desktop::ProgramDir;
using tessal::tests::desktop::ScratchDir;
using tessal::tests::desktop::slurp;
#endif
namespace fs = std::filesystem;

namespace {

// Splits at CRLF and drops the line ends. Text after the last CRLF would not be returned, so the
// card is first checked to end with one.
std::vector<std::string> card_lines(const std::string& card) {
    EXPECT_TRUE(card.ends_with("\r\n"));
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t p; (p = card.find("\r\n", start)) != std::string::npos; start = p + 2)
        out.push_back(card.substr(start, p - start));
    return out;
}

using tessal::tests::error_of;

// A PNG and a JPEG header, Base64 encoded.
std::string b64(const std::vector<std::uint8_t>& bytes) { return tessal::core::text::base64_encode(bytes); }
const std::vector<std::uint8_t> PNG = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
const std::vector<std::uint8_t> JPEG = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1};

}  // namespace

// A single word is taken as the given name: N holds family, given, additional, prefix and suffix,
// so the family slot before the first semicolon stays empty.
TEST(Vcard, OneWordNameGivesFiveLines) {
    EXPECT_EQ(ps::build_vcard({{"name", "Anna"}}),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anna\r\nN:;Anna;;;\r\nEND:VCARD\r\n");
}

TEST(Vcard, FullRecordInTableOrder) {
    const json payload = {
        {"name", "  Maria  de   Souza "},
        {"parent_id", {7, "Acme, Inc."}},
        {"function", "Buyer"},
        {"mobile", 5551234},
        {"phone", "+49 30 1234"},
        {"fax", false},
        {"email", "anna@example.org"},
        {"website", "https://erp.example.com:8069/web/login?login=anna@example.org"},
        {"street", "Main St 1"},
        {"street2", "Floor 2"},
        {"city", "Berlin"},
        {"zip", "10115"},
        {"state_id", {3, "Berlin; Mitte"}},
        {"country_id", {57, "Germany"}},
        {"ignored", "x"},
    };
    // FN loses only its outer spaces. N takes the last word as the family name and joins the rest
    // with single spaces, so "Maria  de   Souza" becomes "Souza;Maria de". The false fax and the
    // unknown key leave no line, the numeric mobile becomes text, and the two street parts share
    // one ADR slot. Commas and semicolons inside values are escaped, while the colons of the URL
    // are not.
    EXPECT_EQ(card_lines(ps::build_vcard(payload)),
              (std::vector<std::string>{
                  "BEGIN:VCARD", "VERSION:3.0", "FN:Maria  de   Souza", "N:Souza;Maria de;;;", "ORG:Acme\\, Inc.",
                  "TITLE:Buyer", "TEL;TYPE=CELL:5551234", "TEL;TYPE=WORK:+49 30 1234", "EMAIL:anna@example.org",
                  "URL:https://erp.example.com:8069/web/login?login=anna@example.org",
                  "ADR;TYPE=WORK:;;Main St 1 Floor 2;Berlin;Berlin\\; Mitte;10115;Germany", "END:VCARD"}));
}

TEST(Vcard, MissingNameFailsBeforeAnything) {
    // Null, false, zero, blanks and the empty string all count as no name. peoplesave must refuse
    // them with the same message as build_vcard.
    for (const json& name : {json(nullptr), json(false), json(0), json("   "), json("")}) {
        EXPECT_EQ(error_of([&] { ps::build_vcard({{"name", name}}); }), "Contact name is required") << name;
        EXPECT_EQ(error_of([&] { ps::peoplesave({{"name", name}}); }), "Contact name is required") << name;
    }
    // A payload that is not an object is told apart by exception type, not by message.
    EXPECT_THROW(ps::build_vcard(json::array({"Anna"})), std::invalid_argument);
    EXPECT_THROW(ps::peoplesave(json("Anna")), std::invalid_argument);
}

TEST(Vcard, Many2oneValues) {
    // An array stands for an id and a name, and only its second element counts. False, null and
    // zero give an empty text in either position, yet 42 becomes "42". A plain string passes
    // through with its spaces kept.
    const std::pair<json, std::string> cases[] = {
        {json::array({7, "Acme"}), "Acme"},
        {json::array({7, false}), ""},
        {json::array({7, 0}), ""},
        {json::array({7, nullptr}), ""},
        {false, ""},
        {nullptr, ""},
        {0, ""},
        {"", ""},
        {" Plain name ", " Plain name "},
        {json::array({7, "A", "x"}), "A"},
        {42, "42"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(ps::many2one_name(v), want) << v;
    // A region or country of spaces still makes an address line.
    EXPECT_NE(ps::build_vcard({{"name", "A"}, {"country_id", "  "}}).find("ADR;TYPE=WORK:;;;;;;  \r\n"),
              std::string::npos);
    // A second street line alone fills the street slot with no joining space in front: ";;Rear"
    // and not ";; Rear".
    EXPECT_NE(ps::build_vcard({{"name", "A"}, {"street2", "Rear"}}).find("ADR;TYPE=WORK:;;Rear;;;;\r\n"),
              std::string::npos);
}

TEST(Vcard, Escapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\\b", "a\\\\b"},
        {"a;b,c", "a\\;b\\,c"},
        {"one\r\ntwo\nthree", "one\\ntwo\\nthree"},
        // A lone CR would end the content line for many readers.
        {"one\rtwo", "one\\ntwo"},
        {"ratio 1:2", "ratio 1:2"},
        {"", ""},
    };
    // CRLF must turn into one \n, not two, so the pair has to be handled as a unit before lone CR
    // or LF characters.
    for (const auto& [in, want] : cases) EXPECT_EQ(ps::vcard_escape(in), want) << in;
    const std::string card = ps::build_vcard({{"name", "A"}, {"function", "x\ry"}});
    // The first CR after TITLE must be the one that ends the line. A raw CR left over from "x\ry"
    // would be found earlier, and the two positions would differ.
    EXPECT_EQ(card.find('\r', card.find("TITLE:")), card.find("\r\n", card.find("TITLE:")));
}

TEST(Vcard, FoldsAt75OctetsWithoutSplittingCharacters) {
    EXPECT_EQ(ps::detail::fold(std::string(75, 'a')), std::string(75, 'a'));
    // The limit is 75 octets without the line end, so the 76th moves to a new line. The space that
    // marks a continuation counts towards that line's own 75, which leaves 74 for text.
    EXPECT_EQ(ps::detail::fold(std::string(76, 'a')), std::string(75, 'a') + "\r\n a");
    // 1,000 octets: 75, then twelve of 74 and one of 37.
    const std::string folded = ps::detail::fold(std::string(1000, 'b'));
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t p; (p = folded.find("\r\n", start)) != std::string::npos; start = p + 2)
        parts.push_back(folded.substr(start, p - start));
    // No CRLF follows the last piece, so the loop above does not collect it.
    parts.push_back(folded.substr(start));
    ASSERT_EQ(parts.size(), 14u);
    EXPECT_EQ(parts[0].size(), 75u);
    for (std::size_t i = 1; i < 13; ++i) EXPECT_EQ(parts[i], " " + std::string(74, 'b'));
    EXPECT_EQ(parts[13], " " + std::string(37, 'b'));
    // Three-octet characters: 25 fit the first line; no character is cut.
    std::string han;
    for (int i = 0; i < 30; ++i) han += "\xE4\xB8\xAD";
    const std::string f = ps::detail::fold("FN:" + han);
    const auto nl = f.find("\r\n");
    ASSERT_NE(nl, std::string::npos);
    // "FN:" takes 3 octets and leaves 72, exactly 24 characters of three octets, so the break
    // falls at 75. One more character would reach 78.
    EXPECT_EQ(nl, 3u + 24u * 3u);
    // Skipping 3 octets drops the CR, the LF and the continuation space. The remaining six
    // characters need only 18 octets, so there is a single fold to undo.
    EXPECT_EQ(f.substr(0, nl) + f.substr(nl + 3), "FN:" + han);
}

TEST(Vcard, Photo) {
    struct Case {
        json raw;
        std::string text;
    };
    // The text after a lower-case data URL prefix is used, and white space is dropped wherever it
    // stands. "QUI" has three letters and no padding, so it is refused, while "QUI=" is accepted,
    // even with more text behind it. A non-ASCII letter or a value that is no string gives an
    // empty result, which means no photo.
    const Case cases[] = {
        {"data:image/png;base64," + b64(PNG), b64(PNG)},
        // A prefix in capitals is no data URL: it stays, its letters count as data.
        {"DATA:,QUJD", "DATA:,QUJD"},
        {" " + b64(JPEG).substr(0, 8) + "\n" + b64(JPEG).substr(8) + " ", b64(JPEG)},
        {"QUJD", "QUJD"},
        {"QUI", ""},
        {"QUI=", "QUI="},
        {"QUI=garbage after", "QUI=garbageafter"},
        {"Q\xC3\xA9JD", ""},
        {false, ""},
        {0, ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ps::photo_base64(c.raw), c.text) << c.raw;
    // The declared type follows the bytes.
    const std::string png_card = ps::build_vcard({{"name", "A"}, {"image", "data:image/png;base64," + b64(PNG)}});
    // The 16 bytes make 24 Base64 characters; with the 26 before them the line has 50 octets. It
    // stays under the folding limit, so the search can match it in one piece.
    EXPECT_NE(png_card.find("PHOTO;ENCODING=b;TYPE=PNG:" + b64(PNG)), std::string::npos);
    // No data URL this time, so the type can only come from the decoded bytes.
    const std::string jpeg_card = ps::build_vcard({{"name", "A"}, {"image", b64(JPEG)}});
    EXPECT_NE(jpeg_card.find("PHOTO;ENCODING=b;TYPE=JPEG:" + b64(JPEG)), std::string::npos);
    // A photo that cannot be used is left out, and the card is still built.
    EXPECT_EQ(ps::build_vcard({{"name", "A"}, {"image", "QUI"}}).find("PHOTO"), std::string::npos);
}

TEST(Vcard, FileStem) {
    // A run of unfit characters becomes one underscore: "a / b\c" turns " / " into the first and
    // the backslash into the second. Dots stay, but without separators "../../etc/passwd" can no
    // longer climb out of a folder. Sixty letters are cut to forty, while the two Chinese
    // characters are kept as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"\xE5\xBC\xA0\xE4\xB8\x89", "\xE5\xBC\xA0\xE4\xB8\x89"},
        {"a / b\\c", "a_b_c"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"x-y.z_w", "x-y.z_w"},
        {std::string(60, 'n'), std::string(40, 'n')},
        // Overlong forms of "." and "/" are no characters: no bytes of them stay.
        {"a\xC0\xAE\xC0\xAE\xE0\x80\xAF"
         "b",
         "a_b"},
        {"\xE5\xBC\xA0\xC0\xB8", "\xE5\xBC\xA0_"},
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(ps::detail::safe_stem(name), stem) << name;
}

#ifndef _WIN32  // xdg-open, POSIX modes and symbolic links
// Runs peoplesave against a PATH that holds only the fake programs, so the desktop's real xdg-open
// cannot start. The temp folder is moved as well, so a test can search it for whatever cards were
// written or left behind. The scratch folder is declared first and therefore destroyed last, after
// everything that lies in it.
class CardFile : public ::testing::Test {
protected:
    void SetUp() override {
        bin = std::make_unique<ProgramDir>(scratch.path() / "bin");
        tmp = scratch.path() / "tmp";
        fs::create_directories(tmp);
        vars.emplace_back(std::make_unique<EnvVar>("PATH", bin->dir().string()));
        vars.emplace_back(std::make_unique<EnvVar>("TMPDIR", tmp.string()));
        // The override is global to the process, so TearDown has to clear it or later tests would
        // run with it.
        tessal::platform::set_system_name_override("Linux");
    }
    void TearDown() override {
        tessal::platform::set_system_name_override(std::nullopt);
        // Last set, first restored: a variable set twice gets its first value back.
        while (!vars.empty()) vars.pop_back();
    }
    ScratchDir scratch;
    std::unique_ptr<ProgramDir> bin;
    fs::path tmp;
    std::vector<std::unique_ptr<EnvVar>> vars;
};

// The fake opener calls cat by its full path, because PATH has no other programs. Its copy shows
// what the opener could read during the call, whatever happens to the card afterwards.
TEST_F(CardFile, WrittenPrivatelyAndHandedToTheOpener) {
    // The opener copies what it was given, as a contacts app reads the card.
    bin->add("xdg-open", {.extra = "/bin/cat \"$1\" > '" + (scratch.path() / "seen.vcf").string() + "'"});
    const json payload = {{"name", "Zoë / Smith"}, {"email", "z@example.org"}};
    const std::string path = ps::peoplesave(payload);

    const auto calls = bin->calls("xdg-open");
    ASSERT_EQ(calls.size(), 1u);
    // The path must arrive as one argument with nothing before or after it.
    EXPECT_EQ(calls[0], std::vector<std::string>{path});
    EXPECT_TRUE(fs::path(path).is_absolute());
    EXPECT_EQ(slurp(scratch.path() / "seen.vcf"), ps::build_vcard(payload));
    const fs::path file(path);
    // The " / " in the name becomes one underscore, and a further part follows the stem before the
    // extension.
    EXPECT_TRUE(file.filename().string().starts_with("dazo_Zoë_Smith_")) << path;
    EXPECT_TRUE(file.filename().string().ends_with(".vcf"));
    // Inside a private folder with an unguessable name under the temp folder.
    EXPECT_EQ(file.parent_path().parent_path(), tmp);
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("dazo_cards_"));
    EXPECT_EQ(file.parent_path().filename().string().size(), std::string("dazo_cards_XXXXXX").size());
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in place of the folder would not pass
    // with its target's mode.
    ASSERT_EQ(::lstat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The file's mode is checked only if the card is still there, because this test does not
    // demand that it outlives the call.
    if (fs::exists(file)) {
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(CardFile, OpenerFailuresCarryTheReasonAndLeaveNoCard) {
    struct Case {
        FakeBehaviour opener;
        std::string message;
    };
    // The opener's error output serves as the reason when there is some; otherwise the exit code
    // does, as with the bare 3.
    const Case cases[] = {
        {{.exit_code = 3}, "Cannot open contacts app: 3"},
        {{.exit_code = 4, .err = "no handler for text/vcard"}, "Cannot open contacts app: no handler for text/vcard"},
    };
    for (const auto& c : cases) {
        bin->add("xdg-open", c.opener);
        EXPECT_EQ(error_of([] { ps::peoplesave({{"name", "Anna"}}); }), c.message);
    }
    // Only card files are ruled out here; the private folder itself may remain.
    for (const auto& e : fs::recursive_directory_iterator(tmp))
        EXPECT_FALSE(e.path().extension() == ".vcf") << e.path();
}

// The fake would sleep for 30 seconds and the limit is 400 milliseconds. Returning within 5
// seconds therefore shows that the call did not wait for it, with room for a slow machine.
TEST_F(CardFile, HangingOpenerIsKilledAtItsTimeOut) {
    bin->add("xdg-open", {.sleep_seconds = 30});
    ps::detail::set_open_timeout_override(std::chrono::milliseconds(400));
    const auto t0 = std::chrono::steady_clock::now();
    const std::string err = error_of([] { ps::peoplesave({{"name", "Anna"}}); });
    // Cleared straight after the call, since the override would otherwise shorten the time-out of
    // later tests.
    ps::detail::set_open_timeout_override(std::nullopt);
    EXPECT_EQ(err, "Cannot open contacts app: xdg-open did not finish in time");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(CardFile, MissingOpenerFails) {
    // This adds a second guard for PATH. The first must be released last, or PATH would keep the
    // test's folder; that is why TearDown goes backwards.
    vars.emplace_back(std::make_unique<EnvVar>("PATH", bin->dir().string()));
    EXPECT_TRUE(error_of([] { ps::peoplesave({{"name", "Anna"}}); }).starts_with("Cannot open contacts app: "));
}

// EXPECT_EXIT runs the block in a child process. The child exits with 0 only if the card still
// exists after a successful hand-over, so an opener that reads it late finds it. std::exit runs
// the exit handlers and static destructors, which _exit would skip; the search afterwards shows
// that the card went with the process.
TEST_F(CardFile, CardsGoWithTheProcess) {
    bin->add("xdg-open");
    EXPECT_EXIT(
        {
            const std::string path = ps::peoplesave({{"name", "Anna"}});
            std::exit(fs::exists(path) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    for (const auto& e : fs::recursive_directory_iterator(tmp))
        if (e.path().extension() == ".vcf") ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(CardFile, OldCardsAreSweptAndOnlyOwnFoldersAreTouched) {
    bin->add("xdg-open");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(11);
    // Left by an earlier run: an old card and a fresh one in its folder, and
    // a link with the same kind of name pointing somewhere else.
    const fs::path earlier = tmp / "dazo_cards_abc123";
    fs::create_directories(earlier);
    std::ofstream(earlier / "dazo_A_x.vcf") << "old";
    // The time is set after the text is written, since writing would make the file new again.
    fs::last_write_time(earlier / "dazo_A_x.vcf", old_time);
    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep.vcf") << "not ours to sweep";
    fs::last_write_time(elsewhere / "keep.vcf", old_time);
    // The card behind the link is old too, so a sweep that followed links would delete it. Only
    // the name of the link fits the pattern.
    fs::create_directory_symlink(elsewhere, tmp / "dazo_cards_link");

    const fs::path first = ps::peoplesave({{"name", "Old"}});
    EXPECT_FALSE(fs::exists(earlier));  // its only card was old: folder gone
    EXPECT_TRUE(fs::exists(elsewhere / "keep.vcf"));
    // Ages a card of this same process: the sweep must take it on a later call and must not spare
    // it because the process is still running.
    fs::last_write_time(first, old_time);
    const fs::path recent = ps::peoplesave({{"name", "Recent"}});
    const fs::path third = ps::peoplesave({{"name", "Third"}});
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(third));
    // Cards of one process share a folder, so sweeping may not remove a folder that still holds a
    // fresh card.
    EXPECT_EQ(recent.parent_path(), third.parent_path());
}
#endif

#ifdef _WIN32
// The shell's road: .vcf registered in the classes root to a scratch
// program, as a contacts app registers itself.
class ShellCard : public ::testing::Test {
protected:
    // The program is copied into the scratch folder under its own name, because its .exit, .args
    // and .env files are named after it and so land there too.
    void SetUp() override {
        tmp = env.dir() / "tmp";
        fs::create_directories(tmp);
        vars.emplace_back(std::make_unique<tessal::tests::EnvVar>("TMPDIR", tmp.string()));
        app = env.dir() / "contacts.exe";
        fs::copy_file(FAKE_PROGRAM, app);
        std::ofstream(app.string() + ".exit") << 0;
    }
    void TearDown() override {
        // RegDeleteTreeW removes subkeys as well, which the nested shell\open\command key needs.
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L"TessalTestCard");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L".vcf");
    }
    // Registration takes two steps: the default value of .vcf names a class, and that class holds
    // the command line to run. A failed ASSERT in here leaves only this helper, not the test that
    // called it.
    static void register_opener(const std::wstring& command) {
        ASSERT_EQ(
            RegSetKeyValueW(HKEY_CLASSES_ROOT, L".vcf", nullptr, REG_SZ, L"TessalTestCard", sizeof(L"TessalTestCard")),
            ERROR_SUCCESS);
        // The size is in bytes and includes the closing null: a command of 20 characters gives 21
        // times 2, or 42.
        ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, L"TessalTestCard\\shell\\open\\command", nullptr, REG_SZ,
                                  command.c_str(), static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    // Searches the subfolders too, because a card lies in a private folder below tmp.
    std::vector<std::string> cards() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp))
            if (e.path().extension() == ".vcf") out.push_back(e.path().string());
        return out;
    }
    tessal::testing::ScratchEnv env;
    fs::path tmp, app;
    std::vector<std::unique_ptr<tessal::tests::EnvVar>> vars;
};

TEST_F(ShellCard, HandedToTheRegisteredProgramWhichReadsIt) {
    // The quotes around %1 keep a path with spaces together as one argument.
    register_opener(L"\"" + app.wstring() + L"\" \"%1\"");
    const json payload = {{"name", "Zoë / Smith"}, {"email", "z@example.org"}};
    const std::string path = ps::peoplesave(payload);

    const fs::path args = app.string() + ".args";
    // The program writes its environment once its arguments are written.
    const fs::path written = app.string() + ".env";
    // The program runs on its own, so the test polls for it: 1000 rounds of 10 milliseconds, about
    // ten seconds at most.
    for (int i = 0; i < 1000 && !fs::exists(written); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(written)) << "the registered program never started";
    std::ifstream in(args, std::ios::binary);
    const std::string given((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(given, path + "\n");
    // The path comes back as UTF-8. A plain fs::path would read the bytes in the Windows code page
    // and spoil the "ë".
    const fs::path file = fs::u8path(path);
    EXPECT_TRUE(file.is_absolute());
    EXPECT_EQ(tessal::testing::read_file(file), ps::build_vcard(payload));
    const std::string name = tessal::platform::files::utf8(file.filename());
    EXPECT_TRUE(name.starts_with("dazo_Zoë_Smith_")) << path;
    EXPECT_TRUE(name.ends_with(".vcf"));
    // Asks whether both are the same folder on disk, since Windows can spell one folder in several
    // ways.
    EXPECT_TRUE(fs::equivalent(file.parent_path().parent_path(), tmp));
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("dazo_cards_"));
    EXPECT_EQ(file.parent_path().filename().string().size(), std::string("dazo_cards_XXXXXX").size());
}

TEST_F(ShellCard, ShellRefusalCarriesItsReasonAndLeavesNoCard) {
    // The class is registered but its program does not exist, so the failure comes from the shell
    // and not from an opener's exit code.
    register_opener(L"\"" + (env.dir() / "missing.exe").wstring() + L"\" \"%1\"");
    const std::string err = error_of([] { ps::peoplesave({{"name", "Anna"}}); });
    EXPECT_TRUE(err.starts_with("Cannot open contacts app: ")) << err;
    // Only checks that some reason follows the prefix, because its wording belongs to the system
    // and may change with its language.
    EXPECT_GT(err.size(), std::string("Cannot open contacts app: ").size());
    EXPECT_TRUE(cards().empty());
}
#endif
