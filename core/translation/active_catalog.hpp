#pragma once
// The catalogue that `tessal::_` reads. The translation runtime builds a new
// catalogue off to the side and publishes it whole; readers on any thread see
// either the old one or the new one, never one being built.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessal::core::translation {

struct CatalogHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// English message -> the text `_` returns. Never changed once published.
using Catalog = std::unordered_map<std::string, std::string, CatalogHash, std::equal_to<>>;

void publish_catalog(std::shared_ptr<const Catalog> catalog);
// Never null: an empty catalogue until the first publication.
std::shared_ptr<const Catalog> current_catalog();

}  // namespace tessal::core::translation
