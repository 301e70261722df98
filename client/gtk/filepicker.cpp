// FilePicker: the GTK native file chooser. Picking answers name, path, size
// and (with with_data) the bytes; saving writes the given bytes where the
// user chose, or copies the log file it names there on a worker thread.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "client/gtk/family.hpp"
#include "client/gtk/gobject.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "ui/savefile.hpp"

namespace tessal::client::gtk {

namespace {

// Builds the chooser's filter, or returns null when no filtering is wanted. The filter comes back
// floating, so whoever receives it must hand it to something that sinks it, as invoke_picker does
// with gtk_file_chooser_add_filter.
GtkFileFilter* filter_for(const json& args) {
    std::string type = args.value("file_type", "any");
    GtkFileFilter* f = gtk_file_filter_new();
    // A plain "any" that still lists extensions counts as custom, so the list is not silently
    // ignored.
    if (type == "custom" ||
        (type == "any" && args.contains("allowed_extensions") && !args["allowed_extensions"].empty())) {
        std::string name;
        for (auto& e : args.value("allowed_extensions", json::array())) {
            if (!e.is_string()) continue;
            std::string ext = e.get<std::string>();
            // Extensions may come with or without the dot: ".pdf" and "pdf" both end up as
            // "*.pdf".
            if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
            std::string up = ext;
            std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
            gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
            // Patterns match by case, so the upper-case form is added too: "pdf" gives "*.pdf" and
            // "*.PDF", while the visible name lists just the spelling that was given, as in
            // "*.pdf, *.png".
            gtk_file_filter_add_pattern(f, ("*." + up).c_str());
            name += (name.empty() ? "*." : ", *.") + ext;
        }
        gtk_file_filter_set_name(f, name.c_str());
        return f;
    }
    if (type == "image" || type == "media") gtk_file_filter_add_mime_type(f, "image/*");
    if (type == "video" || type == "media") gtk_file_filter_add_mime_type(f, "video/*");
    if (type == "audio") gtk_file_filter_add_mime_type(f, "audio/*");
    if (type == "any") {
        GRef<GtkFileFilter>::take(f);  // drops the floating filter
        // Null tells invoke_picker to add no filter, which leaves the chooser showing every file.
        return nullptr;
    }
    return f;
}

// What one open dialog needs until the user responds. invoke_picker allocates it and the response
// handler frees it; args is a copy because the dialog outlives the call that opened it.
struct Pending {
    Host* host = nullptr;
    std::optional<int> call;
    std::string method;
    json args;
    // Keeps the native chooser alive while it is shown, since no parent widget holds it.
    GRef<GtkFileChooserNative> chooser;
};

// Describes one chosen file. The size is the count of bytes read here, so the whole file is loaded
// even without with_data.
json picked(const std::string& path, bool with_data) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json f = {{"name", std::filesystem::path(path).filename().string()}, {"path", path}, {"size", bytes.size()}};
    if (with_data) f["bytes"] = core::text::base64_encode(bytes);
    return f;
}

// A log file's copy, which can take a while: on a worker thread, answered
// back on this one (when the renderer is still there).
struct Copy {
    // Weak, so a copy still running does not keep the renderer alive, and its end can be noticed.
    std::weak_ptr<Host> host;
    std::optional<int> call;
    std::string source, dest;
    std::optional<std::int64_t> size;
    // Empty means success. The worker writes it before the completion callback reads it, so no
    // lock is needed.
    std::string error;
};

// Moves everything the worker needs into a Copy, because the Pending is freed as soon as finish
// returns. The call is answered from the completion callback, not from here.
void copy_log_file(Pending& p, const std::string& dest) {
    auto* c = new Copy{p.host->self(), p.call, p.args.value("src_log_file", ""), dest, std::nullopt, ""};
    if (p.args.contains("src_size") && p.args["src_size"].is_number_integer())
        c->size = p.args["src_size"].get<std::int64_t>();
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer) {
            auto* c = static_cast<Copy*>(g_task_get_task_data(G_TASK(res)));
            auto host = c->host.lock();
            if (!host) return;
            if (c->error.empty()) host->answer(c->call, c->dest);
            else host->fail(c->call, c->error);
        },
        nullptr);
    // The task owns the Copy from here on and deletes it when the task itself is released.
    g_task_set_task_data(
        task, c, +[](gpointer d) { delete static_cast<Copy*>(d); });
    g_task_run_in_thread(
        task, +[](GTask*, gpointer, gpointer d, GCancellable*) {
            auto* c = static_cast<Copy*>(d);
            try {
                ui::savefile::copy_log_file(c->source, c->size, c->dest);
            } catch (...) {
                // No exception may leave a function that GLib's C code calls, so failures are
                // turned into text for the callback.
                c->error = what_of(std::current_exception(), tessal::_("Unknown error"));
            }
        });
    // The running task holds its own reference; this drops the creator's.
    g_object_unref(task);
}

