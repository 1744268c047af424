#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::zip {

// CRC-32 of ZIP (zlib's crc32 convention: start from 0, feed the result back in).
// Folds with carry-less multiplication where the processor has it, zlib otherwise.
std::uint32_t crc32(std::uint32_t crc, const std::byte* data, std::size_t size);

} // namespace qv::zip
