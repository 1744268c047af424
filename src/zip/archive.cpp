#include "zip/archive.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "zip/bytes.hpp"
#include "zip/crc32.hpp"
#include "zip/decoders.hpp"
#include "zip/names.hpp"

namespace qv::zip {

using namespace detail;

namespace {

constexpr std::uint16_t flag_data_descriptor = 1 << 3;
constexpr std::uint16_t flag_utf8 = 1 << 11;
constexpr std::uint16_t max16 = 0xFFFF;
constexpr std::uint32_t max32 = 0xFFFFFFFF;
constexpr std::uint16_t extra_unicode_path = 0x7075;

Unexpected invalid(const char* why) { return fail(Errc::InvalidArchive, why); }
Unexpected multi_disk() { return fail(Errc::UnsupportedArchive, "Multi-disk archives are not supported"); }
Unexpected damaged_local() { return fail(Errc::DamagedEntry, "Damaged local file header"); }

// The first read of an entry takes this much: its local header and the start of its data.
constexpr std::size_t prefetch_block = 64 * 1024;

// Reads exactly out.size() bytes; the caller has checked that they lie inside the source.
Result<std::span<const std::byte>> read_exact(const Source& source, std::uint64_t at, std::span<std::byte> out)
{
    auto n = source.read_at(at, out);
    if (!n)
        return Unexpected(n.error());
    if (*n != out.size())
        return fail(Errc::Io, "The archive file ended early");
    return std::span<const std::byte>(out);
}

// Whether the four bytes at `at` are `signature`.
bool starts_with_signature(const Source& source, std::uint64_t at, std::uint32_t signature)
{
    std::array<std::byte, 4> bytes;
    if (at > source.size() || source.size() - at < bytes.size())
        return false;
    auto read = read_exact(source, at, bytes);
    return read && le32(*read, 0) == signature;
}

// Offsets short by the same amount everywhere: something (a self-extracting program) was
// put in front of the archive without them being moved. `end` is where the directory ends.
bool has_data_before(const Source& source, std::uint64_t end, std::uint64_t cd_offset, std::uint64_t cd_size)
{
    return cd_size <= end && cd_offset < end - cd_size && starts_with_signature(source, end - cd_size, sig_central);
}

Unexpected data_before()
{
    return fail(Errc::UnsupportedArchive,
                "The file holds data before the archive (a self-extracting program?), which is not supported");
}

struct EndRecord {
    std::uint64_t disk, cd_disk, count_on_disk, count, cd_size, cd_offset;
    std::uint64_t end_of_directory; // where the central directory must end
    bool zip64 = false;
};

// Most archives carry no comment, or a short one: the end record is looked for in this
// many bytes at the end first, and in all that the longest comment could take only when
// it is not among them. A reader that fetches the archive over HTTP then needs no more
// than the directory and its end records.
constexpr std::size_t short_tail = 1024;

// The locator does not lead to the ZIP64 end record. Where one lies just before the
// locator, further on than the locator says, and its directory is found as far on, the
// offsets were not moved for data put in front.
Unexpected damaged_zip64_end(const Source& source, std::uint64_t record_at, std::uint64_t locator_at)
{
    if (locator_at >= zip64_end_record_size && record_at < locator_at - zip64_end_record_size) {
        std::uint64_t moved_at = locator_at - zip64_end_record_size;
        std::array<std::byte, zip64_end_record_size> bytes;
        auto z = read_exact(source, moved_at, bytes);
        if (z && le32(*z, 0) == sig_zip64_end && le64(*z, 4) == zip64_end_record_size - 12 &&
            has_data_before(source, moved_at, le64(*z, 48), le64(*z, 40)))
            return data_before();
    }
    return invalid("Damaged ZIP64 end record");
}

// The end-of-central-directory record, found by scanning back over a trailing comment,
// and the ZIP64 end record and locator when they are present.
Result<EndRecord> read_end_records(const Source& source)
{
    const std::uint64_t size = source.size();
    if (size < end_record_size)
        return invalid("Not a ZIP archive");
    std::vector<std::byte> tail_bytes;
    std::span<const std::byte> tail;
    std::size_t tail_len = 0;
    std::uint64_t tail_at = 0;
    std::size_t found = 0;
    for (std::size_t window : {short_tail, end_record_size + max16}) {
        if (window <= tail_len)
            continue;
        tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, window));
        tail_at = size - tail_len;
        tail_bytes.resize(tail_len);
        auto read = read_exact(source, tail_at, tail_bytes);
        if (!read)
            return Unexpected(read.error());
        tail = *read;
        // The last signature whose comment fits in what follows it.
        found = tail_len;
        for (std::size_t i = tail_len - end_record_size + 1; i-- > 0;) {
            if (le32(tail, i) == sig_end && le16(tail, i + 20) <= tail_len - i - end_record_size) {
                found = i;
                break;
            }
        }
        if (found != tail_len || tail_len == size)
            break;
    }
    if (found == tail_len)
        return invalid("Not a ZIP archive");
    auto e = tail.subspan(found);
    std::uint64_t end_at = tail_at + found;
    EndRecord r{le16(e, 4), le16(e, 6), le16(e, 8), le16(e, 10), le32(e, 12), le32(e, 16), end_at, false};

