#include "transfer/transfer.hpp"

#include <algorithm>
#include <memory>

#include "digest/record.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "text/ascii.hpp"

namespace qv::transfer {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One write call per line, so the line is never split or held in a buffer while
// the log's records (written unbuffered as well) pass it.
void print_line(std::string_view line)
{
    // A closed standard output must not fail the download.
    (void)log::print_line(line);
}

} // namespace

std::string failure_text(Failure failure, const Args& args)
{
    switch (failure) {
    case Failure::NoLength: return "Failed to get content length from '" + args.url + "'";
    case Failure::CreateFile: return "Failed to create file '" + args.path + "'";
    case Failure::Download: return "Error while downloading file";
    case Failure::Write: return "Error while writing to file";
    case Failure::NoRoom:
        if (args.room)
            return args.room->shortage();
        return "Error while writing to file";
    case Failure::None:
    case Failure::NoHead:
    case Failure::RetryWithoutRange: break;
    }
    return "Failed to GET from '" + args.url + "'";
}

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

bool configure_client(net::Easy& easy, const Args& args)
{
    easy.set_min_rate({args.min_rate, args.rate_allowance});
    // The client brings the system's proxy; libcurl's defaults stand for the rest: no
    // Accept-Encoding (bodies arrive as sent), "Accept: */*", HTTP/2 over TLS.
    return easy.set(CURLOPT_URL, args.url.c_str()) && easy.set(CURLOPT_PROTOCOLS_STR, "http,https")
        && easy.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && easy.set(CURLOPT_FOLLOWLOCATION, 1L)
        && easy.set(CURLOPT_MAXREDIRS, 9L) && easy.set_time_limits(args.connect_timeout, args.stall_timeout)
        && easy.set(CURLOPT_BUFFERSIZE, receive_buffer_size)
        // A proxy tunnel's "200 Connection established" must not pass for the answer.
        && easy.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

HeadReader::Line HeadReader::feed(CURL* curl, std::string_view line)
{
    m_bytes += line.size();
    if (m_bytes > max_bytes)
        return Line::TooLong;
    if (m_ended)
        return Line::Other; // trailers after the body end like a head; the head is settled
    if (line.starts_with("HTTP/")) {
        // The status line of a new head: an interim answer or a redirect came before.
        m_head = Head();
        m_has_location = false;
        return Line::Other;
    }
    if (line == "\r\n" || line == "\n") {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &m_head.status);
        if (m_head.status >= 100 && m_head.status < 200)
            return Line::Other;
        // libcurl follows every 3xx answer that names a Location, or fails at the tenth.
        if (m_head.status >= 300 && m_head.status < 400 && m_has_location)
            return Line::Other;
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0)
            m_head.length = static_cast<std::uint64_t>(length);
        m_ended = true;
        return Line::FinalHeadEnded;
    }
    std::string_view value;
    if (header_field(line, "location", value))
        m_has_location = m_has_location || !value.empty();
    else if (header_field(line, "content-range", value))
        m_head.content_range = parse_content_range(value);
    else if (header_field(line, "content-type", value))
        m_head.content_type = value;
    else if (header_field(line, "etag", value))
        m_head.etag = value;
    else if (header_field(line, "last-modified", value))
        m_head.last_modified = value;
    else if (header_field(line, "accept-ranges", value)) {
        // A list of range units; "none" says there are none.
        for (std::size_t at = 0; at <= value.size();) {
            std::size_t comma = std::min(value.find(',', at), value.size());
            if (text::ascii_iequals(text::trim(value.substr(at, comma - at)), "bytes"))
                m_head.accepts_ranges = true;
            at = comma + 1;
        }
    }
    return Line::Other;
}

Target::Target(const Args& args, EventSink& events)
    : m_args(args), m_path(os::path_from_utf8(args.path)), m_events(events),
      m_progress(log::Level::Info, log::own_target)
{
}

bool Target::open(std::uint64_t length, Placement placement, std::uint64_t kept, std::optional<Sha1> kept_sha1)
{
    // Before the file is touched: a disk without the room must not be filled half way.
    std::uint64_t whole = placement == Placement::Append ? kept + length : length;
    if (m_args.room && !m_args.room->admit(m_events, m_path.parent_path(), length, whole))
        return fail(Failure::NoRoom);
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
            if (entry->size != kept)
                return fail(Failure::RetryWithoutRange);
            m_downloaded = kept;
            m_write_offset = kept;
            m_kept = kept;
            m_total = kept + length;
            m_sha1 = std::move(kept_sha1);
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
bool Target::add(std::string_view bytes)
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

bool Target::take_pending()
{
    if (m_pending.empty())
        return true;
    std::string_view bytes = m_pending;
    if (auto written = os::write_all(m_file.get(), bytes); !written) {
        m_pending.clear();
        undo_writes(written.error());
        return fail(Failure::Write);
    }
    // The archive goes to the disk while it arrives, so that the flush at the end finds
    // little left to write.
    os::start_writeback(m_file.get(), m_write_offset, bytes.size());
    m_write_offset += bytes.size();
    m_received += bytes.size();
    if (m_sha1 && !m_sha1->update(bytes))
        m_sha1.reset();
    m_downloaded = std::min<std::uint64_t>(m_downloaded + bytes.size(), m_total);
    if (log::enabled(log::Level::Info))
        m_progress.record(progress_message(m_downloaded, m_total),
                          m_downloaded == m_total ? log::ProgressLog::Step::Last : log::ProgressLog::Step::Between);
    // A failed delivery does not stop the download: the page learns the outcome
    // from the answer anyway.
    m_events.emit("PROGRESS", Json{{"progress", progress_fraction(m_downloaded, m_total)}});
    m_pending.clear();
    return true;
}

bool Target::complete()
{
    // Whole means on the disk: the file may be installed and kept as the base of the
    // next update. A device such as /dev/null has nothing to flush.
    if (auto info = os::file_info(m_file.get()); info && info->type == os::FileType::Regular) {
        if (auto synced = os::sync(m_file.get()); !synced) {
            undo_writes(synced.error());
            return fail(Failure::Write);
        }
    }
    // Recorded before "COMPLETE": the page asks for the digest once it has heard it.
    record_digest();
    m_events.emit("COMPLETE", Json{{"progress", 1.0}});
    return true;
}

void Target::record_digest()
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

// A failed write is nearly always a full disk: what this answer wrote goes, so that
// the disk is as it was and the page's next step (which needs a little space) can run.
void Target::undo_writes(std::error_code cause)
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

} // namespace qv::transfer
