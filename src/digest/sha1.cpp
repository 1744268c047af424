/*
 * Spells the 20 raw digest bytes as hex, high nibble first, so 0xa9 gives "a9"; a second call
 * finds no state and returns nothing.
 */
#include "digest/sha1.hpp"

namespace qv {

std::optional<std::string> Sha1::finish_hex()
{
    std::array<unsigned char, 20> digest{};
    if (!m_state || !finish(digest))
        return std::nullopt;
    constexpr std::string_view digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

} // namespace qv
