// The file steps the store key and the database rely on: a new file never
// takes the place of one that is there, and a file others could read is
// made its owner's. The mode checks are POSIX's (Windows keeps no such bits).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/fileops.hpp"
#include "platform/system.hpp"
#include "tests/core/scratch_env.hpp"

namespace fs = std::filesystem;
namespace files = tessal::platform::files;

namespace {

// Binary mode keeps line ends and other bytes as they are on disk, which the comparisons depend
// on.
std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// when put returns. An existing file is emptied first and keeps its mode.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The span only borrows the string's memory. In a call such as bytes_of("mine") the temporary
// string lives until the whole expression ends, which covers the call that uses it.
std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

}  // namespace

TEST(FileSteps, RenameNoReplaceKeepsTheFileThatIsThere) {
    tessal::testing::ScratchEnv env;
    const auto from = env.dir() / "key.tmp";
    const auto to = env.dir() / "key";
    put(from, "second");
    put(to, "first");
    EXPECT_FALSE(files::rename_no_replace(from, to));
    EXPECT_EQ(contents(to), "first");
    // A refused rename must leave both files alone, so the source is checked as well as the
    // target.
    EXPECT_TRUE(fs::exists(from)) << "the loser's file is left for its writer to remove";

    fs::remove(to);
    EXPECT_TRUE(files::rename_no_replace(from, to));
    EXPECT_EQ(contents(to), "second");
    EXPECT_FALSE(fs::exists(from));
}

TEST(FileSteps, NewFileIsNeverAnExistingOne) {
    tessal::testing::ScratchEnv env;
    const auto p = env.dir() / "new";
    put(p, "there");
    // not_created is a result of its own, so a caller can tell that a file was already there from
    // a successful write.
    EXPECT_EQ(files::write_new_file_synced(p, bytes_of("mine")), files::NewFile::not_created);
    EXPECT_EQ(contents(p), "there");

    fs::remove(p);
    EXPECT_EQ(files::write_new_file_synced(p, bytes_of("mine")), files::NewFile::written);
    EXPECT_EQ(contents(p), "mine");
    if (!tessal::platform::is_windows()) {
        EXPECT_EQ(mode_of(p), fs::perms(0600));
    }
}

TEST(FileSteps, ReadPrivateFileCountsAndTightens) {
    tessal::testing::ScratchEnv env;
    const auto p = env.dir() / "key";
    unsigned char buf[8] = {};
    // No file exists yet, and that gives an empty optional, not a count of 0, which could also
    // mean an empty file.
    EXPECT_FALSE(files::read_private_file(p, buf).has_value());

    put(p, "abc");
    // Readable by group and others on purpose: reading it must also bring the mode down to 0600,
    // as checked below.
    if (!tessal::platform::is_windows()) fs::permissions(p, fs::perms(0644));
    auto n = files::read_private_file(p, buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    if (!tessal::platform::is_windows()) {
        EXPECT_EQ(mode_of(p), fs::perms(0600));
    }

    // Twenty bytes against a buffer of eight: the read stops at 8 and still succeeds, so a count
    // equal to the buffer size does not prove that the whole file was read.
    put(p, std::string(20, 'x'));
    n = files::read_private_file(p, buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 8) << "no more than the buffer holds";
}

TEST(FileSteps, RestrictToOwner) {
    if (tessal::platform::is_windows()) GTEST_SKIP() << "the profile folder keeps other users out";
    tessal::testing::ScratchEnv env;
    const auto db = env.dir() / "mobile.db";
    const auto side = env.dir() / "mobile.db-wal";

    files::restrict_to_owner(side, false);
    EXPECT_FALSE(fs::exists(side)) << "without create nothing is made";
    files::restrict_to_owner(db, true);
    ASSERT_TRUE(fs::exists(db));
    EXPECT_EQ(mode_of(db), fs::perms(0600));

    put(side, "x");
    // From 0664 the group and other bits go and the owner's 6 stays, giving 0600. The 0500 case
    // below then shows that the owner's bits are kept and not set to a fixed value.
    fs::permissions(side, fs::perms(0664));
    files::restrict_to_owner(side, false);
    EXPECT_EQ(mode_of(side), fs::perms(0600));
    fs::permissions(side, fs::perms(0500));
    files::restrict_to_owner(side, false);
    EXPECT_EQ(mode_of(side), fs::perms(0500)) << "the owner's own bits stay as they are";

    // A link is never followed: the file it names keeps its mode.
    const auto target = env.dir() / "elsewhere";
    put(target, "y");
    fs::permissions(target, fs::perms(0644));
    const auto link = env.dir() / "mobile.db-shm";
    fs::create_symlink(target, link);
    // The target starts at 0644, so a call that went through the link would turn it into 0600.
    files::restrict_to_owner(link, false);
    EXPECT_EQ(mode_of(target), fs::perms(0644));
}

TEST(FileSteps, ReadWholeFile) {
    tessal::testing::ScratchEnv env;
    const auto p = env.dir() / "build.prop";
    std::string content;
    // The return value is 0 on success and nonzero on failure, and a failed read leaves the text
    // empty.
    EXPECT_NE(files::read_whole_file(p, content), 0);
    EXPECT_TRUE(content.empty());

    // More than one read's worth, with bytes of every value.
    std::string big;
    // 10000 bytes make 39 full rounds of 0 to 255 and 16 bytes more, so zero bytes and line ends
    // occur throughout and would expose a read that stops at or converts them.
    for (int i = 0; i < 10000; ++i) big += static_cast<char>(i % 256);
    put(p, big);
    EXPECT_EQ(files::read_whole_file(p, content), 0);
    EXPECT_EQ(content, big);
}
