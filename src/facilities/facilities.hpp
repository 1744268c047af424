#pragma once

#include <map>
#include <string>

#include "commands/shell_scope.hpp"
#include "shell/app.hpp"

namespace qv {

// What the facilities take from the deployment.
struct FacilitySettings {
    std::string web_domain;   // the HTTP scope: https on sub-domains of it
    std::string extra_ca_pem; // trusted beside the system's store (demo and test deployments)
};

// Adds the page's facilities to the application: "fs", "path", "os", "http", "shell",
// "process" and "console", each within its scope.
void register_facilities(AppBuilder&, FacilitySettings);

namespace facilities {

// The handlers by facility name: what register_facilities adds, and what tests call.
// "shell" opens only what `shell_scope` allows.
std::map<std::string, FacilityHandler> facility_handlers(ShellOpenScope shell_scope, FacilitySettings settings);

} // namespace facilities
} // namespace qv
