// The Windows program is one file with this module linked in: it is the
// module's own file, wherever it was copied to.
#include "core/paths.hpp"
#include "platform/fileops.hpp"

namespace tessal::core::paths::detail {

std::filesystem::path module_origin() { return platform::files::executable_path(); }

}  // namespace tessal::core::paths::detail
