// First station program: prepares the data folder and logging and says where
// things are. The client host takes its place later.
#include <cstdio>
#include <exception>

#include "core/journalkit.hpp"
#include "core/paths.hpp"

int main() {
    namespace paths = tessal::core::paths;
    namespace journalkit = tessal::core::journalkit;
    try {
        auto data = paths::ensure_data_dir();
        journalkit::init_logger();
        std::printf("data folder: %s\nlogs folder: %s\n", data.c_str(), journalkit::logs_dir().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessal: %s\n", e.what());
        return 1;
    }
}
