#include "update/unpack.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "zip/archive.hpp"
#include "zip/names.hpp"

namespace qv::update {
namespace {

// An output file; closing it is checked, since a write may only fail there.
class OutputFile {
public:
    explicit OutputFile(int fd) : m_fd(fd) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    bool is_open() const { return m_fd >= 0; }
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

bool write_all(int fd, const std::byte* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string cannot_unpack(const std::string& cause) { return "the update archive cannot be unpacked: " + cause; }

} // namespace

std::expected<TempFolder, std::string> TempFolder::create(const std::filesystem::path& parent)
{
    std::string name = (parent / "qv-update-XXXXXX").string();
    if (!::mkdtemp(name.data()))
        return std::unexpected("cannot create a temporary folder in " + parent.string() + ": " + std::strerror(errno));
    return TempFolder(name);
}

TempFolder::~TempFolder()
{
    if (m_path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::expected<std::vector<std::filesystem::path>, std::string> unpack_zip(std::span<const std::uint8_t> archive_bytes,
                                                                          const std::filesystem::path& folder)
{
    auto archive = zip::Archive::open(std::make_unique<zip::MemorySource>(std::as_bytes(archive_bytes)));
    if (!archive)
        return std::unexpected(cannot_unpack(archive.error().message));
    std::vector<std::filesystem::path> files;
    std::vector<std::byte> buffer(64 * 1024);
    for (std::size_t i = 0; i < archive->size(); ++i) {
        const zip::Entry& entry = archive->entry(i);
        // The relative path never leads out of the folder, and only files and folders
        // are made: an entry that claims to be a link is written as a plain file.
        std::string relative = zip::relative_path(entry.name);
        if (relative.empty())
            continue;
        std::filesystem::path target = folder / relative;
        std::error_code error;
        std::filesystem::create_directories(entry.is_directory() ? target : target.parent_path(), error);
        if (error)
            return std::unexpected(cannot_unpack("cannot create " + relative + ": " + error.message()));
        if (entry.is_directory())
            continue;

        auto reader = archive->open_entry(i);
        if (!reader)
            return std::unexpected(cannot_unpack(relative + ": " + reader.error().message));
        OutputFile file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.is_open())
            return std::unexpected(cannot_unpack("cannot create " + relative + ": " + std::strerror(errno)));
        for (;;) {
            auto n = reader->read(buffer);
            if (!n)
                return std::unexpected(cannot_unpack(relative + ": " + n.error().message));
            if (*n == 0)
                break;
            if (!write_all(file.get(), buffer.data(), *n))
                return std::unexpected(cannot_unpack("cannot write " + relative + ": " + std::strerror(errno)));
        }
        if (!file.close())
            return std::unexpected(cannot_unpack("cannot write " + relative + ": " + std::strerror(errno)));
        if (std::find(files.begin(), files.end(), target) == files.end())
            files.push_back(target);
    }
    return files;
}

} // namespace qv::update
