// The rendering workaround's decisions over a fake /sys tree, and the launcher
// script run by a real shell.
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/desktop/gtkpane.hpp"
#include "core/process.hpp"
#include "platform/system.hpp"
#include "tests/core/desktop/support.hpp"

namespace gtkpane = tessal::core::gtkpane;
namespace process = tessal::core::process;
using tessal::tests::desktop::EnvVar;
using tessal::tests::desktop::ScratchDir;
namespace fs = std::filesystem;

namespace {

// The order matters: the first entry is the one whose value decides about the other two, and the
// tests address them by index.
const char* VARS[] = {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE"};

// Members are public because the case table calls module and pci from lambdas through a Workaround
// reference, which protected access would not allow.
class Workaround : public ::testing::Test {
public:
    void SetUp() override {
        // Each variable starts out unset whatever the calling shell holds, and the guards live as
        // long as the fixture because apply changes the real environment.
        for (const char* v : VARS) saved.push_back(std::make_unique<EnvVar>(v, std::nullopt));
        gtkpane::detail::set_sys_root(sys());
        tessal::platform::set_system_name_override("Linux");
    }
    // Both overrides are global, so they are lifted here to keep the fake tree and system name out
    // of later tests.
    void TearDown() override {
        gtkpane::detail::set_sys_root(std::nullopt);
        tessal::platform::set_system_name_override(std::nullopt);
    }
    fs::path sys() const { return scratch.path() / "sys"; }
    void module(const std::string& name) const { fs::create_directories(sys() / "module" / name); }
    // The vendor text is written exactly as given, so a case chooses itself whether it ends in a
    // line feed.
    void pci(const std::string& slot, const std::string& vendor) const {
        fs::create_directories(sys() / "bus/pci/devices" / slot);
        std::ofstream(sys() / "bus/pci/devices" / slot / "vendor") << vendor;
    }
    // Runs the workaround and returns what it wrote on standard error.
    std::string apply() {
        ::testing::internal::CaptureStderr();
        gtkpane::apply_webkit_dmabuf_workaround();
        return ::testing::internal::GetCapturedStderr();
    }
    // A missing variable reads as "(unset)", which keeps it apart from one that is set to an empty
    // string.
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "(unset)";
    }

    ScratchDir scratch;
    std::vector<std::unique_ptr<EnvVar>> saved;
};

// Compared as a whole, so the wording, the order and the single line feed after each entry are all
// fixed.
const std::string ALL_THREE =
    "WEBKIT_DISABLE_DMABUF_RENDERER=1（虚拟显卡，避免 WebView 空白）\n"
    "WEBKIT_DISABLE_COMPOSITING_MODE=1（虚拟显卡，避免合成错位）\n"
    "LIBGL_ALWAYS_SOFTWARE=1（虚拟显卡，减轻鼠标下透底白块）\n";

}  // namespace

