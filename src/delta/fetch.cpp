#include "delta/fetch.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include "delta/multipart.hpp"
#include "log/log.hpp"

namespace qv::delta {

using transfer::ContentRange;
using transfer::Failure;
using transfer::Head;
using transfer::HeadReader;
using transfer::Target;

namespace {

// At most this many connections at once, as a browser opens to one host: each waits a
// round trip for each of its requests, more would not fill a line any faster, and hosts
// limit what one client may hold.
constexpr std::size_t max_connections = 6;
// A 416's body is read to its end, so that the connection serves the next request, up to
// this much; a longer one is cut.
constexpr std::uint64_t max_refusal_body = 64 * 1024;
// A body shorter than this says more about the round trip than about the rate.
constexpr std::uint64_t min_rate_sample = 64 * 1024;

// What If-Range may carry: a strong entity tag, else the modification date.
std::string validator_of(const Head& head)
{
    if (!head.etag.empty() && !head.etag.starts_with("W/"))
        return head.etag;
    return head.last_modified;
}

} // namespace

// One client and the state of the request it runs.
struct RangeFetcher::Transfer {
    enum class Body { None, Single, Multipart, Whole, Dropped, Refused, SuffixWhole };

    explicit Transfer(RangeFetcher& fetcher) : owner(fetcher) {}

    bool prepare();
    void start(RangeRequest next);
    bool on_head_end();
    bool on_body(std::string_view bytes);
    bool gather(std::uint64_t offset, std::string_view bytes);
    bool flush();
    bool wrong(std::string why)
    {
        if (!owner.m_stopping) {
            log::warn(log::own_target, "download_update '" + owner.m_args.url + "': " + why);
            owner.end(End::WrongRange);
        }
        return false;
    }
    // Whether a range in an answer to several ranges is one the archive can have here:
    // of the archive's length, inside the ranges asked, apart from those answered already
    // (a host that repeats parts would have the same bytes written again and again).
    bool fits(const ContentRange& range) const
    {
        ByteRange bytes{range.first, range.last + 1};
        return range.complete && *range.complete == owner.m_size && holds(request.ranges, bytes)
            && std::none_of(answered.begin(), answered.end(),
                            [&](const ByteRange& a) { return a.first < bytes.end && bytes.first < a.end; });
    }

    bool cut() const { return body == Body::Dropped || body == Body::SuffixWhole; }

    static size_t header_callback(char* data, size_t size, size_t count, void* self);
    static size_t body_callback(char* data, size_t size, size_t count, void* self);

    RangeFetcher& owner;
    std::unique_ptr<net::Easy> easy;
    RangeRequest request;
    HeadReader head;
    Body body = Body::None;
    std::optional<MultipartReader> multipart;
    std::uint64_t at = 0;   // single range: where the next byte belongs
    std::uint64_t left = 0; // and how many are still to come
    std::uint64_t refusal_body = 0;
    bool paused = false;
    Ranges answered;
    std::string pending; // bytes at pending_at, not yet handed over
    std::uint64_t pending_at = 0;
    Failure failure = Failure::None;
    std::unique_ptr<Target> whole;
    bool active = false;
};

bool RangeFetcher::Transfer::prepare()
{
    easy = net::Easy::create(owner.m_args.url);
    if (!easy)
        return false;
    bool ok = transfer::configure_client(*easy, owner.m_args)
        && easy->set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback) && easy->set(CURLOPT_HEADERDATA, this)
        && easy->set(CURLOPT_WRITEFUNCTION, &Transfer::body_callback) && easy->set(CURLOPT_WRITEDATA, this)
        && easy->set(CURLOPT_PRIVATE, this)
        // Over HTTP/2 the requests share the first connection rather than open their own.
        && easy->set(CURLOPT_PIPEWAIT, 1L);
    // libcurl ends a socket read with a look at the progress: the bytes are handed over then.
    easy->on_tick([this] {
        if (whole)
            return whole->take_pending() || (failure = whole->failure(), false);
        return flush();
    });
    return ok;
}

