#pragma once

#include <string>
#include <vector>

#include "delta/files.hpp"
#include "delta/rebuild.hpp"
#include "space/space.hpp"
#include "transfer/transfer.hpp"
#include "zip/archive.hpp"

// The whole download of a new archive, measured first: its directory is read by range,
// so that the page hears what the install will write and a disk without the room is
// refused before the body is fetched.
namespace qv::delta {

// What the install unpacks of `entries`: every file not `kept` (by index; empty: none is).
space::Unpacked unpacked_of(const std::vector<zip::Entry>& entries, const std::vector<bool>& kept);

// Reads the new archive's end records and directory by range, and sets what unpacking
// writes on `download.room` (against `kept`'s entries: those the install keeps are not
// unpacked again), then downloads the archive whole, which says the figures and checks
// the disk before its body. A host that answers the first range with the whole archive
// has it kept as the download; one that answers it wrongly is downloaded whole without
// the unpacked figure. `download.room` must be set.
UpdateResult download_measured(const transfer::Args& download, const KeptArchive* kept, EventSink&);

} // namespace qv::delta
