#pragma once
// A read-only (or editable) tree of one JSON value: objects and arrays are
// expandable tiles counting their children, everything else a row of key and
// value. It is a Column: place it like one and give it any column option.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "ui/controls.hpp"

namespace tessal::views::controls::display::datapeek {

using Value = nlohmann::ordered_json;

// Deeper values are refused: a tree nobody can read, and a stack to protect.
inline constexpr int MAX_DEPTH = 128;

// A failure of the JSON reader other than a syntax error (a value nested
// deeper than MAX_DEPTH, a number beyond a double); nothing shown changes.
class ReaderError : public tessal::Error {
public:
    using tessal::Error::Error;
};

// Text is trimmed and read as JSON (blank text is an empty object, text that
// is no JSON stays text); any other value is returned unchanged.
Value coerce_json_value(const Value& value);
// UTF-8 bytes go on as text; bytes that are no UTF-8 become their printable
// representation b'…'.
Value coerce_json_value(std::span<const std::uint8_t> bytes);
std::string format_json_leaf(const Value& value);

struct DataPeekOptions {
    bool read_only = true;
    std::optional<bool> readonly = std::nullopt;  // alias of read_only, wins when given
    bool expanded = false;
    bool dense = true;
    ui::Column::Options column = {};  // spacing 0 and tight unless given
};

class DataPeek : public ui::Column {
public:
    static std::shared_ptr<DataPeek> make(const Value& value = nullptr, DataPeekOptions options = {});
    static std::shared_ptr<DataPeek> make(std::span<const std::uint8_t> bytes, DataPeekOptions options = {});

    // Replaces every node; the caller updates the control when it is shown.
    void set_value(const Value& value);
    void set_value(std::span<const std::uint8_t> bytes);
    const Value& value() const { return value_; }

    bool read_only = true;
    bool initially_expanded = false;
    bool dense = true;

    explicit DataPeek(DataPeekOptions& options);

private:
    void show(Value coerced);
    std::vector<ui::ControlPtr> root_controls(const Value& value) const;
    ui::ControlPtr node(const std::string& key, const Value& value) const;
    ui::ControlPtr branch(const std::string& title, const std::string& subtitle,
                          std::vector<ui::ControlPtr> kids) const;
    ui::ControlPtr leaf(const std::string& key, const Value& value) const;

    Value value_ = nullptr;
};
using DataPeekPtr = std::shared_ptr<DataPeek>;

namespace detail {
// Python-style text of a real: shortest round trip, "100.0", "1e-05".
std::string format_real(double d);
std::string bytes_repr(std::span<const std::uint8_t> bytes);
}  // namespace detail

}  // namespace tessal::views::controls::display::datapeek