void RangeFetcher::Transfer::start(RangeRequest next)
{
    request = std::move(next);
    head.reset();
    body = Body::None;
    multipart.reset();
    at = left = refusal_body = 0;
    paused = false;
    answered.clear();
    pending.clear();
    failure = Failure::None;
    active = true;
}

bool RangeFetcher::Transfer::on_head_end()
{
    const Head& h = head.head();
    bool several = request.ranges.size() > 1;
    if (h.status == 200) {
        if (several) {
            // Cut at the head: the archive behind it would come whole.
            body = Body::Dropped;
            return true;
        }
        if (request.suffix && h.length && h.accepts_ranges) {
            // A host that says it serves ranges but answers the end's range whole (busybox
            // httpd): its head tells the length, and a plain range works. One that does not
            // say so sends the whole archive, which is the download.
            owner.m_size = *h.length;
            owner.m_validator = validator_of(h);
            body = Body::SuffixWhole;
            return true;
        }
        return owner.take_whole(*this);
    }
    if (h.status == 416 && several) {
        body = Body::Refused;
        return true;
    }
    if (h.status != 206)
        return wrong("status " + std::to_string(h.status) + " to a byte-range request");
    if (auto boundary = byteranges_boundary(h.content_type)) {
        if (!several)
            return wrong("a multipart answer to a request of one range");
        multipart.emplace(
            *boundary, MultipartReader::Bounds{request.ranges.size(), total(request.ranges)},
            [this](const ContentRange& range) {
                if (!fits(range))
                    return false;
                answered.push_back({range.first, range.last + 1});
                return true;
            },
            [this](std::uint64_t offset, std::string_view bytes) { return gather(offset, bytes); });
        body = Body::Multipart;
        return true;
    }
    if (!h.content_range)
        return wrong("a 206 answer without a byte range");
    const ContentRange& range = *h.content_range;
    std::uint64_t length = range.last - range.first + 1;
    if (h.length && *h.length != length)
        return wrong("a 206 answer whose length is not its range's");
    if (request.suffix) {
        if (!range.complete || range.last + 1 != *range.complete || length != std::min(*request.suffix, *range.complete))
            return wrong("the answer to the end's range is not the end");
        owner.m_size = *range.complete;
        owner.m_validator = validator_of(h);
    } else if (several ? !fits(range)
                       : !range.complete || *range.complete != owner.m_size
                             || range.first != request.ranges.front().first || range.last + 1 != request.ranges.front().end) {
        return wrong("asked for " + range_list(request.ranges) + ", answered " + std::to_string(range.first) + "-"
                     + std::to_string(range.last) + "/"
                     + (range.complete ? std::to_string(*range.complete) : std::string("*")));
    }
    body = Body::Single;
    at = range.first;
    left = length;
    answered.push_back({range.first, range.last + 1});
    return true;
}

bool RangeFetcher::Transfer::on_body(std::string_view bytes)
{
    owner.m_received += bytes.size();
    switch (body) {
    case Body::Whole:
        if (whole->add(bytes))
            return true;
        failure = whole->failure();
        return false;
    case Body::Single:
        if (bytes.size() > left)
            return wrong("more bytes than the range asked for");
        left -= bytes.size();
        at += bytes.size();
        return gather(at - bytes.size(), bytes);
    case Body::Multipart:
        if (multipart->feed(bytes))
            return true;
        if (failure == Failure::None)
            wrong("a multipart answer that cannot be read: " + multipart->error());
        return false;
    case Body::Refused:
        refusal_body += bytes.size();
        return refusal_body <= max_refusal_body;
    case Body::SuffixWhole:
    case Body::Dropped:
        // Received and counted; the pause stops libcurl reading more of it until the cut.
        paused = true;
        return true;
    case Body::None: break;
    }
    return false;
}

