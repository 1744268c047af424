#pragma once

#include <string_view>

#include <curl/curl.h>

namespace qv::net {

// curl_global_init, once, from whichever thread asks first. False when libcurl cannot start.
bool curl_ready();

// PEM certificates trusted by every transfer of the process together with the system's
// store: the demo and test deployments' own CA, set once at start (release builds have
// none). Transfers set up afterwards use them.
void set_extra_anchors(std::string_view pem);

// Makes `curl` verify its peers against libcurl's default CA bundle and folder plus the
// extra anchors. The store is parsed once per process and shared by every transfer:
// parsing the system bundle costs more than a whole request on loopback. On Windows a
// revocation server out of reach does not fail the check. False when `curl` cannot take
// it (a libcurl without OpenSSL).
bool use_trust(CURL* curl);

} // namespace qv::net