TEST_F(Workaround, AdapterRecognition) {
    struct Case {
        const char* what;
        std::function<void(const Workaround&)> tree;
        bool virtual_gpu;
    };
    // One known module folder or one VMware PCI vendor is enough. The vendor is compared without
    // regard to case or a trailing line feed, and a missing PCI folder counts as no match, not as
    // an error.
    const Case cases[] = {
        {"physical machine", [](const Workaround& w) { w.pci("0000:00:02.0", "0x8086\n"); }, false},
        {"virtio_gpu module", [](const Workaround& w) { w.module("virtio_gpu"); }, true},
        {"hyperv_drm module", [](const Workaround& w) { w.module("hyperv_drm"); }, true},
        {"VMware vendor with line feed", [](const Workaround& w) { w.pci("0000:00:0f.0", "0x15ad\n"); }, true},
        {"VMware vendor in capitals", [](const Workaround& w) { w.pci("0000:00:0f.0", "0x15AD"); }, true},
        {"no PCI folder", [](const Workaround&) {}, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(sys());
        // An unrelated module is present in each case, so a module folder that merely has entries
        // must not count as virtual.
        fs::create_directories(sys() / "module" / "snd");
        c.tree(*this);
        EXPECT_EQ(gtkpane::is_virtual_gpu(), c.virtual_gpu) << c.what;
    }
    // A module name that is a file, not a folder, is no loaded module.
    fs::remove_all(sys());
    fs::create_directories(sys() / "module");
    // Opening the stream creates an empty file, with a name that would count if it were a folder.
    std::ofstream(sys() / "module" / "vmwgfx") << "";
    EXPECT_FALSE(gtkpane::is_virtual_gpu());
}

TEST_F(Workaround, VirtualAdapterSetsAllThreeInOrderWithOneLineEach) {
    module("virtio_gpu");
    EXPECT_EQ(apply(), ALL_THREE);
    for (const char* v : VARS) EXPECT_EQ(env(v), "1") << v;
    // A second run has nothing left to set.
    EXPECT_EQ(apply(), "");
}

TEST_F(Workaround, PhysicalHardwareSetsNothing) {
    pci("0000:00:02.0", "0x10de");
    EXPECT_EQ(apply(), "");
    for (const char* v : VARS) EXPECT_EQ(env(v), "(unset)") << v;
}

TEST_F(Workaround, FirstVariableDecidesByItsValueNotByBeingPresent) {
    struct Case {
        const char* value;
        bool virtual_gpu;
        std::string compositing, libgl;
    };
    // An empty string counts as a false value, not as unset, so it also stops the workaround on a
    // virtual adapter. TRUE in capitals is accepted as true.
    const Case cases[] = {
        // A "0" from the user keeps the hardware path, even on a virtual adapter.
        {"0", false, "(unset)", "(unset)"},
        {"0", true, "(unset)", "(unset)"},
        {"", true, "(unset)", "(unset)"},
        {"false", true, "(unset)", "(unset)"},
        // A true value asks for the rest of the workaround on any hardware.
        {"1", false, "1", "1"},
        {"TRUE", false, "1", "1"},
    };
    for (const auto& c : cases) {
        // Removes the module folder a previous case may have made, so virtual_gpu=false really
        // means no adapter is found.
        fs::remove_all(sys());
        if (c.virtual_gpu) module("vmwgfx");
        EnvVar first(VARS[0], c.value);
        // A previous round may have set these two, so they are cleared again before each call.
        EnvVar second(VARS[1], std::nullopt), third(VARS[2], std::nullopt);
        apply();
        // The user's own text stays: TRUE is not rewritten to 1.
        EXPECT_EQ(env(VARS[0]), c.value);
        EXPECT_EQ(env(VARS[1]), c.compositing) << c.value << " virtual=" << c.virtual_gpu;
        EXPECT_EQ(env(VARS[2]), c.libgl) << c.value << " virtual=" << c.virtual_gpu;
    }
}

TEST_F(Workaround, UserValuesOfTheOtherTwoAreLeftAlone) {
    module("vboxvideo");
    // Set after SetUp cleared the variable, so it stands for a user's choice. The third line must
    // then be missing from the output as well.
    EnvVar mine(VARS[2], "0");
    EXPECT_EQ(apply(),
              "WEBKIT_DISABLE_DMABUF_RENDERER=1（虚拟显卡，避免 WebView 空白）\n"
              "WEBKIT_DISABLE_COMPOSITING_MODE=1（虚拟显卡，避免合成错位）\n");
    EXPECT_EQ(env(VARS[2]), "0");
}

TEST_F(Workaround, OtherSystemsSetNothing) {
    // The tree would trigger the workaround on Linux, so only the system name can hold it back.
    module("virtio_gpu");
    for (const char* sys_name : {"Windows", "Darwin", "Android"}) {
        tessal::platform::set_system_name_override(sys_name);
        EXPECT_EQ(apply(), "") << sys_name;
        for (const char* v : VARS) EXPECT_EQ(env(v), "(unset)") << v;
    }
}

// The build writes the launcher beside the executable, from the same text.
TEST(LauncherScript, TheBuildWritesItExecutableBesideTessal) {
    // The path comes from the build, so the program and its launcher must have been built before
    // this test runs.
    const std::filesystem::path exe = TESSAL_EXE;
    const auto launcher = exe.parent_path() / gtkpane::LAUNCHER_NAME;
    ASSERT_TRUE(std::filesystem::is_regular_file(launcher)) << launcher;
    std::ifstream f(launcher, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), gtkpane::launcher_script());
    EXPECT_EQ(exe.filename(), gtkpane::BINARY_NAME);
    // Asks whether the user running the test may execute the file, not just whether some execute
    // bit is set.
    EXPECT_EQ(::access(launcher.c_str(), X_OK), 0) << "executable";
}

TEST(LauncherScript, TextIsFixed) {
    const std::string s = gtkpane::launcher_script();
    // Any edit to the script changes this length, so the number has to be updated with the text.
    EXPECT_EQ(s.size(), 785u);
    EXPECT_EQ(s, gtkpane::launcher_script());
    EXPECT_TRUE(s.starts_with("#!/bin/sh\nhere=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\nbin=\"$here/tessal\"\n"));
    // These are the four module names the Workaround tests use, so the shell check and the C++
    // check have to agree on them.
    EXPECT_NE(s.find("  if [ -d /sys/module/vmwgfx ] || [ -d /sys/module/vboxvideo ] || [ -d /sys/module/virtio_gpu ] "
                     "|| [ -d /sys/module/hyperv_drm ]; then\n"),
              std::string::npos);
    // exec replaces the shell, so the program keeps its process id and exit status; the quoted
    // "$@" keeps spaces and empty arguments intact.
    EXPECT_TRUE(s.ends_with("fi\nexec \"$bin\" \"$@\"\n"));
}

TEST(LauncherScript, RunsTheBinaryBesideItWithArgumentsAndDefaultBackend) {
    ScratchDir dir;
    {
        // Each temporary stream closes at the end of its statement. Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream(dir.path() / gtkpane::LAUNCHER_NAME) << gtkpane::launcher_script();
        // Takes the program's place and prints the backend it sees, then each argument in
        // brackets, so that an empty one still shows as [].
        std::ofstream(dir.path() / gtkpane::BINARY_NAME)
            << "#!/bin/sh\nprintf 'backend=%s\\n' \"$GDK_BACKEND\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; "
               "done\n";
    }
    ::chmod((dir.path() / gtkpane::LAUNCHER_NAME).c_str(), 0755);
    ::chmod((dir.path() / gtkpane::BINARY_NAME).c_str(), 0755);
    const std::string launcher = (dir.path() / gtkpane::LAUNCHER_NAME).string();
    // An empty GDK_BACKEND is treated like a missing one and becomes x11; a value from the user is
    // passed through.
    const std::pair<std::optional<std::string>, std::string> backends[] = {
        {std::nullopt, "x11"}, {"", "x11"}, {"wayland", "wayland"}};
    for (const auto& [given, seen] : backends) {
        std::map<std::string, std::optional<std::string>> env = {{"GDK_BACKEND", given}};
        const auto r =
            process::run({launcher, "two words", "", "--flag"}, {.env = env, .timeout = std::chrono::seconds(10)});
        ASSERT_TRUE(r.ok()) << r.err;
        EXPECT_EQ(r.out, "backend=" + seen + "\n[two words]\n[]\n[--flag]\n");
    }
}
