#include "chunks/usable.hpp"

#include <array>
#include <optional>

#include "os/file.hpp"

namespace qv::chunks {

std::expected<Index, std::string> usable_index(std::span<const std::byte> bytes, const std::vector<zip::Entry>& entries)
{
    auto index = decode(bytes);
    if (!index)
        return std::unexpected("its chunk index cannot be read: " + index.error());
    if (auto fit = fits(*index, entries); !fit)
        return std::unexpected("its chunk index does not fit its directory: " + fit.error());
    if (index->compressor != compressor())
        return std::unexpected("its chunk index names another compressor ('" + index->compressor + "')");
    return std::move(*index);
}

std::expected<Index, std::string> usable_index(const zip::Archive& archive, os::NativeHandle file)
{
    const std::uint64_t directory = archive.directory_offset();
    std::array<std::byte, trailer_size> trailer{};
    std::optional<std::uint64_t> length;
    if (directory >= trailer_size)
        if (auto read = os::read_at(file, directory - trailer_size, trailer); read && *read == trailer.size())
            length = index_length(trailer);
    if (!length || directory - trailer_size < *length)
        return std::unexpected("it carries no chunk index");
    std::string bytes(static_cast<std::size_t>(*length), '\0');
    auto span = std::as_writable_bytes(std::span(bytes));
    for (std::size_t done = 0; done < span.size();) {
        auto n = os::read_at(file, directory - trailer_size - *length + done, span.subspan(done));
        if (!n || *n == 0)
            return std::unexpected("its chunk index cannot be read");
        done += *n;
    }
    return usable_index(std::as_bytes(std::span(bytes)), archive.entries());
}

} // namespace qv::chunks
