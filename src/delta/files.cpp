/*
 * Reads the archive already on disk and builds the new one by byte offsets. TailSource lets the
 * ZIP reader parse a partly fetched archive end, noting in the shared Tail which earlier offset it
 * lacked, so that the caller can fetch from there and open again. RebuiltFile needs create()
 * first, then takes fetched bytes through write() and copied ones through put(), both filtered by
 * one map of written ranges. After that keep() makes the file last, or discard() removes it.
 */
#include "delta/files.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "delta/plan.hpp"
#include "log/log.hpp"
#include "os/entries.hpp"
#include "os/file.hpp"

namespace qv::delta {

std::optional<std::uint64_t> KeptArchive::data_at(std::size_t index) const
{
    const auto& e = archive.entry(index);
    std::array<std::byte, local_header_fixed> fixed{};
    auto n = os::read_at(file.get(), e.local_header_offset, fixed);
    if (!n || *n != fixed.size())
        return std::nullopt;
    auto at = data_offset(fixed, e.local_header_offset);
    // Compared by subtraction after the order check, so a huge size in the directory cannot wrap:
    // with the directory at 1000 and the data at 900, a compressed size of 100 passes and 101 does
    // not.
    if (!at || *at > archive.directory_offset() || archive.directory_offset() - *at < e.compressed_size)
        return std::nullopt;
    return at;
}

std::optional<KeptArchive> open_kept(const std::string& base, const std::string& path, std::string& why)
{
    if (base.empty()) {
        why = "no kept archive";
        return std::nullopt;
    }
    auto native = os::path_from_utf8(base);
    // Opened twice: the source is handed to the ZIP reader, while the handle serves the direct
    // reads of data_at().
    auto source = zip::FileSource::open(native);
    auto file = os::open_file(native);
    if (!source || !file) {
        why = "the kept archive '" + base + "' cannot be read";
        return std::nullopt;
    }
    std::uint64_t size = (*source)->size();
    auto archive = zip::Archive::open(std::move(*source));
    if (!archive) {
        why = "the kept archive '" + base + "' is not one: " + archive.error().message;
        return std::nullopt;
    }
    // Writing the new archive over the kept one would destroy what it is made from.
    auto kept_id = os::file_identity(file->get());
    // Volume and index are compared instead of paths, since two spellings or a hard link can name
    // one file. A target that does not exist yet fails to open and skips the check.
    if (auto target = os::open_file(os::path_from_utf8(path)); target && kept_id) {
        auto target_id = os::file_identity(target->get());
        if (target_id && target_id->volume == kept_id->volume && target_id->index_high == kept_id->index_high
            && target_id->index_low == kept_id->index_low) {
            why = "the kept archive is the file to write";
            return std::nullopt;
        }
    }
    return KeptArchive{std::move(*archive), std::move(*file), size};
}

zip::Result<std::size_t> TailSource::read_at_impl(std::uint64_t offset, std::span<std::byte> out) const
{
    if (offset < m_tail.from) {
        m_tail.missed = offset;
        return zip::fail(zip::Errc::Io, "not fetched");
    }
    // Bytes the fetch did not hold after all (a range answered short) are not there either.
    if (offset - m_tail.from >= m_tail.bytes.size())
        return zip::fail(zip::Errc::Io, "not fetched");
    auto at = static_cast<std::size_t>(offset - m_tail.from);
    std::size_t n = std::min(out.size(), m_tail.bytes.size() - at);
    std::memcpy(out.data(), m_tail.bytes.data() + at, n);
    return n;
}

bool Collect::write(std::uint64_t offset, std::string_view bytes)
{
    if (data.empty())
        first = offset;
    // Bytes must follow on without a gap or overlap: with `first` at 100 and 20 bytes held, only
    // offset 120 is taken.
    if (offset != first + data.size())
        return false;
    data.append(bytes);
    return true;
}

bool RebuiltFile::create(std::uint64_t size)
{
    auto file = os::open_file(m_path, {.access = os::Access::ReadWrite, .creation = os::Creation::CreateOrTruncate});
    if (!file)
        return false;
    m_file = std::move(*file);
    // Set before sizing, so that discard() also removes the file when the resize fails.
    m_created = true;
    m_size = size;
    m_written = 0;
    m_claimed.clear();
    os::allow_holes(m_file.get());
    if (auto sized = os::resize(m_file.get(), size); !sized) {
        log::warn(log::own_target, "download_update: cannot size '" + m_text + "': " + sized.error().message());
        return false;
    }
    return true;
}

bool RebuiltFile::write(std::uint64_t offset, std::string_view bytes)
{
    if (!put(offset, std::as_bytes(std::span(bytes.data(), bytes.size()))))
        return false;
    // The whole piece is reported, even what put() skipped as already written, so the reported sum
    // can exceed written().
    if (m_on_fetched)
        m_on_fetched(bytes.size());
    return true;
}

bool RebuiltFile::put(std::uint64_t offset, std::span<const std::byte> bytes)
{
    if (!m_file.is_open())
        return false;
    // The first test keeps the subtraction from wrapping. In a file of 100 bytes, 10 bytes at 90
    // fit and 11 do not.
    if (offset > m_size || m_size - offset < bytes.size()) {
        log::warn(log::own_target, "download_update: " + std::to_string(bytes.size()) + " bytes at "
                                       + std::to_string(offset) + " would run past the end of '" + m_text + "' ("
                                       + std::to_string(m_size) + " bytes)");
        return false;
    }
    for (const auto& r : claim({offset, offset + bytes.size()})) {
        auto part = bytes.subspan(static_cast<std::size_t>(r.first - offset), static_cast<std::size_t>(r.length()));
        if (auto written = os::write_at(m_file.get(), r.first, part); !written) {
            log::warn(log::own_target, "download_update: cannot write '" + m_text + "': " + written.error().message());
            return false;
        }
        os::start_writeback(m_file.get(), r.first, part.size());
        m_written += part.size();
    }
    return true;
}

// Walks the written ranges that overlap or touch `range`, collects the gaps between them and
// replaces them with one joined range. With [0, 10) and [20, 30) written, claiming [5, 25) returns
// [10, 20) and leaves [0, 30) in the map.
Ranges RebuiltFile::claim(ByteRange range)
{
    Ranges fresh;
    if (range.end <= range.first)
        return fresh;
    // From the last written range that starts at or before it: it may reach into it.
    auto it = m_claimed.upper_bound(range.first);
    if (it != m_claimed.begin() && std::prev(it)->second >= range.first)
        --it;
    ByteRange joined = range;
    std::uint64_t at = range.first;
    // Ranges that only touch are joined too, which keeps the map's entries apart; that is why one
    // step back above is enough.
    while (it != m_claimed.end() && it->first <= range.end) {
        if (it->first > at)
            fresh.push_back({at, it->first});
        at = std::max(at, it->second);
        joined.first = std::min(joined.first, it->first);
        joined.end = std::max(joined.end, it->second);
        it = m_claimed.erase(it);
    }
    if (at < range.end)
        fresh.push_back({at, range.end});
    m_claimed.emplace(joined.first, joined.end);
    return fresh;
}

Ranges RebuiltFile::written_ranges() const
{
    Ranges ranges;
    for (const auto& [first, end] : m_claimed)
        ranges.push_back({first, end});
    return ranges;
}

std::optional<std::uint64_t> RebuiltFile::data_at(std::uint64_t header) const
{
    std::array<std::byte, local_header_fixed> fixed{};
    auto n = os::read_at(m_file.get(), header, fixed);
    if (!n || *n != fixed.size())
        return std::nullopt;
    return data_offset(fixed, header);
}

bool RebuiltFile::holds(std::uint64_t offset, std::span<const std::byte> bytes) const
{
    std::vector<std::byte> here(bytes.size());
    auto n = os::read_at(m_file.get(), offset, here);
    // A short read, as at the file's end, counts as not holding them.
    return n && *n == here.size() && std::equal(here.begin(), here.end(), bytes.begin());
}

bool RebuiltFile::keep()
{
    // The rebuilt archive becomes the kept one that the next update copies from; the
    // write-behind hints leave its last pages and its extents to the cache until this.
    if (auto synced = os::sync(m_file.get()); !synced) {
        log::warn(log::own_target, "download_update: cannot write '" + m_text + "' to disk: " + synced.error().message());
        return false;
    }
    if (auto closed = m_file.close()) {
        log::warn(log::own_target, "download_update: cannot close '" + m_text + "': " + closed.message());
        return false;
    }
    // Cleared only after the sync and the checked close: when either fails, the file is still this
    // object's to remove.
    m_created = false;
    return true;
}

// Runs from the destructor too, so a second call, or one after keep(), must leave the file alone;
// clearing m_created sees to that. The handle is released first, as Windows can refuse to remove
// an open file.
void RebuiltFile::discard()
{
    m_file.reset();
    if (!std::exchange(m_created, false))
        return;
    if (auto removed = os::remove_file(m_path); !removed)
        log::warn(log::own_target, "download_update: cannot remove '" + m_text + "': " + removed.error().message());
}

} // namespace qv::delta
