/*
 * Splits CSV text into records of fields in a single scan, with the quoting and record state held
 * in three flags.
 */
#include "core/csv.hpp"

namespace tessal::core::csv {

std::vector<std::vector<std::string>> read_records(std::string_view text) {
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
        // An empty line leaves one empty field and no content, so it is dropped; a line holding
        // just "" has set the content flag and stays as one empty field.
        if (record_has_content || fields.size() > 1) records.push_back(std::move(fields));
        fields.clear();
        record_has_content = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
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
        // A quote opens quoting only at the start of a field, so in a"b it is an ordinary
        // character.
        if (c == '"' && !field_started) {
            in_quotes = true;
            field_started = true;
            record_has_content = true;
        } else if (c == ',') {
            record_has_content = true;
            end_field();
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_record();
        } else {
            field += c;
            field_started = true;
            record_has_content = true;
        }
    }
    // The last record may lack a line break: "a," still gives "a" and an empty field.
    if (record_has_content || !field.empty() || !fields.empty()) end_record();
    return records;
}

}  // namespace tessal::core::csv
