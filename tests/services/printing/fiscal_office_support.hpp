#pragma once
// Helpers of the fiscal-ticket and office-printing tests: QR pictures made with
// libqrencode, log capture, and fake programs on PATH that record their argv.
#include <png.h>
#include <qrencode.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "services/printing/dotimage.hpp"
#include "tests/fixtures/env_var.hpp"

namespace tessal::tests {

struct QrPngOptions {
    int scale = 4;                              // dots per module
    int border = 4;                             // quiet zone in modules
    bool transparent_black_background = false;  // RGBA, background alpha 0 with black colour
};

inline std::vector<std::uint8_t> encode_rgba_png(const services::printing::dotimage::Image& img) {
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    pi.width = static_cast<png_uint_32>(img.width);
    pi.height = static_cast<png_uint_32>(img.height);
    pi.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&pi, nullptr, &size, 0, img.pixels.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.pixels.data(), 0, nullptr))
        throw std::runtime_error("png write failed");
    out.resize(size);
    return out;
}

// A QR picture of `data` as PNG bytes (L, or RGBA with a transparent background).
inline std::vector<std::uint8_t> qr_png(const std::string& data, const QrPngOptions& o = {}) {
    QRcode* code = QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M);
    if (!code) throw std::runtime_error("qrencode failed");
    const int side = (code->width + 2 * o.border) * o.scale;
    services::printing::dotimage::Image img;
    img.width = side;
    img.height = side;
    img.mode = o.transparent_black_background ? services::printing::dotimage::Mode::rgba
                                              : services::printing::dotimage::Mode::l;
    const int ch = img.channels();
    img.pixels.assign(static_cast<std::size_t>(side) * side * ch, 0);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int mx = x / o.scale - o.border, my = y / o.scale - o.border;
            const bool dark =
                mx >= 0 && my >= 0 && mx < code->width && my < code->width && (code->data[my * code->width + mx] & 1);
            std::uint8_t* p = img.row(y) + x * ch;
            if (ch == 1) p[0] = dark ? 0 : 255;
            else p[0] = p[1] = p[2] = 0, p[3] = dark ? 255 : 0;
        }
    QRcode_free(code);
    if (ch == 1) return services::printing::dotimage::encode_png(img);
    return encode_rgba_png(img);
}

// Collects the records of one logger while it lives.
class LogCapture : public core::logging::Handler {
public:
    static std::shared_ptr<LogCapture> on(const std::string& name) {
        auto cap = std::make_shared<LogCapture>();
        cap->name_ = name;
        auto& lg = core::logging::get_logger(name);
        lg.set_level(core::logging::DEBUG);
        lg.add_handler(cap);
        return cap;
    }
    ~LogCapture() override = default;
    void detach(const std::shared_ptr<LogCapture>& self) { core::logging::get_logger(name_).remove_handler(self); }
    std::vector<std::string> messages() {
        std::lock_guard l(lock_);
        return messages_;
    }
    bool has(const std::string& prefix) {
        for (const auto& m : messages())
            if (m.starts_with(prefix)) return true;
        return false;
    }

protected:
    void emit(const core::logging::Record& r) override { messages_.push_back(r.message); }

private:
    std::string name_;
    std::vector<std::string> messages_;
};

struct FakeBehaviour {
    int exit_code = 0;
    std::string out = {};
    std::string err = {};
    double sleep_seconds = 0;
};

// A folder of fake programs. Each call of a fake writes its arguments (NUL
// separated), the queue variable of the test-page script and the document and
// queue values of the print scripts to numbered files; a document it was handed
// is copied beside them (as a handler would read it).
class FakeBin {
public:
    explicit FakeBin(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_ / "calls");
    }
    const std::filesystem::path& dir() const { return dir_; }

    // Writes an executable fake named `name` into the folder (or at `at` when given).
    std::filesystem::path add(const std::string& name, const FakeBehaviour& b = {},
                              std::optional<std::filesystem::path> at = std::nullopt) const {
        const std::filesystem::path p = at ? *at : dir_ / name;
        std::filesystem::create_directories(p.parent_path());
        const std::string calls = (dir_ / "calls").string();
        std::ofstream f(p);
        f << "#!/bin/sh\n"
          << "n=0; [ -f '" << calls << "/" << name << ".count' ] && read n < '" << calls << "/" << name << ".count'\n"
          << "n=$((n+1)); echo $n > '" << calls << "/" << name << ".count'\n"
          << "printf '%s\\0' \"$@\" > '" << calls << "/" << name << ".'$n'.args'\n"
          << "printf '%s' \"$PELMAR_TESTPAGE_QUEUE\" > '" << calls << "/" << name << ".'$n'.env'\n"
          << "printf '%s' \"$TESSAL_PRINT_QUEUE\" > '" << calls << "/" << name << ".'$n'.queue'\n"
          << "printf '%s' \"$TESSAL_PRINT_FILE\" > '" << calls << "/" << name << ".'$n'.file'\n";
        if (b.sleep_seconds > 0) f << "exec /bin/sleep " << b.sleep_seconds << "\n";
        if (!b.out.empty()) f << "printf '%s' '" << b.out << "'\n";
        if (!b.err.empty()) f << "printf '%s' '" << b.err << "' >&2\n";
        f << "exit " << b.exit_code << "\n";
        f.close();
        ::chmod(p.string().c_str(), 0755);
        return p;
    }
    // The argument lists of every call of `name`, in order.
    std::vector<std::vector<std::string>> calls(const std::string& name) const {
        std::vector<std::vector<std::string>> out;
        for (int n = 1;; ++n) {
            std::ifstream f(dir_ / "calls" / (name + "." + std::to_string(n) + ".args"), std::ios::binary);
            if (!f) break;
            std::stringstream ss;
            ss << f.rdbuf();
            const std::string all = ss.str();
            std::vector<std::string> args;
            std::size_t start = 0;
            for (std::size_t i = 0; i < all.size(); ++i)
                if (all[i] == '\0') args.push_back(all.substr(start, i - start)), start = i + 1;
            out.push_back(args);
        }
        return out;
    }
    std::string env_of(const std::string& name, int n) const { return recorded(name, n, "env"); }
    // The TESSAL_PRINT_QUEUE and TESSAL_PRINT_FILE values call `n` of `name` was given.
    std::string queue_of(const std::string& name, int n) const { return recorded(name, n, "queue"); }
    std::string file_of(const std::string& name, int n) const { return recorded(name, n, "file"); }

private:
    std::string recorded(const std::string& name, int n, const char* what) const {
        std::ifstream f(dir_ / "calls" / (name + "." + std::to_string(n) + "." + what), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::filesystem::path dir_;
};

inline std::string hex(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

inline std::vector<std::uint8_t> unhex(const std::string& h) {
    std::vector<std::uint8_t> out;
    std::istringstream in(h);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoi(byte, nullptr, 16)));
    return out;
}

// The fiscal tickets' last line, and bytes spelled as text or joined.
inline const std::string END = "======== END OF FISCAL INVOICE =========";
inline std::vector<std::uint8_t> b(const std::string& s) { return {s.begin(), s.end()}; }
inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A QR picture of `data` as a PNG in base64, as a ticket carries it.
inline std::string qr_b64(const std::string& data, const QrPngOptions& o = {}) {
    const std::vector<std::uint8_t> png = qr_png(data, o);
    return core::text::base64_encode(png.data(), png.size());
}

}  // namespace tessal::tests
