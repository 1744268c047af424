#include "net/trust.hpp"

#include <mutex>
#include <string>

namespace qv::net {
namespace {

struct Anchors {
    std::mutex mutex;
    std::string pem;
};

// Never freed: workers are not joined at exit, and one may still be setting up a transfer.
Anchors& anchors()
{
    static auto* all = new Anchors;
    return *all;
}

} // namespace

bool curl_ready()
{
    // Thread-safe since libcurl 7.84.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

void set_extra_anchors(std::string_view pem)
{
    std::lock_guard lock(anchors().mutex);
    anchors().pem = pem;
}

// Schannel verifies against the Windows certificate store by itself. Extra anchors
// replace that store for the transfer (Schannel trusts a CA blob exclusively), which
// suits the demo and test deployments, the only ones that carry any. Without them wine's
// Schannel accepts unknown issuers, so tests that expect a refusal must set them.
bool use_trust(CURL* curl)
{
    // A revocation server out of reach (a firewall that lets only the web through) is
    // no reason to refuse a certificate: without this Schannel fails every request there.
    // A certificate listed as revoked is still refused.
    if (curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) != CURLE_OK)
        return false;
    std::string pem;
    {
        std::lock_guard lock(anchors().mutex);
        pem = anchors().pem;
    }
    if (pem.empty())
        return true;
    // libcurl copies the blob; the text may go when this returns.
    curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
    return curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
}

} // namespace qv::net