    if (end_at < zip64_locator_size)
        return r;
    std::array<std::byte, zip64_locator_size> locator_bytes;
    std::uint64_t locator_at = end_at - zip64_locator_size;
    auto locator = read_exact(source, locator_at, locator_bytes);
    if (!locator)
        return Unexpected(locator.error());
    if (le32(*locator, 0) != sig_zip64_locator)
        return r;
    if (le32(*locator, 4) != 0 || le32(*locator, 16) > 1)
        return multi_disk();
    // The ZIP64 end record must end exactly where the locator starts.
    std::uint64_t record_at = le64(*locator, 8);
    if (record_at > locator_at || locator_at - record_at < zip64_end_record_size)
        return damaged_zip64_end(source, record_at, locator_at);
    std::array<std::byte, zip64_end_record_size> record_bytes;
    auto z = read_exact(source, record_at, record_bytes);
    if (!z)
        return Unexpected(z.error());
    if (le32(*z, 0) != sig_zip64_end || le64(*z, 4) != locator_at - record_at - 12)
        return damaged_zip64_end(source, record_at, locator_at);
    EndRecord r64{le32(*z, 16), le32(*z, 20), le64(*z, 24), le64(*z, 32), le64(*z, 40), le64(*z, 48), record_at, true};
    // Where the classic record is not saturated, both records must tell the same story.
    auto agrees = [](std::uint64_t classic, std::uint64_t saturated, std::uint64_t wide) {
        return classic == saturated || classic == wide;
    };
    if (!agrees(r.disk, max16, r64.disk) || !agrees(r.cd_disk, max16, r64.cd_disk) ||
        !agrees(r.count_on_disk, max16, r64.count_on_disk) || !agrees(r.count, max16, r64.count) ||
        !agrees(r.cd_size, max32, r64.cd_size) || !agrees(r.cd_offset, max32, r64.cd_offset))
        return invalid("The ZIP64 end record disagrees with the end record");
    return r64;
}

// The central directory, read front to back in bounded pieces: what a damaged or hostile
// end record claims costs nothing until headers are really there. At most one header
// (under 192 KiB with its three variable fields) and a block ahead are held at a time.
class DirectoryReader {
public:
    DirectoryReader(const Source& source, std::uint64_t at, std::uint64_t size)
        : m_source(source), m_next(at), m_left(size)
    {
    }

    // The next `n` bytes, fewer only where the directory ends.
    Result<std::span<const std::byte>> peek(std::size_t n)
    {
        if (m_end - m_begin < n && m_left > 0) {
            std::copy(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_begin),
                      m_buffer.begin() + static_cast<std::ptrdiff_t>(m_end), m_buffer.begin());
            m_end -= m_begin;
            m_begin = 0;
            m_buffer.resize(std::max({m_buffer.size(), n, block}));
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, m_buffer.size() - m_end));
            auto got = read_exact(m_source, m_next, std::span(m_buffer).subspan(m_end, want));
            if (!got)
                return Unexpected(got.error());
            m_end += want;
            m_next += want;
            m_left -= want;
        }
        return std::span<const std::byte>(m_buffer).subspan(m_begin, std::min(n, m_end - m_begin));
    }

    void consume(std::size_t n) { m_begin += n; }
    std::uint64_t remaining() const { return m_left + (m_end - m_begin); }

