#include "zip/entry_reader.hpp"

#include <algorithm>
#include <cstring>

#include "zip/crc32.hpp"
#include "zip/decoders.hpp"

namespace qv::zip {
namespace {

// Compressed bytes are read from the source in blocks of this size.
constexpr std::size_t input_block = 64 * 1024;

// Decompressed bytes for callers with smaller buffers are produced in blocks of this size.
constexpr std::size_t staging_block = 64 * 1024;

} // namespace

EntryReader::EntryReader(const Source& source, Expected e, detail::LeasedDecoder decoder)
    : m_source(&source), m_decoder(std::move(decoder)), m_next_offset(e.data_offset),
      m_compressed_left(e.compressed_size), m_size(e.size), m_expected_crc(e.crc32), m_stored(!m_decoder)
{
    if (!m_stored)
        m_in = std::make_unique_for_overwrite<std::byte[]>(
            static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size, input_block)));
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
    m_staged_pos = m_staged_len = 0;
    return Unexpected(*m_error);
}

Result<std::size_t> EntryReader::refill()
{
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_compressed_left, input_block));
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
    if (m_staged_pos == m_staged_len) {
        if (m_done)
            return 0;
        // A large buffer is filled directly; a small one from a block decoded ahead,
        // since the decoders and the source work best on large blocks.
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

Result<std::size_t> EntryReader::decode_into(std::span<std::byte> buffer)
{
    if (m_stored && !m_ended)
        return read_stored(buffer);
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

// Stored data needs no decoder: it is read from the source straight into the caller's
// buffer, without the copy through the input block.
Result<std::size_t> EntryReader::read_stored(std::span<std::byte> buffer)
{
    if (m_compressed_left == 0) {
        m_ended = true;
        return finish();
    }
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
    return 0;
}

} // namespace qv::zip
