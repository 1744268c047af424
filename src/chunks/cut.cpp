#include "chunks/chunks.hpp"

#include <bit>

namespace qv::chunks {

namespace {

// The gear table is part of the format: a cut depends on it, so it is generated here by a
// fixed recipe (splitmix64 from a fixed seed) and never taken from a library.
constexpr std::array<std::uint64_t, 256> make_gear()
{
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x51'56'43'48'55'4e'4b'31ull; // "QVCHUNK1"
    for (auto& value : table) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        value = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> gear = make_gear();

// The top `bits` bits: with the hash shifted left once per byte they depend on the last
// 64 bytes only, so a cut follows the content wherever it moves.
constexpr std::uint64_t top_bits(unsigned bits)
{
    return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits);
}

} // namespace

bool sensible(const Cutting& cutting)
{
    return cutting.min >= 64 && cutting.min <= cutting.avg && cutting.avg <= cutting.max &&
           cutting.max <= max_piece && std::has_single_bit(cutting.avg);
}

std::size_t next_cut(std::span<const std::byte> data, const Cutting& cutting, bool at_end)
{
    // Normalised chunking: a harder mask before the average and an easier one after it
    // keep most pieces near the average.
    const auto bits = static_cast<unsigned>(std::countr_zero(cutting.avg));
    const std::uint64_t hard = top_bits(bits + 1);
    const std::uint64_t easy = top_bits(bits > 1 ? bits - 1 : 0);
    const std::size_t limit = std::min<std::size_t>(data.size(), cutting.max);
    const std::size_t middle = std::min<std::size_t>(limit, cutting.avg);
    if (data.size() <= cutting.min)
        return at_end ? data.size() : 0;

    std::uint64_t h = 0;
    std::size_t i = cutting.min;
    for (; i < middle; ++i) {
        h = (h << 1) + gear[std::to_integer<std::size_t>(data[i])];
        if ((h & hard) == 0)
            return i + 1;
    }
    for (; i < limit; ++i) {
        h = (h << 1) + gear[std::to_integer<std::size_t>(data[i])];
        if ((h & easy) == 0)
            return i + 1;
    }
    if (limit == cutting.max || at_end)
        return limit;
    return 0;
}

} // namespace qv::chunks