private:
    static constexpr std::size_t block = 64 * 1024;

    const Source& m_source;
    std::uint64_t m_next;
    std::uint64_t m_left;
    std::vector<std::byte> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

struct Parsed {
    Entry entry;
    std::size_t name_length;
};

// One central-directory header at the front of `h`, which holds at least its fixed part.
// Returns the header's full length through `length`.
Result<Parsed> parse_central_header(std::span<const std::byte> h, std::size_t& length)
{
    std::size_t n = le16(h, 28), m = le16(h, 30), k = le16(h, 32);
    if (h.size() - central_header_size < n + m + k)
        return invalid("Damaged central directory");
    length = central_header_size + n + m + k;

    Entry e;
    e.version_made_by = le16(h, 4);
    e.flags = le16(h, 8);
    e.method = le16(h, 10);
    e.crc32 = le32(h, 16);
    e.compressed_size = le32(h, 20);
    e.uncompressed_size = le32(h, 24);
    std::uint64_t disk = le16(h, 34);
    e.external_attributes = le32(h, 38);
    e.local_header_offset = le32(h, 42);
    auto raw_name = h.subspan(central_header_size, n);
    auto extra = h.subspan(central_header_size + n, m);

    bool zip64_seen = false;
    std::span<const std::byte> unicode_name;
    bool unicode_seen = false;
    bool extras_ok = for_each_extra(extra, [&](std::uint16_t id, std::span<const std::byte> data) {
        if (id == extra_zip64 && !zip64_seen) {
            zip64_seen = true;
            // Only the fields whose header value is saturated are present, in this order.
            std::size_t at = 0;
            auto take = [&](std::uint64_t& field) {
                if (field != max32)
                    return true;
                if (data.size() - at < 8)
                    return false;
                field = le64(data, at);
                at += 8;
                return true;
            };
            if (!take(e.uncompressed_size) || !take(e.compressed_size) || !take(e.local_header_offset))
                return false;
            if (disk == max16) {
                if (data.size() - at < 4)
                    return false;
                disk = le32(data, at);
            }
        } else if (id == extra_aes && e.method == static_cast<std::uint16_t>(Method::Aes)) {
            // Vendor version 1 or 2, vendor "AE", key strength 1 to 3, then the real method.
            if (data.size() != 7)
                return false;
            std::uint16_t version = le16(data, 0);
            auto strength = std::to_integer<unsigned>(data[4]);
            if ((version != 1 && version != 2) || data[2] != std::byte{'A'} || data[3] != std::byte{'E'} ||
                strength < 1 || strength > 3)
                return false;
            e.aes = true;
        } else if (id == extra_unicode_path && !unicode_seen) {
            unicode_seen = true;
            // Version 1, the CRC-32 of the stored name it was made from, the name in UTF-8.
            // A name changed by a tool that knew nothing of the field no longer matches.
            if (data.size() >= 5 && std::to_integer<unsigned>(data[0]) == 1 &&
                le32(data, 1) == crc32(0, raw_name.data(), raw_name.size()))
                unicode_name = data.subspan(5);
        }
        return true;
    });
    if (!extras_ok)
        return invalid("Damaged extra field in the central directory");
    if (e.method == static_cast<std::uint16_t>(Method::Aes) && !e.aes)
        return invalid("An AES-encrypted entry lacks its AES extra field");
    if (disk != 0)
        return multi_disk();
    if (unicode_name.data() != nullptr) {
        e.name = decode_name(unicode_name, NameEncoding::Utf8);
        // The field renames the entry, it does not make a folder a file: Windows archivers
        // end a folder's name there with a backslash.
        if (!raw_name.empty() && raw_name.back() == std::byte{'/'} && !e.name.ends_with('/')) {
            if (e.name.ends_with('\\'))
                e.name.back() = '/';
            else
                e.name += '/';
        }
    } else {
        e.name = decode_name(raw_name, (e.flags & flag_utf8) ? NameEncoding::Utf8 : NameEncoding::Utf8WhereValid);
    }
    return Parsed{std::move(e), n};
}

