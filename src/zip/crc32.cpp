#include "zip/crc32.hpp"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv::zip {
namespace {

// zlib's table-driven CRC runs at a few GB/s; for the large entries of an extraction
// that is a tenth of the time. Folding 64 bytes at a time with PCLMULQDQ, as in Gopal,
// Ozturk et al., "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ
// Instruction" (Intel, 2009), with the bit-reflected constants of the ZIP polynomial,
// is several times faster. The processor is asked once.
#if defined(__x86_64__)

#define QV_PCLMUL __attribute__((target("pclmul,sse4.1")))

QV_PCLMUL inline __m128i load(const std::byte* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// One 128-bit step: acc * x^(128) mod P, plus the next block.
QV_PCLMUL inline __m128i fold16(__m128i acc, __m128i next, __m128i k)
{
    __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), lo);
}

// Takes and returns the inverted (internal) CRC; `size` is at least 64 and a multiple of 16.
QV_PCLMUL std::uint32_t fold(std::uint32_t crc, const std::byte* p, std::size_t size)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    size -= 64;
    while (size >= 64) {
        x1 = fold16(x1, load(p), k1k2);
        x2 = fold16(x2, load(p + 16), k1k2);
        x3 = fold16(x3, load(p + 32), k1k2);
        x4 = fold16(x4, load(p + 48), k1k2);
        p += 64;
        size -= 64;
    }
    // Fold the four lanes into one, then any further 16-byte blocks.
    x1 = fold16(fold16(fold16(x1, x2, k3k4), x3, k3k4), x4, k3k4);
    for (; size >= 16; p += 16, size -= 16)
        x1 = fold16(x1, load(p), k3k4);

    // 128 bits to 64, then Barrett reduction to 32.
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5k0, 0x00), x2);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask32), poly, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

const bool has_pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

#endif

std::uint32_t table_crc(std::uint32_t crc, const std::byte* data, std::size_t size)
{
    return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data), size));
}

} // namespace

std::uint32_t crc32(std::uint32_t crc, const std::byte* data, std::size_t size)
{
#if defined(__x86_64__)
    if (has_pclmul && size >= 64) {
        std::size_t folded = size & ~std::size_t{15};
        crc = ~fold(~crc, data, folded);
        data += folded;
        size -= folded;
    }
#endif
    return size == 0 ? crc : table_crc(crc, data, size);
}

} // namespace qv::zip