bool RangeFetcher::Transfer::gather(std::uint64_t offset, std::string_view bytes)
{
    if (!pending.empty() && pending_at + pending.size() != offset && !flush())
        return false;
    if (pending.empty())
        pending_at = offset;
    pending.append(bytes);
    return pending.size() < static_cast<std::size_t>(transfer::receive_buffer_size) || flush();
}

bool RangeFetcher::Transfer::flush()
{
    if (pending.empty() || failure != Failure::None)
        return failure == Failure::None;
    if (!owner.m_sink->write(pending_at, pending)) {
        failure = Failure::Write;
        return false;
    }
    pending.clear();
    return true;
}

// Exceptions must not cross into libcurl: each callback turns one into an abort.
size_t RangeFetcher::Transfer::header_callback(char* data, size_t size, size_t count, void* self)
{
    auto* t = static_cast<Transfer*>(self);
    try {
        if (t->owner.m_stopping && t->owner.m_whole != t)
            return 0;
        switch (t->head.feed(t->easy->get(), {data, size * count})) {
        case HeadReader::Line::FinalHeadEnded: return t->on_head_end() ? size * count : 0;
        case HeadReader::Line::TooLong:
            if (t->whole) {
                log::warn(log::own_target, "download_update '" + t->owner.m_args.url + "': trailers too long");
                t->failure = Failure::Download;
                return 0;
            }
            t->wrong("heads longer than " + std::to_string(HeadReader::max_bytes) + " bytes");
            return 0;
        case HeadReader::Line::Other: break;
        }
        return size * count;
    } catch (...) {
        return 0;
    }
}

size_t RangeFetcher::Transfer::body_callback(char* data, size_t size, size_t count, void* self)
{
    auto* t = static_cast<Transfer*>(self);
    try {
        if (t->owner.m_stopping && t->owner.m_whole != t)
            return 0;
        if (t->paused)
            return 0;
        if (!t->on_body({data, size * count}))
            return 0;
        return t->paused ? CURL_WRITEFUNC_PAUSE : size * count;
    } catch (...) {
        return 0;
    }
}

RangeFetcher::RangeFetcher(const transfer::Args& args, EventSink& events) : m_args(args), m_events(events) {}

RangeFetcher::~RangeFetcher()
{
    for (auto& slot : m_slots) {
        if (slot->active)
            curl_multi_remove_handle(m_multi.get(), slot->easy->get());
    }
}

bool RangeFetcher::prepare()
{
    m_multi.reset(curl_multi_init());
    return m_multi && curl_multi_setopt(m_multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(max_connections)) == CURLM_OK;
}

void RangeFetcher::end(End end, Failure failure)
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_result.end = end;
    m_result.failure = failure;
}

bool RangeFetcher::take_whole(Transfer& t)
{
    const Head& h = t.head.head();
    if (m_stopping)
        return false;
    end(End::Whole);
    m_whole = &t;
    log::info(log::own_target, "download_update '" + m_args.url + "': the host answered a range with the whole archive");
    if (m_before_whole && *m_before_whole)
        (*m_before_whole)();
    t.body = Transfer::Body::Whole;
    t.whole = std::make_unique<Target>(m_args, m_events);
    if (!h.length) {
        t.failure = Failure::NoLength;
        return false;
    }
    if (!t.whole->open(*h.length, Target::Placement::FromStart)) {
        t.failure = t.whole->failure();
        return false;
    }
    return true;
}

