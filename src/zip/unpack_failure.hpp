#pragma once

#include <string>
#include <string_view>

#include "zip/to_folder.hpp"

namespace qv {

// The page's text for a failure of the archive-to-folder writer below `folder`, shared by
// every command that unpacks; the system's cause, where it had one, goes to the log under
// `target` with the text, never into it.
std::string unpack_failure(const zip::FolderError&, std::string_view folder, std::string_view target);

} // namespace qv