bool same_bytes(std::span<const std::byte> a, std::string_view b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace

Archive::Archive(std::unique_ptr<Source> source, std::vector<Entry> entries, std::vector<Span> spans,
                 std::uint64_t directory_offset)
    : m_source(std::move(source)), m_decoders(std::make_unique<DecoderCache>()), m_entries(std::move(entries)),
      m_spans(std::move(spans)), m_directory_offset(directory_offset)
{
}

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::optional<std::uint32_t> Entry::unix_mode() const
{
    // Host systems 3 (Unix) and 19 (OS X) keep a Unix mode in the high half.
    unsigned host = version_made_by >> 8;
    if (host == 3 || host == 19)
        return external_attributes >> 16;
    return std::nullopt;
}

Result<Archive> Archive::open(std::unique_ptr<Source> source)
{
    auto end = read_end_records(*source);
    if (!end)
        return Unexpected(end.error());
    if (end->disk != 0 || end->cd_disk != 0 || end->count_on_disk != end->count)
        return multi_disk();
    // The directory must fill the space up to the end records, and each header takes at
    // least 46 bytes: both are known before anything is allocated for the entries.
    if (end->cd_offset > end->end_of_directory || end->cd_size > end->end_of_directory)
        return invalid("Damaged central directory");
    if (end->cd_size != end->end_of_directory - end->cd_offset) {
        if (has_data_before(*source, end->end_of_directory, end->cd_offset, end->cd_size))
            return data_before();
        return invalid("Damaged central directory");
    }
    if (end->count > end->cd_size / central_header_size)
        return invalid("Damaged central directory");
    // Each entry's local header (30 bytes at least) lies before the directory, apart from
    // the others': an absurd count is refused before anything is read or allocated.
    if (end->count > end->cd_offset / local_header_size)
        return invalid("Damaged central directory");

    // Nothing is sized from the end record's numbers: the lists grow with the entries
    // really found, and the directory is read in pieces as they are parsed. Without a
    // ZIP64 record, writers that pass 65,535 entries keep the count's low 16 bits: then
    // the headers, not the count, say where the directory ends, and the count must agree
    // with them modulo 65,536.
    std::vector<Entry> entries;
    std::vector<Span> spans;
    std::vector<std::uint64_t> minimal_end;
    DirectoryReader directory(*source, end->cd_offset, end->cd_size);
    auto more = [&] { return end->zip64 ? entries.size() < end->count : directory.remaining() > 0; };
    while (more()) {
        auto fixed = directory.peek(central_header_size);
        if (!fixed)
            return Unexpected(fixed.error());
        if (fixed->size() < central_header_size || le32(*fixed, 0) != sig_central)
            return invalid("Damaged central directory");
        std::size_t whole = central_header_size + le16(*fixed, 28) + le16(*fixed, 30) + le16(*fixed, 32);
        auto rest = directory.peek(whole);
        if (!rest)
            return Unexpected(rest.error());
        std::size_t length = 0;
        auto parsed = parse_central_header(*rest, length);
        if (!parsed)
            return Unexpected(parsed.error());
        const Entry& e = parsed->entry;
        // The smallest extent the entry can have (local header without extra field, data,
        // no descriptor) must lie before the central directory.
        std::uint64_t header = local_header_size + parsed->name_length;
        if (e.local_header_offset > end->cd_offset || end->cd_offset - e.local_header_offset < header ||
            end->cd_offset - e.local_header_offset - header < e.compressed_size)
            return invalid("Damaged central directory");
        minimal_end.push_back(e.local_header_offset + header + e.compressed_size);
        Span span;
        auto raw_name = rest->subspan(central_header_size, parsed->name_length);
        if (!same_bytes(raw_name, e.name))
            span.raw_name.assign(reinterpret_cast<const char*>(raw_name.data()), raw_name.size());
        spans.push_back(std::move(span));
        entries.push_back(std::move(parsed->entry));
        directory.consume(length);
    }
    if (directory.remaining() != 0 || (entries.size() & max16) != (end->count & max16))
        return invalid("Damaged central directory");
    std::size_t count = entries.size();

    // Entries whose data overlap (the overlapping-entry zip bomb) make the archive fail.
    // Each entry may then extend at most to the next one; open_entry() holds it to that.
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return entries[a].local_header_offset < entries[b].local_header_offset;
    });
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t i = order[k];
        std::uint64_t next = k + 1 < count ? entries[order[k + 1]].local_header_offset : end->cd_offset;
        if (minimal_end[i] > next)
            return invalid("Entries overlap");
        spans[i].limit = next;
    }
    return Archive(std::move(source), std::move(entries), std::move(spans), end->cd_offset);
}

