#include "zip/source.hpp"

#include <algorithm>
#include <cstring>

namespace qv::zip {

Result<std::size_t> Source::read_at(std::uint64_t offset, std::span<std::byte> out) const
{
    if (offset >= m_size)
        return 0;
    if (out.size() > m_size - offset)
        out = out.first(static_cast<std::size_t>(m_size - offset));
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = read_at_impl(offset + done, out.subspan(done));
        if (!n)
            return n;
        if (*n == 0)
            break; // the file shrank since it was opened
        done += *n;
    }
    return done;
}

Result<std::size_t> MemorySource::read_at_impl(std::uint64_t offset, std::span<std::byte> out) const
{
    auto at = static_cast<std::size_t>(offset);
    std::size_t n = std::min(out.size(), m_bytes.size() - at);
    std::memcpy(out.data(), m_bytes.data() + at, n);
    return n;
}

} // namespace qv::zip
