#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "install/journal.hpp"
#include "os/tree_writer.hpp"
#include "zip/archive.hpp"

// What a staged install writes, keeps and removes: the new release's archive against the
// installed one's and the files the install folder holds.
namespace qv::install {

// The release's manifest, stored beside its files.
inline constexpr std::string_view manifest_name = "version.json";

struct PlanInput {
    const zip::Archive& release;
    // The installed release's archive. None: every entry of the install folder that the
    // new release does not hold goes (the old wipe), unknown files too.
    const zip::Archive* base = nullptr;
    std::string archive_name; // the new archive's name in the install folder
    std::string base_name;    // the kept archive's there; empty when it lies elsewhere
    // Once, before any installed file is read: the bytes to be read for their CRC-32, and
    // those of every file that may be written (the ones read among them).
    std::function<void(std::uint64_t to_check, std::uint64_t to_write)> on_sizes;
    // Bytes of installed files read for their CRC-32.
    std::function<void(std::uint64_t bytes)> on_checked;
};

struct Plan {
    Journal journal;           // its state Ready; the archive and the manifest replaced last
    std::vector<bool> staged;  // by entry of the new archive: unpacked into the staging folder
    std::uint64_t staged_bytes = 0;
    std::uint64_t unchanged_bytes = 0;
    std::size_t written = 0;   // the release's files staged
    std::size_t unchanged = 0; // those kept as installed
    std::size_t removed = 0;   // paths that leave the install folder
};

struct PlanFailure {
    std::string path; // below the install folder
    std::error_code system;
};

// A file of the new release is kept as installed when the base holds an entry of its
// name with the same method, CRC-32, sizes and execute bit (without a base: the entry is
// neither a link nor executable), and the install folder holds a regular file there of
// that size whose CRC-32 is the entry's (read here, no link followed). Every other file
// is staged. Removed: the base's files that the new release
// lacks, or without a base everything it lacks; and whatever stands in the way of a new
// file or folder (a link, a file where a folder goes, a folder where a file goes). Entries
// named like the manifest or the archive at the top are left to those.
std::expected<Plan, PlanFailure> make_plan(const PlanInput&, const os::TreeWriter& install);

} // namespace qv::install
