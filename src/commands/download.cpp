#include "commands/download.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <curl/curl.h>

#include "commands/digest_record.hpp"
#include "commands/download_detail.hpp"
#include "commands/sha1.hpp"
#include "log/log.hpp"
#include "net/easy.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "text/ascii.hpp"

namespace qv {
namespace {

using download_detail::ContentRange;

// The most libcurl hands over in one chunk (one socket read). Every chunk costs a
// write and an event, so on a fast line a larger chunk keeps that cost small next to
// the transfer; memory stays bounded by this one buffer.
constexpr long receive_buffer_size = 512 * 1024;

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

enum class Failure {
    None,
    NoHead,            // no final response head
    NoLength,          // the final head announces no length
    CreateFile,        // the target cannot be opened or measured
    Download,          // the body broke off, or stalled
    Write,             // a write to the target failed
    RetryWithoutRange, // the answer to a byte-range request cannot be appended
};

// One write call per line, so the line is never split or held in a buffer while
// the log's records (written unbuffered as well) pass it.
void print_line(std::string_view line)
{
    // A closed standard output must not fail the download.
    (void)log::print_line(line);
}

// The call's text must be an absolute http or https URL: libcurl alone would guess a
// scheme for "host/path".
bool is_http_url(const std::string& url)
{
    UrlHandle parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return false;
    std::string name = text::ascii_lower(scheme);
    curl_free(scheme);
    return name == "http" || name == "https";
}

// The length of a regular, non-empty file at `path`, from which a byte range is asked.
std::uint64_t resume_offset(const std::filesystem::path& path)
{
    auto status = os::entry_status(path);
    return status && status->type == os::EntryType::Regular ? status->size : 0;
}

// The SHA-1 state after the first `length` bytes of the file at `path`, from which a
// resumed download goes on; nothing when they cannot all be read.
std::optional<Sha1> hash_prefix(const std::filesystem::path& path, std::uint64_t length)
{
    auto sha1 = Sha1::start();
    auto file = os::open_file(path);
    if (!sha1 || !file)
        return std::nullopt;
    os::advise_sequential(file->get());
    std::vector<std::byte> buffer(256 * 1024);
    while (length > 0) {
        auto n = os::read_some(file->get(), std::span(buffer).first(std::min<std::uint64_t>(length, buffer.size())));
        if (!n || *n == 0 || !sha1->update(buffer.data(), *n))
            return std::nullopt;
        length -= *n;
    }
    return sha1;
}

class Download {
public:
    Download(const DownloadArgs& args, EventSink& events)
        : m_args(args)
        , m_path(os::path_from_utf8(args.path))
        , m_events(events)
    {
    }

    // Creates and configures the call's client; false when that fails.
    bool prepare();

    // One request, with a byte range from `range_from` when it is not 0. Failure::None
    // after "COMPLETE" has been emitted.
    Failure run(std::uint64_t range_from);

private:
    enum class Placement { FromStart, Append };

    template<typename T>
    bool set(CURLoption option, T value)
    {
        return m_easy->set(option, value);
    }

    static size_t header_callback(char* data, size_t size, size_t count, void* self);
    static size_t body_callback(char* data, size_t size, size_t count, void* self);

    bool on_header_line(std::string_view line);
    bool on_head_end();
    bool open_target(std::uint64_t length, Placement);
    bool on_chunk(std::string_view bytes);
    bool take_pending();
    bool fail(Failure failure)
    {
        m_failure = failure;
        return false;
    }
    void log_cause(CURLcode code) const;
    void record_digest();
    void undo_writes(std::error_code cause);

    const DownloadArgs& m_args;
    std::filesystem::path m_path;
    EventSink& m_events;
    std::unique_ptr<net::Easy> m_easy;

