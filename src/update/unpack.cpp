#include "update/unpack.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include "os/entries.hpp"
#include "os/folders.hpp"
#include "zip/archive.hpp"
#include "zip/to_folder.hpp"

namespace qv::update {
namespace {

std::string cannot_unpack(const std::string& cause) { return "the update archive cannot be unpacked: " + cause; }

std::string describe(const zip::FolderError& error)
{
    using Step = zip::FolderError::Step;
    switch (error.step) {
    case Step::CreateFolder:
    case Step::CreateFile: return "cannot create " + error.relative + ": " + error.system.message();
    case Step::WriteFile:
    case Step::Sync: return "cannot write " + error.relative + ": " + error.system.message();
    case Step::OpenEntry:
    case Step::RefusedName:
    case Step::RefusedLink:
    case Step::ReadEntry: break;
    }
    return (error.relative.empty() ? error.entry : error.relative) + ": " + error.reason;
}

} // namespace

std::expected<TempFolder, std::string> TempFolder::create(const std::filesystem::path& parent)
{
    // The installer started from here may read it as the system (the Windows Installer
    // service) or as an elevated administrator.
    auto made = os::create_private_folder(parent, "qv-update-", os::FolderReaders::OwnerAndSystem);
    if (!made)
        return std::unexpected("cannot create a temporary folder in " + parent.string() + ": " + made.error().message());
    return TempFolder(std::move(*made));
}

TempFolder::~TempFolder()
{
    if (m_path.empty())
        return;
    (void)os::remove_tree(m_path);
}

std::expected<std::vector<std::filesystem::path>, std::string> unpack_zip(std::span<const std::uint8_t> archive_bytes,
                                                                          const std::filesystem::path& folder)
{
    auto archive = zip::Archive::open(std::make_unique<zip::MemorySource>(std::as_bytes(archive_bytes)));
    if (!archive)
        return std::unexpected(cannot_unpack(archive.error().message));
    // Only files and folders are made, private to the user, never through a link: an
    // entry that claims to be a link is written as a plain file.
    zip::FolderOptions options;
    options.modes = zip::FileModes::OwnerOnly;
    auto files = zip::extract_to_folder(*archive, folder, options);
    if (!files)
        return std::unexpected(cannot_unpack(describe(files.error())));
    return std::move(*files);
}

} // namespace qv::update
