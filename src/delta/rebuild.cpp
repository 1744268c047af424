#include "delta/rebuild.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "chunks/usable.hpp"
#include "delta/chunked.hpp"
#include "delta/fetch.hpp"
#include "delta/files.hpp"
#include "delta/measured.hpp"
#include "delta/plan.hpp"
#include "delta/policy.hpp"
#include "events/progress.hpp"
#include "transfer/transfer.hpp"
#include "log/log.hpp"
#include "os/file.hpp"
#include "os/path.hpp"
#include "zip/archive.hpp"

namespace qv::delta {
namespace {

using transfer::Failure;

// The directory is read at most this many more times: a ZIP64 locator, its record, the
// directory itself, what a long comment hides.
constexpr int directory_rounds = 4;

// As much as the reader looks at first for the end record.
constexpr std::uint64_t min_suffix = 1024;
// Without a kept archive to measure by: a directory of a hundred entries or so. More
// costs a round trip; what is fetched beyond the directory the installed files may hold.
constexpr std::uint64_t unknown_suffix = 16u << 10;
constexpr std::size_t copy_block = 1 << 20;
// Local headers fetched to see whether the new archive's are the kept one's.
constexpr std::size_t header_samples = 4;

std::string plural(std::uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

class Update {
public:
    Update(const transfer::Args& download, const std::string& base, const std::string& installed, EventSink& events,
           KeptArchive* kept)
        : m_download(download), m_base(base), m_installed(installed), m_events(events), m_kept(kept),
          m_fetcher(m_download, events), m_policy(m_fetcher, download.url), m_file(download.path)
    {
    }

    UpdateResult run();

private:
    // The end of a step: nothing when the delta goes on.
    using Settled = std::optional<UpdateResult>;

    Settled settle(const RangeFetcher::Result& result);
    Settled fetch(Ranges ranges);
    Settled copy(const std::vector<Copy>& copies);
    Settled extend_tail(Tail& tail, std::uint64_t from);
    Settled chunked(Tail& tail, const zip::Archive& fresh);
    void start_progress(std::uint64_t already);
    UpdateResult rebuilt(std::uint64_t size, const std::string& reused);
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
    const std::string& m_installed;
    EventSink& m_events;
    KeptArchive* m_kept; // none: only the chunk index and the installed files can serve
    RangeFetcher m_fetcher;
    RangePolicy m_policy;
    RebuiltFile m_file;
    std::function<void()> m_before_whole = [this] { m_file.discard(); };
    Ranges m_held;              // bytes of the new archive in the file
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

// As many ranges a request as the host serves (the policy learns it from its answers).
Update::Settled Update::fetch(Ranges ranges)
{
    Ranges fetched;
    auto result = m_policy.fetch(ranges, m_held, m_file, m_before_whole, fetched);
    m_held.insert(m_held.end(), fetched.begin(), fetched.end());
    m_held = merge(std::move(m_held));
    return settle(result);
}

// The rebuilt archive on the disk, and the delta's end said.
UpdateResult Update::rebuilt(std::uint64_t size, const std::string& reused)
{
    if (!m_file.keep())
        return failed(Failure::Write);
    m_progress_log.finish();
    m_progress->finish();
    m_events.emit("COMPLETE", Json{{"progress", 1.0}});
    log_info("rebuilt '" + m_download.path + "' (" + plural(size, "byte", "bytes") + "): "
             + plural(m_fetcher.received(), "byte", "bytes") + " fetched in "
             + plural(m_fetcher.requests(), "request", "requests") + " over "
             + plural(m_fetcher.connections(), "connection", "connections")
             + (m_policy.single() ? " (single ranges)" : " (multi-range requests)") + ", " + reused);
    return answer(true, m_fetcher.received(), size);
}

void Update::start_progress(std::uint64_t already)
{
    m_progress.emplace(m_events, "PROGRESS", m_to_fetch);
    m_fetched = already;
    m_progress->advance(already);
    m_file.on_fetched([this](std::uint64_t n) {
        m_fetched += n;
        m_progress->advance(n);
        if (log::enabled(log::Level::Info))
            m_progress_log.record(transfer::progress_message(std::min(m_fetched, m_to_fetch), m_to_fetch));
    });
}

// The new archive's end, fetched further back to `from`.
Update::Settled Update::extend_tail(Tail& tail, std::uint64_t from)
{
    if (from >= tail.from)
        return std::nullopt;
    Collect more;
    auto further = m_fetcher.run({RangeRequest{{{from, tail.from}}, std::nullopt}}, 1, more, m_before_whole);
    if (auto done = settle(further))
        return done;
    if (more.data.size() != tail.from - from || more.first != from)
        return whole("the host answered a byte range wrongly");
    tail.bytes.insert(0, more.data);
    tail.from = from;
    return std::nullopt;
}

// The chunk path: nothing when the new archive carries no index it can use, and the
// entry-level delta (or the whole download) follows.
Update::Settled Update::chunked(Tail& tail, const zip::Archive& fresh)
{
    const auto& entries = fresh.entries();
    const std::uint64_t directory = fresh.directory_offset();
    const std::uint64_t size = tail.size;
    if (directory < chunks::trailer_size || directory > size)
        return std::nullopt;
    if (auto done = extend_tail(tail, directory - chunks::trailer_size))
        return done;
    auto bytes_at = [&tail](std::uint64_t offset, std::uint64_t length) {
        return std::as_bytes(std::span(tail.bytes)).subspan(static_cast<std::size_t>(offset - tail.from),
                                                            static_cast<std::size_t>(length));
    };
    auto range = index_range(bytes_at(directory - chunks::trailer_size, chunks::trailer_size), directory);
    if (!range) {
        log_info("the new archive carries no chunk index");
        return std::nullopt;
    }
    if (auto done = extend_tail(tail, range->first))
        return done;
    auto index = chunks::usable_index(bytes_at(range->first, range->length()), entries);
    if (!index) {
        log_info("the new archive's chunk index is not used: " + index.error());
        return std::nullopt;
    }

    if (!m_file.create(size))
        return failed(Failure::CreateFile);
    if (!m_file.put(tail.from, std::as_bytes(std::span(tail.bytes.data(), tail.bytes.size()))))
        return failed(Failure::Write);
    const std::uint64_t tail_from = tail.from;
    const std::uint64_t index_from = range->first;
    std::string().swap(tail.bytes);
    m_held = {{tail_from, size}};

    // Where each indexed entry's data starts, from its local header.
    std::unordered_map<std::uint64_t, const chunks::File*> by_header;
    for (const auto& f : index->files)
        by_header.emplace(f.header_offset, &f);
    std::vector<bool> indexed(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        indexed[i] = !entries[i].is_directory() && by_header.contains(entries[i].local_header_offset);
    auto pieces = delta::pieces(entries, indexed, directory);
    Ranges headers;
    for (const auto& p : pieces)
        if (p.matched)
            headers.push_back({p.header, std::min(p.next, p.header + local_header_fixed + p.name_length + header_room)});
    if (auto done = fetch(subtract(merge(std::move(headers)), m_held)))
        return done;
    std::vector<PlacedPiece> placed;
    for (const auto& p : pieces) {
        if (!p.matched)
            continue;
        auto data = m_file.data_at(p.header);
        // Its data ends before the index, which the packer puts after the last entry.
        if (!data || !around_data(p, *data) || *data + p.compressed_size > index_from)
            return whole("the new archive's local header at " + std::to_string(p.header) + " does not fit its entry");
        place_pieces(*by_header.at(p.header), *data, placed);
        if (entries[p.index].method == static_cast<std::uint16_t>(zip::Method::Deflate)
            && !m_file.put(*data + p.compressed_size - chunks::final_block.size(), chunks::final_block))
            return failed(Failure::Write);
    }

    // The launcher's own files and the kept archive are not the game's.
    std::vector<std::string> skip{"version.json"};
    for (const std::string* path : {&m_base, &m_download.path})
        if (!path->empty())
            skip.push_back(os::path_to_utf8(os::path_from_utf8(*path).filename()));
    auto held = InstalledPieces::find({m_installed, std::move(skip), index->cutting, placed});

    // The figures, and the disk's room for them, before the pieces are written: what the
    // installed files do not hold is fetched. The install unpacks every file the kept
    // archive (hollow, or another maker's) does not name unchanged.
    std::vector<bool> unchanged(entries.size(), false);
    if (m_kept) {
        auto matches = match_entries(entries, m_kept->archive.entries());
        for (std::size_t i = 0; i < entries.size(); ++i)
            unchanged[i] = matches[i].has_value();
    }
    m_download.room->set_unpacked(unpacked_of(entries, unchanged));
    std::uint64_t at_hand = total(merge(m_file.written_ranges())) + held.bytes();
    m_to_fetch = m_fetcher.received() + (size > at_hand ? size - at_hand : 0);
    if (!m_download.room->admit(m_events, os::path_from_utf8(m_download.path).parent_path(), m_to_fetch, size))
        return failed(Failure::NoRoom);
    Reused reused = held.reproduce(m_file);
    if (reused.write_failed)
        return failed(Failure::Write);

    m_held = merge(m_file.written_ranges());
    Ranges rest = subtract({{0, size}}, m_held);
    // More, when a piece did not come out as the index says.
    m_to_fetch = m_fetcher.received() + total(rest);
    log_info(plural(placed.size(), "piece", "pieces") + " in " + plural(index->files.size(), "file", "files")
             + " indexed; " + std::to_string(reused.pieces) + " of them (" + plural(reused.bytes, "byte", "bytes")
             + ") reproduced from " + plural(reused.files, "installed file", "installed files") + " in '"
             + m_installed + "'"
             + (reused.mismatched > 0 ? ", " + std::to_string(reused.mismatched) + " did not match" : "")
             + "; fetching " + std::to_string(m_to_fetch) + " of " + std::to_string(size) + " bytes in "
             + plural(rest.size(), "range", "ranges"));
    start_progress(m_fetcher.received());
    if (auto done = fetch(std::move(rest)))
        return done;
    if (size > 0 && merge(m_file.written_ranges()) != Ranges{{0, size}})
        return whole("the plan left bytes of the new archive out");
    return rebuilt(size, plural(reused.bytes, "byte", "bytes") + " of " + plural(reused.pieces, "piece", "pieces")
                          + " reproduced");
}

Update::Settled Update::copy(const std::vector<Copy>& copies)
{
    std::vector<std::byte> buffer;
    for (const auto& c : copies) {
        buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(copy_block, c.length)));
        for (std::uint64_t done = 0; done < c.length;) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), c.length - done));
            auto n = os::read_at(m_kept->file.get(), c.from + done, std::span(buffer).first(want));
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
    std::uint64_t kept_tail = m_kept ? m_kept->size - m_kept->archive.directory_offset() : unknown_suffix;
    Collect end;
    const std::uint64_t suffix = std::clamp(kept_tail, min_suffix, max_directory);
    auto first = m_fetcher.run({RangeRequest{{}, suffix}}, 1, end, m_before_whole);
    if (auto done = settle(first))
        return *done;
    if (first.suffix_whole) {
        // The same bytes by a plain range, now that the length is known.
        std::uint64_t length = m_fetcher.archive_size();
        if (length == 0)
            return whole("the host answers the end's range with an empty file");
        auto plain = m_fetcher.run({RangeRequest{{{length - std::min(suffix, length), length}}, std::nullopt}}, 1, end,
                                   m_before_whole);
        if (auto done = settle(plain))
            return *done;
    }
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
    if (!m_installed.empty())
        if (auto done = chunked(tail, *fresh))
            return *done;
    if (!m_kept)
        return whole("no kept archive, and no chunk index to take the installed files by");
    const auto& entries = fresh->entries();
    const std::uint64_t size = tail.size;
    const std::uint64_t directory = fresh->directory_offset();
    const std::uint64_t tail_fetched = m_fetcher.received();
    m_held = {{tail.from, size}};

