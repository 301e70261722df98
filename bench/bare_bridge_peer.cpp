// The floor the station's bridge is held against: a bare GTK window with one
// WebKitGTK view that shows the same page, whose script hands the same Base64
// text to a script-message handler (the console road's engine hop) or POSTs it
// with fetch to a minimal loopback HTTP server of this program (the HTTP
// road's). Either end decodes the text and writes the bytes to the printer
// stand-in. Links GTK and WebKitGTK only: nothing of the station.
//
// usage: bare_bridge_peer PAGE_URL PRINTER_PORT
//   stdin:  "go ROAD SIZE COUNT" (ROAD console or http) runs benchGo in the page
//   stdout: "ready", then per go "point NAME NS" lines (CLOCK_MONOTONIC), each
//           job ending in "point written NS"
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A job starts as a line on stdin, which the GTK main loop turns into a script call in the page.
// The page's text then returns either through the script-message callback on the GTK thread or
// through a socket served by a thread of its own. Both paths meet in the same decode-and-send
// step, so the stages after arrival are the same code for either road. The threads share the
// printer port, set once before the server starts, and stdout, guarded by a mutex. The server must
// be listening before the page loads, because its port travels in the page's URL.
int printer_port = 0;
std::mutex out_mu;

// The monotonic clock is shared by all processes of the machine, so these stamps can be compared
// with those another local process takes from it.
long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The caller takes the time before calling, so waiting for the lock doesn't shift it. The flush
// matters because stdout into a pipe is block-buffered, and a reader would otherwise see the
// points late.
void point(const char* name, long long at) {
    std::lock_guard l(out_mu);
    std::printf("point %s %lld\n", name, at);
    std::fflush(stdout);
}

// Plain Base64, four characters to three bytes; other characters end it.
std::vector<std::uint8_t> decode(std::string_view s) {
    // Built once, on the first call; -1 marks a character outside the alphabet, '=' included.
    static const auto table = [] {
        std::array<std::int16_t, 256> t{};
        t.fill(-1);
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<std::int16_t>(i);
        return t;
    }();
    std::vector<std::uint8_t> out(s.size() / 4 * 3);
    auto* o = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    for (; i + 4 <= s.size(); i += 4) {
        const int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
        // One negative value sets the sign bit of the OR, so a single test covers all four. The
        // break leaves i on the offending group for the step after the loop. With "TWFu" the
        // values 19, 22, 5, 46 give 0x4D616E, the bytes of "Man".
        if ((a | b | c | d) < 0) break;
        const std::uint32_t n = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        *o++ = static_cast<std::uint8_t>(n >> 16);
        *o++ = static_cast<std::uint8_t>(n >> 8);
        *o++ = static_cast<std::uint8_t>(n);
    }
    // A padded last group.
    if (i + 4 <= s.size() && table[p[i]] >= 0 && table[p[i + 1]] >= 0) {
        // "TWE=" yields two bytes and "TQ==" one: the third character adds its bits, and the
        // second byte, only when it is in the alphabet.
        const std::uint32_t n = (static_cast<std::uint32_t>(table[p[i]]) << 18) |
                                (static_cast<std::uint32_t>(table[p[i + 1]]) << 12) |
                                (table[p[i + 2]] >= 0 ? static_cast<std::uint32_t>(table[p[i + 2]]) << 6 : 0);
        *o++ = static_cast<std::uint8_t>(n >> 16);
        if (table[p[i + 2]] >= 0) *o++ = static_cast<std::uint8_t>(n >> 8);
    }
    // The buffer was sized for full groups, so padding or an early stop leaves a tail to cut off.
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

void print_bytes(const std::vector<std::uint8_t>& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(printer_port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        point("connected", now_ns());
        std::size_t at = 0;
        // send may take only part of the buffer, so the loop goes on from what was accepted.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    // Stamped whether or not the connection succeeded, so a job always ends in this point; a
    // missing "connected" before it tells that connect failed.
    point("written", now_ns());
}

void deliver(std::string_view b64) {
    auto bytes = decode(b64);
    point("decoded", now_ns());
    print_bytes(bytes);
}

// ---- the loopback HTTP end: one thread per connection, one request each.

void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(c);
            return;
        }
        in.append(buf, static_cast<std::size_t>(n));
        head_end = in.find("\r\n\r\n");
    }
    const long long head_at = now_ns();
    const std::string head = in.substr(0, head_end);
    const char* cors =
        "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n";
    // A cross-origin fetch may be preceded by a preflight. It arrives as a connection of its own,
    // since the replies close theirs, and carries no job.
    if (head.rfind("OPTIONS ", 0) == 0) {
        point("preflight", head_at);
        const std::string a = std::string("HTTP/1.1 204 No Content\r\n") + cors + "Connection: close\r\n\r\n";
        (void)!::send(c, a.data(), a.size(), MSG_NOSIGNAL);
        ::close(c);
        return;
    }
    point("request", head_at);
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        // at + 2 is the start of a header line, and the 15 characters of the name put the value at
        // at + 17; strtoull skips the space before it. Header names are case-insensitive, hence
        // strncasecmp.
        if (strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0)
            length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    // The reads that found the end of the headers may already hold the start of the body, so that
    // part is kept and only the rest is received.
    std::string body = in.substr(head_end + 4);
    body.reserve(length);
    while (body.size() < length) {
        const ssize_t n = ::recv(c, buf, std::min(sizeof buf, length - body.size()), 0);
        if (n <= 0) break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    point("body", now_ns());
    // The reply goes out before decoding and printing, so the page's fetch doesn't wait for the
    // printer. The stated length, 11, must match the JSON text.
    const std::string a =
        std::string("HTTP/1.1 200 OK\r\n") + cors +
        "Content-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
    (void)!::send(c, a.data(), a.size(), MSG_NOSIGNAL);
    ::close(c);
    deliver(body);
}

