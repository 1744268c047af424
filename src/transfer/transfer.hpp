#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "transfer/detail.hpp"
#include "digest/sha1.hpp"
#include "events/sink.hpp"
#include "log/log.hpp"
#include "net/easy.hpp"
#include "os/handle.hpp"
#include "space/space.hpp"

// The download of one file over HTTP, whole or continued from what the file holds:
// the client's set-up, the reading of an answer's head, the file side of the body, and
// the failure texts the page shows. `download_file` is this alone, and `download_update`
// falls back to it, so a whole download is the same code whichever command asked for it.
// It may call digest, net, space, os and log; nothing here knows of commands or the page.
namespace qv::transfer {

// A player on a slow or flaky line must not be cut off, so the total time follows what
// arrives: only a dead peer, or one that sends far less than any real line carries, ends
// the call.
// Connecting (name resolution, TCP and TLS handshakes) may take this long:
inline constexpr std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
// No byte at all (head or body) for this long ends the call:
inline constexpr std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
// Each request must average at least this many bytes a second once its allowance has
// passed, so that it ends by the allowance plus its length at this rate. 2 KiB/s is 16
// kbit/s, a quarter of a GPRS line for each of the delta's four connections, and a poor
// mobile line carries tens of times more; a host that sends a byte every few seconds is
// cut off after the allowance.
inline constexpr std::uint64_t min_rate = 2 * 1024;
// The time a request has before the rate counts: room for the connection, the head and
// a slow start.
inline constexpr std::chrono::milliseconds rate_allowance{std::chrono::seconds(30)};

struct Args {
    std::string url;  // absolute http or https address
    std::string path; // the target file; its folder must exist
    std::chrono::milliseconds connect_timeout{transfer::connect_timeout};
    std::chrono::milliseconds stall_timeout{transfer::stall_timeout}; // tests shorten it
    std::uint64_t min_rate = transfer::min_rate;                       // bytes a second; tests raise it
    std::chrono::milliseconds rate_allowance{transfer::rate_allowance}; // and shorten this
    // When set, a body is written only once the disk is known to hold it and what the
    // install unpacks from it ("UPDATE_SIZE" says the figures); download_file has none.
    space::Room* room = nullptr;
};

enum class Failure {
    None,
    NoHead,            // no final response head
    NoLength,          // the final head announces no length
    CreateFile,        // the target cannot be opened or measured
    Download,          // the body broke off, or stalled
    Write,             // a write to the target failed
    RetryWithoutRange, // the answer to a byte-range request cannot be used
    NoRoom,            // the disk lacks the room for what the update writes (Args::room)
};

// The command's fixed text for a failure other than Failure::None.
std::string failure_text(Failure, const Args&);

// The call's text must be an absolute http or https URL: libcurl alone would guess a
// scheme for "host/path".
bool is_http_url(const std::string& url);

// The most libcurl hands over in one chunk (one socket read). Every chunk costs a
// write and an event, so on a fast line a larger chunk keeps that cost small next to
// the transfer; memory stays bounded by this one buffer.
inline constexpr long receive_buffer_size = 512 * 1024;

// Sets the client up as every download wants it: the URL, http and https only, up to
// nine redirects, the call's time limits and minimum rate, the receive buffer, no proxy
// tunnel answer taken for the head. The callbacks are the caller's.
bool configure_client(net::Easy&, const Args&);

// What a download needs of an answer's head.
struct Head {
    long status = 0;
    std::optional<std::uint64_t> length; // of the body, when announced
    std::optional<ContentRange> content_range;
    std::string content_type;
    std::string etag;
    std::string last_modified;
    bool accepts_ranges = false; // "Accept-Ranges: bytes"
};

// Reads the head lines libcurl hands over and tells which head is the final one:
// interim answers (1xx) and the redirects libcurl follows come before it, trailers may
// come after its body. Heads that never end are cut off at max_bytes.
class HeadReader {
public:
    // Heads this long together end the request: real ones take a few KiB, and libcurl
    // keeps every line it hands over.
    static constexpr std::size_t max_bytes = 128 * 1024;

    enum class Line { Other, FinalHeadEnded, TooLong };

    Line feed(CURL* curl, std::string_view line);
    bool ended() const { return m_ended; }
    const Head& head() const { return m_head; }
    void reset() { *this = HeadReader(); }

private:
    Head m_head;
    std::size_t m_bytes = 0; // of every head line of the request so far, trailers too
    bool m_has_location = false;
    bool m_ended = false;
};

// The file side of a whole download: opens the target for an answer's body, writes what
// arrives as one chunk per socket read, reports each chunk ("PROGRESS", a log record),
// records the digest of what it wrote and, after a failed write, undoes this answer's
// writes (a full disk must not stay full).
class Target {
public:
    enum class Placement { FromStart, Append };

    Target(const Args& args, EventSink& events);
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // Opens the file for a body of `length` bytes: from its start, or appended after the
    // `kept` bytes it holds, whose digest is `kept_sha1`. False with failure() set:
    // CreateFile, or RetryWithoutRange when the file no longer has `kept` bytes.
    bool open(std::uint64_t length, Placement, std::uint64_t kept = 0, std::optional<Sha1> kept_sha1 = std::nullopt);
    bool is_open() const { return m_file.is_open(); }

    // Body bytes, gathered until take_pending() (a whole buffer is taken at once).
    bool add(std::string_view bytes);
    // Writes what was gathered, in one write, and reports it. False after a failed
    // write, with this answer's writes undone.
    bool take_pending();
    // The progress records end here.
    void finish_log() { m_progress.finish(); }
    // The body is whole: the file is flushed to the disk, its digest recorded and
    // "COMPLETE" emitted. False with Failure::Write, and this answer's writes undone,
    // when the flush fails.
    bool complete();

    Failure failure() const { return m_failure; }
    std::uint64_t received() const { return m_received; } // body bytes written by this answer
    std::uint64_t total() const { return m_total; }       // the file's length once whole

private:
    bool fail(Failure failure)
    {
        m_failure = failure;
        return false;
    }
    void record_digest();
    void undo_writes(std::error_code cause);

    const Args& m_args;
    std::filesystem::path m_path;
    EventSink& m_events;
    Failure m_failure = Failure::None;
    std::uint64_t m_total = 0;
    std::uint64_t m_downloaded = 0;
    std::uint64_t m_received = 0;
    // The digest of what the file holds, kept while it is written, so that hash_sha1 can
    // answer without reading the file again. Nothing once it cannot be kept.
    std::optional<Sha1> m_sha1;
    std::string m_pending; // received, not yet written: the rest of one socket read
    log::ProgressLog m_progress;
    std::uint64_t m_write_offset = 0; // where the next bytes go in the file
    bool m_created = false;           // the file did not exist before this answer
    std::uint64_t m_kept = 0;         // bytes of the file from before this answer that stay
    os::Handle m_file;
};

// A whole download: a byte range from the end of a file already at the path (a download
// broken off earlier), asked again whole when the answer cannot continue it. Emits
// "PROGRESS" after each chunk written and "COMPLETE" at the end.
struct WholeOutcome {
    Failure failure = Failure::NoHead;
    std::uint64_t received = 0; // body bytes received in this call
    std::uint64_t size = 0;     // the file's length when whole
};
WholeOutcome download_whole(const Args&, EventSink&);

} // namespace qv::transfer
