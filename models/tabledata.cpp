/*
 * Reads CSV files of the data folder into rows keyed by header name. load_seed() goes through
 * load_csv(), which finds the folder with DATA_DIR(), checks the text and hands it to
 * detail::parse_csv(). The folder is process-wide state that detail::set_data_dir() can override
 * under a mutex. Rows are not cached: each load reads its file again.
 */
#include "models/tabledata.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/csv.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/fileops.hpp"

namespace tessal::models::tabledata {

namespace {

constexpr core::logging::ModuleLogger log{"models.tabledata"};

std::mutex data_dir_mutex;
std::optional<std::filesystem::path> data_dir_override;

}  // namespace

const std::filesystem::path& DATA_DIR() {
    // Worked out once, even while an override is set, so clearing the override gives the same
    // folder back.
    static const std::filesystem::path dir = core::paths::app_src_root() / "data";
    std::lock_guard lock(data_dir_mutex);
    if (data_dir_override) return *data_dir_override;
    return dir;
}

void detail::set_data_dir(std::filesystem::path dir) {
    std::lock_guard lock(data_dir_mutex);
    if (dir.empty()) data_dir_override.reset();
    else data_dir_override = std::move(dir);
}

std::vector<Row> detail::parse_csv(std::string_view text) {
    const auto records = core::csv::read_records(text);
    std::vector<Row> rows;
    if (records.empty()) return rows;
    const auto& header = records.front();
    for (std::size_t r = 1; r < records.size(); ++r) {
        Row row;
        const auto& rec = records[r];
        // Stops at the shorter of header and record: under a,b,c the record 1,2 gives a=1 and b=2
        // with no c, while a fourth field would be dropped. A header name that occurs twice keeps
        // the later field.
        for (std::size_t k = 0; k < header.size() && k < rec.size(); ++k) row[header[k]] = rec[k];
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Row> load_csv(std::string_view filename) {
    auto path = DATA_DIR() / std::string(filename);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw Error(core::text::fmt(_("File not found: %s"), platform::files::utf8(path)), ErrorKind::not_found);
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw Error(core::text::fmt(_("Cannot read %s: %s"), platform::files::utf8(path), std::strerror(errno)),
                        ErrorKind::not_found);
        std::ostringstream buf;
        buf << in.rdbuf();
        text = buf.str();
    }
    // Left in, the three BOM bytes would become part of the first header name, and lookups of that
    // column would miss.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (!core::text::valid_utf8(text))
        throw Error(core::text::fmt(_("The file is not valid UTF-8 text: %s"), platform::files::utf8(path)),
                    ErrorKind::invalid);
    return detail::parse_csv(text);
}

std::vector<Row> load_seed(std::string_view filename, std::string_view key_column) {
    auto rows = load_csv(filename);
    // One row with a non-blank key is enough. A file with only a header has none and is warned
    // about too; the rows are returned either way.
    const bool keyed = std::any_of(rows.begin(), rows.end(), [&](const Row& row) {
        auto it = row.find(std::string(key_column));
        return it != row.end() && !core::text::trim(it->second).empty();
    });
    if (!keyed)
        log().warning("种子文件没有可用的行，不写入任何种子 path=%s rows=%s column=%s",
                      (DATA_DIR() / std::string(filename)).string(), rows.size(), key_column);
    return rows;
}

}  // namespace tessal::models::tabledata
