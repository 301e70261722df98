#pragma once
// The UI protocol: JSON messages between the logic and a UI client, one JSON
// object per message, each with an "op". This header is the one place that
// says what they are.
//
// Ids: the logic numbers every control (positive integers); id 0 is the page.
// The client never invents a control.
//
// A control descriptor (in "add"):
//   {"id":N, "type":"TextField", "props":{…}, "events":["change",…],
//    "slots":{"controls":[<descriptor or id>,…], "content":[…], …}}
// A slot entry that is a bare id names a control the client already has: it is
// moved to that place. Placing a control in a slot always takes it out of the
// slot it was in. "events" lists the events the logic handles (the client may
// skip the others; state changes are reported whatever the list says).
//
// Logic → client
//   {"op":"add", "control":<descriptor>}
//       Creates the subtree. A new control is not shown until a slot of a
//       shown control (or of the page) lists it, in the same update.
//   {"op":"patch", "id":N, "props":{changed…}, "events":[…], "slots":{"name":[ids]}}
//       Changed properties only; null removes a property. "events" and each
//       slot list are given whole, and only when they changed. A control left
//       out of a new slot list stays alive, unplaced, until a "remove" or a
//       later placement.
//   {"op":"page", "props":{changed page props}, "window":{changed window props},
//    "slots":{"views":[ids], "overlay":[ids], "dialogs":[ids],
//             "snack_bar":[ids], "services":[ids]}}
//       Page props: title, route, bgcolor, padding, theme, dark_theme,
//       theme_mode, fonts, …; window props: width, height, min_/max_ sizes,
//       left, top, resizable, maximizable, maximized, minimized, opacity,
//       visible, skip_task_bar, prevent_close, icon, title.
//   {"op":"remove", "ids":[N,…]}
//       Destroys the controls and whatever is still in their slots.
//   {"op":"invoke", "id":N, "method":"run_javascript", "args":{…}, "call":C}
//       A method of a control (id 0: of the page or window). "call" is absent
//       for fire-and-forget methods, which get no result.
//
// Messages of one update come in this order: adds, patches and the page
// message, removes.
//
// Client → logic
//   {"op":"ready", "page":{"platform":"linux", "web":false, "width":W,
//    "height":H, "route":"/", "window":{…}}}
//       First message of a client; the page entry runs after it.
//   {"op":"event", "id":N, "name":"change", "data":…, "props":{…}}
//       A control event. "props" carries state the user changed on the client
//       (a field's value, a dropdown's value, a dialog's "open"); the logic
//       takes it as already shown, so it is not sent back.
//   {"op":"page_event", "name":"resized"|"route_change"|"view_pop"|"window_event",
//    "data":{…}, "props":{…}, "window":{…}}
//       resized: {"width","height"}; route_change: {"route"};
//       view_pop: {"id": view id}; window_event: {"type": "close"|"maximize"|
//       "unmaximize"|"minimize"|"restore"|"resized"|"moved"|…}. "props" and
//       "window" carry the page and window state that changed with it.
//   {"op":"result", "call":C, "value":…}  or  {"op":"result", "call":C, "error":"…"}
//
// Methods (args → value)
//   control WebView*:  run_javascript {"value":js} → the script's value;
//       load_request {"url"}; reload; clear_cache; open_devtools;
//       get_current_url → text; go_back; go_forward
//   control FilePicker: pick_files {"dialog_title","file_type",
//       "allowed_extensions","allow_multiple","with_data"} → null (cancelled)
//       or [{"name","path","size","bytes": base64 or absent}];
//       save_file {"dialog_title","file_name","file_type","allowed_extensions",
//       "src_bytes": base64} → the path written, or null (cancelled); the
//       client writes src_bytes there itself. With "src_log_file" (the path
//       of one of the station's log files, nothing else) and "src_size" in
//       place of src_bytes the client copies that many bytes of it there,
//       off its UI thread, and answers once every byte is in.
//   control TextField, Dropdown: focus
//   page (id 0): launch_url {"url","web_window_name"}; set_clipboard {"value"};
//       get_clipboard → text or null; window_center; window_to_front;
//       window_destroy; window_wait_until_ready_to_show; warm_web_engine (the
//       next web view's engine started ahead, where the client can)
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessal::ui::protocol {

using json = nlohmann::json;

inline constexpr int PAGE_ID = 0;

namespace op {
inline constexpr const char* ADD = "add";
inline constexpr const char* PATCH = "patch";
inline constexpr const char* PAGE = "page";
inline constexpr const char* REMOVE = "remove";
inline constexpr const char* INVOKE = "invoke";
inline constexpr const char* READY = "ready";
inline constexpr const char* EVENT = "event";
inline constexpr const char* PAGE_EVENT = "page_event";
inline constexpr const char* RESULT = "result";
}  // namespace op

// Compact JSON text of a message (UTF-8 kept as it is; no raw line feeds, so
// line-based carriers can frame it).
std::string encode(const json& msg);
// Parses one message; throws std::invalid_argument when it is not a JSON
// object with a text "op".
json decode(std::string_view text);

// Client → logic builders.
json ready(const json& page_facts);
json event(int id, std::string_view name, json data = nullptr, json props = nullptr);
// The text of an event message whose data is JSON text already (one value,
// no raw line feed), put in as it is: what encode(event(...)) gives for it.
std::string event_text(int id, std::string_view name, std::string_view data_json);
json page_event(std::string_view name, json data = json::object(), json props = nullptr, json window = nullptr);
json result(int call, json value);
json error_result(int call, std::string_view error);

}  // namespace tessal::ui::protocol
