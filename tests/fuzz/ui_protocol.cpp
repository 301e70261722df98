// The UI protocol, client side: lines of logic messages are decoded and
// applied to one tree; only std::invalid_argument escapes, and the tree stays
// consistent (every placed control is listed in its parent's slot).
#include <algorithm>
#include <stdexcept>

#include "ui/client_tree.hpp"
#include "ui/protocol.hpp"
#include "tests/fuzz/check.hpp"

namespace ui = tessal::ui;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);
    ui::ClientTree tree;
    std::size_t start = 0;
    while (start <= in.size()) {
        auto end = in.find('\n', start);
        if (end == std::string_view::npos) end = in.size();
        const std::string_view line = in.substr(start, end - start);
        start = end + 1;
        json msg;
        try {
            msg = ui::protocol::decode(line);
        } catch (const std::invalid_argument&) {
            continue;
        } catch (const std::exception& e) {
            FUZZ_UNEXPECTED(e.what());
        }
        FUZZ_CHECK(msg.is_object() && msg["op"].is_string());
        // What is decoded encodes to one line that decodes the same.
        const std::string again = ui::protocol::encode(msg);
        FUZZ_CHECK(again.find('\n') == std::string::npos);
        FUZZ_CHECK(ui::protocol::decode(again) == msg);
        try {
            tree.apply(msg);
        } catch (const std::invalid_argument&) {
        } catch (const std::exception& e) {
            FUZZ_UNEXPECTED(e.what());
        }
    }
    FUZZ_CHECK(tree.node(0) != nullptr);
    for (int id = 0; id < 64; ++id) {
        const ui::ClientNode* n = tree.node(id);
        if (!n || n->parent == -1) continue;
        const ui::ClientNode* p = tree.node(n->parent);
        FUZZ_CHECK(p != nullptr);
        auto slot = p->slots.find(n->slot);
        FUZZ_CHECK(slot != p->slots.end());
        FUZZ_CHECK(std::find(slot->second.begin(), slot->second.end(), id) != slot->second.end());
    }
    return 0;
}
