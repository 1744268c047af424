#include "net/trust.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace qv::net {
namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

void add_pem_certificates(X509_STORE* store, std::string_view pem)
{
    if (pem.empty())
        return;
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return;
    for (;;) {
        Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
        if (!certificate)
            break;
        // The store takes its own reference; a duplicate is refused, harmlessly.
        X509_STORE_add_cert(store, certificate.get());
    }
    ERR_clear_error(); // the end of the text reads as an error
}

// libcurl's own defaults, so that the shared store trusts exactly what a plain
// transfer would, plus the extra anchors.
Store build_store(std::string_view extra_ca_pem)
{
    Store store(X509_STORE_new(), X509_STORE_free);
    if (!store)
        return store;
    Easy probe(curl_easy_init(), curl_easy_cleanup);
    const char* file = nullptr;
    const char* folder = nullptr;
    if (probe) {
        curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file);
        curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);
    }
    if (file)
        X509_STORE_load_file(store.get(), file);
    if (folder)
        X509_STORE_load_path(store.get(), folder);
    ERR_clear_error();
    add_pem_certificates(store.get(), extra_ca_pem);
    return store;
}

// One store per set of extra anchors; a process normally has one. The stores and their
// index are never freed: workers are not joined at exit, and one may still be in a
// transfer while static objects are destroyed.
X509_STORE* shared_store(std::string_view extra_ca_pem)
{
    static auto* mutex = new std::mutex;
    static auto* stores = new std::map<std::string, X509_STORE*, std::less<>>;
    std::lock_guard lock(*mutex);
    if (auto found = stores->find(extra_ca_pem); found != stores->end())
        return found->second;
    Store store = build_store(extra_ca_pem);
    if (!store)
        return nullptr;
    return stores->emplace(std::string(extra_ca_pem), store.release()).first->second;
}

CURLcode install_store(CURL*, void* ssl_ctx, void* store)
{
    // The context takes its own reference; X509_STORE locks itself for lookups.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

} // namespace

bool curl_ready()
{
    // Thread-safe since libcurl 7.84.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

bool use_trust(CURL* curl, std::string_view extra_ca_pem)
{
    X509_STORE* store = shared_store(extra_ca_pem);
    if (!store)
        return false;
    // No file or folder for libcurl to parse again: the context callback brings the store.
    return curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &install_store) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store) == CURLE_OK;
}

} // namespace qv::net
