/*
 * Shows a JSON value as a tree of controls: containers become expansion tiles, scalars become list
 * tiles or text fields. Input first goes through coerce_json_value, which parses text and raw
 * bytes where it can; show() then checks the depth, builds the controls and swaps them in. The
 * depth limit protects the recursive steps, copying a value and node(), so it has to be checked
 * before either runs. Leaf text comes from format_json_leaf, with floats and undecodable bytes
 * written by the detail helpers.
 */
#include "views/controls/display/datapeek.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/jsonwrite.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::views::controls::display::datapeek {

namespace {

// Thrown by the parser callback to abandon a parse, and turned into a ReaderError within
// coerce_json_value.
struct TooDeep {};

// Depth of a value without recursion.
int depth_of(const Value& v) {
    struct Item {
        const Value* v;
        int d;
    };
    // An explicit stack replaces recursion, so a very deep value cannot exhaust the call stack
    // while being measured. Scalars count 0, [] counts 1 and [[1]] counts 2.
    std::vector<Item> stack{{&v, 1}};
    int deepest = 0;
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        if (!it.v->is_structured()) continue;
        deepest = std::max(deepest, it.d);
        // Stops at the first level past the limit; the result then says that the limit is
        // exceeded, not how deep the value really is.
        if (deepest > MAX_DEPTH) return deepest;
        for (const auto& child : *it.v) stack.push_back({&child, it.d + 1});
    }
    return deepest;
}

ui::TextPtr empty_placeholder(bool top) {
    ui::Text::Options o{.value = _("Empty"), .italic = true};
    if (top) o.color = ui::Colors::ON_SURFACE_VARIANT;
    return ui::Text::make(o);
}

}  // namespace

namespace detail {

// Writes the shortest digits that read back as the same double, always marked as a real: 1500
// gives "1500.0". Zero, infinities and NaN are handled first because the digit shuffling below
// needs an ordinary number.
std::string format_real(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars picks the shortest round-trip form. The code then splits it
    // into digits and exponent: 123.45 arrives as "1.2345e+02" and becomes "12345" and 2.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // "-1.2345e+02"
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    // Exponents from -4 to 15 are written out in full, others in scientific form.
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            // 0.00015 has digits "15" and exponent -4, so three zeros go between the point and the
            // digits.
            out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exp + 1) {
            // The digits end at or before the units place. 1500 has digits "15" and exponent 3, so
            // two zeros are added, then ".0".
            out = digits + std::string(static_cast<std::size_t>(exp + 1 - static_cast<int>(digits.size())), '0') + ".0";
        } else {
            // The point falls inside the digits: "12345" with exponent 2 splits after three digits
            // into "123.45".
            out = digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
                  digits.substr(static_cast<std::size_t>(exp + 1));
        }
    } else {
        // One digit stands before the point, and a lone digit gets no point: 1e16 gives "1e+16"
        // and 1.5e-7 gives "1.5e-07".
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += e;
    }
    return neg ? "-" + out : out;
}

std::string bytes_repr(std::span<const std::uint8_t> bytes) {
    bool has_single = false, has_double = false;
    for (auto b : bytes) {
        has_single |= b == '\'';
        has_double |= b == '"';
    }
    // Double quotes are used just when the data has single quotes and no double ones, so it's
    // becomes b"it's". With both kinds present, single quotes enclose the text and the inner ones
    // are escaped.
    char quote = has_single && !has_double ? '"' : '\'';
    std::string out = "b";
    out += quote;
    static const char* hex = "0123456789abcdef";
    for (auto b : bytes) {
        if (b == '\\' || b == static_cast<std::uint8_t>(quote)) {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            // Control bytes and those from 0x7F up become two hex digits, so 0x80 is written \x80
            // and the result stays plain ASCII.
            out += "\\r";
        } else if (b < 0x20 || b >= 0x7F) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += static_cast<char>(b);
        }
    }
    out += quote;
    return out;
}

}  // namespace detail

// A string is tried as JSON: "12" becomes a number, while "hello" fails to parse and stays a
// string, stripped of outer blanks. Blank text becomes an empty object, which is shown as the
// "Empty" placeholder. Values that are not strings pass through unchanged.
Value coerce_json_value(const Value& value) {
    if (!value.is_string()) return value;
    std::string t = core::text::strip_unicode_space(value.get_ref<const std::string&>());
    if (t.empty()) return Value::object();
    try {
        return Value::parse(t, [](int depth, Value::parse_event_t, Value&) {
            // Throwing here ends the parse at the first level past the limit instead of building
            // the rest of the tree.
            if (depth > MAX_DEPTH) throw TooDeep{};
            return true;
        });
    } catch (const TooDeep&) {
        throw ReaderError(_("Nested too deeply to show"), ErrorKind::invalid);
    } catch (const nlohmann::json::parse_error&) {
        return Value(t);
    } catch (const nlohmann::json::out_of_range&) {
        // "1e400": valid JSON, but no double holds it.
        throw ReaderError(_("A number is too large to show"), ErrorKind::invalid);
    }
}

