/*
 * Writes a ZIP archive front to back, with ZIP64 fields where sizes, offsets or the entry count
 * need them. Each entry is begun with a provisional header, its data follows through write, and
 * finishing it goes back to fill in the checksum and compressed size. The records gathered on the
 * way become the directory at the end. The calls must keep that order: open, then begin, write and
 * finish for one entry at a time, then the final finish.
 */
#include "zip_writer.hpp"

#include <algorithm>

namespace qv::pack {

namespace {

constexpr std::uint16_t dos_time = 0;                                   // 00:00:00
// Years since 1980 sit from bit 9, the month from bit 5 and the day below: 44, 1 and 1 give 22561.
// With a fixed date, the time of packing never alters the archive.
constexpr std::uint16_t dos_date = ((2024 - 1980) << 9) | (1 << 5) | 1; // 2024-01-01
// Lies well below the 32-bit limit, which leaves room for data that grows a little when packed.
constexpr std::uint64_t zip64_from = std::uint64_t{1} << 31;           // a file of 2 GiB or more
constexpr std::uint32_t max32 = 0xffffffffu;

// Appends the value's lowest bytes, least significant first, as ZIP wants: 0x04034b50 in 4 bytes
// becomes 50 4b 03 04.
void put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool ascii(std::string_view name)
{
    return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint16_t flags(const EntryRecord& e)
{
    return ascii(e.name) ? 0 : 0x800; // UTF-8 names say so
}

std::uint16_t version(const EntryRecord& e)
{
    return e.zip64 ? 45 : 20;
}

// The fields the local header and the directory record share, from the version needed
// to the name's length.
void put_fields(std::string& h, const EntryRecord& e)
{
    put(h, version(e), 2);
    put(h, flags(e), 2);
    put(h, e.method, 2);
    put(h, dos_time, 2);
    put(h, dos_date, 2);
    put(h, e.crc, 4);
    put(h, e.zip64 ? max32 : e.compressed_size, 4);
    put(h, e.zip64 ? max32 : e.size, 4);
    put(h, e.name.size(), 2);
}

std::string local_header(const EntryRecord& e)
{
    std::string h;
    put(h, 0x04034b50, 4);
    put_fields(h, e);
    // Two bytes of tag, two of length and two 8-byte sizes make 20.
    put(h, e.zip64 ? 20 : 0, 2);
    h += e.name;
    if (e.zip64) {
        put(h, 0x0001, 2);
        put(h, 16, 2);
        put(h, e.size, 8);
        put(h, e.compressed_size, 8);
    }
    return h;
}

std::string central_header(const EntryRecord& e)
{
    // An offset equal to max32 counts as far too, since that value in the 32-bit field tells
    // readers to look in the extra field.
    const bool far = e.header_offset >= max32;
    std::string extra;
    if (e.zip64) {
        put(extra, e.size, 8);
        put(extra, e.compressed_size, 8);
    }
    if (far)
        put(extra, e.header_offset, 8);
    std::string h;
    put(h, 0x02014b50, 4);
    put(h, (3u << 8) | version(e), 2); // made on Unix, so readers honour the mode
    put_fields(h, e);
    // The 4 are the tag and length put before the data: both sizes and the offset give 24 + 4 =
    // 28, the offset alone 12.
    put(h, extra.empty() ? 0 : extra.size() + 4, 2);
    put(h, 0, 2); // comment
    put(h, 0, 2); // disk
    put(h, 0, 2); // internal attributes
    const bool folder = !e.name.empty() && e.name.back() == '/';
    put(h, (std::uint64_t{e.mode} << 16) | (folder ? 0x10 : 0), 4);
    put(h, far ? max32 : e.header_offset, 4);
    h += e.name;
    if (!extra.empty()) {
        put(h, 0x0001, 2);
        put(h, extra.size(), 2);
        h += extra;
    }
    return h;
}

} // namespace

bool ZipWriter::open(const std::string& path)
{
    m_file.reset(std::fopen(path.c_str(), "wb"));
    return m_file != nullptr;
}

bool ZipWriter::write(std::string_view bytes)
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file.get()) != bytes.size())
        return false;
    // Moves only after a full write, and is the position that headers and the directory are
    // recorded at.
    m_offset += bytes.size();
    return true;
}

bool ZipWriter::begin_entry(EntryRecord record)
{
    record.header_offset = m_offset;
    // Decided from the raw size here, once, so the caller must give the true size at the start;
    // whatever it put in these two fields is replaced.
    record.zip64 = record.size >= zip64_from;
    m_entries.push_back(std::move(record));
    return write(local_header(m_entries.back()));
}

bool ZipWriter::finish_entry(std::uint32_t crc, std::uint64_t compressed_size)
{
    EntryRecord& e = m_entries.back();
    e.crc = crc;
    e.compressed_size = compressed_size;
    // The header's length does not change: ZIP64 follows the size alone.
    const std::string header = local_header(e);
    // Overwrites the header in place, then returns to the end for the next entry. It bypasses
    // write because m_offset must not move.
    return fseeko(m_file.get(), static_cast<off_t>(e.header_offset), SEEK_SET) == 0 &&
           std::fwrite(header.data(), 1, header.size(), m_file.get()) == header.size() &&
           fseeko(m_file.get(), static_cast<off_t>(m_offset), SEEK_SET) == 0;
}

bool ZipWriter::finish(std::string_view before_directory)
{
    if (!write(before_directory))
        return false;
    const std::uint64_t directory = m_offset;
    std::string central;
    for (const EntryRecord& e : m_entries)
        central += central_header(e);
    if (!write(central))
        return false;
    const std::uint64_t count = m_entries.size();
    const std::uint64_t size = central.size();
    // The limits themselves count, as 0xffff and max32 are the marks for "see the ZIP64 record".
    const bool zip64 = count >= 0xffff || size >= max32 || directory >= max32;
    std::string end;
    if (zip64) {
        const std::uint64_t record = m_offset;
        put(end, 0x06064b50, 4);
        // The length of what follows this field in the record: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        put(end, 44, 8);
        put(end, (3u << 8) | 45, 2);
        put(end, 45, 2);
        put(end, 0, 4);
        put(end, 0, 4);
        put(end, count, 8);
        put(end, count, 8);
        put(end, size, 8);
        put(end, directory, 8);
        put(end, 0x07064b50, 4);
        put(end, 0, 4);
        put(end, record, 8);
        put(end, 1, 4);
    }
    put(end, 0x06054b50, 4);
    put(end, 0, 4);
    // With 70000 entries this holds 65535, and the ZIP64 record has the real count.
    put(end, std::min<std::uint64_t>(count, 0xffff), 2);
    put(end, std::min<std::uint64_t>(count, 0xffff), 2);
    put(end, std::min<std::uint64_t>(size, max32), 4);
    put(end, std::min<std::uint64_t>(directory, max32), 4);
    put(end, 0, 2);
    if (!write(end))
        return false;
    // Released so that the file is closed by hand just once and the result of closing, where a
    // late write error can show, reaches the caller. Nothing can be written afterwards.
    std::FILE* file = m_file.release();
    const bool flushed = std::fflush(file) == 0;
    return std::fclose(file) == 0 && flushed;
}

} // namespace qv::pack
