#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zip/archive.hpp"

// The pure planning of `download_update`: which entries of the new archive the kept one
// holds byte for byte, which bytes of the new archive must come from the server, and how
// they are asked for.
namespace qv::delta {

// Bytes [first, end) of an archive.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::uint64_t length() const { return end - first; }
    bool operator==(const ByteRange&) const = default;
};
using Ranges = std::vector<ByteRange>;

// Sorted, empty ranges dropped, and ranges that overlap, touch or lie at most `gap` bytes
// apart joined: fetching a small gap costs less than asking for one more range.
Ranges merge(Ranges ranges, std::uint64_t gap = 0);
// The bytes of `wanted` that `held` lacks; both merged.
Ranges subtract(const Ranges& wanted, const Ranges& held);
std::uint64_t total(const Ranges& ranges);
// Whether `held` (merged) holds every byte of `range`.
bool holds(const Ranges& held, ByteRange range);

// "0-29,100-199": the list a Range header carries after "bytes=".
std::string range_list(std::span<const ByteRange> ranges);
// Servers refuse long header lines and answer too many ranges otherwise: the ranges, in
// order, in as few requests as keep each "Range: bytes=<list>" line under `max_line`
// bytes and each request at `max_ranges` ranges at most.
inline constexpr std::size_t max_range_line = 4096;
std::vector<Ranges> split_requests(const Ranges& ranges, std::size_t max_line = max_range_line,
                                   std::size_t max_ranges = SIZE_MAX);

// For each entry of `fresh`, an entry of `kept` whose compressed bytes it can take: the
// same name, method, CRC-32, compressed and uncompressed size. Encrypted entries never
// match: the same plaintext encrypts to other bytes each time. Each kept entry serves one
// entry at most: a directory that names it many times would have it copied many times
// for nothing fetched.
std::vector<std::optional<std::size_t>> match_entries(const std::vector<zip::Entry>& fresh,
                                                      const std::vector<zip::Entry>& kept);

// Bytes of the kept archive that become bytes of the new one.
struct Copy {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t length = 0;
    bool operator==(const Copy&) const = default;
};

// The copies in the order of their places in the new archive of `size` bytes, without
// the bytes `fetched` (merged) holds already; nothing when one runs past the end or two
// overlap, since the new archive cannot hold two entries in one place.
std::optional<std::vector<Copy>> place_copies(std::vector<Copy> copies, const Ranges& fetched, std::uint64_t size);

// The fixed part of a local header.
inline constexpr std::size_t local_header_fixed = 30;
// Where the data of the entry whose local header starts at `at` begins, read from the
// header's fixed part; nothing when the bytes are not a local header.
std::optional<std::uint64_t> data_offset(std::span<const std::byte> fixed, std::uint64_t at);

// One entry of the new archive, as the plan sees it.
struct Piece {
    std::size_t index = 0;        // in the new archive's directory
    std::uint64_t header = 0;     // where its local header starts
    std::uint64_t next = 0;       // where the next entry, or the central directory, starts
    std::uint64_t name_length = 0;
    std::uint64_t compressed_size = 0;
    bool descriptor = false;      // a data descriptor follows the data
    bool matched = false;         // its data is taken from the kept archive
    bool reused = false;          // matched, and its local header taken from the kept archive too
};

// The entries in the order of their offsets, each up to the next.
std::vector<Piece> pieces(const std::vector<zip::Entry>& entries, const std::vector<bool>& matched,
                          std::uint64_t directory_offset);

// What to fetch before any local header is known: bytes before the first entry (or the
// directory), all of an entry that is not matched, and of a matched one its local header
// with room for extra fields, and the bytes before the next entry where a data
// descriptor is expected; nothing of a reused one.
Ranges first_round(const std::vector<Piece>& pieces, std::uint64_t directory_offset);

// All of a matched piece but its data, once its local header says where the data starts:
// what the first round may have missed (a longer extra field, bytes between entries).
// Nothing when the data would not fit before the next entry.
std::optional<Ranges> around_data(const Piece& piece, std::uint64_t data_at);

// Of a matched entry's piece in the kept archive: its local header's length and the piece's
// (header, data, descriptor and whatever lies up to the next entry).
struct KeptPiece {
    std::uint64_t header_length = 0;
    std::uint64_t length = 0;
};

// Matched pieces whose room is exactly as long as their kept piece's header and data, and
// a descriptor where they have one (`kept`, by entry): the same writer wrote the same
// header and descriptor again, most likely, and fetching them would cost a range for each
// entry. All but up to `samples` of them, spread over the archive, are marked reused;
// those samples (their indices in `pieces`) are fetched to see whether they are alike.
std::vector<std::size_t> reuse_headers(std::vector<Piece>& pieces, const std::vector<KeptPiece>& kept,
                                       std::size_t samples);

// The shortest data descriptor: CRC-32 and two 4-byte sizes.
inline constexpr std::uint64_t min_descriptor = 12;

// Local headers of other writers carry extra fields the directory does not repeat (times,
// owners, alignment): this much is fetched beyond the directory's name to catch them in
// the first round.
inline constexpr std::uint64_t header_room = 64;
// The longest data descriptor: signature, CRC-32, two 8-byte sizes.
inline constexpr std::uint64_t descriptor_room = 24;

} // namespace qv::delta
