#include "update/unpack.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "os/file.hpp"
#include "os/folders.hpp"
#include "os/path.hpp"
#include "zip/archive.hpp"
#include "zip/names.hpp"

namespace qv::update {
namespace {

std::string cannot_unpack(const std::string& cause) { return "the update archive cannot be unpacked: " + cause; }

} // namespace

std::expected<TempFolder, std::string> TempFolder::create(const std::filesystem::path& parent)
{
    auto made = os::create_private_folder(parent, "qv-update-");
    if (!made)
        return std::unexpected("cannot create a temporary folder in " + parent.string() + ": " + made.error().message());
    return TempFolder(std::move(*made));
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
        std::filesystem::path target = folder / os::path_from_utf8(relative);
        std::error_code error;
        std::filesystem::create_directories(entry.is_directory() ? target : target.parent_path(), error);
        if (error)
            return std::unexpected(cannot_unpack("cannot create " + relative + ": " + error.message()));
        if (entry.is_directory())
            continue;

        auto reader = archive->open_entry(i);
        if (!reader)
            return std::unexpected(cannot_unpack(relative + ": " + reader.error().message));
        auto file = os::open_file(target, {.access = os::Access::Write,
                                           .creation = os::Creation::CreateOrTruncate,
                                           .permissions = std::filesystem::perms::owner_read
                                                          | std::filesystem::perms::owner_write,
                                           .final_link = os::FinalLink::Refuse});
        if (!file)
            return std::unexpected(cannot_unpack("cannot create " + relative + ": " + file.error().message()));
        for (;;) {
            auto n = reader->read(buffer);
            if (!n)
                return std::unexpected(cannot_unpack(relative + ": " + n.error().message));
            if (*n == 0)
                break;
            if (auto written = os::write_all(file->get(), std::span(buffer).first(*n)); !written)
                return std::unexpected(cannot_unpack("cannot write " + relative + ": " + written.error().message()));
        }
        if (auto closed = file->close())
            return std::unexpected(cannot_unpack("cannot write " + relative + ": " + closed.message()));
        if (std::find(files.begin(), files.end(), target) == files.end())
            files.push_back(target);
    }
    return files;
}

} // namespace qv::update