    // A directory byte for byte the kept archive's, at the same place, is the same archive.
    bool same = size == m_kept->size && directory == m_kept->archive.directory_offset();
    std::vector<std::byte> block(std::min<std::size_t>(copy_block, tail.bytes.size()));
    for (std::size_t at = 0; same && at < tail.bytes.size();) {
        auto want = std::min(block.size(), tail.bytes.size() - at);
        auto n = os::read_at(m_kept->file.get(), tail.from + at, std::span(block).first(want));
        same = n && *n == want && std::memcmp(block.data(), tail.bytes.data() + at, want) == 0;
        at += want;
    }
    block = {};

    std::vector<Copy> copies;
    std::vector<Piece> pieces;
    std::vector<std::uint64_t> kept_at(entries.size());
    std::vector<std::uint64_t> kept_header(entries.size());
    std::vector<KeptPiece> kept_pieces(entries.size());
    std::vector<std::size_t> samples;
    std::uint64_t reused_bytes = 0;
    std::size_t reused = 0;
    Ranges first_round;
    if (same) {
        m_download.room->set_unpacked({}); // the install keeps every file
        copies.push_back({0, 0, tail.from});
        reused_bytes = tail.from;
        reused = entries.size();
    } else {
        auto matches = match_entries(entries, m_kept->archive.entries());
        std::vector<std::uint64_t> kept_next(m_kept->archive.size());
        for (const auto& p : delta::pieces(m_kept->archive.entries(), {}, m_kept->archive.directory_offset()))
            kept_next[p.index] = p.next;
        std::vector<bool> matched(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!matches[i])
                continue;
            if (auto at = m_kept->data_at(*matches[i])) {
                matched[i] = true;
                kept_at[i] = *at;
                kept_header[i] = m_kept->archive.entry(*matches[i]).local_header_offset;
                kept_pieces[i] = {*at - kept_header[i], kept_next[*matches[i]] - kept_header[i]};
                reused_bytes += entries[i].compressed_size;
                ++reused;
            }
        }
        // The install unpacks the entries not copied from the kept archive, whole download or not.
        m_download.room->set_unpacked(unpacked_of(entries, matched));
        if (reused_bytes == 0)
            return whole("the kept archive holds none of the new archive's data");
        pieces = delta::pieces(entries, matched, directory);
        samples = reuse_headers(pieces, kept_pieces, header_samples);
        first_round = merge(subtract(delta::first_round(pieces, directory), m_held));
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
    start_progress(tail_fetched);

