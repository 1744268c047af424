#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

// minisign signatures (Ed25519), checked with libsodium.
namespace qv::self_update::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
    Legacy,    // "Ed": the signature covers the body itself
    Prehashed, // "ED": it covers the BLAKE2b-512 digest of the body
};

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The update public key setting: Base64 of the two-line public-key file.
std::expected<PublicKey, std::string> decode_public_key(std::string_view setting);

// Base64 of a whole signature file.
std::expected<Signature, std::string> decode_signature(std::string_view base64_text);

// The body against the signature, then the trusted comment against its global signature.
std::expected<void, std::string> verify(const PublicKey&, const Signature&, std::span<const std::uint8_t> body);

// As minisign prints it: the identifier's bytes in reverse order, upper-case hexadecimal.
std::string key_id_text(const KeyId&);

} // namespace qv::self_update::minisign
