#pragma once

#include <string_view>

#include <curl/curl.h>

namespace qv::net {

// curl_global_init, once, from whichever thread asks first. False when libcurl cannot start.
bool curl_ready();

// Makes `curl` verify its peers against libcurl's default CA bundle and folder plus
// the PEM certificates of `extra_ca_pem` (demo and test deployments; empty in release
// builds). The store is parsed once per process and shared by every transfer: parsing
// the system bundle costs more than a whole request on loopback. False when `curl`
// cannot take it (a libcurl without OpenSSL).
bool use_trust(CURL* curl, std::string_view extra_ca_pem);

} // namespace qv::net
