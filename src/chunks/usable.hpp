#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "chunks/chunks.hpp"
#include "os/handle.hpp"
#include "zip/archive.hpp"

// Whether the launcher can go by an archive's chunk index: the delta that reproduces the
// pieces from the installed files, and the install that then keeps no archive at rest.
namespace qv::chunks {

// The index from its bytes when it can be used: it fits the directory and names the
// compressor this build runs (pieces of another could not be reproduced). The reason
// otherwise.
std::expected<Index, std::string> usable_index(std::span<const std::byte> bytes, const std::vector<zip::Entry>& entries);

// The usable index of the archive `archive` opened from `file`; the reason when it has
// none (another maker's) or one that cannot be used.
std::expected<Index, std::string> usable_index(const zip::Archive& archive, os::NativeHandle file);

} // namespace qv::chunks
