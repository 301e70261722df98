// The shell's readers of what the page sends: a JSON text of the page is
// parsed only within the bridge's depth, the event readers and the argument
// reader take any value, the chunk store stays within its limits whatever
// pieces come, and the reply script is made for any callback id and reply.
#include <chrono>

#include "tests/fuzz/check.hpp"
#include "views/shell/bridge.hpp"

namespace br = tessal::views::shell::bridge;
using nlohmann::json;

namespace {

void read_value(const json& v) {
    (void)br::console_text(v);
    (void)br::event_url(v);
    (void)br::name_text(v);
    FUZZ_CHECK(br::parse_vevivi_args(v).is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [head, rest] = tessal::fuzz::head_and_rest(tessal::fuzz::as_text(data, size));
    try {
        auto v = br::parse_page_json(rest);
        if (v) {
            FUZZ_CHECK(br::within_depth(*v));
            read_value(*v);
            (void)br::reply_script(*v, br::ordered(*v));
            (void)br::vevivi_result_text("Receipt print", br::ordered(*v));
        }
        // Texts reach the readers as the engine's strings: valid UTF-8.
        if (tessal::fuzz::valid_utf8(rest)) read_value(json(std::string(rest)));

        // One store over the whole run, its clock moved on by the head's length.
        static br::ChunkStore store;
        static auto now = br::ChunkStore::Clock::time_point{};
        now += std::chrono::seconds(head.size());
        auto done = store.ingest(rest, now);
        FUZZ_CHECK(store.size() <= br::CHUNK_MAX_ENTRIES);
        FUZZ_CHECK(store.bytes() <= br::CHUNK_MAX_BYTES);
        if (done) {
            FUZZ_CHECK(done->total >= 1 && done->total <= br::CHUNK_MAX_PARTS);
            FUZZ_CHECK(!done->key.empty() && !done->method.empty());
            FUZZ_CHECK(!store.contains(done->key));
            FUZZ_CHECK(done->args_text.size() <= br::CHUNK_MAX_BYTES);
        }
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }
    return 0;
}
