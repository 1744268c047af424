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

struct UpdaterConfig {
    bool active = true;
    std::string endpoint;   // https URL of the update manifest
    std::string public_key; // Base64 of a minisign public-key file
    // The signed trusted comment must name the offered version (a deployment whose
    // signing step writes it there).
    bool require_version_in_comment = false;
};

// The whole configuration, compiled in; the launcher reads none at run time.
struct AppConfig {
    PackageInfo package;
    std::string bundle_identifier;
    WindowConfig window;
    std::string web_domain; // the page's HTTP scope: https on sub-domains of it
    std::string param_host; // the parameter service, host[:port]
    UpdaterConfig updater;
};

} // namespace qv
