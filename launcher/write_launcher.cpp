// Build step: writes the launcher script beside the executable it starts,
// from launcher_script() itself, so the two never differ.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/desktop/gtkpane.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder of %s>\n", argv[0], tessal::core::gtkpane::BINARY_NAME);
        return 2;
    }
    const std::filesystem::path out = std::filesystem::path(argv[1]) / tessal::core::gtkpane::LAUNCHER_NAME;
    // The script is written under a temporary name in the same folder, so the rename swaps it in
    // whole and a failed write leaves an existing launcher as it was.
    const std::filesystem::path tmp = out.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << tessal::core::gtkpane::launcher_script();
        // Flushing here brings out buffered write errors while they can still be reported.
        if (!f.flush()) {
            std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    // The mode is set before the rename, so the launcher appears under its final name already
    // executable.
    if (::chmod(tmp.c_str(), 0755) != 0) {
        std::perror(tmp.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, out, ec);
    if (ec) {
        std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}
