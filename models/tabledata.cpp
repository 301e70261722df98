#include "models/tabledata.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::models::tabledata {

namespace {

std::mutex data_dir_mutex;
std::optional<std::filesystem::path> data_dir_override;

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c >> 5) == 0x6) { n = 1; cp = c & 0x1F; }
        else if ((c >> 4) == 0xE) { n = 2; cp = c & 0x0F; }
        else if ((c >> 3) == 0x1E) { n = 3; cp = c & 0x07; }
        else return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 0x2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

const std::filesystem::path& DATA_DIR() {
    static const std::filesystem::path dir = core::paths::app_src_root() / "data";
    std::lock_guard lock(data_dir_mutex);
    if (data_dir_override) return *data_dir_override;
    return dir;
}

void detail::set_data_dir(std::filesystem::path dir) {
    std::lock_guard lock(data_dir_mutex);
    if (dir.empty())
        data_dir_override.reset();
    else
        data_dir_override = std::move(dir);
}

std::vector<Row> detail::parse_csv(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    std::string field;
    bool in_quotes = false, field_started = false, record_has_content = false;
    auto end_field = [&] {
        fields.push_back(std::move(field));
        field.clear();
        field_started = false;
    };
    auto end_record = [&] {
        end_field();
        // An empty line is no record.
        if (record_has_content || fields.size() > 1) records.push_back(std::move(fields));
        fields.clear();
        record_has_content = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_quotes) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == '"' && !field_started) {
            in_quotes = true;
            field_started = true;
            record_has_content = true;
        } else if (c == ',') {
            record_has_content = true;
            end_field();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // CR LF: the LF ends the record
        } else if (c == '\n') {
            end_record();
        } else {
            field += c;
            field_started = true;
            record_has_content = true;
        }
    }
    if (record_has_content || !field.empty() || !fields.empty()) end_record();

    std::vector<Row> rows;
    if (records.empty()) return rows;
    const auto& header = records.front();
    for (std::size_t r = 1; r < records.size(); ++r) {
        Row row;
        const auto& rec = records[r];
        for (std::size_t k = 0; k < header.size() && k < rec.size(); ++k) row[header[k]] = rec[k];
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Row> load_csv(std::string_view filename) {
    auto path = DATA_DIR() / std::string(filename);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw Error(core::text::fmt(_("File not found: %s"), path.string()), ErrorKind::not_found);
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Error(core::text::fmt(_("File not found: %s"), path.string()), ErrorKind::not_found);
        std::ostringstream buf;
        buf << in.rdbuf();
        text = buf.str();
    }
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (!valid_utf8(text))
        throw Error(core::text::fmt(_("The file is not valid UTF-8 text: %s"), path.string()), ErrorKind::invalid);
    return detail::parse_csv(text);
}

}  // namespace tessal::models::tabledata
