#pragma once

#include <string>

#include "shell/config.hpp"

namespace qv {

// The launcher's compiled-in configuration for the shell.
const AppConfig& launcher_config();

// Where the maker's servers are and whom the launcher trusts: the deployment's settings,
// compiled in from the build (cmake/Deployment.cmake); never read at run time.
struct ProductSettings {
    std::string web_domain; // the page's HTTP scope: https on sub-domains of it
    std::string param_host; // the parameter service, host[:port]; the page carries it
    struct Updater {
        bool active = true;
        std::string endpoint;   // https URL of the update manifest
        std::string public_key; // Base64 of a minisign public-key file
        // The signed trusted comment must name the offered version (a deployment whose
        // signing step writes it there).
        bool require_version_in_comment = false;
    } updater;
    std::string extra_ca_pem; // demo and test deployments only
};

const ProductSettings& product_settings();

} // namespace qv
