// The station's web-process extension: the two channels between the Linux web
// view and its pages that would otherwise make JavaScript values in the UI
// process (a JavaScriptCore VM there costs megabytes for nothing else).
// - The console relay's world of the main frame gets a function which
//   writes each line the relay hands it as the relay's message, with the
//   nonce the relay holds, and sends it up; the UI checks the nonce.
//   Only that world of the main frame has it: page scripts, and frames of
//   any origin, find nothing.
// - EVALUATE runs a script in the main frame's page world, as the engine's
//   own evaluation does, and answers with the result's JSON text or the
//   error's message.
// It links GLib and the engine's extension library only.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "client/console_capture.hpp"
#include "client/gtk/web_extension.hpp"
#include "client/relay_text.hpp"

namespace {

namespace ext = tessal::client::gtk::web_extension;

WebKitWebExtension* extension = nullptr;
WebKitScriptWorld* relay_world = nullptr;  // kept for the process

struct PageRef {
    guint64 id;
};

// UTF-8 with NULs inside, which GLib's check refuses.
bool valid_utf8(const char* data, std::size_t size) {
    while (size) {
        const auto* nul = static_cast<const char*>(std::memchr(data, 0, size));
        const std::size_t part = nul ? static_cast<std::size_t>(nul - data) : size;
        if (part && !g_utf8_validate_len(data, part, nullptr)) return false;
        if (!nul) break;
        data += part + 1;
        size -= part + 1;
    }
    return true;
}

// A text of the relay as UTF-8, NULs included; none for a value that is no
// text.
struct Text {
    GBytes* bytes = nullptr;
    std::string_view view;
    explicit Text(JSCValue* v) {
        if (!v || !jsc_value_is_string(v)) return;
        bytes = jsc_value_to_string_as_bytes(v);
        if (!bytes) return;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (!data) data = "";
        if (valid_utf8(data, size)) view = std::string_view(data, size);
        else clear();
    }
    ~Text() {
        if (bytes) g_bytes_unref(bytes);
    }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    void clear() {
        if (bytes) g_bytes_unref(bytes);
        bytes = nullptr;
    }
    explicit operator bool() const { return bytes != nullptr; }
};

// The relay hands each line as its level, message and the document's nonce;
// the message is written here once, as the UI reads it.
void post_line(JSCValue* level, JSCValue* message, JSCValue* nonce, gpointer data) {
    WebKitWebPage* page = webkit_web_extension_get_page(extension, static_cast<PageRef*>(data)->id);
    if (!page) return;
    const Text l(level), m(message), n(nonce);
    // Anything the UI would drop for its size stays here.
    if (!l || !m || !n || m.view.size() > tessal::client::console_capture::MAX_RELAY_MESSAGE) return;
    auto text = std::make_unique<std::string>(tessal::client::relay_text::relay_message(l.view, m.view, n.view));
    if (text->size() > tessal::client::console_capture::MAX_RELAY_MESSAGE) return;
    // Valid UTF-8 and no NUL inside (every control byte is escaped): the
    // variant is made over the text as it is, with no second pass.
    const char* bytes = text->c_str();
    const gsize size = text->size() + 1;
    GVariant* line = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, bytes, size, TRUE, [](gpointer t) { delete static_cast<std::string*>(t); },
        text.release());
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(ext::CONSOLE_LINE, line), nullptr, nullptr,
                                         nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    g_autoptr(JSCContext) ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    g_autoptr(JSCValue) fn = jsc_value_new_function(
        ctx, tessal::client::console_capture::WEBKIT_HANDLER, G_CALLBACK(post_line),
        new PageRef{webkit_web_page_get_id(page)}, [](gpointer d) { delete static_cast<PageRef*>(d); }, G_TYPE_NONE, 3,
        JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    jsc_context_set_value(ctx, tessal::client::console_capture::WEBKIT_HANDLER, fn);
}

GVariant* outcome(bool ok, const char* text) { return g_variant_new("(bs)", ok, text ? text : ""); }

// As the engine words an error: "<document>:<line>[:<column>]: <exception>",
// the place being where an Error was made (the engine names where it was
// thrown); a thrown value of another kind comes without one.
std::string error_text(JSCException* e) {
    std::string out;
    const char* uri = jsc_exception_get_source_uri(e);
    if (uri && *uri && jsc_exception_get_line_number(e)) {
        out = std::string(uri) + ":" + std::to_string(jsc_exception_get_line_number(e));
        if (guint col = jsc_exception_get_column_number(e)) out += ":" + std::to_string(col);
        out += ": ";
    }
    g_autofree char* text = jsc_exception_to_string(e);
    return out + (text ? text : "");
}

// The result as the engine carried it to the UI: a structured clone (no
// functions, nodes or promises), made and written out in the relay's world,
// whose globals no page script has replaced.
GVariant* result_of(WebKitFrame* frame, JSCValue* value) {
    if (jsc_value_is_undefined(value)) return outcome(true, "null");
    g_autoptr(JSCContext) own = webkit_frame_get_js_context_for_script_world(frame, relay_world);
    g_autoptr(JSCValue) clone_fn = jsc_context_get_value(own, "structuredClone");
    if (!jsc_value_is_function(clone_fn)) return outcome(false, ext::UNSUPPORTED_RESULT);
    g_autoptr(JSCValue) clone = jsc_value_function_call(clone_fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (jsc_context_get_exception(own)) {
        jsc_context_clear_exception(own);
        return outcome(false, ext::UNSUPPORTED_RESULT);
    }
    if (!clone || jsc_value_is_undefined(clone)) return outcome(true, "null");
    g_autofree char* json = jsc_value_to_json(clone, 0);
    if (jsc_context_get_exception(own)) jsc_context_clear_exception(own);
    // Not JSON (a cycle, a BigInt): null, as the engine's value gave.
    if (!json) return outcome(true, "null");
    if (std::strlen(json) > ext::MAX_RESULT) return outcome(false, "the script's result is too large");
    return outcome(true, json);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (std::strcmp(webkit_user_message_get_name(message), ext::EVALUATE) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    auto reply = [&](GVariant* v) {
        webkit_user_message_send_reply(message, webkit_user_message_new(ext::EVALUATE, v));
    };
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
        reply(outcome(false, "no script"));
        return TRUE;
    }
    gsize size = 0;
    const char* script = g_variant_get_string(params, &size);
    if (size > ext::MAX_SCRIPT) {
        reply(outcome(false, "the script is too large"));
        return TRUE;
    }
    // Deprecated for pages of many processes; one process holds this page.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_autoptr(JSCContext) ctx = webkit_frame_get_js_context(frame);
    const char* uri = webkit_web_page_get_uri(page);
    g_autoptr(JSCValue) value =
        jsc_context_evaluate_with_source_uri(ctx, script, static_cast<gssize>(size), uri ? uri : "", 1);
    if (JSCException* e = jsc_context_get_exception(ctx)) {
        const std::string text = error_text(e);
        jsc_context_clear_exception(ctx);
        reply(outcome(false, text.c_str()));
        return TRUE;
    }
    reply(result_of(frame, value));
    return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* ext) {
    extension = ext;
    // Made before any page: the engine gives user scripts of this name this
    // very world.
    relay_world = webkit_script_world_new_with_name(tessal::client::console_capture::WEBKIT_WORLD);
    g_signal_connect(relay_world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
    g_signal_connect(ext, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                         g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
                     }),
                     nullptr);
}
