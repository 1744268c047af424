#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chunks/chunks.hpp"
#include "delta/files.hpp"
#include "delta/plan.hpp"
#include "os/tree_writer.hpp"
#include "zip/archive.hpp"

// The chunk path of `download_update`: for an archive that carries a chunk index, the
// pieces of the new release that the installed files already hold, wherever they sit,
// are compressed again here and checked against the index; only the rest is fetched.
namespace qv::delta {

// The index's bytes from the trailer just before the directory at `directory`; nothing
// for an archive without one (another maker's) or with a length that cannot be.
std::optional<ByteRange> index_range(std::span<const std::byte> trailer, std::uint64_t directory);

// One piece of the new archive and where its packed bytes go.
struct PlacedPiece {
    std::uint64_t at = 0;
    chunks::Piece piece;
};

// The pieces of one indexed entry whose data starts at `data_at`, in order.
void place_pieces(const chunks::File& file, std::uint64_t data_at, std::vector<PlacedPiece>& out);

struct Reused {
    std::uint64_t files = 0;      // regular files of the install folder cut
    std::uint64_t pieces = 0;     // pieces of the new archive reproduced and checked
    std::uint64_t bytes = 0;      // their packed bytes
    std::uint64_t mismatched = 0; // pieces found whose reproduction was not the index's
    bool write_failed = false;    // the rebuilt archive could not be written: the update fails
};

struct ReuseInput {
    std::string installed;          // the install folder
    std::vector<std::string> skip;  // names at its top that are not the game's files
    chunks::Cutting cutting;
    std::span<const PlacedPiece> pieces;
};

// The pieces of a new archive that the install folder holds.
class InstalledPieces {
public:
    // Cuts every regular file of the install folder (links not followed, nothing outside
    // it, at most `max_installed_files`) and notes where it holds the raw bytes of each
    // piece of `pieces`, several files at once. A file that cannot be read only costs its
    // pieces. `input.pieces` must outlive this.
    static InstalledPieces find(const ReuseInput& input);
    // The packed bytes of the pieces found: what reproduce() should write.
    std::uint64_t bytes() const { return m_bytes; }
    // Compresses the pieces found again, on several threads, and writes those whose bytes
    // hash to the index's into `file`.
    Reused reproduce(RebuiltFile& file) const;

private:
    struct Job {
        std::size_t file = 0;
        std::uint64_t offset = 0;
        std::size_t piece = 0;
    };
    std::span<const PlacedPiece> m_pieces;
    std::optional<os::TreeWriter> m_tree;
    std::vector<std::vector<std::string>> m_names;
    std::vector<Job> m_jobs;
    std::uint64_t m_files_cut = 0;
    std::uint64_t m_bytes = 0;
};

inline constexpr std::uint64_t max_installed_files = 200'000;

} // namespace qv::delta
