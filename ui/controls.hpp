/*
 * Builds the control classes from lists of their members. A control's list is expanded into the
 * fields of Options, into the calls in apply() that copy the set options to the control, and into
 * getters and setters. make() creates the control under a shared_ptr and only then runs apply().
 * Options and setters both end in the base Control's set, on, set_child and set_slot, keyed by the
 * member's name as text, so renaming a list entry also changes that key. The string constants and
 * JSON helpers supply field values; the picker structs carry FilePicker's arguments and results.
 */
#pragma once
// The typed controls. Each is built from an Options struct with designated
// initializers (fields in declaration order: the control's own properties,
// its events, its slots, then the common ones) and offers a typed getter and
// setter per property (`value()`, `set_value(…)`), per event (`on_click()`,
// `set_on_click(…)`) and per slot (`controls()`, `set_controls(…)`):
//
//   auto hi = ui::Text::make({.value = "Hi", .size = 14});
//   auto ok = ui::FilledButton::make({.text = "OK", .on_click = [](ui::Event&) {}});
//   auto col = ui::Column::make({.spacing = 8, .controls = {hi, ok}});
//
// With g++ 12, build an options struct that holds string literals in a local
// before a co_await rather than inside the awaited call's argument list (the
// compiler rejects the braced temporary there: "array used as initializer").
//
// Colours are "#RRGGBB", "#AARRGGBB" or a theme role of ui::Colors; icons are
// Material icon names (ui::Icons). Paddings, margins, borders and alignments
// are JSON values made with the helpers below.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ui/control.hpp"

