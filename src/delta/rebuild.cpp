#include "delta/rebuild.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "delta/fetch.hpp"
#include "delta/files.hpp"
#include "delta/measured.hpp"
#include "delta/plan.hpp"
#include "events/progress.hpp"
#include "transfer/transfer.hpp"
#include "log/log.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "zip/archive.hpp"

namespace qv::delta {
namespace {

using transfer::Failure;

// In a multipart answer each part costs a head of about this many bytes: a smaller gap
// between two ranges is cheaper fetched than asked apart.
constexpr std::uint64_t multi_gap = 128;
// A request of its own costs a round trip and two heads.
constexpr std::uint64_t single_gap = 4096;
constexpr std::size_t connections = 4;
// The directory is read at most this many more times: a ZIP64 locator, its record, the
// directory itself, what a long comment hides.
constexpr int directory_rounds = 4;

// As much as the reader looks at first for the end record.
constexpr std::uint64_t min_suffix = 1024;
constexpr std::size_t copy_block = 1 << 20;

std::string plural(std::uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

class Update {
public:
    Update(const transfer::Args& download, const std::string& base, EventSink& events, KeptArchive& kept)
        : m_download(download), m_base(base), m_events(events), m_kept(kept), m_fetcher(m_download, events),
          m_file(download.path)
    {
    }

    UpdateResult run();

private:
    // The end of a step: nothing when the delta goes on.
    using Settled = std::optional<UpdateResult>;

    Settled settle(const RangeFetcher::Result& result);
    Settled fetch(Ranges ranges);
    Settled copy(const std::vector<Copy>& copies);
    UpdateResult whole(const std::string& why);
    UpdateResult failed(Failure failure)
    {
        m_file.discard();
        return std::unexpected(transfer::failure_text(failure, m_download));
    }
    static UpdateResult answer(bool delta, std::uint64_t fetched, std::uint64_t size)
    {
        return UpdateOutcome{delta, fetched, size};
    }
    void log_info(const std::string& what) const
    {
        log::info(log::own_target, "download_update '" + m_download.url + "': " + what);
    }

    const transfer::Args& m_download;
    const std::string& m_base;
    EventSink& m_events;
    KeptArchive& m_kept;
    RangeFetcher m_fetcher;
    RebuiltFile m_file;
    std::function<void()> m_before_whole = [this] { m_file.discard(); };
    Ranges m_held;              // bytes of the new archive in the file
    bool m_single = false;      // the host answers one range per request
    bool m_multi_known = false; // a request of several ranges was answered
    std::optional<ProgressReporter> m_progress;
    log::ProgressLog m_progress_log{log::Level::Info, log::own_target};
    std::uint64_t m_to_fetch = 0;
    std::uint64_t m_fetched = 0;
};

Update::Settled Update::settle(const RangeFetcher::Result& result)
{
    switch (result.end) {
    case RangeFetcher::End::Done: return std::nullopt;
    case RangeFetcher::End::Whole:
        if (result.failure != Failure::None)
            return std::unexpected(transfer::failure_text(result.failure, m_download));
        return answer(false, m_fetcher.received(), result.whole_size);
    case RangeFetcher::End::WrongRange: return whole("the host answered a byte range wrongly");
    case RangeFetcher::End::Failed: return failed(result.failure);
    }
    return failed(Failure::Download);
}

UpdateResult Update::whole(const std::string& why)
{
    log::warn(log::own_target, "download_update '" + m_download.url + "': " + why + "; downloading the whole archive");
    m_file.discard();
    auto outcome = transfer::download_whole(m_download, m_events);
    if (outcome.failure != Failure::None)
        return std::unexpected(transfer::failure_text(outcome.failure, m_download));
    return answer(false, m_fetcher.received() + outcome.received, outcome.size);
}

// Multi-range requests until the host shows it serves only one range per request
// (answering 200, or leaving ranges out); then single ranges, several at once.
Update::Settled Update::fetch(Ranges ranges)
{
    Ranges leftover = merge(std::move(ranges), multi_gap);
    if (!m_single && !leftover.empty()) {
        Ranges asked = std::move(leftover);
        leftover.clear();
        std::vector<RangeRequest> requests;
        for (auto& group : split_requests(asked))
            requests.push_back({std::move(group), std::nullopt});
        // The first request of several ranges goes alone: a host that refuses them would
        // otherwise answer four at once with the whole archive.
        if (!m_multi_known && requests.front().ranges.size() > 1) {
            auto first = m_fetcher.run({requests.front()}, 1, m_file, m_before_whole);
            if (auto done = settle(first))
                return done;
            m_multi_known = true;
            leftover = first.unanswered;
            m_single = !leftover.empty();
            requests.erase(requests.begin());
        }
        if (m_single) {
            for (const auto& r : requests)
                leftover.insert(leftover.end(), r.ranges.begin(), r.ranges.end());
        } else if (!requests.empty()) {
            auto rest = m_fetcher.run(std::move(requests), connections, m_file, m_before_whole);
            if (auto done = settle(rest))
                return done;
            leftover.insert(leftover.end(), rest.unanswered.begin(), rest.unanswered.end());
            m_single = !rest.unanswered.empty();
        }
        leftover = merge(std::move(leftover));
        for (const auto& r : subtract(asked, leftover))
            m_held.push_back(r);
        if (m_single)
            log_info("the host serves one range per request: single ranges over up to "
                     + std::to_string(connections) + " connections");
    }
    if (!leftover.empty()) {
        // Joined across small gaps, but not across what is here already.
        leftover = subtract(merge(std::move(leftover), single_gap), merge(m_held));
        std::vector<RangeRequest> singles;
        for (const auto& r : leftover)
            singles.push_back({{r}, std::nullopt});
        auto result = m_fetcher.run(std::move(singles), connections, m_file, m_before_whole);
        if (auto done = settle(result))
            return done;
        m_held.insert(m_held.end(), leftover.begin(), leftover.end());
    }
    m_held = merge(std::move(m_held));
    return std::nullopt;
}

Update::Settled Update::copy(const std::vector<Copy>& copies)
{
    std::vector<std::byte> buffer;
    for (const auto& c : copies) {
        buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(copy_block, c.length)));
        for (std::uint64_t done = 0; done < c.length;) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), c.length - done));
            auto n = os::read_at(m_kept.file.get(), c.from + done, std::span(buffer).first(want));
            if (!n || *n == 0)
                return whole("the kept archive cannot be read at " + std::to_string(c.from + done));
            if (!m_file.put(c.to + done, std::span(buffer).first(*n)))
                return failed(Failure::Write);
            done += *n;
        }
    }
    return std::nullopt;
}

