#include "commands/sha1.hpp"

#include <array>

namespace qv {
namespace {

using DigestMethod = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

std::string to_hex(const unsigned char* bytes, unsigned int size)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0f];
    }
    return hex;
}

} // namespace

std::optional<Sha1> Sha1::start()
{
    // An explicit fetch spares OpenSSL 3 the implicit look-up in EVP_DigestInit_ex.
    DigestMethod sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr), &EVP_MD_free);
    Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!sha1 || !context || EVP_DigestInit_ex(context.get(), sha1.get(), nullptr) != 1)
        return std::nullopt;
    return Sha1(std::move(context));
}

bool Sha1::update(const void* data, std::size_t size)
{
    return m_context && EVP_DigestUpdate(m_context.get(), data, size) == 1;
}

std::optional<std::string> Sha1::finish_hex()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    bool ok = m_context && EVP_DigestFinal_ex(m_context.get(), digest.data(), &size) == 1 && size == 20;
    m_context.reset();
    if (!ok)
        return std::nullopt;
    return to_hex(digest.data(), size);
}

} // namespace qv
