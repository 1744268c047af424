#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Little-endian field access for the ZIP structures. Callers check lengths first.
namespace qv::zip::detail {

inline std::uint16_t le16(std::span<const std::byte> b, std::size_t at)
{
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) |
                                      std::to_integer<unsigned>(b[at + 1]) << 8);
}

inline std::uint32_t le32(std::span<const std::byte> b, std::size_t at)
{
    return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

inline std::uint64_t le64(std::span<const std::byte> b, std::size_t at)
{
    return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

inline constexpr std::uint32_t sig_local = 0x04034b50;
inline constexpr std::uint32_t sig_central = 0x02014b50;
inline constexpr std::uint32_t sig_end = 0x06054b50;
inline constexpr std::uint32_t sig_zip64_end = 0x06064b50;
inline constexpr std::uint32_t sig_zip64_locator = 0x07064b50;

inline constexpr std::size_t local_header_size = 30;
inline constexpr std::size_t central_header_size = 46;
inline constexpr std::size_t end_record_size = 22;
inline constexpr std::size_t zip64_end_record_size = 56;
inline constexpr std::size_t zip64_locator_size = 20;

inline constexpr std::uint16_t extra_zip64 = 0x0001;
inline constexpr std::uint16_t extra_aes = 0x9901;

// Walks an extra-field area. Returns false when a record overruns the area; up to three
// trailing bytes (too few for a record header, as some aligners leave) are ignored.
template <class F>
bool for_each_extra(std::span<const std::byte> area, F&& visit)
{
    std::size_t at = 0;
    while (area.size() - at >= 4) {
        std::uint16_t id = le16(area, at);
        std::size_t size = le16(area, at + 2);
        at += 4;
        if (size > area.size() - at)
            return false;
        if (!visit(id, area.subspan(at, size)))
            return false;
        at += size;
    }
    return true;
}

} // namespace qv::zip::detail
