// tessal-lingokit: keeps the message template and the shipped catalogues in
// step with the sources.
//
//   tessal-lingokit template DEST ROOT...   write the template of the sources below ROOT... to DEST
//   tessal-lingokit update DIR ROOT...      rewrite DIR/pelmar.pot and add every new message,
//                                           untranslated, to each DIR/*.po (nothing is removed)
//   tessal-lingokit check DIR ROOT...       exit 1 when DIR/pelmar.pot or a DIR/*.po lacks a
//                                           message of the sources, or the template has extra ones
//
// The build runs "template" into the build folder; "cmake --build <dir> --target lingokit-update"
// runs "update" on the lingokit folder of the checkout.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/translation/lingokit.hpp"

namespace fs = std::filesystem;
namespace lk = tessal::core::translation::lingokit;
namespace lkd = tessal::core::translation::lingokit::detail;

namespace {

std::vector<fs::path> catalogue_files(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".po") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string template_text(const std::vector<std::string>& ids) {
    std::map<std::string, std::string> entries;
    for (const auto& id : ids) entries.emplace(id, std::string());
    return lkd::format_po(entries, {.is_template = true});
}

// The catalogue with every message of ids added untranslated; its own header language kept.
std::string merged_catalogue(const fs::path& po, const std::string& text, const std::vector<std::string>& ids) {
    auto parsed = lkd::parse_po(text);
    std::map<std::string, std::string> entries(parsed.begin(), parsed.end());
    for (const auto& id : ids) entries.try_emplace(id, std::string());
    const auto lang = lkd::header_language(text).value_or(po.stem().string());
    return lkd::format_po(entries, {.lang = lang});
}

int update(const fs::path& dir, const std::vector<std::string>& ids) {
    fs::create_directories(dir);
    const fs::path pot = dir / (std::string(lk::DOMAIN) + ".pot");
    lkd::write_text_file(pot, template_text(ids));
    std::printf("%s: %zu messages\n", pot.string().c_str(), ids.size());
    for (const auto& po : catalogue_files(dir)) {
        const std::string text = lkd::read_utf8_file(po);
        const std::string merged = merged_catalogue(po, text, ids);
        if (merged != text) lkd::write_text_file(po, merged);
        std::printf("%s: %s\n", po.string().c_str(), merged != text ? "updated" : "up to date");
    }
    return 0;
}

int check(const fs::path& dir, const std::vector<std::string>& ids) {
    int faults = 0;
    const fs::path pot = dir / (std::string(lk::DOMAIN) + ".pot");
    std::set<std::string> in_pot;
    if (fs::exists(pot))
        for (auto& [id, str] : lkd::parse_po(lkd::read_utf8_file(pot))) in_pot.insert(id);
    const std::set<std::string> wanted(ids.begin(), ids.end());
    for (const auto& id : wanted)
        if (!in_pot.count(id)) {
            std::printf("%s lacks \"%s\"\n", pot.string().c_str(), lkd::escape_po(id).c_str());
            ++faults;
        }
    for (const auto& id : in_pot)
        if (!wanted.count(id)) {
            std::printf("%s holds \"%s\", which no source uses\n", pot.string().c_str(), lkd::escape_po(id).c_str());
            ++faults;
        }
    for (const auto& po : catalogue_files(dir)) {
        std::set<std::string> have;
        for (auto& [id, str] : lkd::parse_po(lkd::read_utf8_file(po))) have.insert(id);
        for (const auto& id : wanted)
            if (!have.count(id)) {
                std::printf("%s lacks \"%s\"\n", po.string().c_str(), lkd::escape_po(id).c_str());
                ++faults;
            }
    }
    if (faults) std::printf("run: cmake --build <build folder> --target lingokit-update\n");
    return faults ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s template DEST ROOT... | update DIR ROOT... | check DIR ROOT...\n", argv[0]);
        return 2;
    }
    const std::string command = argv[1];
    const fs::path target = argv[2];
    lk::Roots roots;
    for (int k = 3; k < argc; ++k) roots.emplace_back(argv[k]);
    try {
        if (roots.empty()) {
            std::fprintf(stderr, "%s: no source folders given\n", argv[0]);
            return 2;
        }
        if (command == "template") {
            lk::export_template(target, {.source_roots = roots});
            return 0;
        }
        const auto ids = lkd::scan_sources(roots);
        if (command == "update") return update(target, ids);
        if (command == "check") return check(target, ids);
        std::fprintf(stderr, "%s: unknown command %s\n", argv[0], command.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
