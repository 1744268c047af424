// Chunked entries: the cutter, the pieces' compression, and the index's format and checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "chunks/chunks.hpp"
#include "zip/archive.hpp"
#include "zip/crc32.hpp"
#include "zip/source.hpp"

namespace {

namespace chunks = qv::chunks;
using chunks::Cutting;
using chunks::Kind;

// The span borrows the characters and owns nothing, so the string behind it has to live as long as
// the span is used.
std::span<const std::byte> as_bytes(std::string_view s)
{
    return std::as_bytes(std::span(s.data(), s.size()));
}

// Seeded content with some structure: runs of words that deflate well, then stretches of
// noise that do not, as in a game's packed data file.
std::string game_like(std::size_t size, std::uint32_t seed)
{
    // The words are at most eight bytes long, so a run of them repeats at short distances and
    // deflates well.
    static const char* words[] = {"mesh ", "texture ", "shader ", "level_", "0.25 ", "1024 ", "sound ", "\n"};
    // The standard fixes the sequence of mt19937, and the code takes its numbers directly rather
    // than through a distribution, whose results may differ between libraries. The same seed
    // therefore gives the same words everywhere.
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        const bool noise = rng() % 4 == 0;
        // A run is 4096 to 64095 bytes long, and about one run in four is noise.
        const std::size_t run = 4096 + rng() % 60000;
        for (std::size_t i = 0; i < run && out.size() < size; ) {
            if (noise) {
                out.push_back(static_cast<char>(rng()));
                ++i;
            } else {
                const std::string_view w = words[rng() % 8];
                out += w;
                i += w.size();
            }
        }
    }
    // The last word may run up to seven bytes past the size asked, so the end is trimmed to make
    // the length exact.
    out.resize(size);
    return out;
}

// The reference way to cut: each call sees all the bytes that remain and is told that the data
// ends there. The sizes come back in order and add up to the length of the data; empty data gives
// no pieces.
std::vector<std::size_t> cut_all(std::string_view data, const Cutting& cutting = {})
{
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at < data.size();) {
        // The loop moves on by the result, so it relies on a cut of at least one byte whenever
        // bytes remain.
        const std::size_t n = chunks::next_cut(as_bytes(data.substr(at)), cutting, true);
        sizes.push_back(n);
        at += n;
    }
    return sizes;
}

// No piece records its own offset. A piece starts where the sizes of those before it add up to,
// packed_size for its place in the data and raw_size for its place in the original, so the order
// of the pieces matters.
struct Packed {
    std::string data; // the entry's data: the pieces, then the final block unless stored
    std::vector<chunks::Piece> pieces;
};

// Cuts the bytes, packs each piece with one Packer and records the sizes and hashes of both forms.
// The pieces lie in the data one after another with nothing between them.
Packed pack_all(std::string_view raw, std::uint16_t method, const Cutting& cutting = {})
{
    chunks::Packer packer;
    Packed out;
    std::size_t at = 0;
    for (std::size_t n : cut_all(raw, cutting)) {
        const auto piece_raw = as_bytes(raw.substr(at, n));
        // pack() appends to the string it is given, so the length before the call marks where this
        // piece begins; its packed size and packed hash are taken from there on.
        const std::size_t start = out.data.size();
        chunks::Piece piece;
        piece.kind = packer.pack(piece_raw, method, out.data);
        piece.raw_size = static_cast<std::uint32_t>(n);
        piece.packed_size = static_cast<std::uint32_t>(out.data.size() - start);
        piece.raw_hash = chunks::hash(piece_raw);
        piece.packed_hash = chunks::hash(as_bytes(std::string_view(out.data).substr(start)));
        out.pieces.push_back(piece);
        at += n;
    }
    // No piece ends the Deflate stream, so a compressed entry needs the final block after the last
    // one. It belongs to the entry and to no piece, so the packed sizes add up to less than the
    // data by its length. With method 0 the data is just the raw bytes and nothing is added.
    if (method != 0)
        out.data.append(reinterpret_cast<const char*>(chunks::final_block.data()), chunks::final_block.size());
    return out;
}

