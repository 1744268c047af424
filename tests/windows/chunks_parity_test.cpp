// The Windows build against an archive the studio's packer made on the build machine
// (tests/windows/chunk_fixture.py): its index names this build's compressor, and every
// piece, compressed again here from the packed folder's files, is the archive's bytes.
// Where the two zlib builds deflated differently the launcher would fetch every piece.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "chunks/chunks.hpp"
#include "chunks/usable.hpp"
#include "os/file.hpp"
#include "zip/archive.hpp"
#include "zip/source.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv;

const fs::path fixture = fs::path(QV_BINARY_DIR) / "tests" / "windows" / "chunk-fixture";

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

std::uint16_t u16(const std::string& bytes, std::uint64_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at])
                                      | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

TEST(WindowsChunks, ReproducesEveryPieceTheLinuxPackerPacked)
{
    const fs::path archive_path = fixture / "files" / "quorvale-demo-1.0.0.zip";
    const std::string archive_bytes = slurp(archive_path);
    ASSERT_FALSE(archive_bytes.empty()) << archive_path;
    auto archive = zip::Archive::open(std::make_unique<zip::MemorySource>(bytes_of(archive_bytes)));
    ASSERT_TRUE(archive);

    // The name first, so that a mismatch reads plainly.
    const std::uint64_t directory = archive->directory_offset();
    auto length = chunks::index_length(bytes_of(archive_bytes).subspan(directory - chunks::trailer_size, chunks::trailer_size));
    ASSERT_TRUE(length);
    auto index = chunks::decode(bytes_of(archive_bytes).subspan(directory - chunks::trailer_size - *length, *length));
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->compressor, chunks::compressor());
    // What the launcher decides by, read through the Windows file layer.
    auto file = os::open_file(archive_path);
    ASSERT_TRUE(file);
    auto usable = chunks::usable_index(*archive, file->get());
    ASSERT_TRUE(usable) << usable.error();

    std::map<std::uint64_t, const zip::Entry*> by_header;
    for (const auto& entry : archive->entries())
        by_header[entry.local_header_offset] = &entry;
    std::map<chunks::Kind, int> kinds;
    chunks::Packer packer;
    for (const auto& indexed : usable->files) {
        const zip::Entry& entry = *by_header.at(indexed.header_offset);
        SCOPED_TRACE(entry.name);
        const std::string raw = slurp(fixture / "tree" / fs::path(entry.name));
        std::uint64_t packed_at = indexed.header_offset + 30 + u16(archive_bytes, indexed.header_offset + 26)
                                  + u16(archive_bytes, indexed.header_offset + 28);
        std::size_t raw_at = 0;
        for (std::size_t i = 0; i < indexed.pieces.size(); ++i) {
            const auto& piece = indexed.pieces[i];
            ASSERT_LE(raw_at + piece.raw_size, raw.size());
            auto piece_raw = bytes_of(raw).subspan(raw_at, piece.raw_size);
            ASSERT_EQ(chunks::hash(piece_raw), piece.raw_hash) << "piece " << i;
            std::string made;
            ASSERT_TRUE(packer.reproduce(piece_raw, piece.kind, made));
            const std::string_view packed = std::string_view(archive_bytes).substr(packed_at, piece.packed_size);
            // Not EXPECT_EQ on the bytes: a megabyte of them printed helps no one.
            EXPECT_TRUE(made == packed) << "piece " << i << " of kind " << int(piece.kind) << ": " << made.size()
                                        << " bytes made, " << packed.size() << " packed";
            EXPECT_EQ(chunks::hash(bytes_of(made)), piece.packed_hash) << "piece " << i;
            ++kinds[piece.kind];
            raw_at += piece.raw_size;
            packed_at += piece.packed_size;
        }
        EXPECT_EQ(raw_at, raw.size());
    }
    std::printf("pieces reproduced: %d deflated, %d stored blocks, %d raw\n", kinds[chunks::Kind::Deflated],
                kinds[chunks::Kind::Blocks], kinds[chunks::Kind::Raw]);
    // Mostly deflated pieces, so the compressor itself was compared; noise in stored
    // blocks inside a deflated entry, and a stored entry.
    EXPECT_GE(kinds[chunks::Kind::Deflated], 40);
    EXPECT_GE(kinds[chunks::Kind::Blocks], 3);
    EXPECT_GE(kinds[chunks::Kind::Raw], 3);
}

} // namespace
