/*
 * Finds pieces of a new archive among the installed files and packs them again. find() lists the
 * folder, cuts its files on several threads and keeps one location for each distinct piece it
 * meets. reproduce() takes the resulting jobs, reads the raw bytes once more, compresses them and
 * writes those that match the index. Jobs hold indexes into the name list and the caller's pieces,
 * so both must stay as they are between the two calls. Threads draw work from an atomic counter
 * and are joined before their results are read.
 */
#include "delta/chunked.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "log/log.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "os/tree_writer.hpp"

namespace qv::delta {
namespace {

// Folders deeper than this are not looked into: no game nests so far, and a loop of
// folders cannot be made without links, which are not followed.
constexpr std::size_t max_depth = 64;
constexpr std::size_t read_block = 4u << 20;

std::size_t workers()
{
    // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that one
    // thread.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// A piece is looked for by its raw bytes' hash and length.
struct Key {
    chunks::Digest hash{};
    std::uint32_t size = 0;
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept
    {
        // The digest is a hash already, so its leading bytes serve for the table. Equality still
        // compares the whole digest and the size.
        std::size_t h = 0;
        std::memcpy(&h, key.hash.data(), sizeof h);
        return h ^ key.size;
    }
};

// Where the raw bytes of a wanted piece sit in the install folder.
struct Found {
    std::size_t file = 0;
    std::uint64_t offset = 0;
};

using Names = std::vector<std::string>;

// The regular files below the folder, by their names from it.
std::vector<Names> list_files(const os::TreeWriter& tree, const std::vector<std::string>& skip)
{
    std::vector<Names> files;
    // A stack of folders still to walk, begun with the empty name, which stands for the install
    // folder itself. A folder that cannot be listed is passed over and the walk goes on.
    std::vector<Names> folders{Names{}};
    while (!folders.empty() && files.size() < max_installed_files) {
        Names folder = std::move(folders.back());
        folders.pop_back();
        auto items = tree.list(folder);
        if (!items)
            continue;
        for (auto& item : *items) {
            if (folder.empty() && std::find(skip.begin(), skip.end(), item.name) != skip.end())
                continue;
            Names names = folder;
            names.push_back(std::move(item.name));
            if (item.type == os::EntryType::Directory && names.size() < max_depth)
                folders.push_back(std::move(names));
            else if (item.type == os::EntryType::Regular && files.size() < max_installed_files)
                files.push_back(std::move(names));
        }
    }
    return files;
}

bool read_exactly(os::NativeHandle file, std::uint64_t offset, std::span<std::byte> out)
{
    for (std::size_t done = 0; done < out.size();) {
        auto n = os::read_at(file, offset + done, out.subspan(done));
        if (!n || *n == 0)
            return false;
        done += *n;
    }
    return true;
}

// Cuts one file as the packer cut the release and notes the wanted pieces it holds.
void scan(const os::TreeWriter& tree, const Names& names, std::size_t id, const chunks::Cutting& cutting,
          const std::unordered_map<Key, std::size_t, KeyHash>& wanted, std::vector<std::pair<std::size_t, Found>>& out)
{
    auto file = tree.open_for_reading(names);
    if (!file)
        return;
    os::advise_sequential(file->get());
    std::vector<std::byte> buffer(std::max<std::size_t>(read_block, std::size_t{cutting.max} * 2));
    std::size_t filled = 0;
    std::size_t at = 0;
    std::uint64_t offset = 0; // of buffer[at] in the file
    bool end = false;
    for (;;) {
        // The cutter must see at least cutting.max bytes or the file's real end, or a cut could
        // fall at the buffer's edge instead of where the packer put it. With a max of 1 MiB and a
        // full 4 MiB buffer, reaching 3.5 MiB moves the last 0.5 MiB to the front and fills up
        // behind it.
        if (!end && filled - at < cutting.max) {
            std::memmove(buffer.data(), buffer.data() + at, filled - at);
            filled -= at;
            at = 0;
            while (!end && filled < buffer.size()) {
                auto n = os::read_some(file->get(), std::span(buffer).subspan(filled));
                if (!n)
                    return;
                end = *n == 0;
                filled += *n;
            }
        }
        if (at == filled)
            return;
        auto data = std::span<const std::byte>(buffer).subspan(at, filled - at);
        std::size_t n = chunks::next_cut(data, cutting, end);
        // A cut of zero bytes would loop for ever, and one past the data would read outside it.
        // Matches noted so far are kept.
        if (n == 0 || n > data.size())
            return;
        Key key{chunks::hash(data.first(n)), static_cast<std::uint32_t>(n)};
        if (auto it = wanted.find(key); it != wanted.end())
            out.push_back({it->second, Found{id, offset}});
        at += n;
        offset += n;
    }
}

} // namespace

std::optional<ByteRange> index_range(std::span<const std::byte> trailer, std::uint64_t directory)
{
    auto length = chunks::index_length(trailer);
    // The tests stand in this order so that neither subtraction wraps below zero. If the trailer
    // took 20 bytes, a directory at 1000 and an index of 300 would give 680 to 980, the end
    // excluded.
    if (!length || directory < chunks::trailer_size || directory - chunks::trailer_size < *length)
        return std::nullopt;
    std::uint64_t end = directory - chunks::trailer_size;
    return ByteRange{end - *length, end};
}

void place_pieces(const chunks::File& file, std::uint64_t data_at, std::vector<PlacedPiece>& out)
{
    // Packed pieces lie back to back: from 100, sizes 10, 20 and 5 land at 100, 110 and 130.
    for (const auto& piece : file.pieces) {
        out.push_back({data_at, piece});
        data_at += piece.packed_size;
    }
}

InstalledPieces InstalledPieces::find(const ReuseInput& input)
{
    InstalledPieces found;
    found.m_pieces = input.pieces;
    auto tree = os::TreeWriter::open(os::path_from_utf8(input.installed), os::LinkInTheWay::Refuse);
    if (!tree) {
        log::info(log::own_target, "download_update: the install folder '" + input.installed
                                       + "' cannot be read: " + tree.error().message());
        return found;
    }
    // Each distinct piece is looked for once, however often the release repeats it.
    std::unordered_map<Key, std::size_t, KeyHash> wanted;
    // Indexes of the input pieces, grouped by key; wanted maps a key to its group. Pieces A, B, A
    // give the groups {0, 2} and {1}. The group number is places.size() before the list grows,
    // which keeps the two in step.
    std::vector<std::vector<std::size_t>> places;
    for (std::size_t i = 0; i < input.pieces.size(); ++i) {
        const auto& p = input.pieces[i].piece;
        auto [it, fresh] = wanted.try_emplace(Key{p.raw_hash, p.raw_size}, places.size());
        if (fresh)
            places.emplace_back();
        places[it->second].push_back(i);
    }

    const std::vector<Names> files = list_files(*tree, input.skip);
    found.m_files_cut = files.size();
    const std::size_t threads = std::min(workers(), std::max<std::size_t>(files.size(), 1));

    // First the files are cut, several at once.
    std::vector<std::vector<std::pair<std::size_t, Found>>> seen(threads);
    {
        // Declared before the pool, so that it outlives the threads, which join at the closing
        // brace. Each thread appends to its own seen[t], so no lock is needed.
        std::atomic<std::size_t> next{0};
        std::vector<std::jthread> pool;
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
                    scan(*tree, files[i], i, input.cutting, wanted, seen[t]);
            });
    }
    // The lowest file and offset win, so the choice does not depend on thread timing: (2, 0) beats
    // both (2, 4096) and (3, 0).
    std::vector<std::optional<Found>> where(places.size());
    for (const auto& thread_seen : seen)
        for (const auto& [key, at] : thread_seen)
            if (!where[key] || std::pair(at.file, at.offset) < std::pair(where[key]->file, where[key]->offset))
                where[key] = at;

