#include "transfer/transfer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <curl/curl.h>

#include "digest/sha1.hpp"
#include "log/log.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"
#include "os/path.hpp"

namespace qv::transfer {
namespace {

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

// The request side of a whole download: one client, one request at a time, the body
// handed to a Target.
class Download {
public:
    Download(const Args& args, EventSink& events)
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

    std::uint64_t received() const { return m_received + (m_target ? m_target->received() : 0); }
    std::uint64_t size() const { return m_target ? m_target->total() : 0; }

private:
    static size_t header_callback(char* data, size_t size, size_t count, void* self);
    static size_t body_callback(char* data, size_t size, size_t count, void* self);

    bool on_head_end();
    bool fail(Failure failure)
    {
        m_failure = failure;
        return false;
    }
    void log_cause(CURLcode code) const;

    const Args& m_args;
    std::filesystem::path m_path;
    EventSink& m_events;
    std::unique_ptr<net::Easy> m_easy;

    // State of one request.
    std::uint64_t m_range_from = 0;
    HeadReader m_head;
    Failure m_failure = Failure::None;
    std::optional<Sha1> m_resume_sha1; // of the part on disk that a byte range continues
    std::uint64_t m_received = 0;      // body bytes of the call's earlier requests
    std::optional<Target> m_target;    // declared last: closed before the client is released
};

bool Download::prepare()
{
    m_easy = net::Easy::create(m_args.url);
    if (!m_easy) {
        log::warn(log::own_target, "download_file: cannot create the client");
        return false;
    }
    bool ok = configure_client(*m_easy, m_args)
        && m_easy->set(CURLOPT_HEADERFUNCTION, &Download::header_callback) && m_easy->set(CURLOPT_HEADERDATA, this)
        && m_easy->set(CURLOPT_WRITEFUNCTION, &Download::body_callback) && m_easy->set(CURLOPT_WRITEDATA, this);
    // libcurl ends a socket read with a look at the progress: the chunk is taken then.
    m_easy->on_tick([this] { return !m_target || m_target->take_pending() || fail(m_target->failure()); });
    if (!ok)
        log::warn(log::own_target, "download_file: cannot configure the client: " + m_easy->cause(CURLE_OK));
    return ok;
}

Failure Download::run(std::uint64_t range_from)
{
    m_range_from = range_from;
    m_head.reset();
    m_failure = Failure::None;
    if (m_target)
        m_received += m_target->received();
    m_target.emplace(m_args, m_events);
    // Before the request, so that a long read of a large part on disk does not count
    // as a stalled transfer.
    m_resume_sha1 = range_from > 0 ? hash_prefix(m_path, range_from) : std::nullopt;

    std::string range = range_from > 0 ? std::to_string(range_from) + "-" : std::string();
    if (!m_easy->set(CURLOPT_RANGE, range_from > 0 ? range.c_str() : nullptr))
        return Failure::NoHead;
    CURLcode code = m_easy->perform();
    // What arrived before the end, or before a failure, goes to the file too.
    bool taken = m_target->is_open() && m_failure != Failure::Write ? m_target->take_pending() : true;
    m_target->finish_log();
    if (code == CURLE_OK && !taken) {
        log_cause(CURLE_WRITE_ERROR);
        return m_target->failure();
    }
    if (code == CURLE_OK && m_target->is_open()) {
        if (m_target->complete())
            return Failure::None;
        log_cause(CURLE_WRITE_ERROR);
        return m_target->failure();
    }
    if (m_failure == Failure::None)
        m_failure = m_target->is_open() ? Failure::Download : Failure::NoHead;
    if (m_failure != Failure::RetryWithoutRange)
        log_cause(code);
    return m_failure;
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
        std::string_view line(data, size * count);
        switch (download->m_head.feed(download->m_easy->get(), line)) {
        case HeadReader::Line::FinalHeadEnded: return download->on_head_end() ? size * count : 0;
        case HeadReader::Line::TooLong:
            log::warn(log::own_target, "download_file '" + download->m_args.url + "': heads longer than "
                                           + std::to_string(HeadReader::max_bytes) + " bytes");
            download->m_failure = download->m_target->is_open() ? Failure::Download : Failure::NoHead;
            return 0;
        case HeadReader::Line::Other: break;
        }
        return size * count;
    } catch (...) {
        download->m_failure = download->m_target->is_open() ? Failure::Download : Failure::NoHead;
        return 0;
    }
}

size_t Download::body_callback(char* data, size_t size, size_t count, void* self)
{
    auto* download = static_cast<Download*>(self);
    try {
        if (download->m_target->add({data, size * count}))
            return size * count;
        download->m_failure = download->m_target->failure();
        return 0;
    } catch (...) {
        download->m_failure = Failure::Download;
        return 0;
    }
}

// Called once, at the end of the head whose body libcurl hands over.
bool Download::on_head_end()
{
    const Head& head = m_head.head();
    if (!head.length)
        return fail(Failure::NoLength);
    std::uint64_t announced = *head.length;

    auto placement = Target::Placement::FromStart;
    if (m_range_from > 0) {
        // Only the exact continuation is appended; a full answer starts the file over;
        // anything else (416 for a file already whole, an error) is asked again whole.
        const auto& range = head.content_range;
        bool continues = head.status == 206 && range && range->first == m_range_from
            && range->last - range->first + 1 == announced
            && (!range->complete || *range->complete == range->last + 1);
        if (continues)
            placement = Target::Placement::Append;
        else if (head.status != 200)
            return fail(Failure::RetryWithoutRange);
    }
    if (placement == Target::Placement::Append
            ? m_target->open(announced, placement, m_range_from, std::move(m_resume_sha1))
            : m_target->open(announced, placement))
        return true;
    return fail(m_target->failure());
}

} // namespace

WholeOutcome download_whole(const Args& args, EventSink& events)
{
    WholeOutcome outcome;
    Download download(args, events);
    if (!is_http_url(args.url)) {
        log::warn(log::own_target, "download_file '" + args.url + "': not an absolute http or https URL");
    } else if (download.prepare()) {
        outcome.failure = download.run(resume_offset(os::path_from_utf8(args.path)));
        if (outcome.failure == Failure::RetryWithoutRange)
            outcome.failure = download.run(0);
    }
    outcome.received = download.received();
    outcome.size = download.size();
    return outcome; // the file is closed and the client released before the answer
}

} // namespace qv::transfer