// Inflates with plain zlib, so the result does not rest on the project's own reader. The last
// return code goes out through rc: Z_STREAM_END if the stream was complete, another code if it was
// damaged or stopped early.
std::string raw_inflate(std::string_view data, int& rc)
{
    z_stream s{};
    // Negative window bits mean raw Deflate without the zlib header and checksum, which is how a
    // ZIP entry holds it; 15 is the largest window, 32 KiB.
    inflateInit2(&s, -15);
    std::string out;
    char buffer[1 << 16];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    // Z_OK means there may be more to come, so the loop goes on with an empty buffer. Input that
    // runs out before the final block gives Z_BUF_ERROR and ends the loop too.
    do {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - s.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&s);
    return out;
}

// Writes the lowest byte first, as ZIP stores its numbers: 0x04034b50 in four bytes becomes 50 4b
// 03 04. A value too large for the width loses its upper bytes.
void put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A one-file archive as the packer writes it: the entry, the encoded index, the directory.
std::string one_entry_zip(std::string_view name, std::string_view raw, const Packed& packed, std::uint16_t method,
                          std::string_view index_bytes)
{
    // ZIP keeps the checksum of the uncompressed bytes, so it is taken over the raw data and not
    // the packed pieces.
    const std::uint32_t crc = qv::zip::crc32(0, as_bytes(raw).data(), raw.size());
    // The local header and the directory record share the fields from the version needed to the
    // length of the extra field, so one lambda writes both. The directory record has one more
    // field before them and five after, which makes 46 bytes against 30, each followed by the
    // name.
    auto header = [&](bool central) {
        std::string h;
        put(h, central ? 0x02014b50 : 0x04034b50, 4);
        if (central)
            put(h, 20, 2);
        put(h, 20, 2);
        put(h, 0, 2);
        put(h, method, 2);
        put(h, 0, 4);
        put(h, crc, 4);
        put(h, packed.data.size(), 4);
        put(h, raw.size(), 4);
        put(h, name.size(), 2);
        put(h, 0, 2);
        if (central) {
            put(h, 0, 2);
            put(h, 0, 2);
            put(h, 0, 2);
            put(h, 0, 4);
            // The offset of the local header is zero because the entry is the first thing in the
            // archive.
            put(h, 0, 4);
        }
        return h + std::string(name);
    };
    // The index stands between the entry's data and the directory. No header mentions it, so a
    // reader that goes by the directory passes over it.
    std::string zip = header(false) + packed.data + std::string(index_bytes);
    const std::size_t directory = zip.size();
    const std::string central = header(true);
    zip += central;
    // The end record is 22 bytes with its empty comment. The test that looks for the index counts
    // back over it from the end of the archive.
    put(zip, 0x06054b50, 4);
    put(zip, 0, 4);
    put(zip, 1, 2);
    put(zip, 1, 2);
    put(zip, central.size(), 4);
    put(zip, directory, 4);
    put(zip, 0, 2);
    return zip;
}

TEST(ChunksCut, PiecesStayInBoundsAndDoNotDependOnHowTheBytesArrive)
{
    const std::string data = game_like(4 << 20, 1);
    const Cutting cutting;
    const auto sizes = cut_all(data, cutting);
    std::size_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        total += sizes[i];
        // The last piece is left out of the check, since the data may end before the minimum is
        // reached.
        if (i + 1 < sizes.size()) {
            EXPECT_GE(sizes[i], cutting.min);
            EXPECT_LE(sizes[i], cutting.max);
        }
    }
    EXPECT_EQ(total, data.size());
    // Near the average: neither the minimum nor the maximum every time.
    EXPECT_GT(sizes.size(), data.size() / (2 * cutting.avg));
    // Together the two limits keep the mean piece between half and twice the average: more pieces
    // than size / (2 * avg), fewer than size / (avg / 2).
    EXPECT_LT(sizes.size(), data.size() / (cutting.avg / 2));

    // Streamed in odd windows, as a reader of a file would: the same cuts.
    std::vector<std::size_t> streamed;
    std::size_t at = 0;
    std::size_t window = 0;
    std::mt19937 rng(7);
    while (at < data.size()) {
        // The window starts at the last cut and grows by 1 to 100000 bytes a turn, but not past
        // the end of the data.
        window = std::min(data.size() - at, window + 1 + rng() % 100000);
        const bool at_end = at + window == data.size();
        const std::size_t n = chunks::next_cut(as_bytes(std::string_view(data).substr(at, window)), cutting, at_end);
        // Zero means that no cut can be decided yet. The start stays where it is and the next turn
        // offers the same bytes with more behind them. A window of the maximum size has to give a
        // cut, so zero is accepted just below it.
        if (n == 0) {
            ASSERT_LT(window, cutting.max) << "no cut in a window of the maximum";
            continue;
        }
        streamed.push_back(n);
        at += n;
        // The bytes behind the cut are offered again with the next window, so no cut depends on
        // how far an earlier window reached.
        window = 0;
    }
    EXPECT_EQ(streamed, sizes);
}

