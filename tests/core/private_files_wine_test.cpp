// Folders and files the station makes for itself on Windows are the user's
// alone, whatever the parent folder grants (the POSIX road's 0700 and 0600).
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "platform/fileops.hpp"
#include "tests/core/scratch_env.hpp"

namespace fs = std::filesystem;
namespace files = tessal::platform::files;
using tessal::testing::ScratchEnv;

namespace {

std::vector<unsigned char> user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    return {static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid)};
}

// Empty when p is the user's alone, else what its DACL grants someone else.
// Wine keeps no DACL of its own: it turns one into the file's mode bits and
// reads those back with SYSTEM beside the owner, so SYSTEM passes (a real
// Windows shows the single entry written).
std::string not_owner_only(const fs::path& p) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
        return "no security information";
    std::string fault;
    const auto user = user_sid();
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
    ACL_SIZE_INFORMATION info{};
    bool user_has_all = false;
    if (!dacl) fault = "a null DACL (everyone has full access)";
    else GetAclInformation(dacl, &info, sizeof info, AclSizeInformation);
    for (DWORD i = 0; dacl && i < info.AceCount && fault.empty(); ++i) {
        void* ace = nullptr;
        GetAce(dacl, i, &ace);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID who = &allowed->SidStart;
        if (EqualSid(who, const_cast<unsigned char*>(user.data())))
            user_has_all = user_has_all || (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
        else if (!EqualSid(who, system)) {
            wchar_t* text = nullptr;
            ConvertSidToStringSidW(who, &text);
            fault = "an entry for " + std::string(text, text + wcslen(text));
            LocalFree(text);
        }
    }
    if (fault.empty() && !user_has_all) fault = "the user lacks full access";
    FreeSid(system);
    LocalFree(sd);
    return fault;
}

}  // namespace

TEST(PrivateFiles, WhatTheStationMakesIsTheUsersAlone) {
    ScratchEnv env;
    const fs::path dir = files::make_private_dir(env.dir(), "cards_");
    EXPECT_EQ(not_owner_only(dir), "") << "make_private_dir";
    const fs::path card = files::write_new_private_file(dir, "card_", ".vcf", "BEGIN:VCARD");
    EXPECT_EQ(not_owner_only(card), "") << "write_new_private_file";
    const fs::path loose = files::write_new_private_file(env.dir(), "loose_", ".bin", "x");
    EXPECT_EQ(not_owner_only(loose), "") << "a private file in an ordinary folder";

    // The data folder and the parents made for it. (What is made inside
    // inherits the folder's entry on Windows; wine gives new files the mode
    // its umask leaves, so that is not seen here.)
    const fs::path data = env.dir() / u8"用户" / "Tessal" / "data";
    ASSERT_EQ(_wputenv_s(L"PELMAR_DB_DIR", data.c_str()), 0);
    EXPECT_EQ(tessal::core::paths::ensure_data_dir(), data);
    for (const fs::path& p : {data, data.parent_path(), data.parent_path().parent_path()})
        EXPECT_EQ(not_owner_only(p), "") << files::utf8(p);

    // An existing folder is left as it is; a file in the way is an error.
    const fs::path plain = env.dir() / "plain";
    fs::create_directories(plain);
    const std::string before = not_owner_only(plain);
    files::create_private_dirs(plain);
    EXPECT_EQ(not_owner_only(plain), before);
    std::ofstream(env.dir() / "file") << "x";
    EXPECT_THROW(files::create_private_dirs(env.dir() / "file"), fs::filesystem_error);
    EXPECT_THROW(files::create_private_dirs(env.dir() / "file" / "below"), fs::filesystem_error);
}

// A data folder that was there before (an installer's or an admin's, named by
// PELMAR_DB_DIR) is made the user's alone when it is the user's, and so is the
// database in it; what the station does not own keeps what it has.
TEST(PrivateFiles, AnExistingDataFolderOfTheUsersIsMadePrivate) {
    ScratchEnv env;
    const fs::path data = env.dir() / "existing";
    fs::create_directories(data);
    const fs::path db = data / "mobile.db";
    std::ofstream(db) << "x";
    ASSERT_NE(not_owner_only(data), "") << "the fixture's folder should let others in";
    ASSERT_NE(not_owner_only(db), "") << "the fixture's file should let others in";
    ASSERT_EQ(_wputenv_s(L"PELMAR_DB_DIR", data.c_str()), 0);
    EXPECT_EQ(tessal::core::paths::ensure_data_dir(), data);
    EXPECT_EQ(not_owner_only(data), "");
    files::restrict_to_owner(db, false);
    EXPECT_EQ(not_owner_only(db), "");
    files::restrict_to_owner(data / "mobile.db-wal", true);
    EXPECT_EQ(not_owner_only(data / "mobile.db-wal"), "") << "made by restrict_to_owner";
}

// scripts/test-windows names a folder of another owner (a Linux folder of
// another user, which wine shows as someone else's).
TEST(PrivateFiles, AFolderOfAnotherOwnerIsLeftAsItIs) {
    const wchar_t* foreign = _wgetenv(L"TESSAL_WINE_FOREIGN_DIR");
    if (!foreign || !*foreign) GTEST_SKIP() << "TESSAL_WINE_FOREIGN_DIR names no folder of another owner";
    const fs::path dir = foreign;
    const std::string before = not_owner_only(dir);
    ASSERT_NE(before, "") << "the folder should let others in";
    EXPECT_FALSE(files::restrict_folder_to_owner(dir));
    EXPECT_EQ(not_owner_only(dir), before);
    struct Warnings : tessal::core::logging::Handler {
        std::vector<std::string> lines;
        void emit(const tessal::core::logging::Record& r) override {
            if (r.level >= tessal::core::logging::WARNING) lines.push_back(r.message);
        }
    };
    auto warnings = std::make_shared<Warnings>();
    auto& logger = tessal::core::logging::get_logger("core.paths");
    logger.add_handler(warnings);
    ASSERT_EQ(_wputenv_s(L"PELMAR_DB_DIR", dir.c_str()), 0);
    EXPECT_EQ(tessal::core::paths::ensure_data_dir(), dir);
    logger.remove_handler(warnings);
    EXPECT_EQ(not_owner_only(dir), before);
    ASSERT_EQ(warnings->lines.size(), 1u);
    EXPECT_EQ(warnings->lines[0], "数据目录不属于当前用户，权限未收紧 path=" + files::utf8(dir));
}