    // State of one request.
    std::uint64_t m_range_from = 0;
    long m_status = 0;
    bool m_has_location = false;
    std::optional<ContentRange> m_content_range;
    Failure m_failure = Failure::None;
    std::uint64_t m_total = 0;
    std::uint64_t m_downloaded = 0;
    // The digest of what the file holds, kept while it is written, so that hash_sha1 can
    // answer without reading the file again. Nothing once it cannot be kept.
    std::optional<Sha1> m_resume_sha1; // of the part on disk that a byte range continues
    std::optional<Sha1> m_sha1;
    std::string m_pending; // received, not yet written: the rest of one socket read
    std::optional<log::ProgressLog> m_progress;
    std::uint64_t m_write_offset = 0; // where the next bytes go in the file
    bool m_created = false;           // the file did not exist before this request
    std::uint64_t m_kept = 0;         // bytes of the file from before this request that stay
    os::Handle m_file; // declared last: closed before the client is released
};

bool Download::prepare()
{
    m_easy = net::Easy::create(m_args.url);
    if (!m_easy) {
        log::warn(log::own_target, "download_file: cannot create the client");
        return false;
    }
    // The client brings the system's proxy; libcurl's defaults stand for the rest: no
    // Accept-Encoding (bodies arrive as sent), "Accept: */*", HTTP/2 over TLS.
    bool ok = set(CURLOPT_URL, m_args.url.c_str())
        && set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
        && set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, 9L)
        && m_easy->set_time_limits(m_args.connect_timeout, m_args.stall_timeout)
        && set(CURLOPT_BUFFERSIZE, receive_buffer_size)
        // A proxy tunnel's "200 Connection established" must not pass for the answer.
        && set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        && set(CURLOPT_HEADERFUNCTION, &Download::header_callback) && set(CURLOPT_HEADERDATA, this)
        && set(CURLOPT_WRITEFUNCTION, &Download::body_callback) && set(CURLOPT_WRITEDATA, this);
    // libcurl ends a socket read with a look at the progress: the chunk is taken then.
    m_easy->on_tick([this] { return take_pending(); });
    if (!ok)
        log::warn(log::own_target, "download_file: cannot configure the client: " + m_easy->cause(CURLE_OK));
    return ok;
}

Failure Download::run(std::uint64_t range_from)
{
    m_range_from = range_from;
    m_status = 0;
    m_has_location = false;
    m_content_range.reset();
    m_failure = Failure::None;
    m_total = 0;
    m_downloaded = 0;
    m_file.reset();
    m_pending.clear();
    m_write_offset = 0;
    m_created = false;
    m_kept = 0;
    m_sha1.reset();
    m_progress.emplace(log::Level::Info, log::own_target);
    // Before the request, so that a long read of a large part on disk does not count
    // as a stalled transfer.
    m_resume_sha1 = range_from > 0 ? hash_prefix(m_path, range_from) : std::nullopt;

    std::string range = range_from > 0 ? std::to_string(range_from) + "-" : std::string();
    if (!set(CURLOPT_RANGE, range_from > 0 ? range.c_str() : nullptr))
        return Failure::NoHead;
    CURLcode code = m_easy->perform();
    // What arrived before the end, or before a failure, goes to the file too.
    bool taken = m_file.is_open() && m_failure != Failure::Write ? take_pending() : true;
    m_progress->finish();
    if (code == CURLE_OK && !taken) {
        log_cause(CURLE_WRITE_ERROR);
        return m_failure;
    }
    if (code == CURLE_OK && m_file.is_open()) {
        // Recorded before "COMPLETE": the page asks for the digest once it has heard it.
        record_digest();
        m_events.emit("COMPLETE", Json{{"progress", 1.0}});
        return Failure::None;
    }
    if (m_failure == Failure::None)
        m_failure = m_file.is_open() ? Failure::Download : Failure::NoHead;
    if (m_failure != Failure::RetryWithoutRange)
        log_cause(code);
    return m_failure;
}

void Download::record_digest()
{
    if (!m_sha1)
        return;
    auto digest = m_sha1->finish_hex();
    m_sha1.reset();
    auto info = os::file_info(m_file.get());
    if (!digest || !info || info->type != os::FileType::Regular)
        return;
    if (auto written = os::file_identity(m_file.get()))
        digest_record::remember(*written, std::move(*digest));
}

// A failed write is nearly always a full disk: what this request wrote goes, so that
// the disk is as it was and the page's next step (which needs a little space) can run.
void Download::undo_writes(std::error_code cause)
{
    std::string what = "download_file: cannot write '" + m_args.path + "': " + cause.message();
    if (m_created) {
        m_file.reset();
        auto removed = os::remove_file(m_path);
        log::warn(log::own_target, what + (removed ? "; the partial file was removed"
                                                   : "; the partial file cannot be removed: " + removed.error().message()));
        return;
    }
    auto info = os::file_info(m_file.get());
    if (!info || info->type != os::FileType::Regular) {
        log::warn(log::own_target, what);
        return;
    }
    auto cut = os::resize(m_file.get(), m_kept);
    log::warn(log::own_target, what + (cut ? "; the file was cut back to " + std::to_string(m_kept) + " bytes"
                                           : "; the file cannot be cut back: " + cut.error().message()));
}

void Download::log_cause(CURLcode code) const
{
    log::warn(log::own_target, "download_file '" + m_args.url + "': " + m_easy->cause(code));
}

// Exceptions must not cross into libcurl: each callback turns one into an abort.
size_t Download::header_callback(char* data, size_t size, size_t count, void* self)
{
    auto* download = static_cast<Download*>(self);
    try {
        return download->on_header_line({data, size * count}) ? size * count : 0;
    } catch (...) {
        download->m_failure = download->m_file.is_open() ? Failure::Download : Failure::NoHead;
        return 0;
    }
}

size_t Download::body_callback(char* data, size_t size, size_t count, void* self)
{
    auto* download = static_cast<Download*>(self);
    try {
        return download->on_chunk({data, size * count}) ? size * count : 0;
    } catch (...) {
        download->m_failure = Failure::Download;
        return 0;
    }
}

bool Download::on_header_line(std::string_view line)
{
    if (line.starts_with("HTTP/")) {
        // The status line of a new head: an interim answer or a redirect came before.
        m_has_location = false;
        m_content_range.reset();
        return true;
    }
    if (line == "\r\n" || line == "\n")
        return on_head_end();
    std::string_view value;
    if (download_detail::header_field(line, "location", value))
        m_has_location = m_has_location || !value.empty();
    else if (download_detail::header_field(line, "content-range", value))
        m_content_range = download_detail::parse_content_range(value);
    return true;
}

// Called at the end of every head; acts only on the one whose body libcurl hands over.
bool Download::on_head_end()
{
    if (m_file.is_open())
        return true; // trailers after the body end like a head; the target is settled
    curl_easy_getinfo(m_easy->get(), CURLINFO_RESPONSE_CODE, &m_status);
    if (m_status >= 100 && m_status < 200)
        return true;
    // libcurl follows every 3xx answer that names a Location, or fails at the tenth.
    if (m_status >= 300 && m_status < 400 && m_has_location)
        return true;

    curl_off_t length = -1;
    curl_easy_getinfo(m_easy->get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0)
        return fail(Failure::NoLength);
    auto announced = static_cast<std::uint64_t>(length);

    auto placement = Placement::FromStart;
    if (m_range_from > 0) {
        // Only the exact continuation is appended; a full answer starts the file over;
        // anything else (416 for a file already whole, an error) is asked again whole.
        const auto& range = m_content_range;
        bool continues = m_status == 206 && range && range->first == m_range_from
            && range->last - range->first + 1 == announced
            && (!range->complete || *range->complete == range->last + 1);
        if (continues)
            placement = Placement::Append;
        else if (m_status != 200)
            return fail(Failure::RetryWithoutRange);
    }
    return open_target(announced, placement);
}

bool Download::open_target(std::uint64_t length, Placement placement)
{
    print_line("Seeking in file.");
    if (auto there = os::entry_status(m_path); there && there->type != os::EntryType::None) {
        print_line("File exists. Resuming.");
        auto opened = os::open_file(m_path, {.access = os::Access::Append});
        if (!opened)
            return fail(Failure::CreateFile);
        m_file = std::move(*opened);
        auto entry = os::file_info(m_file.get());
        if (!entry)
            return fail(Failure::CreateFile);
        if (placement == Placement::Append) {
            // The file changed since the range was asked: ask again for the whole.
            if (entry->size != m_range_from)
                return fail(Failure::RetryWithoutRange);
            m_downloaded = m_range_from;
            m_write_offset = m_range_from;
            m_kept = m_range_from;
            m_total = m_range_from + length;
            m_sha1 = std::move(m_resume_sha1);
        } else {
            // Only a regular file can be cut; a device such as /dev/null takes the bytes as they come.
            if (entry->type == os::FileType::Regular && entry->size > 0 && !os::resize(m_file.get(), 0))
                return fail(Failure::CreateFile);
            m_total = length;
            m_sha1 = Sha1::start();
        }
    } else {
        print_line("Fresh file..");
        auto created = os::open_file(m_path, {.access = os::Access::Write, .creation = os::Creation::CreateOrTruncate});
        if (!created)
            return fail(Failure::CreateFile);
        m_file = std::move(*created);
        m_created = true;
        m_total = length;
        m_sha1 = Sha1::start();
    }
    print_line("Commencing transfer");
    return true;
}

// libcurl hands one socket read over in pieces of at most 16 KiB, one callback each;
// they are gathered and taken as one chunk (one write, one event) when the
// read is over, which libcurl tells by calling the progress callback. A fast line thus
// yields a few thousand events per GiB instead of 65,536, and a slow one still sees
// each read at once.
bool Download::on_chunk(std::string_view bytes)
{
    if (bytes.empty())
        return true;
    if (!m_file.is_open())
        return fail(Failure::NoHead); // a body without a head we accepted
    m_pending.append(bytes);
    if (m_pending.size() >= static_cast<std::size_t>(receive_buffer_size))
        return take_pending();
    return true;
}

bool Download::take_pending()
{
    if (m_pending.empty())
        return true;
    std::string_view bytes = m_pending;
    if (auto written = os::write_all(m_file.get(), bytes); !written) {
        m_pending.clear();
        undo_writes(written.error());
        return fail(Failure::Write);
    }
    // The archive goes to the disk while it arrives: the sync after the unpack, which
    // covers the whole file system, then finds it written.
    os::start_writeback(m_file.get(), m_write_offset, bytes.size());
    m_write_offset += bytes.size();
    if (m_sha1 && !m_sha1->update(bytes))
        m_sha1.reset();
    m_downloaded = std::min<std::uint64_t>(m_downloaded + bytes.size(), m_total);
    if (log::enabled(log::Level::Info))
        m_progress->record(download_detail::progress_message(m_downloaded, m_total),
                           m_downloaded == m_total ? log::ProgressLog::Step::Last : log::ProgressLog::Step::Between);
    // A failed delivery does not stop the download: the page learns the outcome
    // from the answer anyway.
    m_events.emit("PROGRESS", Json{{"progress", download_detail::progress_fraction(m_downloaded, m_total)}});
    m_pending.clear();
    return true;
}

} // namespace

CommandResult download_file(const DownloadArgs& args, EventSink& events)
{
    const std::string failed_get = "Failed to GET from '" + args.url + "'";
    Failure failure = Failure::NoHead;
    {
        Download download(args, events);
        if (!is_http_url(args.url)) {
            log::warn(log::own_target, "download_file '" + args.url + "': not an absolute http or https URL");
        } else if (download.prepare()) {
            failure = download.run(resume_offset(os::path_from_utf8(args.path)));
            if (failure == Failure::RetryWithoutRange)
                failure = download.run(0);
        }
    } // the file is closed and the client released before the answer
    switch (failure) {
    case Failure::None: return Json(nullptr);
    case Failure::NoHead:
    case Failure::RetryWithoutRange: return std::unexpected(failed_get);
    case Failure::NoLength: return std::unexpected("Failed to get content length from '" + args.url + "'");
    case Failure::CreateFile: return std::unexpected("Failed to create file '" + args.path + "'");
    case Failure::Download: return std::unexpected(std::string("Error while downloading file"));
    case Failure::Write: return std::unexpected(std::string("Error while writing to file"));
    }
    return std::unexpected(failed_get);
}

} // namespace qv
