#include "zip/source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<std::unique_ptr<FileSource>> FileSource::adopt(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return fail(Errc::Io, "The archive is not a readable regular file");
    }
    // The extraction reads each entry front to back: let the kernel read ahead further.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(m_fd); }

Result<std::size_t> FileSource::read_at_impl(std::uint64_t offset, std::span<std::byte> out) const
{
    for (;;) {
        ssize_t n = ::pread(m_fd, out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return fail(Errc::Io, "The archive could not be read");
    }
}

Result<std::size_t> MemorySource::read_at_impl(std::uint64_t offset, std::span<std::byte> out) const
{
    auto at = static_cast<std::size_t>(offset);
    std::size_t n = std::min(out.size(), m_bytes.size() - at);
    std::memcpy(out.data(), m_bytes.data() + at, n);
    return n;
}

} // namespace qv::zip
