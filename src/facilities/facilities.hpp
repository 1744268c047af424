#pragma once

#include <map>
#include <string>

#include "commands/shell_scope.hpp"
#include "shell/app.hpp"

namespace qv {

// Adds the page's facilities to the application: "fs", "path", "os", "http", "shell",
// "process" and "console", each within its scope.
void register_facilities(AppBuilder&);

namespace facilities {

// The handlers by facility name: what register_facilities adds, and what tests call.
// "shell" opens only what `shell_scope` allows.
std::map<std::string, FacilityHandler> facility_handlers(ShellOpenScope shell_scope);

} // namespace facilities
} // namespace qv
