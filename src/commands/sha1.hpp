#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace qv {

// A running SHA-1 computation over OpenSSL's libcrypto.
class Sha1 {
public:
    // Nothing when libcrypto cannot start one.
    static std::optional<Sha1> start();

    bool update(const void* data, std::size_t size);
    bool update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }
    // The digest as 40 lower-case hexadecimal digits; nothing when libcrypto fails.
    // Ends the computation.
    std::optional<std::string> finish_hex();

private:
    using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    explicit Sha1(Context context) : m_context(std::move(context)) {}

    Context m_context;
};

} // namespace qv
