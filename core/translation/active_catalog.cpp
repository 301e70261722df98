/*
 * Keeps the active catalogue in one atomic shared_ptr: the release store pairs with the acquire
 * load, and a lookup in `_` holds its own reference, so a catalogue replaced meanwhile lives until
 * that lookup ends.
 */
#include "core/translation/active_catalog.hpp"

#include <atomic>

#include "core/translation/lingokit.hpp"

namespace tessal::core::translation {

namespace {

std::shared_ptr<const Catalog> empty_catalog() {
    static const auto empty = std::make_shared<const Catalog>();
    return empty;
}

std::atomic<std::shared_ptr<const Catalog>>& slot() {
    static std::atomic<std::shared_ptr<const Catalog>> active{empty_catalog()};
    return active;
}

}  // namespace

void publish_catalog(std::shared_ptr<const Catalog> catalog) {
    // Null becomes the shared empty catalogue, so `_` can search without a null check.
    slot().store(catalog ? std::move(catalog) : empty_catalog(), std::memory_order_release);
}

std::shared_ptr<const Catalog> current_catalog() { return slot().load(std::memory_order_acquire); }

}  // namespace tessal::core::translation

namespace tessal {

std::string _(std::string_view message) {
    const auto catalog = core::translation::current_catalog();
    if (auto it = catalog->find(message); it != catalog->end()) return it->second;
    return std::string(message);
}

}  // namespace tessal