Result<EntryReader> Archive::open_entry(std::size_t index) const
{
    const Entry& e = m_entries[index];
    const Span& span = m_spans[index];
    if (e.is_encrypted())
        return fail(Errc::PasswordRequired, reason_password_required);
    bool stored = e.method == static_cast<std::uint16_t>(Method::Stored);
    LeasedDecoder decoder;
    if (!stored) {
        auto made = m_decoders->take(e.method);
        if (!made)
            return Unexpected(made.error());
        decoder = LeasedDecoder(std::move(*made), m_decoders.get(), e.method);
    } else if (e.compressed_size != e.uncompressed_size) {
        return fail(Errc::DamagedEntry, "A stored entry's sizes differ");
    }

    // One read brings the local header and the first block of data: all of a small entry.
    std::uint64_t room = span.limit - e.local_header_offset; // at least the header and the data
    auto window = static_cast<std::size_t>(std::min<std::uint64_t>(room, prefetch_block));
    auto block = std::make_unique_for_overwrite<std::byte[]>(window);
    auto head = read_exact(*m_source, e.local_header_offset, std::span(block.get(), window));
    if (!head)
        return Unexpected(head.error());
    if (le32(*head, 0) != sig_local)
        return damaged_local();
    std::uint16_t flags = le16(*head, 6);
    std::uint16_t method = le16(*head, 8);
    std::uint64_t compressed = le32(*head, 18);
    std::uint64_t uncompressed = le32(*head, 22);
    std::size_t n = le16(*head, 26), m = le16(*head, 28);
    std::size_t header = local_header_size + n + m;
    if (header > room || room - header < e.compressed_size)
        return damaged_local();

    std::span<const std::byte> variable;
    std::vector<std::byte> variable_bytes;
    if (header <= window) {
        variable = head->subspan(local_header_size, n + m);
    } else {
        // Extra fields longer than the block: read apart.
        variable_bytes.resize(n + m);
        auto rest = read_exact(*m_source, e.local_header_offset + local_header_size, variable_bytes);
        if (!rest)
            return Unexpected(rest.error());
        variable = *rest;
    }
    const std::string& stored_name = span.raw_name.empty() ? e.name : span.raw_name;
    if (!same_bytes(variable.first(n), stored_name) || method != e.method || flags != e.flags)
        return damaged_local();

    // The local ZIP64 field carries both sizes when either is saturated.
    bool extras_ok = for_each_extra(variable.subspan(n), [&](std::uint16_t id, std::span<const std::byte> data) {
        if (id != extra_zip64 || (compressed != max32 && uncompressed != max32))
            return true;
        if (data.size() >= 16) {
            uncompressed = le64(data, 0);
            compressed = le64(data, 8);
        } else if (data.size() >= 8 && (compressed == max32) != (uncompressed == max32)) {
            (uncompressed == max32 ? uncompressed : compressed) = le64(data, 0);
        } else {
            return false;
        }
        return true;
    });
    if (!extras_ok)
        return damaged_local();
    // Under a data descriptor the local sizes are not known when the header is written.
    if (!(flags & flag_data_descriptor) &&
        (compressed != e.compressed_size || uncompressed != e.uncompressed_size))
        return damaged_local();

    // An empty entry has nothing to decode, whatever its method (some writers store an
    // empty Deflate entry with no bytes at all): it reads as stored.
    if (e.compressed_size == 0 && e.uncompressed_size == 0)
        decoder.reset();
    std::size_t at = std::min(header, window);
    auto length = static_cast<std::size_t>(std::min<std::uint64_t>(window - at, e.compressed_size));
    return EntryReader(*m_source, {e.local_header_offset + header, e.compressed_size, e.uncompressed_size, e.crc32},
                       std::move(decoder), {std::move(block), window, at, length});
}

} // namespace qv::zip