TEST(ChunksCut, AnInsertionMovesTheCutsAndKeepsThePieces)
{
    const std::string old_file = game_like(6 << 20, 2);
    std::string new_file = old_file;
    // Everything behind the first fifth moves by 4096 bytes. Cuts at fixed offsets would change
    // each piece from there on; cuts that follow the content fall back into step.
    new_file.insert(new_file.size() / 5, game_like(4096, 3));
    // The exclusive or with a value other than zero is sure to change the byte, far from the
    // insertion.
    new_file[new_file.size() / 2] ^= 0x55;

    const Packed before = pack_all(old_file, 8);
    const Packed after = pack_all(new_file, 8);
    // The hashes are those of the packed bytes, so a piece counts as kept only if its compressed
    // form is the same as well, which is stricter than finding its raw content again.
    std::set<chunks::Digest> old_packed;
    for (const auto& piece : before.pieces)
        old_packed.insert(piece.packed_hash);
    std::size_t kept = 0;
    std::size_t changed_bytes = 0;
    for (const auto& piece : after.pieces) {
        if (old_packed.contains(piece.packed_hash))
            ++kept;
        else
            changed_bytes += piece.packed_size;
    }
    // Two places changed: a few pieces around each, the rest keep their compressed bytes.
    EXPECT_GE(kept + 6, after.pieces.size());
    // This bounds the compressed bytes that differ to six pieces of the maximum size, whatever the
    // number of pieces.
    EXPECT_LT(changed_bytes, 6 * Cutting{}.max);
}

TEST(ChunksPack, PiecesReproduceAndTheirConcatenationIsOneDeflateStream)
{
    const std::string raw = game_like(3 << 20, 4);
    const Packed packed = pack_all(raw, 8);
    std::set<Kind> kinds;
    // A second Packer that did not make the pieces. Equal bytes from it show that a piece depends
    // on its raw bytes and kind, not on what its packer handled before.
    chunks::Packer other;
    std::size_t at = 0;
    std::size_t raw_at = 0;
    for (const auto& piece : packed.pieces) {
        kinds.insert(piece.kind);
        const auto piece_raw = as_bytes(std::string_view(raw).substr(raw_at, piece.raw_size));
        const std::string_view piece_packed = std::string_view(packed.data).substr(at, piece.packed_size);
        std::string again;
        ASSERT_TRUE(other.reproduce(piece_raw, piece.kind, again));
        EXPECT_EQ(again, piece_packed);
        // Each piece is unpacked alone, so it must not refer back to bytes of an earlier one.
        const auto unpacked = chunks::unpack(as_bytes(piece_packed), piece.kind, piece.raw_size);
        ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
        EXPECT_TRUE(*unpacked == std::string_view(raw).substr(raw_at, piece.raw_size));
        at += piece.packed_size;
        raw_at += piece.raw_size;
    }
    EXPECT_TRUE(kinds.contains(Kind::Deflated));
    EXPECT_TRUE(kinds.contains(Kind::Blocks)) << "the noise stretches are stored";

    int rc = 0;
    EXPECT_TRUE(raw_inflate(packed.data, rc) == raw);
    // Without the final block the bytes would still come out right, but the stream would not
    // report its end.
    EXPECT_EQ(rc, Z_STREAM_END);

    // Our own reader, from an archive with the index where the packer puts it.
    chunks::Index index{chunks::compressor(), {}, {{0, packed.pieces}}};
    const std::string zip = one_entry_zip("data.pak", raw, packed, 8, chunks::encode(index));
    auto archive = qv::zip::Archive::open(std::make_unique<qv::zip::MemorySource>(as_bytes(zip)));
    ASSERT_TRUE(archive.has_value()) << archive.error().message;
    EXPECT_TRUE(chunks::fits(index, archive->entries()).has_value());
    auto reader = archive->open_entry(0);
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    // One byte more than expected, so that a reader giving too much shows up in the length. The
    // spare byte also keeps the last read from asking for nothing, so its zero really means the
    // end.
    std::string read(raw.size() + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        auto n = reader->read(std::as_writable_bytes(std::span(read.data() + got, read.size() - got)));
        ASSERT_TRUE(n.has_value()) << n.error().message;
        if (*n == 0)
            break;
        got += *n;
    }
    read.resize(got);
    EXPECT_TRUE(read == raw);
    // And the index is found from the bytes just before the directory.
    const std::size_t directory = zip.size() - 22 - 46 - 8;
    // The fixed-size trailer touches the directory and tells the length of the encoded index
    // before it. The steps go backwards: directory, trailer, length, index.
    const auto length = chunks::index_length(as_bytes(std::string_view(zip).substr(directory - chunks::trailer_size,
                                                                                   chunks::trailer_size)));
    ASSERT_TRUE(length.has_value());
    const auto decoded = chunks::decode(
        as_bytes(std::string_view(zip).substr(directory - chunks::trailer_size - *length, *length)));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, index);
}

