#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "chunks/chunks.hpp"
#include "zip_writer.hpp"

namespace qv::pack {

// Which method a file gets: fixed by the caller, or judged by the packer.
enum class MethodChoice { Judge, Stored, Deflate };

struct FileToPack {
    std::string name;
    std::string path;
    std::uint32_t mode = 0;
    std::uint64_t size = 0; // as listed: a file that changes meanwhile is refused
    MethodChoice method = MethodChoice::Judge;
};

// One per thread that packs pieces.
using Packers = std::vector<std::unique_ptr<chunks::Packer>>;

// Writes the file's entry (local header and data: its pieces, then the final block when
// deflated) and answers the pieces for the index.
std::expected<chunks::File, std::string> pack_file(const FileToPack& file, const chunks::Cutting& cutting,
                                                   Packers& packers, ZipWriter& out);

} // namespace qv::pack