    if (auto done = fetch(first_round))
        return *done;

    // The kept local headers and descriptors stand for the new ones where the samples'
    // are alike; where one is not, every header is fetched after all.
    std::vector<std::byte> kept_bytes;
    auto alike = [&](std::uint64_t from, std::uint64_t to, std::uint64_t length) {
        kept_bytes.resize(static_cast<std::size_t>(length));
        auto n = os::read_at(m_kept->file.get(), from, kept_bytes);
        return n && *n == kept_bytes.size() && m_file.holds(to, kept_bytes);
    };
    for (auto k : samples) {
        const auto& p = pieces[k];
        const auto [header, length] = kept_pieces[p.index];
        const std::uint64_t data_end = header + p.compressed_size;
        if (alike(kept_header[p.index], p.header, header)
            && alike(kept_header[p.index] + data_end, p.header + data_end, p.next - p.header - data_end))
            continue;
        log_info("the local header at " + std::to_string(p.header) + " is not the kept one's: fetching every header");
        for (auto& q : pieces)
            q.reused = false;
        if (auto done = fetch(subtract(delta::first_round(pieces, directory), m_held)))
            return *done;
        break;
    }

    // Now that each local header is here: the rest of each entry around its data.
    Ranges second_round;
    for (const auto& p : pieces) {
        if (!p.matched)
            continue;
        if (p.reused) {
            copies.push_back({kept_header[p.index], p.header, p.next - p.header});
            continue;
        }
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
    return rebuilt(size, plural(reused_bytes, "byte", "bytes") + " of " + plural(reused, "entry", "entries") + " copied");
}

} // namespace

UpdateResult update_archive(const transfer::Args& given, const std::string& base, const std::string& installed,
                            EventSink& events, Fetch how)
{
    // Every way of this call says its figures and checks the disk before a body comes.
    space::Room room;
    transfer::Args download = given;
    download.room = &room;
    std::string why;
    bool ranged = transfer::is_http_url(download.url);
    auto kept = ranged ? open_kept(base, download.path, why) : std::nullopt;
    if ((!kept && !(ranged && !installed.empty())) || how == Fetch::Whole) {
        if (!why.empty())
            log::info(log::own_target,
                      "download_update '" + download.url + "': " + why + "; downloading the whole archive");
        return download_measured(download, kept ? &*kept : nullptr, events);
    }
    Update update(download, base, installed, events, kept ? &*kept : nullptr);
    return update.run();
}

} // namespace qv::delta