TEST(ChunksPack, KindsFollowTheEntryAndTheGain)
{
    chunks::Packer packer;
    // One hundred mixed bytes and then 20000 equal ones: 20100 bytes that must pack into fewer
    // than 2010.
    const std::string text = game_like(8192, 5).substr(0, 100) + std::string(20000, 'a');
    std::string noise(200000, '\0');
    std::mt19937 rng(6);
    for (char& c : noise)
        c = static_cast<char>(rng());
    std::string out;
    EXPECT_EQ(packer.pack(as_bytes(text), 8, out), Kind::Deflated);
    EXPECT_LT(out.size(), text.size() / 10);
    out.clear();
    EXPECT_EQ(packer.pack(as_bytes(noise), 8, out), Kind::Blocks);
    // 200000 bytes make three blocks of 65535 and one of 3395, each with a header of five bytes:
    // 200020 in all.
    EXPECT_EQ(out.size(), noise.size() + 5 * 4) << "four stored blocks of at most 65535 bytes";
    out.clear();
    // Method 0 decides alone: the same text that deflated well above is kept raw here.
    EXPECT_EQ(packer.pack(as_bytes(text), 0, out), Kind::Raw);
    EXPECT_EQ(out, text);
    // Another zlib version may compress the same bytes differently, so the name of the compressor
    // has to carry the version in use.
    EXPECT_NE(chunks::compressor().find(zlibVersion()), std::string::npos);
}

TEST(ChunksPack, UnpackRefusesWhatIsNotExactlyOnePiece)
{
    // 70000 bytes are more than one stored block can hold, so the Blocks form below has two.
    const std::string raw = game_like(70000, 8);
    chunks::Packer packer;
    std::string deflated;
    ASSERT_EQ(packer.pack(as_bytes(raw), 8, deflated), Kind::Deflated);
    std::string blocks;
    // reproduce() takes the kind from its caller, which gives stored blocks for content that
    // pack() has just chosen to deflate.
    ASSERT_TRUE(packer.reproduce(as_bytes(raw), Kind::Blocks, blocks));
    const std::string final_block(reinterpret_cast<const char*>(chunks::final_block.data()), 2);
    const auto size = static_cast<std::uint32_t>(raw.size());
    struct Case {
        const char* what;
        std::string packed;
        Kind kind;
        std::uint32_t raw_size;
    } cases[] = {
        {"a final block after it", deflated + final_block, Kind::Deflated, size},
        {"trailing garbage", deflated + "xyz", Kind::Deflated, size},
        {"cut before the flush", deflated.substr(0, deflated.size() - 5), Kind::Deflated, size},
        {"cut inside", deflated.substr(0, deflated.size() / 2), Kind::Deflated, size},
        {"more bytes than said", deflated, Kind::Deflated, size - 1},
        {"fewer bytes than said", deflated, Kind::Deflated, size + 1},
        {"not Deflate", std::string(100, '\xff'), Kind::Deflated, size},
        {"a final stored block", "\x01" + blocks.substr(1), Kind::Blocks, size},
        {"blocks of another size", blocks + "x", Kind::Blocks, size},
        {"raw bytes of another size", raw, Kind::Raw, size + 1},
    };
    // Each case changes one thing about a good piece: its bytes, or the size claimed for it. In
    // the final stored block the lowest bit of the first byte is set, which marks the end of a
    // Deflate stream, and a piece must not end it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(chunks::unpack(as_bytes(c.packed), c.kind, c.raw_size).has_value());
    }
    // The unchanged blocks are accepted, so the refusals above come from the changes and not from
    // the form.
    EXPECT_TRUE(chunks::unpack(as_bytes(blocks), Kind::Blocks, size).value() == raw);
}

