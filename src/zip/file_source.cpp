#include "zip/source.hpp"

#include "os/file.hpp"

// Apart from source.cpp: the fuzz build of the reader (clang) takes only memory sources.
namespace qv::zip {

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path)
{
    auto file = os::open_file(path);
    if (!file)
        return fail(Errc::Io, "The archive is not a readable regular file");
    return adopt(std::move(*file));
}

Result<std::unique_ptr<FileSource>> FileSource::adopt(os::Handle file)
{
    if (!file.is_open())
        return fail(Errc::Io, "The archive is not a readable regular file");
    auto info = os::file_info(file.get());
    if (!info || info->type != os::FileType::Regular)
        return fail(Errc::Io, "The archive is not a readable regular file");
    // The extraction reads each entry front to back: let the system read ahead further.
    os::advise_sequential(file.get());
    return std::unique_ptr<FileSource>(new FileSource(std::move(file), info->size));
}

Result<std::size_t> FileSource::read_at_impl(std::uint64_t offset, std::span<std::byte> out) const
{
    auto n = os::read_at(m_file.get(), offset, out);
    if (!n)
        return fail(Errc::Io, "The archive could not be read");
    return *n;
}

} // namespace qv::zip
