#include "net/trust.hpp"

namespace qv::net {

bool curl_ready()
{
    // Thread-safe since libcurl 7.84.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// Schannel verifies against the Windows certificate store by itself. Extra anchors
// replace that store for the transfer (Schannel trusts a CA blob exclusively), which
// suits the demo and test deployments, the only ones that carry any. Without them wine's
// Schannel accepts unknown issuers, so tests that expect a refusal must set them.
bool use_trust(CURL* curl, std::string_view extra_ca_pem)
{
    if (extra_ca_pem.empty())
        return true;
    curl_blob blob{const_cast<char*>(extra_ca_pem.data()), extra_ca_pem.size(), CURL_BLOB_COPY};
    return curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
}

} // namespace qv::net
