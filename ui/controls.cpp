/*
 * Builds the JSON values that controls take as properties, converts the small value structs to and
 * from JSON, and carries out the calls of the controls that have methods. Each method packs its
 * arguments, if it has any, into a JSON object, awaits invoke() with the method's name and, where
 * it returns something, hands on or unpacks the reply. The methods returning an optional read a
 * reply of another kind as nullopt. Nothing here catches, so an exception from invoke() reaches
 * the awaiting caller.
 */
#include "ui/controls.hpp"

#include "core/text.hpp"

namespace tessal::ui {

namespace padding {
json all(double v) { return only(v, v, v, v); }
// Each amount goes in full on both sides: symmetric(16, 8) gives left 16, top 8, right 16, bottom
// 8, so 32 across.
json symmetric(double horizontal, double vertical) { return only(horizontal, vertical, horizontal, vertical); }
json only(double left, double top, double right, double bottom) {
    return {{"left", left}, {"top", top}, {"right", right}, {"bottom", bottom}};
}
}  // namespace padding

namespace alignment {
json at(double x, double y) { return {{"x", x}, {"y", y}}; }
}  // namespace alignment

namespace border {
json side(double width, const std::string& color) { return {{"width", width}, {"color", color}}; }
json all(double width, const std::string& color) {
    auto s = side(width, color);
    return {{"left", s}, {"top", s}, {"right", s}, {"bottom", s}};
}
json only(std::optional<json> left, std::optional<json> top, std::optional<json> right, std::optional<json> bottom) {
    // Starts as an object so that four unset sides give {} and not null.
    json b = json::object();
    if (left) b["left"] = *left;
    if (top) b["top"] = *top;
    if (right) b["right"] = *right;
    if (bottom) b["bottom"] = *bottom;
    return b;
}
}  // namespace border

namespace border_radius {
json all(double r) { return only(r, r, r, r); }
json only(double top_left, double top_right, double bottom_left, double bottom_right) {
    return {
        {"top_left", top_left}, {"top_right", top_right}, {"bottom_left", bottom_left}, {"bottom_right", bottom_right}};
}
}  // namespace border_radius

void to_json(json& j, const TextStyle& t) {
    j = json::object();
    if (t.size) j["size"] = *t.size;
    if (t.weight) j["weight"] = *t.weight;
    if (t.color) j["color"] = *t.color;
    if (t.italic) j["italic"] = *t.italic;
    if (t.font_family) j["font_family"] = *t.font_family;
}
void from_json(const json& j, TextStyle& t) {
    // Clears first, so a reused target keeps nothing from before and a j that is not an object
    // leaves the whole style unset.
    t = {};
    if (!j.is_object()) return;
    // contains() has to come first, because operator[] on a const json must not be given a missing
    // key. A member of another type is skipped: a weight sent as the number 700 stays unset.
    if (j.contains("size") && j["size"].is_number()) t.size = j["size"].get<double>();
    if (j.contains("weight") && j["weight"].is_string()) t.weight = j["weight"].get<std::string>();
    if (j.contains("color") && j["color"].is_string()) t.color = j["color"].get<std::string>();
    if (j.contains("italic") && j["italic"].is_boolean()) t.italic = j["italic"].get<bool>();
    if (j.contains("font_family") && j["font_family"].is_string()) t.font_family = j["font_family"].get<std::string>();
}

void to_json(json& j, const DropdownOption& o) { j = {{"key", o.key}, {"text", o.text}}; }
void from_json(const json& j, DropdownOption& o) {
    o.key = j.value("key", "");
    // Relies on the key read just above: {"key": "de"} alone gives the text "de".
    o.text = j.value("text", o.key);
}

void to_json(json& j, const InputFilter& f) {
    j = {{"regex_string", f.regex_string}, {"allow", f.allow}, {"replacement_string", f.replacement_string}};
}
void from_json(const json& j, InputFilter& f) {
    f.regex_string = j.value("regex_string", "");
    f.allow = j.value("allow", true);
    f.replacement_string = j.value("replacement_string", "");
}

asio::awaitable<void> TextField::focus() { co_await invoke("focus"); }
asio::awaitable<void> Dropdown::focus() { co_await invoke("focus"); }

// The options are taken by value because an asio coroutine does not start until it is awaited, by
// when a caller's temporary could be gone.
asio::awaitable<std::optional<std::vector<PickedFile>>> FilePicker::pick_files(PickFilesOptions options) {
    json args = {{"file_type", options.file_type},
                 {"allowed_extensions", options.allowed_extensions},
                 {"allow_multiple", options.allow_multiple},
                 {"with_data", options.with_data}};
    if (options.dialog_title) args["dialog_title"] = *options.dialog_title;
    json v = co_await invoke("pick_files", args);
    // An empty array passes this test and gives an engaged, empty vector, not nullopt.
    if (!v.is_array()) co_return std::nullopt;
    std::vector<PickedFile> files;
    for (auto& f : v) {
        PickedFile p;
        p.name = f.value("name", "");
        if (f.contains("path") && f["path"].is_string()) p.path = f["path"].get<std::string>();
        // The type of the default decides what value() returns; a plain 0 would read the size as
        // an int, too small from 2 GiB up.
        p.size = f.value("size", std::int64_t{0});
        if (f.contains("bytes") && f["bytes"].is_string())
            p.bytes = core::text::base64_decode_lenient(f["bytes"].get<std::string>());
        files.push_back(std::move(p));
    }
    co_return files;
}

asio::awaitable<std::optional<std::string>> FilePicker::save_file(SaveFileOptions options) {
    json args = {{"file_type", options.file_type}, {"allowed_extensions", options.allowed_extensions}};
    if (options.dialog_title) args["dialog_title"] = *options.dialog_title;
    if (options.file_name) args["file_name"] = *options.file_name;
    if (options.src_bytes) args["src_bytes"] = core::text::base64_encode(*options.src_bytes);
    if (options.src_log_file) args["src_log_file"] = *options.src_log_file;
    if (options.src_size) args["src_size"] = *options.src_size;
    json v = co_await invoke("save_file", args);
    // The type test guards get(), which throws on anything but a string.
    if (v.is_string() && !v.get<std::string>().empty()) co_return v.get<std::string>();
    co_return std::nullopt;
}

asio::awaitable<json> WebView::run_javascript(std::string js) {
    // The double braces make an object with one member; {"value", js} alone would be an array of
    // two strings.
    json args = {{"value", js}};
    co_return co_await invoke("run_javascript", args);
}
asio::awaitable<void> WebView::reload() { co_await invoke("reload"); }
asio::awaitable<void> WebView::load_request(std::string url) {
    json args = {{"url", url}};
    co_await invoke("load_request", args);
}
asio::awaitable<void> WebView::clear_cache() { co_await invoke("clear_cache"); }
asio::awaitable<void> WebView::open_devtools() { co_await invoke("open_devtools"); }
asio::awaitable<std::optional<std::string>> WebView::get_current_url() {
    json v = co_await invoke("get_current_url");
    if (v.is_string()) co_return v.get<std::string>();
    co_return std::nullopt;
}
asio::awaitable<void> WebView::go_back() { co_await invoke("go_back"); }
asio::awaitable<void> WebView::go_forward() { co_await invoke("go_forward"); }

}  // namespace tessal::ui
