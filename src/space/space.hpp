#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "events/sink.hpp"

// What an update takes from the disk, known before anything is fetched: the archive it
// writes to the staging folder and the files the install unpacks beside it. The download
// says the figures to the page ("UPDATE_SIZE") and refuses to start when the file system
// of the staging folder lacks the room; the install checks again once it knows exactly
// which files it writes. Space the update frees (the old release's files, the old
// archive) is freed only after the swap, so it is never counted.
// It may call events, os and log.
namespace qv::space {

// Besides what is written: each file's last block, the journal, the manifest, and room
// for the player's system to go on (logs, the game's own saves).
inline constexpr std::uint64_t margin_floor = std::uint64_t{8} << 20;
inline constexpr std::uint64_t block = 4096;

// The bytes the disk must have free, before the download, for `write` bytes in `files`
// files: each file's last block, a sixty-fourth for the file system's own records of
// large files, and the floor.
std::uint64_t needed(std::uint64_t write, std::size_t files);

// The failure text when it does not: "Not enough disk space: N bytes needed, M bytes free".
// The page reads the two figures from it.
std::string shortage_text(std::uint64_t needed, std::uint64_t free);

// What unpacking an archive writes: its files that the install does not keep as they are.
struct Unpacked {
    std::uint64_t bytes = 0;
    std::size_t files = 0;
};

// One download's figures, said once its plan is known and checked against the disk.
// "UPDATE_SIZE" carries {bytes: to fetch, total: the archive's length, write: the
// archive plus what unpacking writes, unpacked: whether that part is known (a host
// without ranges sends the directory only with the body), free: bytes free in the staging
// folder's file system, or null when the system cannot tell}.
class Room {
public:
    // What the install will unpack beside the archive, once the new directory is read.
    void set_unpacked(Unpacked unpacked) { m_unpacked = unpacked; }
    bool unpacked_known() const { return m_unpacked.has_value(); }

    // Before `fetch` bytes of an archive of `archive` bytes are fetched into `folder`:
    // emits "UPDATE_SIZE" (not again for the same figures); false, with shortage() set,
    // when the disk lacks the room. A disk whose free space cannot be read is let
    // through: the writes then say.
    bool admit(EventSink&, const std::filesystem::path& folder, std::uint64_t fetch, std::uint64_t archive);

    const std::string& shortage() const { return m_shortage; }

private:
    std::optional<Unpacked> m_unpacked;
    std::string m_shortage;
    Json m_said; // the figures of the last "UPDATE_SIZE"
};

// The install's own check, once it knows what it unpacks; the failure text when the disk
// of `folder` lacks the room, nothing otherwise. The archive is on the disk by then and
// the download kept the floor: only the blocks and the sixty-fourth are added, so what
// the download admitted is never refused here.
std::optional<std::string> check(const std::filesystem::path& folder, Unpacked);

} // namespace qv::space
