#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "events/sink.hpp"
#include "transfer/transfer.hpp"

// The delta download: a new release's archive rebuilt byte for byte from the installed
// release's kept archive and byte ranges of the new one (plan: what to fetch and copy;
// fetch and multipart: the range requests and their answers; files: the kept and the
// rebuilt archive). Whatever cannot go by delta is the transfer's whole download.
// It may call transfer, zip, net, os and log; the commands call it, never the reverse.
namespace qv::delta {

// The new archive's directory and end records are held in memory while it is planned,
// with the entries read from them (about 250 bytes each, however short the header). A
// real directory takes about 100 bytes an entry, so this holds some 40,000; a larger one
// is downloaded whole, unread. One of 46-byte headers at this size took 35 MiB in the
// tests, twice as much at 8 MiB.
inline constexpr std::uint64_t max_directory = std::uint64_t{4} << 20;

struct UpdateOutcome {
    bool delta = false;        // rebuilt from the kept archive, not downloaded whole
    std::uint64_t fetched = 0; // bytes received in this call
    std::uint64_t size = 0;    // the archive's length
};
using UpdateResult = std::expected<UpdateOutcome, std::string>;

enum class Fetch { Delta, Whole };

// Writes the archive at `download.url` to `download.path`. When `base` is a ZIP archive,
// the new archive's directory is fetched with byte ranges, the entries `base` holds
// unchanged are copied from it and only the rest is fetched ("PROGRESS" over the bytes to
// fetch). Without a usable base, with Fetch::Whole, or when the host answers a range
// wrongly, it is the whole download, with its events, measured first (delta/measured).
// Before any body: "UPDATE_SIZE" with the figures of space::Room, and a failure with
// space::shortage_text when the staging folder's disk lacks the room (nothing is then
// fetched or left). "COMPLETE" at the end either way. Fails with one of the transfer's
// texts, leaving no partial file of a delta behind.
// When `installed` (the install folder) is given and the new archive carries a chunk index
// that fits it and names this build's compressor, the pieces the installed files hold
// are reproduced from them instead, wherever they sit, and only the rest is fetched;
// `base` then serves nothing. Without such an index, `base` as above.
UpdateResult update_archive(const transfer::Args& download, const std::string& base, const std::string& installed,
                            EventSink&, Fetch = Fetch::Delta);

} // namespace qv::delta