    // In the order of the files, so that a thread reproducing them reads on where it stopped.
    auto& jobs = found.m_jobs;
    // One job per place, not per distinct piece: a piece that the release uses three times gives
    // three jobs, all reading the same spot.
    for (std::size_t k = 0; k < places.size(); ++k)
        if (where[k])
            for (std::size_t i : places[k]) {
                jobs.push_back({where[k]->file, where[k]->offset, i});
                found.m_bytes += input.pieces[i].piece.packed_size;
            }
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        return std::pair(a.file, a.offset) < std::pair(b.file, b.offset);
    });
    found.m_tree.emplace(std::move(*tree));
    found.m_names = files;
    return found;
}

Reused InstalledPieces::reproduce(RebuiltFile& file) const
{
    Reused reused;
    reused.files = m_files_cut;
    const auto& jobs = m_jobs;
    const auto& files = m_names;
    const auto& tree = m_tree;
    const auto pieces_of = m_pieces;
    if (!tree || jobs.empty())
        return reused;
    std::mutex writing;
    std::atomic<std::uint64_t> pieces{0}, bytes{0}, mismatched{0};
    std::atomic<bool> write_failed{false};
    {
        std::atomic<std::size_t> next{0};
        std::vector<std::jthread> pool;
        for (std::size_t t = 0; t < std::min(workers(), std::max<std::size_t>(jobs.size(), 1)); ++t)
            pool.emplace_back([&] {
                chunks::Packer packer;
                std::optional<os::Handle> open;
                std::size_t open_id = 0;
                std::vector<std::byte> raw;
                std::string packed;
                for (std::size_t j; !write_failed && (j = next.fetch_add(1)) < jobs.size();) {
                    const Job& job = jobs[j];
                    const PlacedPiece& placed = pieces_of[job.piece];
                    // Jobs are sorted by file, so a thread often finds its next one in the file it
                    // holds open. A failed open leaves no handle, and the next job tries afresh.
                    if (!open || open_id != job.file) {
                        auto handle = tree->open_for_reading(files[job.file]);
                        open.reset();
                        if (!handle)
                            continue;
                        open.emplace(std::move(*handle));
                        open_id = job.file;
                    }
                    raw.resize(placed.piece.raw_size);
                    // The file may have changed since it was cut: its bytes are checked again.
                    if (!read_exactly(open->get(), job.offset, raw) || chunks::hash(raw) != placed.piece.raw_hash)
                        continue;
                    packed.clear();
                    // Matching raw bytes are not enough: the same data can have several valid
                    // packed forms, and the archive needs the index's exact bytes. A piece that
                    // differs is counted and not written.
                    if (!packer.reproduce(raw, placed.piece.kind, packed) || packed.size() != placed.piece.packed_size
                        || chunks::hash(std::as_bytes(std::span(packed))) != placed.piece.packed_hash) {
                        ++mismatched;
                        continue;
                    }
                    // Packing runs in parallel and only the write takes turns. Once a write fails,
                    // the loops see write_failed and take no more jobs.
                    std::lock_guard lock(writing);
                    if (!file.put(placed.at, std::as_bytes(std::span(packed)))) {
                        write_failed = true;
                        continue;
                    }
                    ++pieces;
                    bytes += packed.size();
                }
            });
    }
    reused.pieces = pieces;
    reused.bytes = bytes;
    reused.mismatched = mismatched;
    reused.write_failed = write_failed;
    return reused;
}

} // namespace qv::delta