void RangeFetcher::finish(Transfer& t, CURLcode code)
{
    long connects = 0;
    if (curl_easy_getinfo(t.easy->get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
        m_connections += static_cast<std::size_t>(connects);
    curl_off_t sent = 0, first_byte = 0;
    if (t.head.ended() && curl_easy_getinfo(t.easy->get(), CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK
        && curl_easy_getinfo(t.easy->get(), CURLINFO_STARTTRANSFER_TIME_T, &first_byte) == CURLE_OK
        && first_byte > sent) {
        double wait = static_cast<double>(first_byte - sent) / 1e6;
        m_round_trip = m_round_trip > 0 ? std::min(m_round_trip, wait) : wait;
    }
    // A body's rate from its first byte to its last: a request's own round trip left out.
    curl_off_t body = 0, whole_time = 0;
    if (first_byte > 0 && curl_easy_getinfo(t.easy->get(), CURLINFO_SIZE_DOWNLOAD_T, &body) == CURLE_OK
        && curl_easy_getinfo(t.easy->get(), CURLINFO_TOTAL_TIME_T, &whole_time) == CURLE_OK
        && static_cast<std::uint64_t>(body) >= min_rate_sample && whole_time > first_byte)
        m_rate = std::max(m_rate, static_cast<double>(body) * 1e6 / static_cast<double>(whole_time - first_byte));
    if (t.body == Transfer::Body::Whole) {
        Target& target = *t.whole;
        bool taken = target.is_open() && t.failure != Failure::Write ? target.take_pending() : true;
        target.finish_log();
        m_result.whole_size = target.total();
        bool completed = code == CURLE_OK && taken && target.is_open() && target.complete();
        if (completed) {
            m_result.failure = Failure::None;
            return;
        }
        if (!taken || target.failure() == Failure::Write)
            t.failure = target.failure();
        m_result.failure = t.failure != Failure::None ? t.failure
                                                      : (target.is_open() ? Failure::Download : Failure::NoHead);
        if (m_result.failure != Failure::Write)
            log::warn(log::own_target, "download_update '" + m_args.url + "': " + t.easy->cause(code));
        return;
    }
    if (m_stopping)
        return;
    if (t.body == Transfer::Body::SuffixWhole) {
        m_result.suffix_whole = true;
        return;
    }
    if (t.body == Transfer::Body::Dropped || t.body == Transfer::Body::Refused) {
        m_result.multi_refused = true;
        if (t.body == Transfer::Body::Refused)
            m_result.unsatisfiable = true;
        else if (m_result.refused_ranges == 0 || t.request.ranges.size() < m_result.refused_ranges)
            m_result.refused_ranges = t.request.ranges.size();
        m_result.unanswered.insert(m_result.unanswered.end(), t.request.ranges.begin(), t.request.ranges.end());
        return;
    }
    if (code == CURLE_OK && !t.flush())
        code = CURLE_WRITE_ERROR;
    if (code != CURLE_OK) {
        Failure failure = t.failure != Failure::None ? t.failure
                                                     : (t.head.ended() ? Failure::Download : Failure::NoHead);
        if (failure != Failure::Write)
            log::warn(log::own_target, "download_update '" + m_args.url + "': " + t.easy->cause(code));
        end(End::Failed, failure);
        return;
    }
    if (t.body == Transfer::Body::Single ? t.left != 0 : (t.body != Transfer::Body::Multipart || !t.multipart->finished())) {
        t.wrong("an answer that ended before its ranges did");
        return;
    }
    Ranges left = subtract(merge(t.request.ranges), merge(t.answered));
    if (!left.empty() && t.request.ranges.size() == 1) {
        t.wrong("an answer short of its range");
        return;
    }
    // A host that answers the first parts only tells how many it serves in one request.
    if (!left.empty() && (m_result.fewest_parts == 0 || t.answered.size() < m_result.fewest_parts))
        m_result.fewest_parts = t.answered.size();
    m_result.unanswered.insert(m_result.unanswered.end(), left.begin(), left.end());
}

RangeFetcher::Result RangeFetcher::run(std::vector<RangeRequest> requests, std::size_t connections, RangeSink& sink,
                                       const std::function<void()>& before_whole)
{
    m_result = Result();
    m_stopping = false;
    m_whole = nullptr;
    m_sink = &sink;
    m_before_whole = &before_whole;
    connections = std::clamp<std::size_t>(connections, 1, max_connections);
    while (m_slots.size() < std::min(connections, std::max<std::size_t>(requests.size(), 1))) {
        auto slot = std::make_unique<Transfer>(*this);
        if (!slot->prepare()) {
            log::warn(log::own_target, "download_update: cannot create the client");
            m_result.end = End::Failed;
            m_result.failure = Failure::NoHead;
            return m_result;
        }
        m_slots.push_back(std::move(slot));
    }

    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t received_before = m_received;
    std::deque<RangeRequest> queue(std::make_move_iterator(requests.begin()), std::make_move_iterator(requests.end()));
    std::size_t running_count = 0;
    auto stop_others = [&] {
        for (auto& slot : m_slots) {
            if (slot->active && slot.get() != m_whole) {
                curl_multi_remove_handle(m_multi.get(), slot->easy->get());
                slot->active = false;
                --running_count;
            }
        }
    };
    for (;;) {
        for (auto& slot : m_slots) {
            if (m_stopping || queue.empty() || running_count >= connections)
                break;
            if (slot->active)
                continue;
            RangeRequest next = std::move(queue.front());
            queue.pop_front();
            // Appended rather than "-" + text: g++ 12 warns falsely about the temporary's copy.
            std::string range = next.suffix ? std::string("-").append(std::to_string(*next.suffix)) : range_list(next.ranges);
            std::vector<std::string> lines;
            if (!next.suffix && !m_validator.empty())
                lines.push_back("If-Range: " + m_validator);
            slot->start(std::move(next));
            if (!slot->easy->set(CURLOPT_RANGE, range.c_str()) || !slot->easy->set_headers(lines)) {
                end(End::Failed, Failure::NoHead);
                slot->active = false;
                break;
            }
            slot->easy->begin();
            if (curl_multi_add_handle(m_multi.get(), slot->easy->get()) != CURLM_OK) {
                end(End::Failed, Failure::NoHead);
                slot->active = false;
                break;
            }
            ++running_count;
            ++m_requests;
        }
        if (running_count == 0)
            break;
        int still_running = 0;
        if (curl_multi_perform(m_multi.get(), &still_running) != CURLM_OK) {
            end(End::Failed, Failure::Download);
            stop_others();
            break;
        }
        // An answer being cut ends now, and its connection with it: libcurl would go on
        // receiving it otherwise (over HTTP/2 the whole body, acknowledging a stream it no
        // longer reads). A connection that other transfers still use stays.
        bool freed = false;
        for (auto& slot : m_slots) {
            if (slot->active && slot->cut()) {
                (void)slot->easy->set(CURLOPT_FORBID_REUSE, 1L);
                curl_multi_remove_handle(m_multi.get(), slot->easy->get());
                (void)slot->easy->set(CURLOPT_FORBID_REUSE, 0L);
                slot->active = false;
                --running_count;
                freed = true;
                finish(*slot, CURLE_OK);
            }
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            char* slot = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
            auto* t = reinterpret_cast<Transfer*>(slot);
            CURLcode code = message->data.result;
            curl_multi_remove_handle(m_multi.get(), message->easy_handle);
            t->active = false;
            --running_count;
            freed = true;
            finish(*t, code);
            if (t == m_whole)
                m_whole = nullptr;
        }
        if (m_stopping)
            stop_others();
        // A connection that is free takes its next request now, not after the others' next bytes.
        if (freed && !queue.empty() && !m_stopping)
            continue;
        if (running_count > 0 && curl_multi_poll(m_multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
            end(End::Failed, Failure::Download);
            stop_others();
        }
    }
    std::uint64_t moved = m_received - received_before;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (moved >= min_rate_sample && took > 0) {
        m_rate_floor = std::max(m_rate_floor, static_cast<double>(moved) / took);
        m_rate = std::max(m_rate, m_rate_floor);
    }
    m_sink = nullptr;
    m_before_whole = nullptr;
    return m_result;
}

} // namespace qv::delta
