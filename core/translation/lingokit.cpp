#include "core/translation/lingokit.hpp"

namespace tessal {

// Until catalogues load, every text stays in English.
std::string _(std::string_view message) { return std::string(message); }

}  // namespace tessal