namespace tessal::ui {

// ---------------------------------------------------------------------------
// Values

namespace Colors {
// The colour fields are std::string, which lets them take these as well as hex colours, but also
// means that a misspelt role compiles. A getter such as bgcolor() returns an optional string, so
// comparing it with one of these constants compares the text and gives false while the property is
// unset. Comparing two of the constants with == compares addresses instead.
inline constexpr const char* PRIMARY = "primary";
inline constexpr const char* ON_PRIMARY = "on_primary";
inline constexpr const char* SECONDARY = "secondary";
// The Windows header wingdi.h defines macros named ERROR and TRANSPARENT, which would replace
// these two names. Code that needs both headers has to include this one first or undefine the
// macros before it.
inline constexpr const char* ERROR = "error";
inline constexpr const char* SURFACE = "surface";
inline constexpr const char* ON_SURFACE = "on_surface";
inline constexpr const char* ON_SURFACE_VARIANT = "on_surface_variant";
inline constexpr const char* OUTLINE = "outline";
inline constexpr const char* OUTLINE_VARIANT = "outline_variant";
inline constexpr const char* ON_SECONDARY = "on_secondary";
inline constexpr const char* SECONDARY_CONTAINER = "secondary_container";
inline constexpr const char* ON_SECONDARY_CONTAINER = "on_secondary_container";
inline constexpr const char* PRIMARY_CONTAINER = "primary_container";
inline constexpr const char* ON_PRIMARY_CONTAINER = "on_primary_container";
inline constexpr const char* ON_ERROR = "on_error";
inline constexpr const char* ERROR_CONTAINER = "error_container";
inline constexpr const char* ON_ERROR_CONTAINER = "on_error_container";
inline constexpr const char* SURFACE_CONTAINER_LOWEST = "surface_container_lowest";
inline constexpr const char* SURFACE_CONTAINER_LOW = "surface_container_low";
inline constexpr const char* SURFACE_CONTAINER = "surface_container";
inline constexpr const char* SURFACE_CONTAINER_HIGH = "surface_container_high";
inline constexpr const char* SURFACE_CONTAINER_HIGHEST = "surface_container_highest";
inline constexpr const char* TRANSPARENT = "transparent";
}  // namespace Colors

namespace Icons {
// An icon that is not listed can be given as a string of its own, since the icon fields are
// std::string and the generated code passes the text on unchecked.
inline constexpr const char* APPS = "apps";
inline constexpr const char* CHECK = "check";
inline constexpr const char* COLOR_LENS_OUTLINED = "color_lens_outlined";
inline constexpr const char* DEVICES = "devices";
inline constexpr const char* DEVICES_OTHER_OUTLINED = "devices_other_outlined";
inline constexpr const char* HOME = "home";
inline constexpr const char* HOME_OUTLINED = "home_outlined";
inline constexpr const char* INFO_OUTLINE = "info_outline";
inline constexpr const char* LOGOUT = "logout";
inline constexpr const char* MISCELLANEOUS_SERVICES = "miscellaneous_services";
inline constexpr const char* MISCELLANEOUS_SERVICES_OUTLINED = "miscellaneous_services_outlined";
inline constexpr const char* SETTINGS = "settings";
inline constexpr const char* SETTINGS_OUTLINED = "settings_outlined";
inline constexpr const char* CLOSE = "close";
inline constexpr const char* DARK_MODE_OUTLINED = "dark_mode_outlined";
inline constexpr const char* DELETE_OUTLINE = "delete_outline";
inline constexpr const char* DOWNLOAD_OUTLINED = "download_outlined";
inline constexpr const char* HTTP = "http";
inline constexpr const char* LIST = "list";
inline constexpr const char* LOCK_OUTLINE = "lock_outline";
inline constexpr const char* MANAGE_ACCOUNTS_OUTLINED = "manage_accounts_outlined";
inline constexpr const char* PERSON_ADD = "person_add";
inline constexpr const char* SEARCH = "search";
inline constexpr const char* SORT = "sort";
inline constexpr const char* STORAGE = "storage";
inline constexpr const char* SWITCH_ACCOUNT = "switch_account";
inline constexpr const char* TRANSLATE = "translate";
inline constexpr const char* UPLOAD_FILE_OUTLINED = "upload_file_outlined";
inline constexpr const char* WARNING_AMBER_OUTLINED = "warning_amber_outlined";
inline constexpr const char* WB_SUNNY_OUTLINED = "wb_sunny_outlined";
}  // namespace Icons

namespace ResponsiveRowBreakpoint {
// ResponsiveRow's breakpoints and the common col property are raw JSON, so the compiler checks
// neither their keys nor their shape. Using these constants as keys at least turns a typing slip
// into a compile error.
inline constexpr const char* XS = "xs";
inline constexpr const char* SM = "sm";
inline constexpr const char* MD = "md";
inline constexpr const char* LG = "lg";
inline constexpr const char* XL = "xl";
inline constexpr const char* XXL = "xxl";
}  // namespace ResponsiveRowBreakpoint
namespace TextCapitalization {
inline constexpr const char* NONE = "none";
inline constexpr const char* CHARACTERS = "characters";
inline constexpr const char* WORDS = "words";
inline constexpr const char* SENTENCES = "sentences";
}  // namespace TextCapitalization
namespace MainAxisAlignment {
// START, END and CENTER are the same text here and in CrossAxisAlignment, but the three space_
// values exist only in this set and STRETCH only in the other. Column and Row take both of their
// alignments as plain strings, so a value from the wrong set still compiles.
inline constexpr const char* START = "start";
inline constexpr const char* END = "end";
inline constexpr const char* CENTER = "center";
inline constexpr const char* SPACE_BETWEEN = "space_between";
inline constexpr const char* SPACE_AROUND = "space_around";
inline constexpr const char* SPACE_EVENLY = "space_evenly";
}  // namespace MainAxisAlignment
namespace CrossAxisAlignment {
inline constexpr const char* START = "start";
inline constexpr const char* END = "end";
inline constexpr const char* CENTER = "center";
inline constexpr const char* STRETCH = "stretch";
}  // namespace CrossAxisAlignment
namespace ScrollMode {
inline constexpr const char* AUTO = "auto";
inline constexpr const char* ALWAYS = "always";
inline constexpr const char* ADAPTIVE = "adaptive";
inline constexpr const char* HIDDEN = "hidden";
}  // namespace ScrollMode
namespace TextOverflow {
inline constexpr const char* CLIP = "clip";
inline constexpr const char* ELLIPSIS = "ellipsis";
inline constexpr const char* FADE = "fade";
inline constexpr const char* VISIBLE = "visible";
}  // namespace TextOverflow
namespace TextAlign {
inline constexpr const char* LEFT = "left";
inline constexpr const char* RIGHT = "right";
inline constexpr const char* CENTER = "center";
inline constexpr const char* JUSTIFY = "justify";
}  // namespace TextAlign
namespace FontWeight {
inline constexpr const char* NORMAL = "normal";
// The underscore is only in the C++ name: W_500 is the text "w500". Both Text's weight and
// TextStyle's weight are strings, and reading a TextStyle from JSON ignores a weight given as a
// number, so 500 is no substitute for this constant.
inline constexpr const char* W_500 = "w500";
inline constexpr const char* W_600 = "w600";
inline constexpr const char* BOLD = "bold";
}  // namespace FontWeight
namespace ImageFit {
inline constexpr const char* CONTAIN = "contain";
inline constexpr const char* COVER = "cover";
inline constexpr const char* FILL = "fill";
inline constexpr const char* FIT_WIDTH = "fit_width";
inline constexpr const char* FIT_HEIGHT = "fit_height";
inline constexpr const char* NONE = "none";
inline constexpr const char* SCALE_DOWN = "scale_down";
}  // namespace ImageFit
namespace KeyboardType {
inline constexpr const char* TEXT = "text";
inline constexpr const char* NUMBER = "number";
inline constexpr const char* EMAIL = "email";
inline constexpr const char* URL = "url";
inline constexpr const char* PHONE = "phone";
// Unrelated to TextField's password property as far as the generated code goes: they are two
// separate fields, and setting one does not set the other.
inline constexpr const char* VISIBLE_PASSWORD = "visible_password";
}  // namespace KeyboardType
namespace InputBorder {
// TextField and Dropdown take their border as a string such as these, whereas Container and
// DataTable have a border property of the same name that is JSON as built by border::all or
// border::only. Moving a setting from one kind of control to the other therefore means changing
// its type too.
inline constexpr const char* NONE = "none";
inline constexpr const char* OUTLINE = "outline";
inline constexpr const char* UNDERLINE = "underline";
}  // namespace InputBorder
namespace PopupMenuPosition {
inline constexpr const char* OVER = "over";
inline constexpr const char* UNDER = "under";
}  // namespace PopupMenuPosition
namespace ClipBehavior {
inline constexpr const char* NONE = "none";
inline constexpr const char* HARD_EDGE = "hard_edge";
inline constexpr const char* ANTI_ALIAS = "anti_alias";
}  // namespace ClipBehavior
namespace DataColumnSize {
// A data column has three separate width inputs: size, a string such as these, and the numbers
// fixed_width and relative_width. make() passes on each one that is set and does not choose
// between them.
inline constexpr const char* S = "s";
inline constexpr const char* M = "m";
inline constexpr const char* L = "l";
}  // namespace DataColumnSize
namespace NavigationRailLabelType {
// NONE is a value like the others and is handed to the control. Leaving label_type unset is
// different: make() then does not touch the property.
inline constexpr const char* NONE = "none";
inline constexpr const char* SELECTED = "selected";
inline constexpr const char* ALL = "all";
}  // namespace NavigationRailLabelType
namespace FilePickerFileType {
// ANY is the starting value in both picker option structs. The picker methods send the file type
// and the allowed extensions side by side without checking one against the other, so listing
// extensions does not switch the type to CUSTOM by itself.
inline constexpr const char* ANY = "any";
inline constexpr const char* MEDIA = "media";
inline constexpr const char* IMAGE = "image";
inline constexpr const char* VIDEO = "video";
inline constexpr const char* AUDIO = "audio";
inline constexpr const char* CUSTOM = "custom";
}  // namespace FilePickerFileType

// {"left","top","right","bottom"}
namespace padding {
json all(double v);
// With one argument only the horizontal sides are padded: symmetric(16) gives left and right 16,
// top and bottom 0. The result carries all four sides, so an omitted side is sent as 0 and not as
// unset.
json symmetric(double horizontal = 0, double vertical = 0);
// The arguments go by position, so padding at the bottom alone is only(0, 0, 0, 8), with the zeros
// before it spelled out. A bare only() gives four zeros, which is a value that gets sent, unlike a
// padding field left unset.
json only(double left = 0, double top = 0, double right = 0, double bottom = 0);
}  // namespace padding
// {"x","y"} from -1 to 1.
namespace alignment {
// y grows downwards, so at(1, -1) is the top right corner and at(-1, 1) the bottom left, neither
// of which has a constant below. Numbers outside the range are passed on without clamping.
json at(double x, double y);
// These constants allocate, so they cannot be constexpr and are built at program start; a static
// defined after this include in the same source file may use them. They suit the alignment of
// Container and Stack, which is JSON. Column, Row and ResponsiveRow also have an alignment, but
// theirs is a string from MainAxisAlignment.
inline const json CENTER = {{"x", 0.0}, {"y", 0.0}};
inline const json TOP_LEFT = {{"x", -1.0}, {"y", -1.0}};
inline const json TOP_CENTER = {{"x", 0.0}, {"y", -1.0}};
inline const json CENTER_LEFT = {{"x", -1.0}, {"y", 0.0}};
inline const json CENTER_RIGHT = {{"x", 1.0}, {"y", 0.0}};
inline const json BOTTOM_CENTER = {{"x", 0.0}, {"y", 1.0}};
}  // namespace alignment
// {"top":side,"right":side,"bottom":side,"left":side}, side {"width","color"}
namespace border {
// Writes the same side four times, so changing one edge later means editing that member of the
// returned JSON or building the border with only().
json all(double width, const std::string& color);
// There are no default arguments, so each side needs a value or std::nullopt, in the order left,
// top, right, bottom. A line below alone is only(std::nullopt, std::nullopt, std::nullopt, side(1,
// "outline")), which gives an object with the single member "bottom".
json only(std::optional<json> left, std::optional<json> top, std::optional<json> right, std::optional<json> bottom);
// Also useful by itself: DataTable's horizontal_lines and Checkbox's border_side take a single
// side, where the result of all() would have one level too many.
json side(double width, const std::string& color);
}  // namespace border
// {"top_left","top_right","bottom_left","bottom_right"}
namespace border_radius {
// Container, Image, ProgressBar and DataTable hold border_radius as JSON, while TextField and
// Dropdown hold a plain double. A bare 8 compiles for both, but in a JSON field it stays the
// number 8 and does not become the four corners that all(8) writes.
json all(double r);
// The corners run row by row, not clockwise: the third argument is the bottom left. Rounding only
// the two top corners is only(8, 8, 0, 0), and rounding only the left side is only(8, 0, 8, 0).
json only(double top_left, double top_right, double bottom_left, double bottom_right);
}  // namespace border_radius

// {"size","weight","color","italic","font_family"}; unset members are left to the theme.
struct TextStyle {
    // to_json tests whether a member is set, not what it holds, so false and 0 are written. A
    // style of {.size = 14, .italic = false} becomes {"size": 14.0, "italic": false}, with no
    // trace of the other three members.
    std::optional<double> size{};
    std::optional<std::string> weight{};
    std::optional<std::string> color{};
    std::optional<bool> italic{};
    std::optional<std::string> font_family{};
    // Compares the optionals themselves: an unset colour differs from one that holds an empty
    // string, and an unset italic differs from false, even if both look the same on screen.
    bool operator==(const TextStyle&) const = default;
};
// The JSON library finds this function through the namespace of TextStyle when the property macros
// write json(*o.name). It has to stay in this namespace and be declared before controls such as
// TextField use the type. The same holds for the conversions of DropdownOption and InputFilter
// below.
void to_json(json& j, const TextStyle& t);
// Tolerant by design of its checks: a member that is missing or has the wrong type ends up unset,
// and null or an array gives a style with nothing set. It does not report that something was
// dropped, so a caller cannot tell a bad style from an empty one.
void from_json(const json& j, TextStyle& t);

struct DropdownOption {
    // This is what Dropdown's value refers to, not the text. Nothing here checks that keys are
    // present or differ from one another, so whoever fills the list has to see to it.
    std::string key{};
    // The fallback to the key exists only when reading JSON. An option built in C++ as {.key =
    // "de"} keeps an empty text, and to_json writes it that way, so set both members.
    std::string text{};
    bool operator==(const DropdownOption&) const = default;
};
// Writes both members whatever they hold. A whole DropdownOptions vector becomes an array of such
// objects, because the JSON library applies this function to each element.
void to_json(json& j, const DropdownOption& o);
// Stricter than the TextStyle reader: a default is used only for a member that is absent. A member
// of the wrong type, null included, throws, and so does a j that is not an object.
void from_json(const json& j, DropdownOption& o);
using DropdownOptions = std::vector<DropdownOption>;

// What is let through while typing: allow=true keeps the parts of the typed
// text that match regex_string; allow=false replaces them.
struct InputFilter {
    // Carried as text only. Nothing here compiles the expression, so a malformed one is not
    // noticed when the filter is built or converted.
    std::string regex_string{};
    // from_json uses the same default when "allow" is missing. Change the two together, or a
    // filter built in C++ and one read from JSON would behave differently with the same members
    // left out.
    bool allow = true;
    // By the rule above, with regex_string "[0-9]" and allow = false a replacement of "-" turns
    // the typed "a1b2" into "a-b-". With allow = true the same expression keeps "12".
    std::string replacement_string{};
    bool operator==(const InputFilter&) const = default;
};
void to_json(json& j, const InputFilter& f);
// Missing members take their defaults, so {"regex_string": "[0-9]"} reads as a filter with allow =
// true. Like the DropdownOption reader, it throws on members of the wrong type.
void from_json(const json& j, InputFilter& f);

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Generation of the typed classes.
//
// A list names each member as F(kind, type, name): kind P a property, E an
// event (name without "on_"), S a slot holding one control, L a slot holding
// a list.

#define TESSAL_UI_FIELD(kind, T, name) TESSAL_UI_FIELD_##kind(T, name)
// An F(P, …) entry's position counts: it fixes the field's place in Options, and C++ rejects
// designated initializers out of declaration order, so moving an entry can break callers. A list
// cannot reuse a name from TESSAL_UI_COMMON, since Options would declare it twice; ProgressBar's
// bar_height sits beside the common height. T is a single macro argument, so a type with a comma
// in it, such as std::map<int, int>, needs an alias first.
#define TESSAL_UI_FIELD_P(T, name) std::optional<T> name{};
// T is ignored, which is why event and slot entries pass _ for it. The on_ prefix keeps events
// apart from other members: SnackBar lists both a property and an event called action, which
// become the fields action and on_action. An entry written with the prefix would come out as
// on_on_click.
#define TESSAL_UI_FIELD_E(T, name) ::tessal::ui::Handler on_##name{};
// A null pointer already means "not given", so there is no optional around it. The field holds a
// pointer and not a copy of the child: passing one Options to make() twice offers the very same
// child control to both parents.
#define TESSAL_UI_FIELD_S(T, name) ::tessal::ui::ControlPtr name{};
// An empty vector stands for "not given", so Options cannot tell a list that was left out from one
// written as {}. Null entries are not filtered out here; the vector goes on as it is.
#define TESSAL_UI_FIELD_L(T, name) std::vector<::tessal::ui::ControlPtr> name{};

// Pastes the kind letter onto the macro's name: F(P, double, spacing) becomes
// TESSAL_UI_APPLY_P(double, spacing). A letter without such a macro does not compile, and a new
// kind needs a FIELD, an APPLY and an ACCESSOR macro of its own. The bodies below refer to the
// options as o, so the parameter of apply() has to keep that name.
#define TESSAL_UI_APPLY(kind, T, name) TESSAL_UI_APPLY_##kind(T, name)
// Tests that the optional holds something, not what it holds, so .disabled = false and .spacing =
// 0 are passed on. An optional that holds a JSON null counts as set too, which is how make() can
// give NavigationRail a null selected_index. The parentheses matter where T is JSON already:
// json{x} could wrap the value in a one-element array, while json(x) copies it.
#define TESSAL_UI_APPLY_P(T, name) \
    if (o.name) set(#name, ::tessal::ui::json(*o.name));
// The key is the bare event name, so a handler given as .on_click is registered as on("click", …),
// the same key the getter and setter use. Since o is const the handler cannot be moved out, and
// the caller may use the same Options for another control.
#define TESSAL_UI_APPLY_E(T, name) \
    if (o.on_##name) on(#name, o.on_##name);
// A null child causes no call, so make() does not clear a slot. To empty one later, pass a null
// pointer to the setter, which does call set_child.
#define TESSAL_UI_APPLY_S(T, name) \
    if (o.name) set_child(#name, o.name);
// The calls run in the order of the list, with the common properties last: for a View, controls is
// filled before appbar and navigation_bar, and all three before key or visible is set. An empty
// vector is skipped, which makes no difference on a control that was just created.
#define TESSAL_UI_APPLY_L(T, name) \
    if (!o.name.empty()) set_slot(#name, o.name);

// A subtype expands this only for its own entries. WebViewLinux inherits url() and set_url() from
// WebView, yet its Options and its apply() repeat the url entry, because its Options is a separate
// struct and not derived from WebView's. A WebView::Options therefore cannot be passed to
// WebViewLinux::make().
#define TESSAL_UI_ACCESSOR(kind, T, name) TESSAL_UI_ACCESSOR_##kind(T, name)
// The getter returns a copy, so changing the result does not change the control; the new value has
// to go back through the setter. Passing nullopt to the setter is not the same as leaving an
// option out: make() skips an unset option, whereas the setter calls set with a JSON null. For a
// property whose type is JSON, nullopt and a JSON null thus arrive as the same thing.
#define TESSAL_UI_ACCESSOR_P(T, name)                          \
    std::optional<T> name() const { return get_as<T>(#name); } \
    void set_##name(std::optional<T> v) { set(#name, v ? ::tessal::ui::json(*v) : ::tessal::ui::json()); }
// The prefix also keeps events clear of methods: TextField has an event focus, read with
// on_focus(), and a method focus() that asks the client to move the focus. The setter hands over
// whatever it gets, an empty handler included, whereas apply() skips an empty one.
#define TESSAL_UI_ACCESSOR_E(T, name)                                  \
    ::tessal::ui::Handler on_##name() const { return handler(#name); } \
    void set_on_##name(::tessal::ui::Handler h) { on(#name, std::move(h)); }
// The getter returns the base type, so reaching a member of the concrete control, such as a Text's
// value(), takes a std::dynamic_pointer_cast or a pointer kept from make(). The setter uses the
// same set_child as apply(), so it has the same need for a control that a shared_ptr already owns.
#define TESSAL_UI_ACCESSOR_S(T, name)                              \
    ::tessal::ui::ControlPtr name() const { return child(#name); } \
    void set_##name(::tessal::ui::ControlPtr c) { set_child(#name, std::move(c)); }
// The getter returns a vector by value. Adding to it leaves the control as it was, so the way to
// append is to take the vector, push the new child and pass the whole of it to the setter. The
// entries point at the actual children, so a change made through one of them does reach the
// control. Unlike apply(), the setter also passes on an empty vector, which is how a list is
// emptied.
#define TESSAL_UI_ACCESSOR_L(T, name)                                          \
    std::vector<::tessal::ui::ControlPtr> name() const { return slot(#name); } \
    void set_##name(std::vector<::tessal::ui::ControlPtr> v) { set_slot(#name, std::move(v)); }

// Properties every control has.
#define TESSAL_UI_COMMON(F)          \
    F(P, std::string, key)           \
    F(P, bool, visible)              \
    F(P, bool, disabled)             \
    F(P, std::string, tooltip)       \
    F(P, ::tessal::ui::json, expand) \
    F(P, double, width)              \
    F(P, double, height)             \
    F(P, double, opacity)            \
    F(P, ::tessal::ui::json, col)    \
    F(P, double, left)               \
    F(P, double, top)                \
    F(P, double, right)              \
    F(P, double, bottom)

// Name: the C++ class; type_name: the client's control type.
#define TESSAL_UI_CONTROL(Name, type_name, LIST, ...)                                \
    class Name : public ::tessal::ui::Control {                                      \
    public:                                                                          \
        static constexpr const char* TYPE = type_name;                               \
        struct Options {                                                             \
            LIST(TESSAL_UI_FIELD)                                                    \
            TESSAL_UI_COMMON(TESSAL_UI_FIELD)                                        \
        };                                                                           \
        Name() : ::tessal::ui::Control(TYPE) {}                                      \
        static std::shared_ptr<Name> make() { return std::make_shared<Name>(); }     \
        static std::shared_ptr<Name> make(const Options& o) {                        \
            auto p = std::make_shared<Name>();                                       \
            p->apply(o);                                                             \
            return p;                                                                \
        }                                                                            \
        LIST(TESSAL_UI_ACCESSOR)                                                     \
        TESSAL_UI_COMMON(TESSAL_UI_ACCESSOR)                                         \
        __VA_ARGS__                                                                  \
    protected:                                                                       \
        /* For subclasses that show themselves under another type name. */           \
        explicit Name(std::string type) : ::tessal::ui::Control(std::move(type)) {}  \
        /* Slots need the control owned by a shared_ptr: call after construction. */ \
        void apply(const Options& o) {                                               \
            LIST(TESSAL_UI_APPLY)                                                    \
            TESSAL_UI_COMMON(TESSAL_UI_APPLY)                                        \
        }                                                                            \
    };                                                                               \
    using Name##Ptr = std::shared_ptr<Name>;

// A subtype of Base whose options add OWN to Base's list.
#define TESSAL_UI_SUBCONTROL(Name, type_name, Base, BASE_LIST, OWN, ...)         \
    class Name : public Base {                                                   \
    public:                                                                      \
        static constexpr const char* TYPE = type_name;                           \
        struct Options {                                                         \
            BASE_LIST(TESSAL_UI_FIELD)                                           \
            OWN(TESSAL_UI_FIELD)                                                 \
            TESSAL_UI_COMMON(TESSAL_UI_FIELD)                                    \
        };                                                                       \
        Name() : Base(TYPE) {}                                                   \
        static std::shared_ptr<Name> make() { return std::make_shared<Name>(); } \
        static std::shared_ptr<Name> make(const Options& o) {                    \
            auto p = std::make_shared<Name>();                                   \
            p->apply(o);                                                         \
            return p;                                                            \
        }                                                                        \
        OWN(TESSAL_UI_ACCESSOR)                                                  \
        __VA_ARGS__                                                              \
    protected:                                                                   \
        explicit Name(std::string type) : Base(std::move(type)) {}               \
        void apply(const Options& o) {                                           \
            BASE_LIST(TESSAL_UI_APPLY)                                           \
            OWN(TESSAL_UI_APPLY)                                                 \
            TESSAL_UI_COMMON(TESSAL_UI_APPLY)                                    \
        }                                                                        \
    };                                                                           \
    using Name##Ptr = std::shared_ptr<Name>;

// ---------------------------------------------------------------------------
// Layout

#define TESSAL_UI_VIEW(F)                   \
    F(P, std::string, route)                \
    F(P, ::tessal::ui::json, padding)       \
    F(P, std::string, bgcolor)              \
    F(P, std::string, scroll)               \
    F(P, double, spacing)                   \
    F(P, std::string, vertical_alignment)   \
    F(P, std::string, horizontal_alignment) \
    F(L, _, controls)                       \
    F(S, _, appbar)                         \
    F(S, _, navigation_bar)
// Defines the class View, its Options and the alias ViewPtr. The list is passed by name without
// parentheses, so it expands only inside the class body, once for each macro applied to it. With
// View::make({.route = "/a", .controls = {x}}), apply() calls set("route", "/a") and then
// set_slot("controls", {x}), and touches nothing else. No semicolon follows because the macro ends
// with its own. A control without extra methods, like this one, simply leaves the last macro
// argument out.
TESSAL_UI_CONTROL(View, "View", TESSAL_UI_VIEW)

#define TESSAL_UI_COLUMN(F)                 \
    F(P, double, spacing)                   \
    F(P, std::string, alignment)            \
    F(P, std::string, horizontal_alignment) \
    F(P, std::string, scroll)               \
    F(P, bool, tight)                       \
    F(P, bool, wrap)                        \
    F(L, _, controls)
TESSAL_UI_CONTROL(Column, "Column", TESSAL_UI_COLUMN)

#define TESSAL_UI_ROW(F)                  \
    F(P, double, spacing)                 \
    F(P, std::string, alignment)          \
    F(P, std::string, vertical_alignment) \
    F(P, std::string, scroll)             \
    F(P, bool, tight)                     \
    F(P, bool, wrap)                      \
    F(L, _, controls)
TESSAL_UI_CONTROL(Row, "Row", TESSAL_UI_ROW)

#define TESSAL_UI_STACK(F)              \
    F(P, ::tessal::ui::json, alignment) \
    F(P, std::string, clip_behavior)    \
    F(L, _, controls)
TESSAL_UI_CONTROL(Stack, "Stack", TESSAL_UI_STACK)

#define TESSAL_UI_CONTAINER(F)              \
    F(P, std::string, bgcolor)              \
    F(P, ::tessal::ui::json, border)        \
    F(P, ::tessal::ui::json, border_radius) \
    F(P, ::tessal::ui::json, padding)       \
    F(P, ::tessal::ui::json, margin)        \
    F(P, ::tessal::ui::json, alignment)     \
    F(P, std::string, clip_behavior)        \
    F(P, bool, ink)                         \
    F(E, _, click)                          \
    F(E, _, hover)                          \
    F(E, _, size_change)                    \
    F(S, _, content)
TESSAL_UI_CONTROL(Container, "Container", TESSAL_UI_CONTAINER)

#define TESSAL_UI_RESPONSIVE_ROW(F)       \
    F(P, int, columns)                    \
    F(P, double, spacing)                 \
    F(P, double, run_spacing)             \
    F(P, std::string, alignment)          \
    F(P, std::string, vertical_alignment) \
    F(P, ::tessal::ui::json, breakpoints) \
    F(P, std::string, scroll)             \
    F(L, _, controls)
TESSAL_UI_CONTROL(ResponsiveRow, "ResponsiveRow", TESSAL_UI_RESPONSIVE_ROW)

#define TESSAL_UI_SAFE_AREA(F)                \
    F(P, ::tessal::ui::json, minimum_padding) \
    F(S, _, content)
TESSAL_UI_CONTROL(SafeArea, "SafeArea", TESSAL_UI_SAFE_AREA)

#define TESSAL_UI_DIVIDER(F)     \
    F(P, double, thickness)      \
    F(P, std::string, color)     \
    F(P, double, leading_indent) \
    F(P, double, trailing_indent)
TESSAL_UI_CONTROL(Divider, "Divider", TESSAL_UI_DIVIDER)
TESSAL_UI_CONTROL(VerticalDivider, "VerticalDivider", TESSAL_UI_DIVIDER)

// ---------------------------------------------------------------------------
// Display

#define TESSAL_UI_TEXT(F)         \
    F(P, std::string, value)      \
    F(P, double, size)            \
    F(P, std::string, weight)     \
    F(P, bool, italic)            \
    F(P, std::string, color)      \
    F(P, bool, selectable)        \
    F(P, int, max_lines)          \
    F(P, std::string, overflow)   \
    F(P, std::string, text_align) \
    F(P, std::string, font_family)
TESSAL_UI_CONTROL(Text, "Text", TESSAL_UI_TEXT)

#define TESSAL_UI_ICON(F)    \
    F(P, std::string, name)  \
    F(P, std::string, color) \
    F(P, double, size)
TESSAL_UI_CONTROL(Icon, "Icon", TESSAL_UI_ICON)

// src: a file path, an asset path or a URL; src_base64: the image bytes.
#define TESSAL_UI_IMAGE(F)                  \
    F(P, std::string, src)                  \
    F(P, std::string, src_base64)           \
    F(P, std::string, fit)                  \
    F(P, ::tessal::ui::json, border_radius) \
    F(P, std::string, color)                \
    F(S, _, error_content)
TESSAL_UI_CONTROL(Image, "Image", TESSAL_UI_IMAGE)

// foreground_image_src_base64: the picture's bytes; image_error fires when
// the picture cannot be shown (the content shows instead).
#define TESSAL_UI_CIRCLE_AVATAR(F)                 \
    F(P, std::string, foreground_image_src)        \
    F(P, std::string, foreground_image_src_base64) \
    F(P, std::string, background_image_src)        \
    F(P, std::string, bgcolor)                     \
    F(P, std::string, color)                       \
    F(P, double, radius)                           \
    F(E, _, image_error)                           \
    F(S, _, content)
TESSAL_UI_CONTROL(CircleAvatar, "CircleAvatar", TESSAL_UI_CIRCLE_AVATAR)

// value unset: indeterminate.
#define TESSAL_UI_PROGRESS_BAR(F) \
    F(P, double, value)           \
    F(P, std::string, color)      \
    F(P, std::string, bgcolor)    \
    F(P, double, bar_height)      \
    F(P, ::tessal::ui::json, border_radius)
TESSAL_UI_CONTROL(ProgressBar, "ProgressBar", TESSAL_UI_PROGRESS_BAR)

#define TESSAL_UI_PROGRESS_RING(F) \
    F(P, double, value)            \
    F(P, std::string, color)       \
    F(P, std::string, bgcolor)     \
    F(P, double, stroke_width)
TESSAL_UI_CONTROL(ProgressRing, "ProgressRing", TESSAL_UI_PROGRESS_RING)

// ---------------------------------------------------------------------------
// Buttons

#define TESSAL_UI_BUTTON(F)         \
    F(P, std::string, text)         \
    F(P, std::string, icon)         \
    F(P, std::string, icon_color)   \
    F(P, ::tessal::ui::json, style) \
    F(P, bool, autofocus)           \
    F(E, _, click)                  \
    F(E, _, long_press)             \
    F(E, _, hover)                  \
    F(S, _, content)
TESSAL_UI_CONTROL(TextButton, "TextButton", TESSAL_UI_BUTTON)
TESSAL_UI_CONTROL(FilledButton, "FilledButton", TESSAL_UI_BUTTON)
TESSAL_UI_CONTROL(OutlinedButton, "OutlinedButton", TESSAL_UI_BUTTON)
TESSAL_UI_CONTROL(ElevatedButton, "ElevatedButton", TESSAL_UI_BUTTON)

#define TESSAL_UI_ICON_BUTTON(F)      \
    F(P, std::string, icon)           \
    F(P, std::string, icon_color)     \
    F(P, double, icon_size)           \
    F(P, std::string, selected_icon)  \
    F(P, bool, selected)              \
    F(P, std::string, bgcolor)        \
    F(P, ::tessal::ui::json, style)   \
    F(P, ::tessal::ui::json, padding) \
    F(E, _, click)                    \
    F(S, _, content)
TESSAL_UI_CONTROL(IconButton, "IconButton", TESSAL_UI_ICON_BUTTON)

// ---------------------------------------------------------------------------
// Input

#define TESSAL_UI_FIELD_STYLE(F)              \
    F(P, std::string, border)                 \
    F(P, double, border_radius)               \
    F(P, std::string, border_color)           \
    F(P, std::string, focused_border_color)   \
    F(P, bool, filled)                        \
    F(P, std::string, fill_color)             \
    F(P, std::string, bgcolor)                \
    F(P, std::string, focused_bgcolor)        \
    F(P, std::string, color)                  \
    F(P, ::tessal::ui::json, content_padding) \
    F(P, double, text_size)

#define TESSAL_UI_TEXT_FIELD(F)                   \
    F(P, std::string, value)                      \
    F(P, std::string, label)                      \
    F(P, std::string, hint_text)                  \
    F(P, std::string, helper_text)                \
    F(P, std::string, error_text)                 \
    F(P, bool, password)                          \
    F(P, bool, can_reveal_password)               \
    F(P, bool, read_only)                         \
    F(P, bool, multiline)                         \
    F(P, int, min_lines)                          \
    F(P, int, max_lines)                          \
    F(P, int, max_length)                         \
    F(P, ::tessal::ui::InputFilter, input_filter) \
    F(P, std::string, prefix_icon)                \
    F(P, std::string, suffix_icon)                \
    F(P, std::string, prefix_text)                \
    F(P, std::string, suffix_text)                \
    F(P, std::string, keyboard_type)              \
    F(P, bool, autofocus)                         \
    F(P, bool, dense)                             \
    F(P, std::string, text_align)                 \
    F(P, std::string, cursor_color)               \
    F(P, std::string, capitalization)             \
    F(P, bool, autocorrect)                       \
    F(P, bool, enable_suggestions)                \
    F(P, ::tessal::ui::TextStyle, suffix_style)   \
    F(P, ::tessal::ui::TextStyle, prefix_style)   \
    TESSAL_UI_FIELD_STYLE(F)                      \
    F(E, _, change)                               \
    F(E, _, blur)                                 \
    F(E, _, submit)                               \
    F(E, _, focus)                                \
    F(S, _, prefix)                               \
    F(S, _, suffix)
TESSAL_UI_CONTROL(TextField, "TextField", TESSAL_UI_TEXT_FIELD,
                  // Moves the keyboard focus to the field.
                  asio::awaitable<void> focus();)

// value may name a key outside the options (shown as no choice).
#define TESSAL_UI_DROPDOWN(F)                    \
    F(P, std::string, value)                     \
    F(P, std::string, label)                     \
    F(P, std::string, hint_text)                 \
    F(P, std::string, error_text)                \
    F(P, ::tessal::ui::DropdownOptions, options) \
    F(P, std::string, leading_icon)              \
    F(P, bool, dense)                            \
    F(P, bool, editable)                         \
    F(P, bool, autofocus)                        \
    TESSAL_UI_FIELD_STYLE(F)                     \
    F(E, _, change)                              \
    F(E, _, focus)                               \
    F(E, _, blur)
TESSAL_UI_CONTROL(Dropdown, "Dropdown", TESSAL_UI_DROPDOWN, asio::awaitable<void> focus();)

#define TESSAL_UI_CHECKBOX(F)                                            \
    F(P, bool, value)                                                    \
    F(P, std::string, label)                                             \
    F(P, bool, tristate)                                                 \
    F(P, std::string, active_color)                                      \
    F(P, std::string, check_color)                                       \
    /* state → colour: "selected", "disabled", "hovered", "default" */ \
    F(P, ::tessal::ui::json, fill_color)                                 \
    /* a side {"width","color"}, or one per state as fill_color */       \
    F(P, ::tessal::ui::json, border_side)                                \
    F(P, ::tessal::ui::TextStyle, label_style)                           \
    F(E, _, change)
TESSAL_UI_CONTROL(Checkbox, "Checkbox", TESSAL_UI_CHECKBOX)

#define TESSAL_UI_SWITCH(F)         \
    F(P, bool, value)               \
    F(P, std::string, label)        \
    F(P, std::string, active_color) \
    F(E, _, change)
TESSAL_UI_CONTROL(Switch, "Switch", TESSAL_UI_SWITCH)

#define TESSAL_UI_SLIDER(F)         \
    F(P, double, value)             \
    F(P, double, min)               \
    F(P, double, max)               \
    F(P, int, divisions)            \
    F(P, std::string, label)        \
    F(P, std::string, active_color) \
    F(E, _, change)                 \
    F(E, _, change_end)
TESSAL_UI_CONTROL(Slider, "Slider", TESSAL_UI_SLIDER)

#define TESSAL_UI_SEARCH_BAR(F)       \
    F(P, std::string, value)          \
    F(P, std::string, bar_hint_text)  \
    F(P, std::string, view_hint_text) \
    F(P, std::string, bar_bgcolor)    \
    F(E, _, change)                   \
    F(E, _, submit)                   \
    F(E, _, tap)                      \
    F(L, _, controls)                 \
    F(S, _, bar_leading)              \
    F(L, _, bar_trailing)
TESSAL_UI_CONTROL(SearchBar, "SearchBar", TESSAL_UI_SEARCH_BAR)

// ---------------------------------------------------------------------------
// Menus, dialogs, bars

// The items can be replaced as a whole at any time.
#define TESSAL_UI_POPUP_MENU_BUTTON(F) \
    F(P, std::string, icon)            \
    F(P, std::string, icon_color)      \
    F(P, double, icon_size)            \
    F(P, std::string, menu_position)   \
    F(P, std::string, bgcolor)         \
    F(P, ::tessal::ui::json, padding)  \
    F(E, _, open)                      \
    F(E, _, cancel)                    \
    F(E, _, select)                    \
    F(L, _, items)                     \
    F(S, _, content)
TESSAL_UI_CONTROL(PopupMenuButton, "PopupMenuButton", TESSAL_UI_POPUP_MENU_BUTTON)

// An item with neither text nor content is drawn as a divider.
#define TESSAL_UI_POPUP_MENU_ITEM(F) \
    F(P, std::string, text)          \
    F(P, std::string, icon)          \
    F(P, bool, checked)              \
    F(P, double, item_height)        \
    F(E, _, click)                   \
    F(S, _, content)
TESSAL_UI_CONTROL(PopupMenuItem, "PopupMenuItem", TESSAL_UI_POPUP_MENU_ITEM)

#define TESSAL_UI_ALERT_DIALOG(F)             \
    F(P, bool, modal)                         \
    F(P, bool, open)                          \
    F(P, std::string, actions_alignment)      \
    F(P, std::string, bgcolor)                \
    F(P, ::tessal::ui::json, content_padding) \
    F(P, ::tessal::ui::json, inset_padding)   \
    F(E, _, dismiss)                          \
    F(S, _, icon)                             \
    F(S, _, title)                            \
    F(S, _, content)                          \
    F(L, _, actions)
TESSAL_UI_CONTROL(AlertDialog, "AlertDialog", TESSAL_UI_ALERT_DIALOG)

// duration in milliseconds.
#define TESSAL_UI_SNACK_BAR(F)      \
    F(P, bool, open)                \
    F(P, int, duration)             \
    F(P, std::string, action)       \
    F(P, std::string, action_color) \
    F(P, std::string, bgcolor)      \
    F(P, bool, show_close_icon)     \
    F(P, std::string, behavior)     \
    F(E, _, action)                 \
    F(E, _, dismiss)                \
    F(S, _, content)
TESSAL_UI_CONTROL(SnackBar, "SnackBar", TESSAL_UI_SNACK_BAR)

#define TESSAL_UI_APP_BAR(F)                                     \
    F(P, std::string, bgcolor)                                   \
    F(P, bool, center_title)                                     \
    F(P, double, toolbar_height)                                 \
    F(P, bool, automatically_imply_leading)                      \
    F(P, double, elevation)                                      \
    F(P, double, leading_width)                                  \
    F(P, double, title_spacing)                                  \
    F(P, ::tessal::ui::TextStyle, title_text_style)              \
    /* a border: only its sides are drawn (a bottom hairline) */ \
    F(P, ::tessal::ui::json, shape)                              \
    F(S, _, title)                                               \
    F(S, _, leading)                                             \
    F(L, _, actions)
TESSAL_UI_CONTROL(AppBar, "AppBar", TESSAL_UI_APP_BAR)

// selected_index null: no destination selected.
#define TESSAL_UI_NAVIGATION_RAIL(F)         \
    F(P, ::tessal::ui::json, selected_index) \
    F(P, bool, extended)                     \
    F(P, std::string, label_type)            \
    F(P, double, min_width)                  \
    F(P, double, min_extended_width)         \
    F(P, std::string, bgcolor)               \
    F(P, std::string, indicator_color)       \
    F(P, double, group_alignment)            \
    F(P, bool, use_indicator)                \
    F(P, bool, pin_trailing_to_bottom)       \
    F(E, _, change)                          \
    F(L, _, destinations)                    \
    F(S, _, leading)                         \
    F(S, _, trailing)
TESSAL_UI_CONTROL(NavigationRail, "NavigationRail", TESSAL_UI_NAVIGATION_RAIL)

#define TESSAL_UI_DESTINATION(F)      \
    F(P, std::string, label)          \
    F(P, std::string, icon)           \
    F(P, std::string, selected_icon)  \
    F(P, ::tessal::ui::json, padding) \
    F(S, _, label_content)
TESSAL_UI_CONTROL(NavigationRailDestination, "NavigationRailDestination", TESSAL_UI_DESTINATION)
TESSAL_UI_CONTROL(NavigationBarDestination, "NavigationBarDestination", TESSAL_UI_DESTINATION)

#define TESSAL_UI_NAVIGATION_BAR(F)          \
    F(P, ::tessal::ui::json, selected_index) \
    F(P, std::string, bgcolor)               \
    F(P, std::string, indicator_color)       \
    F(P, std::string, label_behavior)        \
    F(E, _, change)                          \
    F(L, _, destinations)
TESSAL_UI_CONTROL(NavigationBar, "NavigationBar", TESSAL_UI_NAVIGATION_BAR)

// The tab bar shows every tab's label; only the selected tab's content shows.
#define TESSAL_UI_TABS(F)                     \
    F(P, int, selected_index)                 \
    F(P, int, animation_duration)             \
    F(P, bool, scrollable)                    \
    F(P, std::string, tab_alignment)          \
    F(P, std::string, indicator_color)        \
    F(P, std::string, label_color)            \
    F(P, std::string, unselected_label_color) \
    F(P, std::string, divider_color)          \
    F(E, _, change)                           \
    F(L, _, tabs)
TESSAL_UI_CONTROL(Tabs, "Tabs", TESSAL_UI_TABS)

#define TESSAL_UI_TAB(F)    \
    F(P, std::string, text) \
    F(P, std::string, icon) \
    F(S, _, tab_content)    \
    F(S, _, content)
TESSAL_UI_CONTROL(Tab, "Tab", TESSAL_UI_TAB)

// ---------------------------------------------------------------------------
// Tables and lists

// "empty" shows while there are no rows.
#define TESSAL_UI_DATA_TABLE(F)                        \
    F(P, int, sort_column_index)                       \
    F(P, bool, sort_ascending)                         \
    F(P, double, min_width)                            \
    F(P, double, column_spacing)                       \
    F(P, double, heading_row_height)                   \
    F(P, double, data_row_height)                      \
    F(P, bool, show_checkbox_column)                   \
    F(P, ::tessal::ui::json, border)                   \
    F(P, ::tessal::ui::json, border_radius)            \
    F(P, double, divider_thickness)                    \
    F(P, std::string, bgcolor)                         \
    F(P, std::string, heading_row_color)               \
    F(P, double, horizontal_margin)                    \
    F(P, double, bottom_margin)                        \
    F(P, bool, show_heading_checkbox)                  \
    /* a border side {"width","color"} between rows */ \
    F(P, ::tessal::ui::json, horizontal_lines)         \
    F(L, _, columns)                                   \
    F(L, _, rows)                                      \
    F(S, _, empty)
TESSAL_UI_CONTROL(DataTable, "DataTable", TESSAL_UI_DATA_TABLE)
TESSAL_UI_CONTROL(DataTable2, "DataTable2", TESSAL_UI_DATA_TABLE)

// The sort event's data: {"column_index": n, "ascending": bool}.
// relative_width: share of the free width (columns of a DataTable2).
#define TESSAL_UI_DATA_COLUMN(F)             \
    F(P, bool, numeric)                      \
    F(P, std::string, size)                  \
    F(P, double, fixed_width)                \
    F(P, double, relative_width)             \
    F(P, std::string, heading_row_alignment) \
    F(E, _, sort)                            \
    F(S, _, label)
TESSAL_UI_CONTROL(DataColumn, "DataColumn", TESSAL_UI_DATA_COLUMN)
TESSAL_UI_CONTROL(DataColumn2, "DataColumn2", TESSAL_UI_DATA_COLUMN)

#define TESSAL_UI_DATA_ROW(F)         \
    F(P, bool, selected)              \
    F(P, std::string, color)          \
    F(P, double, specific_row_height) \
    F(E, _, select_changed)           \
    F(E, _, long_press)               \
    F(L, _, cells)
TESSAL_UI_CONTROL(DataRow, "DataRow", TESSAL_UI_DATA_ROW)
TESSAL_UI_CONTROL(DataRow2, "DataRow2", TESSAL_UI_DATA_ROW)

#define TESSAL_UI_DATA_CELL(F) \
    F(P, bool, placeholder)    \
    F(E, _, tap)               \
    F(S, _, content)
TESSAL_UI_CONTROL(DataCell, "DataCell", TESSAL_UI_DATA_CELL)

#define TESSAL_UI_LIST_VIEW(F)        \
    F(P, double, spacing)             \
    F(P, ::tessal::ui::json, padding) \
    F(P, bool, auto_scroll)           \
    F(P, double, divider_thickness)   \
    F(P, bool, horizontal)            \
    F(L, _, controls)
TESSAL_UI_CONTROL(ListView, "ListView", TESSAL_UI_LIST_VIEW)

#define TESSAL_UI_LIST_TILE(F)                \
    F(P, bool, dense)                         \
    F(P, bool, selected)                      \
    F(P, ::tessal::ui::json, content_padding) \
    F(P, std::string, bgcolor)                \
    F(E, _, click)                            \
    F(E, _, long_press)                       \
    F(S, _, title)                            \
    F(S, _, subtitle)                         \
    F(S, _, leading)                          \
    F(S, _, trailing)
TESSAL_UI_CONTROL(ListTile, "ListTile", TESSAL_UI_LIST_TILE)

// The change event's data: true when it opened.
#define TESSAL_UI_EXPANSION_TILE(F)      \
    F(P, bool, initially_expanded)       \
    F(P, bool, dense)                    \
    F(P, bool, maintain_state)           \
    F(P, std::string, bgcolor)           \
    F(P, std::string, collapsed_bgcolor) \
    F(E, _, change)                      \
    F(S, _, title)                       \
    F(S, _, subtitle)                    \
    F(S, _, leading)                     \
    F(S, _, trailing)                    \
    F(L, _, controls)
TESSAL_UI_CONTROL(ExpansionTile, "ExpansionTile", TESSAL_UI_EXPANSION_TILE)

// The reorder event's data: {"old_index", "new_index"}. The client does not
// move anything itself: the handler reorders the controls and updates.
#define TESSAL_UI_REORDERABLE_LIST_VIEW(F) \
    F(P, ::tessal::ui::json, padding)      \
    F(P, bool, horizontal)                 \
    F(E, _, reorder)                       \
    F(L, _, controls)
TESSAL_UI_CONTROL(ReorderableListView, "ReorderableListView", TESSAL_UI_REORDERABLE_LIST_VIEW)

// ---------------------------------------------------------------------------
// File picker (a page service)

struct PickedFile {
    // Every element of the reply's array produces one entry, even if some of its members are
    // missing, so the number of entries matches what the client sent.
    std::string name{};
    // Set only when the client sends the path as a string. Code that opens the file itself has to
    // test it first and be ready to work from bytes instead.
    std::optional<std::string> path{};
    // Taken from the reply and not computed from bytes, and left at 0 when the client sends none.
    // A 0 therefore does not prove that the file is empty, and the value should not be used as the
    // length of bytes.
    std::int64_t size = 0;
    // Decoded from base64 text. Unset means that the reply held no content for this file, which is
    // different from an engaged vector without elements.
    std::optional<std::vector<std::uint8_t>> bytes{};  // with with_data
};

struct PickFilesOptions {
    // Left out of the request altogether when unset, while the other four members are sent each
    // time, defaults included.
    std::optional<std::string> dialog_title{};
    // A std::string and not a pointer, so the struct owns its text and can be kept until the
    // coroutine runs.
    std::string file_type = FilePickerFileType::ANY;
    // Sent as an array, empty if nothing was added. It is not compared with file_type, so keeping
    // the two consistent is up to the caller.
    std::vector<std::string> allowed_extensions{};
    // Changes the request but not the form of the result: a single choice also comes back as a
    // vector, with one entry for the one file.
    bool allow_multiple = false;
    // Asks for the content along with the names. It travels as base64 inside JSON, four characters
    // for every three bytes, so a 30 MB file arrives as about 40 MB of text and is held in memory
    // both as text and as decoded bytes during the conversion. Where the path is enough, leave
    // this off.
    bool with_data = false;
};

struct SaveFileOptions {
    // All the optional members of this struct work alike: save_file adds a key to the request only
    // for those that are set, so the client can tell "not given" from a value.
    std::optional<std::string> dialog_title{};
    // A suggestion for the request only. The path to rely on afterwards is the one save_file
    // returns, since the user may have chosen another name.
    std::optional<std::string> file_name{};
    // Always sent, together with allowed_extensions, even when the caller passes no options at
    // all.
    std::string file_type = FilePickerFileType::ANY;
    std::vector<std::string> allowed_extensions{};
    // Encoded as base64 for the request, because JSON has no type for raw bytes; 3,000 bytes
    // become 4,000 characters. The bytes are held in the options, in the encoded text and in the
    // request at once, which counts for large content.
    std::optional<std::vector<std::uint8_t>> src_bytes{};  // the client writes them to the chosen path
    // Or one of the station's log files, which the client copies to the chosen
    // path itself (its first src_size bytes; all when none): ui/savefile.hpp.
    std::optional<std::string> src_log_file{};
    // Sent on its own test, not tied to src_log_file: save_file passes it on even when no log file
    // is named. As the optional is what is tested, a size of 0 is also sent and does not mean
    // "all"; leave it unset for that.
    std::optional<std::int64_t> src_size{};
};

// The only property of its own. The rest of what a picker needs comes with each call through the
// option structs, so one FilePicker can serve calls with different titles, types and extensions.
#define TESSAL_UI_FILE_PICKER(F) F(P, std::string, initial_directory)
// The declarations after the list are the macro's variable arguments and land in the public part
// of the class, commas and all; their bodies are in controls.cpp. With options left out,
// pick_files asks for one file of any type without its content. Test its result before looping:
// nullopt and an engaged but empty vector are different answers. save_file also returns nullopt
// when the reply is an empty string or not a string.
TESSAL_UI_CONTROL(FilePicker, "FilePicker", TESSAL_UI_FILE_PICKER,
                  // nullopt when the user cancels.
                  asio::awaitable<std::optional<std::vector<PickedFile>>> pick_files(PickFilesOptions options = {});
                  // The path written, or nullopt when the user cancels.
                  asio::awaitable<std::optional<std::string>> save_file(SaveFileOptions options = {});)

// ---------------------------------------------------------------------------
// Web views

// Events: page_started and page_ended (data: the address), progress (0…100),
// url_change (the address), web_resource_error (a description),
// console_message ({"message", "console_level"}).
#define TESSAL_UI_WEB_VIEW(F)      \
    F(P, std::string, url)         \
    F(P, std::string, bgcolor)     \
    F(P, bool, javascript_enabled) \
    F(E, _, page_started)          \
    F(E, _, page_ended)            \
    F(E, _, progress)              \
    F(E, _, url_change)            \
    F(E, _, web_resource_error)    \
    F(E, _, console_message)
#define TESSAL_UI_WEB_VIEW_METHODS                                   \
    /* The script's value; ui::MethodError when the script fails. */ \
    asio::awaitable<json> run_javascript(std::string js);            \
    asio::awaitable<void> reload();                                  \
    asio::awaitable<void> load_request(std::string url);             \
    asio::awaitable<void> clear_cache();                             \
    asio::awaitable<void> open_devtools();                           \
    asio::awaitable<std::optional<std::string>> get_current_url();   \
    asio::awaitable<void> go_back();                                 \
    asio::awaitable<void> go_forward();
TESSAL_UI_CONTROL(WebView, "WebView", TESSAL_UI_WEB_VIEW, TESSAL_UI_WEB_VIEW_METHODS)

// boot_js runs at the creation of every document; a session_id with a
// cookie_url becomes the HTTP-only cookie "session_id" before the first load.
#define TESSAL_UI_NATIVE_WEB_VIEW(F) \
    F(P, std::string, boot_js)       \
    F(P, std::string, session_id)    \
    F(P, std::string, cookie_url)
// overlay_visible: shows or hides the native view without destroying it.
#define TESSAL_UI_WEB_VIEW_LINUX(F) \
    TESSAL_UI_NATIVE_WEB_VIEW(F)    \
    F(P, bool, overlay_visible)
TESSAL_UI_SUBCONTROL(WebViewLinux, "WebViewLinux", WebView, TESSAL_UI_WEB_VIEW, TESSAL_UI_WEB_VIEW_LINUX)
TESSAL_UI_SUBCONTROL(WebView2, "WebView2", WebView, TESSAL_UI_WEB_VIEW, TESSAL_UI_NATIVE_WEB_VIEW)

}  // namespace tessal::ui
