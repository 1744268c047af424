/*
 * Runs SHA-1 through OpenSSL's EVP interface. An object is handed out only once its context is
 * initialised; finishing destroys that context, after which update returns false.
 */
#include "digest/sha1.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace qv {
namespace {

using DigestMethod = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

} // namespace

struct Sha1::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha1::Sha1(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;
Sha1::~Sha1() = default;

std::optional<Sha1> Sha1::start()
{
    // An explicit fetch spares OpenSSL 3 the implicit look-up in EVP_DigestInit_ex.
    DigestMethod sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr), &EVP_MD_free);
    auto state = std::make_unique<State>();
    // The context keeps its own reference to the fetched method, so sha1 may be freed on return.
    if (!sha1 || !state->context || EVP_DigestInit_ex(state->context.get(), sha1.get(), nullptr) != 1)
        return std::nullopt;
    return Sha1(std::move(state));
}

bool Sha1::update(const void* data, std::size_t size)
{
    return m_state && EVP_DigestUpdate(m_state->context.get(), data, size) == 1;
}

// Uses m_state unchecked, so the caller must test it first, as finish_hex does.
bool Sha1::finish(std::array<unsigned char, 20>& digest)
{
    // Sized for OpenSSL's longest digest; copied out only once the length is confirmed as 20.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    bool ok = EVP_DigestFinal_ex(m_state->context.get(), out, &size) == 1 && size == digest.size();
    m_state.reset();
    if (!ok)
        return false;
    std::copy(out, out + size, digest.begin());
    return true;
}

} // namespace qv