Value coerce_json_value(std::span<const std::uint8_t> bytes) {
    // Bytes that are not valid UTF-8 cannot be a JSON string, so their escaped form is shown and
    // no parse is tried.
    if (!core::text::valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return Value(detail::bytes_repr(bytes));
    return coerce_json_value(Value(std::string(bytes.begin(), bytes.end())));
}

// Strings are returned without quotes or escapes, so the text "null" and a real null look alike.
// Floats avoid dump() to get the format of format_real.
std::string format_json_leaf(const Value& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_structured()) return core::jsonwrite::dumps(value, {.ensure_ascii = false});
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) return detail::format_real(value.get<double>());
    return value.dump();
}

// Takes the options by reference because it fills in the column defaults, zero spacing and a tight
// column, where the caller set none; make() then applies that same object. When `readonly` is set
// it overrides `read_only`.
DataPeek::DataPeek(DataPeekOptions& options) : ui::Column(std::string(ui::Column::TYPE)) {
    if (options.readonly) options.read_only = *options.readonly;
    read_only = options.read_only;
    initially_expanded = options.expanded;
    dense = options.dense;
    if (!options.column.spacing) options.column.spacing = 0;
    if (!options.column.tight) options.column.tight = true;
}

// The value comes last because building the controls reads the flags the constructor stored. If it
// is refused, the exception leaves here and no control is returned.
std::shared_ptr<DataPeek> DataPeek::make(const Value& value, DataPeekOptions options) {
    auto p = std::make_shared<DataPeek>(options);
    p->apply(options.column);
    p->set_value(value);
    return p;
}

std::shared_ptr<DataPeek> DataPeek::make(std::span<const std::uint8_t> bytes, DataPeekOptions options) {
    auto p = std::make_shared<DataPeek>(options);
    p->apply(options.column);
    p->set_value(bytes);
    return p;
}

void DataPeek::set_value(const Value& value) {
    // Measured before anything copies it: copying a value is recursive.
    if (depth_of(value) > MAX_DEPTH) throw ReaderError(_("Nested too deeply to show"), ErrorKind::invalid);
    show(coerce_json_value(value));
}
void DataPeek::set_value(std::span<const std::uint8_t> bytes) { show(coerce_json_value(bytes)); }

void DataPeek::show(Value coerced) {
    // A string has depth 0 until it is parsed, so the coerced value is measured as well.
    if (depth_of(coerced) > MAX_DEPTH) throw ReaderError(_("Nested too deeply to show"), ErrorKind::invalid);
    // The controls are built before any member changes, so an exception up to here leaves the old
    // value and its controls in place.
    auto roots = root_controls(coerced);
    value_ = std::move(coerced);
    set_controls(std::move(roots));
}

// Top-level entries are listed directly, with no tile around them. A lone scalar becomes a leaf
// without a key, and null or an empty container gives the placeholder.
std::vector<ui::ControlPtr> DataPeek::root_controls(const Value& value) const {
    if (value.is_null() || (value.is_structured() && value.empty())) return {empty_placeholder(true)};
    std::vector<ui::ControlPtr> out;
    if (value.is_object()) {
        for (const auto& [k, v] : value.items()) out.push_back(node(k, v));
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) out.push_back(node(std::to_string(i), value[i]));
    } else {
        out.push_back(leaf("", value));
    }
    return out;
}

// Recursion is bounded: show() refused anything deeper than MAX_DEPTH.
ui::ControlPtr DataPeek::node(const std::string& key, const Value& value) const {
    if (!value.is_structured()) return leaf(key, value);
    std::vector<ui::ControlPtr> kids;
    if (value.is_object()) {
        for (const auto& [k, v] : value.items()) kids.push_back(node(k, v));
    } else {
        for (std::size_t i = 0; i < value.size(); ++i) kids.push_back(node(std::to_string(i), value[i]));
    }
    // An empty nested container still opens onto something; its subtitle counts the value's
    // entries, not this placeholder, and so reads 0.
    if (kids.empty()) kids.push_back(empty_placeholder(false));
    const std::string count = std::to_string(value.size());
    return branch(key, core::text::fmt(value.is_object() ? _("%s keys") : _("%s items"), count), std::move(kids));
}

ui::ControlPtr DataPeek::branch(const std::string& title, const std::string& subtitle,
                                std::vector<ui::ControlPtr> kids) const {
    return ui::ExpansionTile::make({
        .initially_expanded = initially_expanded,
        .dense = dense,
        .maintain_state = true,
        .title = ui::Text::make({.value = title}),
        .subtitle = ui::Text::make({.value = subtitle}),
        .controls = std::move(kids),
    });
}

// An empty key means there is no title to show: read-only mode then puts the value in the title,
// and edit mode returns the bare text field. An object member whose name is empty is drawn the
// same way.
ui::ControlPtr DataPeek::leaf(const std::string& key, const Value& value) const {
    const std::string shown = format_json_leaf(value);
    if (read_only) {
        if (!key.empty()) {
            return ui::ListTile::make({.dense = dense,
                                       .title = ui::Text::make({.value = key, .weight = ui::FontWeight::W_500}),
                                       .subtitle = ui::Text::make({.value = shown, .selectable = true})});
        }
        return ui::ListTile::make({.dense = dense, .title = ui::Text::make({.value = shown, .weight = "w400"})});
    }
    auto field = ui::TextField::make({.value = shown, .dense = dense});
    if (key.empty()) return field;
    return ui::ListTile::make(
        {.dense = dense, .title = ui::Text::make({.value = key, .weight = ui::FontWeight::W_500}), .subtitle = field});
}

}  // namespace tessal::views::controls::display::datapeek