// Binds with port 0, so the system picks a free one, and getsockname reads it back. Returns 0 on
// failure, which main takes as a reason to exit.
int start_server() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) return 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([fd] {
        while (true) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::thread(serve, c).detach();
        }
    }).detach();
    return ntohs(a.sin_port);
}

// ---- the page's end

WebKitWebView* view = nullptr;

// Runs on the GTK thread, so the main loop stands still until the bytes are sent, unlike the HTTP
// road. The text is freed on return, which is late enough for the view of it passed on.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    if (!v || !jsc_value_is_string(v)) return;
    g_autofree char* text = jsc_value_to_string(v);
    const long long at = now_ns();
    std::string_view s(text);
    if (s == "ready:") {
        std::lock_guard l(out_mu);
        std::printf("ready\n");
        std::fflush(stdout);
        return;
    }
    point("message", at);
    deliver(s);
}

// Returning FALSE removes the watch. A hang-up quits before any read, so the driver must keep
// stdin open until its results are in.
gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer) {
    if (cond & (G_IO_HUP | G_IO_ERR)) {
        gtk_main_quit();
        return FALSE;
    }
    g_autofree char* line = nullptr;
    gsize len = 0;
    if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL || !line) {
        gtk_main_quit();
        return FALSE;
    }
    char road[16] = {}, size[16] = {};
    int count = 1;
    // The widths leave room for the terminator in the 16-byte buffers. "go http 1mb 5" becomes
    // benchGo('http','1mb',5); a line that doesn't fill all three fields is ignored.
    if (std::sscanf(line, "go %15s %15s %d", road, size, &count) == 3) {
        const std::string js = std::string("benchGo('") + road + "','" + size + "'," + std::to_string(count) + ")";
        point("call", now_ns());
        webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_bridge_peer PAGE_URL PRINTER_PORT\n");
        return 2;
    }
    printer_port = std::atoi(argv[2]);
    const int port = start_server();
    if (!port) return 1;
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    WebKitSettings* settings = webkit_settings_new();
    // Unset or "0" keeps the engine's default policy.
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"); v && std::string(v) != "0")
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // With port 40123, "page.html" gets "?peer=40123" and "page.html?x=1" gets "&peer=40123".
    const std::string url =
        std::string(argv[1]) + (std::strchr(argv[1], '?') ? "&" : "?") + "peer=" + std::to_string(port);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
    gtk_main();
    g_object_unref(content);
    return 0;
}
