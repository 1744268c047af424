#include "chunks/chunks.hpp"

#include <cstring>
#include <unordered_map>

#include "zip/bytes.hpp"

// The index's layout, all little-endian (the signature names this version):
//   u16 length, compressor name; u32 min, avg, max; u32 file count; then per file
//   u64 local header offset, u32 piece count, then per piece
//   u32 raw size, u32 packed size, u8 kind, 16 bytes raw hash, 16 bytes packed hash.
// The trailer after it: u64 length of the index, then the signature.
namespace qv::chunks {

namespace {

using zip::detail::le16;
using zip::detail::le32;
using zip::detail::le64;

constexpr std::size_t piece_record = 4 + 4 + 1 + 16 + 16;
constexpr std::size_t file_record = 8 + 4;
constexpr std::size_t max_compressor = 255;

void put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put(std::string& out, const Digest& digest)
{
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::unexpected<std::string> fail(std::string text)
{
    return std::unexpected(std::move(text));
}

// Reads forward, never past the end: every take is checked against what is left.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : m_bytes(bytes) {}
    std::size_t left() const { return m_bytes.size() - m_at; }
    bool take(std::size_t n, std::span<const std::byte>& out)
    {
        if (n > left())
            return false;
        out = m_bytes.subspan(m_at, n);
        m_at += n;
        return true;
    }

private:
    std::span<const std::byte> m_bytes;
    std::size_t m_at = 0;
};

bool sizes_match(Kind kind, const Piece& piece)
{
    if (kind == Kind::Raw)
        return piece.packed_size == piece.raw_size;
    if (kind == Kind::Blocks) {
        const std::uint64_t blocks = (std::uint64_t{piece.raw_size} + 65534) / 65535;
        return piece.packed_size == piece.raw_size + 5 * blocks;
    }
    return piece.packed_size > 0;
}

} // namespace

std::string encode(const Index& index)
{
    std::string out;
    const std::string_view name = std::string_view(index.compressor).substr(0, max_compressor);
    put(out, name.size(), 2);
    out += name;
    put(out, index.cutting.min, 4);
    put(out, index.cutting.avg, 4);
    put(out, index.cutting.max, 4);
    put(out, index.files.size(), 4);
    for (const File& file : index.files) {
        put(out, file.header_offset, 8);
        put(out, file.pieces.size(), 4);
        for (const Piece& piece : file.pieces) {
            put(out, piece.raw_size, 4);
            put(out, piece.packed_size, 4);
            put(out, static_cast<std::uint8_t>(piece.kind), 1);
            put(out, piece.raw_hash);
            put(out, piece.packed_hash);
        }
    }
    const std::size_t length = out.size();
    put(out, length, 8);
    out += signature;
    return out;
}

std::optional<std::uint64_t> index_length(std::span<const std::byte> trailer)
{
    if (trailer.size() != trailer_size ||
        std::memcmp(trailer.data() + 8, signature.data(), signature.size()) != 0)
        return std::nullopt;
    const std::uint64_t length = le64(trailer, 0);
    if (length > max_index)
        return std::nullopt;
    return length;
}

std::expected<Index, std::string> decode(std::span<const std::byte> bytes)
{
    if (bytes.size() > max_index)
        return fail("an index over the largest size");
    Reader in(bytes);
    std::span<const std::byte> field;
    Index index;
    if (!in.take(2, field))
        return fail("an index cut short in its header");
    const std::size_t name_size = le16(field, 0);
    if (name_size > max_compressor || !in.take(name_size, field))
        return fail("an index cut short in its compressor's name");
    index.compressor.assign(reinterpret_cast<const char*>(field.data()), field.size());
    if (!in.take(16, field))
        return fail("an index cut short in its header");
    index.cutting = {le32(field, 0), le32(field, 4), le32(field, 8)};
    const std::uint32_t file_count = le32(field, 12);
    // Every count is checked against the bytes left before anything is reserved for it.
    if (file_count > in.left() / file_record)
        return fail("an index that counts more files than it holds");
    index.files.reserve(file_count);
    for (std::uint32_t f = 0; f < file_count; ++f) {
        if (!in.take(file_record, field))
            return fail("an index cut short in a file");
        File& file = index.files.emplace_back();
        file.header_offset = le64(field, 0);
        const std::uint32_t piece_count = le32(field, 8);
        if (piece_count > in.left() / piece_record)
            return fail("an index that counts more pieces than it holds");
        file.pieces.reserve(piece_count);
        for (std::uint32_t p = 0; p < piece_count; ++p) {
            if (!in.take(piece_record, field))
                return fail("an index cut short in a piece");
            Piece& piece = file.pieces.emplace_back();
            piece.raw_size = le32(field, 0);
            piece.packed_size = le32(field, 4);
            const auto kind = std::to_integer<std::uint8_t>(field[8]);
            if (kind > static_cast<std::uint8_t>(Kind::Raw))
                return fail("a piece of an unknown kind");
            piece.kind = static_cast<Kind>(kind);
            std::memcpy(piece.raw_hash.data(), field.data() + 9, 16);
            std::memcpy(piece.packed_hash.data(), field.data() + 25, 16);
        }
    }
    if (in.left() != 0)
        return fail("bytes after the index's last file");
    return index;
}

std::expected<void, std::string> fits(const Index& index, const std::vector<zip::Entry>& entries)
{
    if (!sensible(index.cutting))
        return fail("an index whose cutting makes no sense");
    std::unordered_map<std::uint64_t, std::size_t> by_offset;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].is_directory())
            by_offset.emplace(entries[i].local_header_offset, i);
    std::vector<bool> named(entries.size(), false);
    for (const File& file : index.files) {
        const auto found = by_offset.find(file.header_offset);
        if (found == by_offset.end())
            return fail("an index file that names no file entry");
        if (named[found->second])
            return fail("an index that names a file entry twice");
        named[found->second] = true;
        const zip::Entry& entry = entries[found->second];
        if (entry.is_encrypted())
            return fail("an index file on an encrypted entry");
        const bool stored = entry.method == static_cast<std::uint16_t>(zip::Method::Stored);
        if (!stored && entry.method != static_cast<std::uint16_t>(zip::Method::Deflate))
            return fail("an index file on an entry that is neither stored nor deflated");
        std::uint64_t raw = 0;
        std::uint64_t packed = stored ? 0 : final_block.size();
        for (const Piece& piece : file.pieces) {
            if (piece.raw_size == 0 || piece.raw_size > index.cutting.max)
                return fail("a piece of a size the cutting cannot give");
            if ((piece.kind == Kind::Raw) != stored || !sizes_match(piece.kind, piece))
                return fail("a piece whose kind or size does not fit its entry");
            raw += piece.raw_size;
            packed += piece.packed_size;
        }
        if (raw != entry.uncompressed_size || packed != entry.compressed_size)
            return fail("an index file whose pieces do not add up to its entry");
    }
    return {};
}

} // namespace qv::chunks
