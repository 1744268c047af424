#pragma once

#include <string>

#include "shell/window.hpp"

namespace qv {

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
};

// What the shell needs of the application: its identity and its one window, compiled
// in. The product's own settings (servers, keys, trust) stay with the application,
// which hands each to the part that uses it.
struct AppConfig {
    PackageInfo package;
    std::string bundle_identifier;
    WindowConfig window;
};

} // namespace qv
