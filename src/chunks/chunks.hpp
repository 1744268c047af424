#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zip/archive.hpp"

// Chunked entries: how the studio's packer cuts a file at content-defined boundaries and
// compresses each piece on its own, and the index of those pieces that it keeps inside the
// archive. The launcher uses the same code to cut the files a player has and to reproduce a
// piece's compressed bytes, so both sides must agree byte for byte: change nothing here
// without a new index version. It may call zip and os; delta and the packer call it.
namespace qv::chunks {

// Where a file is cut. A cut falls where a rolling hash of the last bytes meets a mask, so
// an insertion moves the cuts after it along with the bytes and the pieces keep their
// bytes; `min` and `max` bound a piece.
struct Cutting {
    std::uint32_t min = 16u << 10;
    std::uint32_t avg = 64u << 10;
    std::uint32_t max = 256u << 10;
    bool operator==(const Cutting&) const = default;
};

// The largest piece any index may hold: bounds what a reader allocates for one.
inline constexpr std::uint32_t max_piece = 16u << 20;
// 64 <= min <= avg <= max <= max_piece, avg a power of two: what next_cut needs.
bool sensible(const Cutting&);

// The length of the piece that starts at `data[0]`: at most `cutting.max`. When `data`
// may continue (`at_end` false) and holds no cut yet, 0: call again with more bytes
// (`cutting.max` bytes always suffice). `cutting` must be sensible.
std::size_t next_cut(std::span<const std::byte> data, const Cutting& cutting, bool at_end);

// How a piece's bytes sit in its entry's data.
enum class Kind : std::uint8_t {
    Deflated = 0, // raw Deflate at level 6 from a fresh stream, ended by a full flush
    Blocks = 1,   // Deflate stored blocks (none final): where deflating does not pay
    Raw = 2,      // the entry is stored (method 0): the piece's bytes as they are
};

// A deflated entry's data is its pieces' bytes and then this empty final block.
inline constexpr std::array<std::byte, 2> final_block{std::byte{0x03}, std::byte{0x00}};

// The compressor the launcher runs, as the index names it ("zlib 1.2.13 ..."): pieces of
// an index that names another are never reproduced, only fetched.
std::string compressor();

using Digest = std::array<std::byte, 16>; // BLAKE2b with a 16-byte output
Digest hash(std::span<const std::byte> bytes);

// One piece of a file.
struct Piece {
    std::uint32_t raw_size = 0;    // its bytes in the file
    std::uint32_t packed_size = 0; // its bytes in the entry's data
    Kind kind = Kind::Deflated;
    Digest raw_hash{};
    Digest packed_hash{};
    bool operator==(const Piece&) const = default;
};

// The pieces of one file entry, in order; the entry is named by where its local header starts.
struct File {
    std::uint64_t header_offset = 0;
    std::vector<Piece> pieces;
    bool operator==(const File&) const = default;
};

struct Index {
    std::string compressor; // as compressor() names it
    Cutting cutting;
    std::vector<File> files;
    bool operator==(const Index&) const = default;
};

// Compresses and reproduces pieces; holds a Deflate stream, so one per thread.
class Packer {
public:
    Packer();
    ~Packer();
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    // The packer's choice for a piece of an entry of `method` (8: Deflate, 0: stored):
    // Raw for stored entries; Deflated, or Blocks where deflating saves less than 2 %.
    // Appends the piece's bytes to `out` and answers the kind.
    Kind pack(std::span<const std::byte> raw, std::uint16_t method, std::string& out);
    // The bytes of a piece of `kind`, appended to `out`; false when the compressor fails.
    bool reproduce(std::span<const std::byte> raw, Kind kind, std::string& out);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The raw bytes of a piece from its packed bytes: exactly `raw_size` of them, or an error
// (bad Deflate data, a final block, more or fewer bytes).
std::expected<std::string, std::string> unpack(std::span<const std::byte> packed, Kind kind, std::uint32_t raw_size);

// The index as it sits in the archive: between the last entry's data and the central
// directory, ending with its length and a signature, so that a reader that knows only the
// directory finds it in the bytes just before it.
inline constexpr std::string_view signature = "QVCHUNK1";
inline constexpr std::size_t trailer_size = 16; // u64 length of what precedes it, then the signature
inline constexpr std::uint64_t max_index = std::uint64_t{64} << 20;
std::string encode(const Index&);

// From the `trailer_size` bytes just before the directory: the length of the index before
// them; nothing when they are not a trailer (an archive of another maker) or the length is
// over `max_index`.
std::optional<std::uint64_t> index_length(std::span<const std::byte> trailer);
// The index from its bytes (without the trailer); an error for anything malformed.
std::expected<Index, std::string> decode(std::span<const std::byte> bytes);

// Whether an index fits the archive's directory: every file names a file entry once,
// the pieces of a stored entry are Raw, those of a deflated one are Deflated or Blocks, and
// their sizes add up to the entry's (a deflated entry's packed sizes plus final_block).
// An index that does not fit is not used at all.
std::expected<void, std::string> fits(const Index&, const std::vector<zip::Entry>& entries);

} // namespace qv::chunks
