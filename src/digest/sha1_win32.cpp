#include "digest/sha1.hpp"

#include <windows.h>
#include <bcrypt.h>

namespace qv {
namespace {

struct HashClose {
    void operator()(BCRYPT_HASH_HANDLE hash) const { ::BCryptDestroyHash(hash); }
};

// One provider for the process: opening it costs more than hashing a small file, and
// its handle may be shared by threads. Never closed: workers may hash during exit.
BCRYPT_ALG_HANDLE provider()
{
    static const BCRYPT_ALG_HANDLE opened = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
            return BCRYPT_ALG_HANDLE{};
        return handle;
    }();
    return opened;
}

} // namespace

struct Sha1::State {
    std::unique_ptr<void, HashClose> hash;
};

Sha1::Sha1(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;
Sha1::~Sha1() = default;

std::optional<Sha1> Sha1::start()
{
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!provider() || !BCRYPT_SUCCESS(::BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0)))
        return std::nullopt;
    auto state = std::make_unique<State>();
    state->hash.reset(hash);
    return Sha1(std::move(state));
}

bool Sha1::update(const void* data, std::size_t size)
{
    if (!m_state)
        return false;
    // BCryptHashData takes a ULONG count.
    auto bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ULONG piece = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(::BCryptHashData(m_state->hash.get(), const_cast<PUCHAR>(bytes), piece, 0)))
            return false;
        bytes += piece;
        size -= piece;
    }
    return true;
}

bool Sha1::finish(std::array<unsigned char, 20>& digest)
{
    bool ok = BCRYPT_SUCCESS(::BCryptFinishHash(m_state->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0));
    m_state.reset();
    return ok;
}

} // namespace qv