// Turns the user's response into one answer or failure for the call. Cancelling is not an error:
// it answers null.
void finish(Pending& p, gint response) {
    auto* fc = GTK_FILE_CHOOSER(p.chooser.get());
    if (response != GTK_RESPONSE_ACCEPT) return p.host->answer(p.call, nullptr);
    if (p.method == "pick_files") {
        json files = json::array();
        bool with_data = p.args.value("with_data", false);
        // A list of owned strings: g_autoptr(GSList) would free the list only.
        std::unique_ptr<GSList, decltype([](GSList* l) { g_slist_free_full(l, g_free); })> names(
            gtk_file_chooser_get_filenames(fc));
        for (GSList* n = names.get(); n; n = n->next) files.push_back(picked(static_cast<char*>(n->data), with_data));
        return p.host->answer(p.call, files);
    }
    g_autofree char* name = gtk_file_chooser_get_filename(fc);
    std::string path = name ? name : "";
    if (path.empty()) return p.host->answer(p.call, nullptr);
    // Returns without answering, since the copy's callback does that later; a log file also takes
    // precedence over src_bytes.
    if (p.args.contains("src_log_file")) return copy_log_file(p, path);
    if (p.args.contains("src_bytes") && p.args["src_bytes"].is_string()) {
        auto bytes = core::text::base64_decode_lenient(p.args["src_bytes"].get<std::string>());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing before the check flushes the buffer, so a write that fails late, as on a full
        // disk, is still reported.
        out.close();
        if (!out) return p.host->fail(p.call, "cannot write " + path);
    }
    // Also reached when neither source was given: the caller then just learns the chosen path.
    p.host->answer(p.call, path);
}

void invoke_picker(Host& h, Item&, const ui::ClientNode& n, const std::string& method, const json& args,
                   std::optional<int> call) {
    if (method != "pick_files" && method != "save_file") return h.fail(call, "file picker has no method " + method);
    bool save = method == "save_file";
    // Fetched as json first because the title may be null, and asking for a string directly would
    // throw on that.
    std::string title = args.value("dialog_title", json()).is_string() ? args["dialog_title"].get<std::string>() : "";
    auto* p = new Pending{&h, call, method, args, {}};
    // The constructor returns a reference of our own, hence adopt; null labels give GTK's default
    // button texts.
    p->chooser = GRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        title.c_str(), h.toplevel(), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr));
    auto* fc = GTK_FILE_CHOOSER(p->chooser.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(p->chooser.get()), TRUE);
    if (save) {
        // finish truncates the chosen file, so the user must agree to replace an existing one
        // beforehand.
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (args.contains("file_name") && args["file_name"].is_string())
            gtk_file_chooser_set_current_name(fc, args["file_name"].get<std::string>().c_str());
    } else {
        gtk_file_chooser_set_select_multiple(fc, args.value("allow_multiple", false));
    }
    // The start folder is a property of the control, whereas the other options come with the call.
    std::string dir = props::str(n.props, "initial_directory");
    if (!dir.empty()) gtk_file_chooser_set_current_folder(fc, dir.c_str());
    if (GtkFileFilter* f = filter_for(args)) gtk_file_chooser_add_filter(fc, f);
    g_signal_connect(p->chooser.get(), "response", callback(+[](GtkNativeDialog*, gint response, gpointer d) {
                         // Takes ownership back, so the Pending and its chooser reference go once
                         // finish is done.
                         std::unique_ptr<Pending> p(static_cast<Pending*>(d));
                         finish(*p, response);
                     }),
                     p);
    // Returns at once; the result arrives through the response signal.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(p->chooser.get()));
}

}  // namespace

// The picker draws nothing in the page, so it has no create, apply or place, just the method
// handler.
void register_filepicker(Registry& r) { r["FilePicker"] = {nullptr, nullptr, nullptr, invoke_picker, nullptr}; }

}  // namespace tessal::client::gtk