UpdateResult Update::run()
{
    if (!m_fetcher.prepare())
        return whole("cannot start the range client");

    // The end of the new archive, as long as the kept archive's directory and end records:
    // for a release like the last, all of the directory in one request.
    std::uint64_t kept_tail = m_kept.size - m_kept.archive.directory_offset();
    Collect end;
    auto first =
        m_fetcher.run({RangeRequest{{}, std::clamp(kept_tail, min_suffix, max_directory)}}, 1, end, m_before_whole);
    if (auto done = settle(first))
        return *done;
    Tail tail{m_fetcher.archive_size(), end.first, std::move(end.data), std::nullopt};

    // The directory, reading further back while the reader asks for more.
    std::optional<zip::Archive> fresh;
    for (int round = 0;; ++round) {
        tail.missed.reset();
        auto opened = zip::Archive::open(std::make_unique<TailSource>(tail));
        if (opened) {
            fresh.emplace(std::move(*opened));
            break;
        }
        if (!tail.missed || round == directory_rounds)
            return whole("the new archive's directory cannot be read: " + opened.error().message);
        std::uint64_t from = *tail.missed;
        if (tail.size - from > max_directory)
            return whole("the new archive's directory is larger than " + std::to_string(max_directory) + " bytes");
        Collect more;
        auto further = m_fetcher.run({RangeRequest{{{from, tail.from}}, std::nullopt}}, 1, more, m_before_whole);
        if (auto done = settle(further))
            return *done;
        tail.bytes.insert(0, more.data);
        tail.from = from;
    }
    const auto& entries = fresh->entries();
    const std::uint64_t size = tail.size;
    const std::uint64_t directory = fresh->directory_offset();
    const std::uint64_t tail_fetched = m_fetcher.received();
    m_held = {{tail.from, size}};

    // A directory byte for byte the kept archive's, at the same place, is the same archive.
    bool same = size == m_kept.size && directory == m_kept.archive.directory_offset();
    std::vector<std::byte> block(std::min<std::size_t>(copy_block, tail.bytes.size()));
    for (std::size_t at = 0; same && at < tail.bytes.size();) {
        auto want = std::min(block.size(), tail.bytes.size() - at);
        auto n = os::read_at(m_kept.file.get(), tail.from + at, std::span(block).first(want));
        same = n && *n == want && std::memcmp(block.data(), tail.bytes.data() + at, want) == 0;
        at += want;
    }
    block = {};

    std::vector<Copy> copies;
    std::vector<Piece> pieces;
    std::vector<std::uint64_t> kept_at(entries.size());
    std::uint64_t reused_bytes = 0;
    std::size_t reused = 0;
    Ranges first_round;
    if (same) {
        m_download.room->set_unpacked({}); // the install keeps every file
        copies.push_back({0, 0, tail.from});
        reused_bytes = tail.from;
        reused = entries.size();
    } else {
        auto matches = match_entries(entries, m_kept.archive.entries());
        std::vector<bool> matched(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!matches[i])
                continue;
            if (auto at = m_kept.data_at(*matches[i])) {
                matched[i] = true;
                kept_at[i] = *at;
                reused_bytes += entries[i].compressed_size;
                ++reused;
            }
        }
        // The install unpacks the entries not copied from the kept archive, whole download or not.
        m_download.room->set_unpacked(unpacked_of(entries, matched));
        if (reused_bytes == 0)
            return whole("the kept archive holds none of the new archive's data");
        pieces = delta::pieces(entries, matched, directory);
        first_round = merge(subtract(delta::first_round(pieces, directory), m_held), multi_gap);
    }
    m_to_fetch = tail_fetched + total(first_round);
    log_info(plural(entries.size(), "entry", "entries") + ", " + std::to_string(reused) + " of them ("
             + plural(reused_bytes, "byte", "bytes") + ") copied from '" + m_base + "'"
             + (same ? " (the same directory)" : "") + "; fetching " + std::to_string(m_to_fetch) + " of "
             + std::to_string(size) + " bytes in " + plural(first_round.size() + 1, "range", "ranges"));

    // The figures, and the disk's room for them, before the archive takes any of it.
    if (!m_download.room->admit(m_events, os::path_from_utf8(m_download.path).parent_path(), m_to_fetch, size))
        return failed(Failure::NoRoom);
    if (!m_file.create(size))
        return failed(Failure::CreateFile);
    if (!m_file.put(tail.from, std::as_bytes(std::span(tail.bytes.data(), tail.bytes.size()))))
        return failed(Failure::Write);
    std::string().swap(tail.bytes); // in the file now; the entries are read already
    m_progress.emplace(m_events, "PROGRESS", m_to_fetch);
    m_fetched = tail_fetched;
    m_progress->advance(tail_fetched);
    m_file.on_fetched([this](std::uint64_t n) {
        m_fetched += n;
        m_progress->advance(n);
        if (log::enabled(log::Level::Info))
            m_progress_log.record(transfer::progress_message(std::min(m_fetched, m_to_fetch), m_to_fetch));
    });

    if (auto done = fetch(first_round))
        return *done;

    // Now that each local header is here: the rest of each entry around its data.
    Ranges second_round;
    for (const auto& p : pieces) {
        if (!p.matched)
            continue;
        auto data = m_file.data_at(p.header);
        auto around = data ? around_data(p, *data) : std::nullopt;
        if (!around)
            return whole("the new archive's local header at " + std::to_string(p.header) + " does not fit its entry");
        second_round.insert(second_round.end(), around->begin(), around->end());
        copies.push_back({kept_at[p.index], *data, p.compressed_size});
    }
    if (auto done = fetch(subtract(merge(std::move(second_round)), m_held)))
        return *done;
    auto placed = place_copies(std::move(copies), m_held, size);
    if (!placed)
        return whole("the new archive's entries overlap or run past its end");
    if (auto done = copy(*placed))
        return *done;

    // Every byte is fetched or copied: a gap would be a fault of the plan, not the host's.
    Ranges covered = m_held;
    for (const auto& c : *placed)
        covered.push_back({c.to, c.to + c.length});
    if (size > 0 && merge(std::move(covered)) != Ranges{{0, size}})
        return whole("the plan left bytes of the new archive out");
    if (!m_file.keep())
        return failed(Failure::Write);
    m_progress_log.finish();
    m_progress->finish();
    m_events.emit("COMPLETE", Json{{"progress", 1.0}});
    log_info("rebuilt '" + m_download.path + "' (" + plural(size, "byte", "bytes") + "): "
             + plural(m_fetcher.received(), "byte", "bytes") + " fetched in "
             + plural(m_fetcher.requests(), "request", "requests") + " over "
             + plural(m_fetcher.connections(), "connection", "connections")
             + (m_single ? " (single ranges)" : " (multi-range requests)") + ", "
             + plural(reused_bytes, "byte", "bytes") + " of " + plural(reused, "entry", "entries") + " copied");
    return answer(true, m_fetcher.received(), size);
}

} // namespace

UpdateResult update_archive(const transfer::Args& given, const std::string& base, EventSink& events, Fetch how)
{
    // Every way of this call says its figures and checks the disk before a body comes.
    space::Room room;
    transfer::Args download = given;
    download.room = &room;
    std::string why;
    auto kept = transfer::is_http_url(download.url) ? open_kept(base, download.path, why) : std::nullopt;
    if (!kept || how == Fetch::Whole) {
        if (!why.empty())
            log::info(log::own_target,
                      "download_update '" + download.url + "': " + why + "; downloading the whole archive");
        return download_measured(download, kept ? &*kept : nullptr, events);
    }
    Update update(download, base, events, *kept);
    return update.run();
}

} // namespace qv::delta