// Three files at offsets 0, 1000 and 2000, each of four pieces with raw sizes 20000 to 20003 and
// packed sizes 9000 to 9003. The hashes are marked at different ends, the raw one by piece and the
// packed one by file, so swapping the two would show.
chunks::Index sample_index()
{
    chunks::Index index;
    index.compressor = chunks::compressor();
    for (std::uint64_t f = 0; f < 3; ++f) {
        chunks::File file{f * 1000, {}};
        for (std::uint32_t p = 0; p < 4; ++p) {
            chunks::Piece piece{20000 + p, 9000 + p, Kind::Deflated, {}, {}};
            piece.raw_hash[0] = static_cast<std::byte>(p);
            piece.packed_hash[15] = static_cast<std::byte>(f);
            file.pieces.push_back(piece);
        }
        index.files.push_back(file);
    }
    return index;
}

TEST(ChunksIndex, RoundTripsAndRefusesEveryTruncationAndLie)
{
    const chunks::Index index = sample_index();
    const std::string encoded = chunks::encode(index);
    const std::string body = encoded.substr(0, encoded.size() - chunks::trailer_size);
    const std::string trailer = encoded.substr(body.size());
    // The length in the trailer counts the body alone, without the trailer itself.
    ASSERT_EQ(chunks::index_length(as_bytes(trailer)), body.size());
    ASSERT_EQ(chunks::decode(as_bytes(body)).value(), index);

    for (std::size_t n = 0; n < body.size(); ++n)
        EXPECT_FALSE(chunks::decode(as_bytes(std::string_view(body).substr(0, n))).has_value()) << n << " bytes";

    // The body begins with a name length of two bytes and the name, so the offsets below move with
    // the compressor's name and are computed from it.
    const std::size_t name_end = 2 + index.compressor.size();
    const std::size_t files_at = name_end + 12;
    // Past the file count of four bytes and the first file's header offset of eight stands that
    // file's piece count. Its first piece follows: two sizes of four bytes, then the kind.
    const std::size_t first_pieces = files_at + 4 + 8;
    // Overwrites one number, lowest byte first, in a fresh copy of the body, so each case holds a
    // single lie. Most keep the length, and the decoder has to notice from the content.
    auto lie = [&](std::size_t at, std::uint64_t value, int bytes) {
        std::string b = body;
        for (int i = 0; i < bytes; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
        return b;
    };
    const struct {
        const char* what;
        std::string bytes;
    } lies[] = {
        {"a name longer than the index", lie(0, 0xffff, 2)},
        {"a file count of four billion", lie(files_at, 0xffffffff, 4)},
        {"one file more", lie(files_at, 4, 4)},
        {"a piece count of four billion", lie(first_pieces, 0xffffffff, 4)},
        {"one piece fewer", lie(first_pieces, 3, 4)},
        {"an unknown kind", lie(first_pieces + 4 + 8, 3, 1)},
        {"bytes after the last file", body + "x"},
        {"an index over the largest size", std::string(chunks::max_index + 1, '\0')},
    };
    for (const auto& l : lies)
        EXPECT_FALSE(chunks::decode(as_bytes(l.bytes)).has_value()) << l.what;

    std::string other_signature = trailer;
    other_signature.back() = '2';
    std::string too_long = trailer;
    // Byte 4 of a number stored lowest byte first counts for 2^32, so the length becomes far
    // larger than an index may be.
    too_long[4] = 1; // 2^32 bytes
    EXPECT_FALSE(chunks::index_length(as_bytes(other_signature)).has_value());
    EXPECT_FALSE(chunks::index_length(as_bytes(too_long)).has_value());
    EXPECT_FALSE(chunks::index_length(as_bytes(trailer.substr(1))).has_value());
}

TEST(ChunksIndex, FitsOnlyTheDirectoryItDescribes)
{
    const chunks::Index index = sample_index();
    std::vector<qv::zip::Entry> entries;
    // Builds the directory from the index, so that both agree before a case changes either one.
    for (const auto& file : index.files) {
        qv::zip::Entry e;
        e.name = "f" + std::to_string(file.header_offset);
        e.method = 8;
        e.local_header_offset = file.header_offset;
        for (const auto& piece : file.pieces) {
            e.uncompressed_size += piece.raw_size;
            e.compressed_size += piece.packed_size;
        }
        // The entry's compressed size also counts the final block, which no piece covers: 36006
        // bytes of pieces and 2 more make 36008.
        e.compressed_size += chunks::final_block.size();
        entries.push_back(e);
    }
    qv::zip::Entry folder;
    folder.name = "dir/";
    // A folder may stand in the directory without being in the index. Its offset is the one a case
    // below points a file at.
    folder.local_header_offset = 5000;
    entries.push_back(folder);
    ASSERT_TRUE(chunks::fits(index, entries).has_value()) << chunks::fits(index, entries).error();

    using Change = std::function<void(chunks::Index&, std::vector<qv::zip::Entry>&)>;
    // Each change starts from a pair that fits. As an example, a piece of 20000 raw bytes in
    // stored form would take 20005, so calling it Blocks while its packed size is 9000 must be
    // refused.
    const struct {
        const char* what;
        Change change;
    } lies[] = {
        {"an offset of no entry", [](auto& i, auto&) { i.files[1].header_offset = 1; }},
        {"an offset of a folder", [](auto& i, auto&) { i.files[1].header_offset = 5000; }},
        {"a file named twice", [](auto& i, auto&) { i.files[2].header_offset = 1000; }},
        {"a piece of no bytes", [](auto& i, auto&) { i.files[0].pieces[0].raw_size = 0; }},
        {"a piece over the maximum", [](auto& i, auto& e) {
             // The entry grows along with the piece, so the raw sizes still add up and the limit
             // on a single piece is what has to refuse it.
             i.files[0].pieces[0].raw_size += 1u << 20;
             e[0].uncompressed_size += 1u << 20;
         }},
        {"sizes that do not add up", [](auto& i, auto&) { i.files[0].pieces[1].packed_size += 1; }},
        {"raw pieces in a deflated entry", [](auto& i, auto&) {
             for (auto& p : i.files[0].pieces) {
                 p.kind = Kind::Raw;
                 p.packed_size = p.raw_size;
             }
         }},
        {"deflated pieces in a stored entry", [](auto&, auto& e) { e[0].method = 0; }},
        {"blocks of the wrong size", [](auto& i, auto&) { i.files[0].pieces[0].kind = Kind::Blocks; }},
        {"an entry of another method", [](auto&, auto& e) { e[0].method = 12; }},
        {"an encrypted entry", [](auto&, auto& e) { e[0].flags = 1; }},
        {"a cutting with min over avg", [](auto& i, auto&) { i.cutting.min = 1u << 17; }},
        {"a cutting with avg no power of two", [](auto& i, auto&) { i.cutting.avg = 60000; }},
        {"a cutting with a zero min", [](auto& i, auto&) { i.cutting.min = 0; }},
        {"a cutting with a huge max", [](auto& i, auto&) { i.cutting.max = 1u << 30; }},
    };
    for (const auto& l : lies) {
        // Both are copied for every case, so no lie carries over into the next.
        chunks::Index i = index;
        auto e = entries;
        l.change(i, e);
        EXPECT_FALSE(chunks::fits(i, e).has_value()) << l.what;
    }
}

} // namespace
