// JSON-RPC replies from a server: only RpcError escapes, a deep reply is
// refused, and a well-formed reply gives back exactly its result.
#include "core/jsonread.hpp"
#include "core/text.hpp"
#include "services/rpc/client.hpp"
#include "tests/fuzz/check.hpp"

using nlohmann::json;
using tessal::services::rpc::RpcError;
namespace cd = tessal::services::rpc::client::detail;

namespace {
std::size_t depth_of(const json& v) {
    // Iterative: the value under test may be deep.
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> stack{{&v, 1}};
    while (!stack.empty()) {
        auto [j, d] = stack.back();
        stack.pop_back();
        if (!j->is_structured()) continue;
        deepest = std::max(deepest, d);
        for (const auto& child : *j) stack.push_back({&child, d + 1});
    }
    return deepest;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);
    try {
        json result = cd::read_reply(in);
        FUZZ_CHECK(depth_of(result) < tessal::core::jsonread::MAX_DEPTH);
    } catch (const RpcError&) {
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }

    // The input as a result: a reply that carries it gives it back unchanged.
    if (auto value = tessal::core::jsonread::parse(in, tessal::core::jsonread::MAX_DEPTH - 1)) {
        const std::string body = R"({"jsonrpc": "2.0", "id": 1, "result": )" + value->dump() + "}";
        try {
            FUZZ_CHECK(cd::read_reply(body) == *value);
        } catch (const RpcError&) {
            FUZZ_CHECK(false);
        }
        // ... and one that carries it as its error fails with a message.
        if (!value->is_null() && !(value->is_boolean() && !value->get<bool>())) {
            bool failed = false;
            try {
                cd::read_reply(R"({"error": )" + value->dump() + "}");
            } catch (const RpcError&) {
                failed = true;
            }
            FUZZ_CHECK(failed || !tessal::core::text::is_set(*value));
        }
    }
    return 0;
}
