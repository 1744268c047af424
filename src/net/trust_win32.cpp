#include "net/trust.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

#include "os/win32/native.hpp"

namespace qv::net {
namespace {

// wininet.h's SECURITY_FLAG_IGNORE_UNKNOWN_CA and SECURITY_FLAG_IGNORE_REVOCATION: the
// chain's own status has already said whether its root is ours and whether a certificate
// is listed as revoked, so the policy need not say it again (wine's policy fails on a
// revocation server out of reach even with CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS).
constexpr DWORD ignore_unknown_ca = 0x00000100;
constexpr DWORD ignore_revocation = 0x00000080;

struct StoreCloser {
    void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<std::remove_pointer_t<HCERTSTORE>, StoreCloser>;

struct CertificateFreer {
    void operator()(PCCERT_CONTEXT certificate) const { ::CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

struct ChainFreer {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { ::CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// The anchors as a certificate store of their own, made once per text and never freed:
// workers are not joined at exit, and one may still be checking a peer.
struct Anchors {
    std::mutex mutex;
    std::string pem;
    std::map<std::string, HCERTSTORE, std::less<>> stores;
};

Anchors& anchors()
{
    static auto* all = new Anchors;
    return *all;
}

HCERTSTORE parse_anchors(std::string_view pem)
{
    Store store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store)
        return nullptr;
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    for (std::size_t at = pem.find(begin); at != std::string_view::npos; at = pem.find(begin, at)) {
        std::size_t stop = pem.find(end, at);
        if (stop == std::string_view::npos)
            break;
        std::string block(pem.substr(at, stop + end.size() - at));
        at = stop + end.size();
        DWORD size = 0;
        if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                    &size, nullptr, nullptr))
            continue;
        std::string der(size, '\0');
        if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                    reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
            continue;
        ::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                           size, CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
    return store.release();
}

// The anchors in use now, or nothing for none.
HCERTSTORE current_anchors()
{
    Anchors& all = anchors();
    std::lock_guard lock(all.mutex);
    if (all.pem.empty())
        return nullptr;
    if (auto found = all.stores.find(all.pem); found != all.stores.end())
        return found->second;
    HCERTSTORE store = parse_anchors(all.pem);
    if (!store)
        return nullptr;
    return all.stores.emplace(all.pem, store).first->second;
}

std::string url_host(CURL* curl)
{
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return {};
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK
        || curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return {};
    std::string out = host;
    curl_free(host);
    // The policy takes an IPv6 address without its brackets.
    if (out.size() > 2 && out.front() == '[' && out.back() == ']')
        out = out.substr(1, out.size() - 2);
    return out;
}

// Whether the peer's chain ends in the system's trust or in one of `extra`, for `host`,
// by the same SSL policy Schannel applies. A revocation server out of reach does not fail
// the check; a certificate listed as revoked does.
bool peer_trusted(CtxtHandle* context, const std::string& host, HCERTSTORE extra)
{
    PCCERT_CONTEXT received = nullptr;
    if (::QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received) != SEC_E_OK || !received)
        return false;
    Certificate peer(received);
    // What the server sent besides its own certificate, and the anchors, as extra stores
    // to build the chain from; the system's roots stay what they are.
    Store pool(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!pool || !::CertAddStoreToCollection(pool.get(), peer->hCertStore, 0, 0)
        || !::CertAddStoreToCollection(pool.get(), extra, 0, 0))
        return false;

    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!::CertGetCertificateChain(nullptr, peer.get(), nullptr, pool.get(), &parameters,
                                   CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &built)
        || !built)
        return false;
    Chain chain(built);
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0)
        return false;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    Certificate own(::CertFindCertificateInStore(extra, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr));
    const bool anchored = own != nullptr;

    DWORD errors = chain->TrustStatus.dwErrorStatus
        & ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (anchored)
        errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    if (errors != 0)
        return false;

    std::wstring wide_host = os::win32::to_wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = ignore_revocation | (anchored ? ignore_unknown_ca : 0);
    ssl.pwszServerName = wide_host.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    return ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)
        && status.dwError == 0;
}

// Runs once the connection (and its TLS handshake) stands and before any request goes
// out on it, also on a reused connection. Exceptions must not cross into libcurl.
int check_peer(void* curl_handle, char*, char*, int, int)
{
    try {
        auto* curl = static_cast<CURL*>(curl_handle);
        // The scheme of the request about to go out, not of the first URL: a redirect may
        // lead from plain HTTP to HTTPS and back.
        const char* scheme = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme)
            return CURL_PREREQFUNC_ABORT;
        if (std::string_view(scheme) == "HTTP" || std::string_view(scheme) == "http")
            return CURL_PREREQFUNC_OK;
        curl_tlssessioninfo* session = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session
            || session->backend != CURLSSLBACKEND_SCHANNEL || !session->internals)
            return CURL_PREREQFUNC_ABORT;
        HCERTSTORE extra = current_anchors();
        if (!extra)
            return CURL_PREREQFUNC_ABORT;
        std::string host = url_host(curl);
        if (host.empty())
            return CURL_PREREQFUNC_ABORT;
        return peer_trusted(static_cast<CtxtHandle*>(session->internals), host, extra) ? CURL_PREREQFUNC_OK
                                                                                        : CURL_PREREQFUNC_ABORT;
    } catch (...) {
        return CURL_PREREQFUNC_ABORT;
    }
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

// Schannel verifies against the Windows certificate store by itself. Given a CA blob it
// trusts that blob alone, dropping the store, so extra anchors (the demo and test
// deployments' own CA) cannot go in that way: there the peer is checked here instead,
// before the first request on the connection, against the store and the anchors
// together. Without anchors Schannel's own check stays in charge.
bool use_trust(CURL* curl)
{
    // A revocation server out of reach (a firewall that lets only the web through) is
    // no reason to refuse a certificate: without this Schannel fails every request there.
    // A certificate listed as revoked is still refused.
    if (curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) != CURLE_OK)
        return false;
    if (!current_anchors())
        return true;
    return curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &check_peer) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_PREREQDATA, curl) == CURLE_OK;
}

} // namespace qv::net
