#pragma once

// A small writer of chunked ZIP archives for tests, on the chunks library the studio's
// packer uses: each chunked file cut at content-defined boundaries, its pieces packed one
// by one, and the index before the central directory. A test can make the index lie
// before it is written.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunks.hpp"
#include "zip/crc32.hpp"

namespace qv::test {

struct ZipFile {
    std::string name;
    std::string bytes;
    bool chunked = true;
    std::uint16_t method = 8; // 8: Deflate, 0: stored
};

struct ChunkedZip {
    std::string bytes;
    chunks::Index index;
};

inline std::span<const std::byte> byte_span(std::string_view text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Without `with_index`, a plain archive as another maker writes it (no file is chunked).
inline ChunkedZip make_chunked_zip(const std::vector<ZipFile>& files, const chunks::Cutting& cutting = {},
                                   const std::function<void(chunks::Index&)>& lie = {}, bool with_index = true)
{
    auto put = [](std::string& out, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    ChunkedZip zip;
    zip.index.compressor = chunks::compressor();
    zip.index.cutting = cutting;
    chunks::Packer packer;
    std::string central;
    for (const auto& f : files) {
        const std::uint64_t header = zip.bytes.size();
        std::string data;
        chunks::File indexed{header, {}};
        auto raw = byte_span(f.bytes);
        if (f.chunked && with_index) {
            for (std::size_t at = 0; at < raw.size();) {
                std::size_t n = chunks::next_cut(raw.subspan(at), cutting, true);
                auto piece_raw = raw.subspan(at, n);
                std::string piece;
                chunks::Kind kind = packer.pack(piece_raw, f.method, piece);
                indexed.pieces.push_back({static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(piece.size()), kind,
                                          chunks::hash(piece_raw), chunks::hash(byte_span(piece))});
                data += piece;
                at += n;
            }
            zip.index.files.push_back(std::move(indexed));
        } else if (f.method == 8 && !raw.empty()) {
            packer.reproduce(raw, chunks::Kind::Deflated, data);
        } else {
            data = f.bytes;
        }
        if (f.method == 8)
            data.append(reinterpret_cast<const char*>(chunks::final_block.data()), chunks::final_block.size());
        const std::uint32_t crc = zip::crc32(0, raw.data(), raw.size());
        auto fields = [&](std::string& out) {
            put(out, 20, 2);
            put(out, 0, 2);
            put(out, f.method, 2);
            put(out, 0, 2);
            put(out, 0x5821, 2);
            put(out, crc, 4);
            put(out, data.size(), 4);
            put(out, f.bytes.size(), 4);
            put(out, f.name.size(), 2);
            put(out, 0, 2);
        };
        put(zip.bytes, 0x04034b50, 4);
        fields(zip.bytes);
        zip.bytes += f.name;
        zip.bytes += data;
        put(central, 0x02014b50, 4);
        put(central, 0x031e, 2);
        fields(central);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0100644u << 16, 4);
        put(central, header, 4);
        central += f.name;
    }
    if (lie)
        lie(zip.index);
    if (with_index)
        zip.bytes += chunks::encode(zip.index);
    const std::uint64_t directory = zip.bytes.size();
    zip.bytes += central;
    put(zip.bytes, 0x06054b50, 4);
    put(zip.bytes, 0, 4);
    put(zip.bytes, files.size(), 2);
    put(zip.bytes, files.size(), 2);
    put(zip.bytes, central.size(), 4);
    put(zip.bytes, directory, 4);
    put(zip.bytes, 0, 2);
    return zip;
}

} // namespace qv::test
