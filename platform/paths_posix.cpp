// A Linux build runs from its source tree: the module's file is the source.
#include "core/paths.hpp"

#ifndef TESSAL_SOURCE_ROOT
#error "TESSAL_SOURCE_ROOT must name the source tree"
#endif

namespace tessal::core::paths::detail {

std::filesystem::path module_origin() { return std::filesystem::path(TESSAL_SOURCE_ROOT) / "core" / "paths.cpp"; }

}  // namespace tessal::core::paths::detail
