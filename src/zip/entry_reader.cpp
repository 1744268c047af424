#include "zip/entry_reader.hpp"

#include <algorithm>
#include <cstring>

#include "zip/crc32.hpp"

namespace qv::zip {
namespace {

// Decompressed bytes for callers with smaller buffers are produced in blocks of this size:
// the decoders, the CRC and the source all work best on large blocks.
constexpr std::size_t staging_block = 64 * 1024;

} // namespace

EntryReader::EntryReader(const Source& source, Expected e, detail::LeasedDecoder decoder, Prefetched prefetched)
    : m_source(&source), m_decoder(std::move(decoder)), m_in(std::move(prefetched.block)),
      m_in_capacity(prefetched.capacity), m_in_pos(prefetched.at), m_in_len(prefetched.at + prefetched.length),
      m_next_offset(e.data_offset + prefetched.length), m_compressed_left(e.compressed_size - prefetched.length),
      m_size(e.size), m_expected_crc(e.crc32), m_stored(!m_decoder)
{
}

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Unexpected EntryReader::failed(Errc code, const char* message) { return failed(Error{code, message}); }

Unexpected EntryReader::failed(Error error)
{
    m_error = std::move(error);
    m_decoder.reset();
    m_in.reset();
    m_staged.reset();
    m_in_pos = m_in_len = m_staged_pos = m_staged_len = 0;
    return Unexpected(*m_error);
}

Result<std::size_t> EntryReader::refill()
{
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_compressed_left, m_in_capacity));
    auto n = m_source->read_at(m_next_offset, std::span(m_in.get(), want));
    if (!n)
        return Unexpected(n.error());
    if (*n != want)
        return fail(Errc::Io, "The archive file ended early");
    m_next_offset += want;
    m_compressed_left -= want;
    m_in_pos = 0;
    m_in_len = want;
    return want;
}

Result<std::size_t> EntryReader::read(std::span<std::byte> buffer)
{
    if (m_error)
        return Unexpected(*m_error);
    if (buffer.empty())
        return 0;
    if (m_stored)
        return read_stored(buffer);
    if (m_staged_pos == m_staged_len) {
        if (m_done)
            return 0;
        // A large buffer is filled directly; a small one from a block decoded ahead.
        if (buffer.size() >= staging_block)
            return decode_into(buffer);
        if (!m_staged)
            m_staged = std::make_unique_for_overwrite<std::byte[]>(staging_block);
        auto n = decode_into(std::span(m_staged.get(), staging_block));
        if (!n || *n == 0)
            return n;
        m_staged_pos = 0;
        m_staged_len = *n;
    }
    std::size_t n = std::min(buffer.size(), m_staged_len - m_staged_pos);
    std::memcpy(buffer.data(), m_staged.get() + m_staged_pos, n);
    m_staged_pos += n;
    return n;
}

// Stored data needs no decoder: it is served from the block read ahead, or read from
// the source straight into a large enough buffer.
Result<std::size_t> EntryReader::read_stored(std::span<std::byte> buffer)
{
    if (m_done)
        return 0;
    if (m_in_pos == m_in_len) {
        if (m_compressed_left == 0)
            return finish();
        if (buffer.size() < m_in_capacity) {
            auto r = refill();
            if (!r)
                return failed(r.error());
        } else {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_compressed_left, buffer.size()));
            auto n = m_source->read_at(m_next_offset, buffer.first(want));
            if (!n)
                return failed(n.error());
            if (*n != want)
                return failed(Errc::Io, "The archive file ended early");
            m_next_offset += want;
            m_compressed_left -= want;
            m_produced += want;
            m_crc = crc32(m_crc, buffer.data(), want);
            return want;
        }
    }
    std::size_t n = std::min(buffer.size(), m_in_len - m_in_pos);
    std::memcpy(buffer.data(), m_in.get() + m_in_pos, n);
    m_crc = crc32(m_crc, buffer.data(), n);
    m_in_pos += n;
    m_produced += n;
    return n;
}

Result<std::size_t> EntryReader::decode_into(std::span<std::byte> buffer)
{
    for (;;) {
        if (m_ended)
            return finish();
        if (m_in_pos == m_in_len && m_compressed_left > 0) {
            auto r = refill();
            if (!r)
                return failed(r.error());
        }
        bool last = m_compressed_left == 0;
        std::span<const std::byte> in(m_in.get() + m_in_pos, m_in_len - m_in_pos);
        std::uint64_t room = m_size - m_produced;
        // With the declared size reached, the decoder gets one byte more to show that
        // its stream really ends there.
        std::span<std::byte> out = room == 0
            ? std::span<std::byte>(&m_probe, 1)
            : buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(room, buffer.size())));
        auto step = m_decoder->run(in, out, last);
        if (!step)
            return failed(step.error());
        m_in_pos += step->consumed;
        if (step->end)
            m_ended = true;
        if (step->produced > 0) {
            if (room == 0)
                return failed(Errc::DamagedData, "The entry's data is longer than its declared size");
            m_crc = crc32(m_crc, out.data(), step->produced);
            m_produced += step->produced;
            return step->produced;
        }
        // No progress at all: the data ended early, or the decoder refuses what it has.
        if (!step->end && step->consumed == 0) {
            if (m_in_pos == m_in_len && m_compressed_left == 0)
                return failed(Errc::DamagedData, "The entry's data ends early");
            if (m_in_pos < m_in_len)
                return failed(Errc::DamagedData, "Damaged compressed data");
        }
    }
}

Result<std::size_t> EntryReader::finish()
{
    if (m_in_pos != m_in_len || m_compressed_left != 0)
        return failed(Errc::DamagedData, "Trailing bytes after the compressed data");
    if (m_produced != m_size)
        return failed(Errc::DamagedData, "The entry's data is shorter than its declared size");
    if (m_crc != m_expected_crc)
        return failed(Errc::InvalidChecksum, reason_invalid_checksum);
    m_done = true;
    m_decoder.reset();
    m_in.reset();
    m_staged.reset();
    return 0;
}

} // namespace qv::zip
