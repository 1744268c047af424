/*
 * Plans, by arithmetic alone, which bytes of a new archive to ask a server for and which to copy
 * from a kept one. merge gives the sorted, disjoint form that subtract and holds rely on. For
 * entries, match_entries finds the pairs, pieces lays them out by offset, and reuse_headers may
 * mark some as reused before first_round reads those marks. data_offset and around_data then serve
 * matched pieces whose headers were fetched, and place_copies orders the copies and trims what is
 * already there.
 */
#include "delta/plan.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include "zip/bytes.hpp"

namespace qv::delta {

Ranges merge(Ranges ranges, std::uint64_t gap)
{
    std::erase_if(ranges, [](const ByteRange& r) { return r.end <= r.first; });
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    Ranges merged;
    for (const auto& r : ranges) {
        // With a gap of 4, {0, 10} and {14, 20} become {0, 20}, while {15, 20} would stay apart. A
        // range inside the one before it must not shrink that one's end, hence the max.
        if (!merged.empty() && r.first <= merged.back().end + gap)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    return merged;
}

Ranges subtract(const Ranges& wanted, const Ranges& held)
{
    Ranges rest;
    auto h = held.begin();
    for (auto r : wanted) {
        while (h != held.end() && h->end <= r.first)
            ++h;
        // k runs ahead of h because one held range may cover several wanted ones. {0, 100} without
        // {20, 30} and {50, 120} leaves {0, 20} and {30, 50}.
        for (auto k = h; k != held.end() && k->first < r.end; ++k) {
            if (k->first > r.first)
                rest.push_back({r.first, k->first});
            r.first = std::max(r.first, k->end);
            if (r.first >= r.end)
                break;
        }
        if (r.first < r.end)
            rest.push_back(r);
    }
    return rest;
}

std::uint64_t total(const Ranges& ranges)
{
    std::uint64_t sum = 0;
    for (const auto& r : ranges)
        sum += r.length();
    return sum;
}

bool holds(const Ranges& held, ByteRange range)
{
    if (range.end <= range.first)
        return true;
    // Only the last range starting at or before range.first can hold it: in a merged list,
    // neighbours have a gap between them.
    auto after = std::upper_bound(held.begin(), held.end(), range.first,
                                  [](std::uint64_t at, const ByteRange& r) { return at < r.first; });
    return after != held.begin() && std::prev(after)->end >= range.end;
}

std::string range_list(std::span<const ByteRange> ranges)
{
    std::string list;
    for (const auto& r : ranges) {
        if (!list.empty())
            list += ',';
        // A Range header counts its last byte in, hence end - 1. Empty ranges must be dropped
        // before, as {0, 0} would wrap.
        list += std::to_string(r.first) + '-' + std::to_string(r.end - 1);
    }
    return list;
}

std::vector<Ranges> split_requests(const Ranges& ranges, std::size_t max_line, std::size_t max_ranges)
{
    constexpr std::string_view prefix = "Range: bytes=";
    std::vector<Ranges> requests;
    std::size_t line = 0;
    for (const auto& r : ranges) {
        std::size_t item = range_list(std::span(&r, 1)).size();
        // The 1 is the comma: "0-29" makes a line of 17 bytes and "100-199" would bring it to 25,
        // so they share a request at a max_line of 26 but not of 25. A range too long by itself
        // still gets its own request.
        if (requests.empty() || line + 1 + item >= max_line || requests.back().size() >= max_ranges) {
            requests.emplace_back();
            line = prefix.size() + item;
        } else {
            line += 1 + item;
        }
        requests.back().push_back(r);
    }
    return requests;
}

std::vector<std::optional<std::size_t>> match_entries(const std::vector<zip::Entry>& fresh,
                                                      const std::vector<zip::Entry>& kept)
{
    std::multimap<std::string_view, std::size_t> by_name;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!kept[i].is_encrypted())
            by_name.emplace(kept[i].name, i);
    }
    std::vector<std::optional<std::size_t>> matches(fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const auto& e = fresh[i];
        if (e.is_encrypted())
            continue;
        auto [from, to] = by_name.equal_range(e.name);
        for (auto it = from; it != to; ++it) {
            const auto& k = kept[it->second];
            if (k.method == e.method && k.crc32 == e.crc32 && k.compressed_size == e.compressed_size
                && k.uncompressed_size == e.uncompressed_size) {
                matches[i] = it->second;
                // Erasing invalidates the iterator, so the index is taken first and the loop left
                // at once.
                by_name.erase(it);
                break;
            }
        }
    }
    return matches;
}

