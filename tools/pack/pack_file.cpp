/*
 * Packs one file into an archive entry in a single pass after its method is chosen. Data flows
 * through a window: bytes are read in, cut into pieces, packed on several threads, then written in
 * file order, while the uncut tail waits for the next read. The entry's header goes out first with
 * a blank checksum and compressed size, which are filled in at the end. Errors come back as text
 * that starts with the file's path, and by then part of the entry may already be in the archive.
 */
#include "pack_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <zlib.h>

namespace qv::pack {

namespace {

// Whether a file is worth deflating is judged on its first bytes, as the plain archives
// are: a file whose first 4 MiB save less than 2 % is stored.
constexpr std::size_t sample_bytes = 4u << 20;
// Pieces are cut from a window this large and packed on several threads at once.
constexpr std::size_t batch_bytes = 32u << 20;

struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, Close>;

std::unexpected<std::string> fail(const FileToPack& file, std::string what)
{
    return std::unexpected(file.path + ": " + what);
}

std::span<const std::byte> as_bytes(const std::string& s, std::size_t at, std::size_t n)
{
    return std::as_bytes(std::span(s.data() + at, n));
}

// Returns the ZIP method number, 0 for stored or 8 for deflate. An explicit choice is returned
// before anything is read.
std::uint16_t judge(const FileToPack& file, std::FILE* in)
{
    if (file.method != MethodChoice::Judge)
        return file.method == MethodChoice::Stored ? 0 : 8;
    if (file.size == 0)
        return 0;
    std::string sample(std::min<std::uint64_t>(file.size, sample_bytes), '\0');
    sample.resize(std::fread(sample.data(), 1, sample.size(), in));
    // pack_file reads through the same stream and must start at the first byte again.
    std::rewind(in);
    chunks::Packer packer;
    std::string packed;
    if (!packer.reproduce(as_bytes(sample, 0, sample.size()), chunks::Kind::Deflated, packed))
        return 8;
    // The same as packed < 98 % of the sample, in whole numbers: of 1000 bytes, 979 gives 48950 <
    // 49000 and deflates, while 980 gives 49000 and is stored.
    return packed.size() * 50 < sample.size() * 49 ? 8 : 0;
}

} // namespace

std::expected<chunks::File, std::string> pack_file(const FileToPack& file, const chunks::Cutting& cutting,
                                                   Packers& packers, ZipWriter& out)
{
    FilePtr in(std::fopen(file.path.c_str(), "rb"));
    if (!in)
        return fail(file, std::strerror(errno));
    const std::uint16_t method = judge(file, in.get());
    chunks::File result;
    if (!out.begin_entry({file.name, file.mode, method, 0, 0, file.size, 0, false}))
        return fail(file, "cannot write the archive");
    result.header_offset = out.last().header_offset;

    std::string window;
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    uLong crc = crc32(0, nullptr, 0);
    bool at_eof = false;
    while (!at_eof || !window.empty()) {
        // Fill the window; its tail that holds no cut yet stays for the next round.
        // One byte beyond the listed size, so that a file that grew is seen.
        const std::size_t kept = window.size();
        // A listed size of 100 asks for 101 bytes: getting 100 means the end, getting 101 means
        // that the file grew. The subtraction cannot wrap, because the loop breaks once read
        // exceeds the size.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(batch_bytes, file.size - read + 1));
        window.resize(kept + wanted);
        const std::size_t got = std::fread(window.data() + kept, 1, wanted, in.get());
        window.resize(kept + got);
        if (got < wanted) {
            if (std::ferror(in.get()))
                return fail(file, "cannot be read");
            at_eof = true;
        }
        // Covers only the new bytes; the kept tail was counted in the round that read it.
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(window.data() + kept), got);
        read += got;
        if (read > file.size)
            break;

        struct Cut {
            std::size_t at, size;
        };
        std::vector<Cut> cuts;
        std::size_t at = 0;
        // Before the end of the file, a cut is made only with at least cutting.max bytes in view,
        // so that the window's edge does not decide where a piece ends.
        while (at < window.size() && (at_eof || window.size() - at >= cutting.max)) {
            const std::size_t n = chunks::next_cut(as_bytes(window, at, window.size() - at), cutting, at_eof);
            cuts.push_back({at, n});
            at += n;
        }
        std::vector<std::string> packed(cuts.size());
        std::vector<chunks::Piece> pieces(cuts.size());
        std::atomic<std::size_t> next{0};
        // Each worker claims the next free index and writes only to that index of the presized
        // vectors, so the atomic counter is the only coordination needed.
        auto work = [&](chunks::Packer& packer) {
            for (std::size_t i; (i = next++) < cuts.size();) {
                const auto raw = as_bytes(window, cuts[i].at, cuts[i].size);
                chunks::Piece& piece = pieces[i];
                piece.kind = packer.pack(raw, method, packed[i]);
                piece.raw_size = static_cast<std::uint32_t>(raw.size());
                piece.packed_size = static_cast<std::uint32_t>(packed[i].size());
                piece.raw_hash = chunks::hash(raw);
                piece.packed_hash = chunks::hash(as_bytes(packed[i], 0, packed[i].size()));
            }
        };
        {
            // The calling thread uses packer 0, so packers must not be empty, and 4 packers with 2
            // cuts start just one thread more. The jthreads join when this block closes, before
            // the results are read.
            std::vector<std::jthread> threads;
            for (std::size_t t = 1; t < std::min(packers.size(), cuts.size()); ++t)
                threads.emplace_back(work, std::ref(*packers[t]));
            work(*packers[0]);
        }
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            if (!out.write(packed[i]))
                return fail(file, "cannot write the archive");
            written += packed[i].size();
            result.pieces.push_back(pieces[i]);
        }
        window.erase(0, at);
    }
    // Also catches a file that shrank, which ends the loop with too few bytes.
    if (read != file.size)
        return fail(file, "changed while it was packed (" + std::to_string(file.size) + " bytes, then " +
                              std::to_string(read) + ")");
    // The final block closes the deflate stream. It counts towards the compressed size but belongs
    // to no piece in the index.
    if (method == 8) {
        const std::string end(reinterpret_cast<const char*>(chunks::final_block.data()), chunks::final_block.size());
        if (!out.write(end))
            return fail(file, "cannot write the archive");
        written += end.size();
    }
    if (!out.finish_entry(static_cast<std::uint32_t>(crc), written))
        return fail(file, "cannot write the archive");
    return result;
}

} // namespace qv::pack
