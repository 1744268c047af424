#include "self_update/minisign.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

namespace qv::self_update::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict Base64 with padding: the whole text must decode.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text, std::string_view what)
{
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::unexpected(std::string(what) + " is not valid Base64");
    bytes.resize(length);
    return bytes;
}

// The lines of a text file; a final line feed ends the last line, "\r" before it is dropped.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

template<std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes, std::size_t from)
{
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
}

} // namespace

std::string key_id_text(const KeyId& id)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        text += hex[*it >> 4];
        text += hex[*it & 0xf];
    }
    return text;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view setting)
{
    if (!sodium_ready())
        return std::unexpected(std::string("the signature library cannot start"));
    auto file = base64_decode(setting, "the update public key");
    if (!file)
        return std::unexpected(file.error());
    auto lines = lines_of({reinterpret_cast<const char*>(file->data()), file->size()});
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return std::unexpected(std::string("the update public key is not a minisign public-key file"));
    auto key = base64_decode(lines[1], "the update public key's key line");
    if (!key)
        return std::unexpected(key.error());
    if (key->size() != 2 + 8 + 32 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return std::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
    PublicKey public_key;
    copy_to(public_key.key_id, *key, 2);
    copy_to(public_key.key, *key, 10);
    return public_key;
}

std::expected<Signature, std::string> decode_signature(std::string_view base64_text)
{
    if (!sodium_ready())
        return std::unexpected(std::string("the signature library cannot start"));
    auto file = base64_decode(base64_text, "the signature");
    if (!file)
        return std::unexpected(file.error());
    auto lines = lines_of({reinterpret_cast<const char*>(file->data()), file->size()});
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string("the signature is not a minisign signature file"));

    auto signature_line = base64_decode(lines[1], "the signature line");
    if (!signature_line)
        return std::unexpected(signature_line.error());
    if (signature_line->size() != 2 + 8 + 64 || (*signature_line)[0] != 'E')
        return std::unexpected(std::string("the signature line is not an Ed25519 minisign signature"));
    Signature signature;
    switch ((*signature_line)[1]) {
    case 'd': signature.algorithm = Algorithm::Legacy; break;
    case 'D': signature.algorithm = Algorithm::Prehashed; break;
    default: return std::unexpected(std::string("the signature uses an unknown algorithm"));
    }
    copy_to(signature.key_id, *signature_line, 2);
    copy_to(signature.signature, *signature_line, 10);

    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = base64_decode(lines[3], "the global signature");
    if (!global)
        return std::unexpected(global.error());
    if (global->size() != 64)
        return std::unexpected(std::string("the global signature has the wrong length"));
    copy_to(signature.global_signature, *global, 0);
    return signature;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> body)
{
    if (!sodium_ready())
        return std::unexpected(std::string("the signature library cannot start"));
    if (signature.key_id != key.key_id)
        return std::unexpected("the update is signed with another key: key id " + key_id_text(signature.key_id)
                               + ", expected " + key_id_text(key.key_id));

    int checked = -1;
    if (signature.algorithm == Algorithm::Prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), body.data(), body.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                              key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature.signature.data(), body.data(), body.size(), key.key.data());
    }
    if (checked != 0)
        return std::unexpected(std::string("the update does not match its signature"));

    // The trusted comment is bound to this signature by the global signature.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data())
        != 0)
        return std::unexpected(std::string("the signature's trusted comment does not match its global signature"));
    return {};
}

} // namespace qv::self_update::minisign