std::optional<std::vector<Copy>> place_copies(std::vector<Copy> copies, const Ranges& fetched, std::uint64_t size)
{
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.to < b.to; });
    std::vector<Copy> placed;
    std::uint64_t end = 0;
    for (const auto& c : copies) {
        // c.to is checked against size first, so the subtraction cannot wrap, and a huge length
        // cannot overflow a sum.
        if (c.to > size || size - c.to < c.length || c.to < end)
            return std::nullopt;
        end = c.to + c.length;
        // The source shifts with the target: {500, 100, 50} with bytes 100 to 110 fetched becomes
        // {510, 110, 40}.
        for (const auto& r : subtract({{c.to, end}}, fetched))
            placed.push_back({c.from + (r.first - c.to), r.first, r.length()});
    }
    return placed;
}

std::optional<std::uint64_t> data_offset(std::span<const std::byte> fixed, std::uint64_t at)
{
    using namespace zip::detail;
    if (fixed.size() < local_header_fixed || le32(fixed, 0) != sig_local)
        return std::nullopt;
    // These are the local header's own lengths, as its extra field may differ from the
    // directory's. At 1000, a name of 8 and an extra field of 20 give 1058.
    return at + local_header_fixed + le16(fixed, 26) + le16(fixed, 28);
}

std::vector<Piece> pieces(const std::vector<zip::Entry>& entries, const std::vector<bool>& matched,
                          std::uint64_t directory_offset)
{
    constexpr std::uint16_t flag_descriptor = 1 << 3;
    std::vector<Piece> list;
    list.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // The directory's offset stands as next for the last piece; the loop after the sort
        // replaces it in the others. Entries beyond the end of matched, which may be empty, count
        // as unmatched.
        list.push_back({i, e.local_header_offset, directory_offset, e.name.size(), e.compressed_size,
                        (e.flags & flag_descriptor) != 0, i < matched.size() && matched[i]});
    }
    std::stable_sort(list.begin(), list.end(), [](const Piece& a, const Piece& b) { return a.header < b.header; });
    for (std::size_t k = 0; k + 1 < list.size(); ++k)
        list[k].next = list[k + 1].header;
    return list;
}

Ranges first_round(const std::vector<Piece>& pieces, std::uint64_t directory_offset)
{
    Ranges wanted;
    wanted.push_back({0, pieces.empty() ? directory_offset : pieces.front().header});
    for (const auto& p : pieces) {
        if (p.reused)
            continue;
        if (!p.matched) {
            wanted.push_back({p.header, p.next});
            continue;
        }
        std::uint64_t room = p.next - p.header;
        std::uint64_t head = std::min(room, local_header_fixed + p.name_length + header_room);
        wanted.push_back({p.header, p.header + head});
        if (p.descriptor)
            wanted.push_back({p.next - std::min(room, descriptor_room), p.next});
    }
    return merge(std::move(wanted));
}

std::vector<std::size_t> reuse_headers(std::vector<Piece>& pieces, const std::vector<KeptPiece>& kept,
                                       std::size_t samples)
{
    std::vector<std::size_t> fitting;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const auto& p = pieces[k];
        if (!p.matched || p.index >= kept.size() || p.next < p.header)
            continue;
        const auto [header, length] = kept[p.index];
        const std::uint64_t room = p.next - p.header;
        // The samples' headers and descriptors must come whole with the first round's room.
        if (header < local_header_fixed + p.name_length || header > local_header_fixed + p.name_length + header_room
            || room < header || room - header < p.compressed_size)
            continue;
        const std::uint64_t after = room - header - p.compressed_size;
        // Without a descriptor the data must end exactly at the next piece. With one, the bytes
        // after it must number 12 to 24 and the whole piece be as long as the kept one.
        bool fits = p.descriptor ? room == length && after >= min_descriptor && after <= descriptor_room : after == 0;
        if (fits)
            fitting.push_back(k);
    }
    std::vector<std::size_t> chosen;
    // When the samples would take every candidate, no header is left to save, so nothing is
    // marked.
    if (fitting.size() <= samples)
        return chosen;
    // Takes the middle of equal slices: 20 fitting pieces and 4 samples give positions 2, 7, 12
    // and 17. They ascend, as the binary search below needs.
    for (std::size_t s = 0; s < samples; ++s)
        chosen.push_back(fitting[s * fitting.size() / samples + fitting.size() / (2 * samples)]);
    for (auto k : fitting)
        pieces[k].reused = !std::binary_search(chosen.begin(), chosen.end(), k);
    return chosen;
}

std::optional<Ranges> around_data(const Piece& piece, std::uint64_t data_at)
{
    if (data_at < piece.header + local_header_fixed || data_at > piece.next
        || piece.next - data_at < piece.compressed_size)
        return std::nullopt;
    // A piece from 1000 to 1566 with 500 data bytes at 1050 gives {1000, 1050} and {1550, 1566}.
    // When nothing follows the data, merge drops the empty second range.
    return merge({{piece.header, data_at}, {data_at + piece.compressed_size, piece.next}});
}

} // namespace qv::delta
