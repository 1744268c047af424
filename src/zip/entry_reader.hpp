#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zip/decoders.hpp"
#include "zip/result.hpp"
#include "zip/source.hpp"

namespace qv::zip {

// The decompressed bytes of one entry, streamed: the compressed data is read in blocks
// and decoded block by block (straight into the caller's buffer when it is large), so
// memory does not grow with the entry.
class EntryReader {
public:
    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    // Fills the front of `buffer` with the next bytes and returns how many (at least one),
    // or 0 once the data has ended and matched the entry's sizes and CRC-32. Damaged data
    // fails with Errc::DamagedData, a CRC-32 mismatch with Errc::InvalidChecksum; after a
    // failure every call fails the same way.
    Result<std::size_t> read(std::span<std::byte> buffer);

    // The declared uncompressed size.
    std::uint64_t size() const { return m_size; }

private:
    friend class Archive;
    struct Expected {
        std::uint64_t data_offset;
        std::uint64_t compressed_size;
        std::uint64_t size;
        std::uint32_t crc32;
    };
    // Compressed bytes already read with the local header: the first `length` bytes of
    // the data, from `at` in a block of `capacity` bytes, which the reader reuses.
    struct Prefetched {
        std::unique_ptr<std::byte[]> block;
        std::size_t capacity;
        std::size_t at;
        std::size_t length;
    };
    // Without a decoder the data is stored: compressed and uncompressed sizes are equal.
    EntryReader(const Source&, Expected, detail::LeasedDecoder, Prefetched);

    Result<std::size_t> decode_into(std::span<std::byte> buffer);
    Result<std::size_t> read_stored(std::span<std::byte> buffer);
    Result<std::size_t> refill();
    Result<std::size_t> finish();
    Unexpected failed(Errc, const char* message);
    Unexpected failed(Error);

    const Source* m_source;
    detail::LeasedDecoder m_decoder;
    std::unique_ptr<std::byte[]> m_in; // compressed bytes read ahead
    std::size_t m_in_capacity;
    std::size_t m_in_pos;
    std::size_t m_in_len;
    std::unique_ptr<std::byte[]> m_staged; // decoded ahead for a caller's small buffer
    std::size_t m_staged_pos = 0;
    std::size_t m_staged_len = 0;
    std::uint64_t m_next_offset;     // of the compressed bytes not yet read
    std::uint64_t m_compressed_left; // not yet read from the source
    std::uint64_t m_size;
    std::uint64_t m_produced = 0;
    std::uint32_t m_expected_crc;
    std::uint32_t m_crc = 0;
    bool m_stored;
    bool m_ended = false; // the decoder reported the end of the stream
    bool m_done = false;
    std::optional<Error> m_error;
    std::byte m_probe{}; // where a byte beyond the declared size would land
};

} // namespace qv::zip
