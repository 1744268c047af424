#include "self_update/unpack.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "os/entries.hpp"
#include "os/folders.hpp"
#include "os/path.hpp"
#include "zip/archive.hpp"
#include "zip/to_folder.hpp"

namespace qv::self_update {
namespace {

constexpr std::string_view folder_prefix = "qv-update-";

// The prefix and the six letters or digits create_private_folder adds.
bool is_unpack_folder_name(std::string_view name)
{
    if (!name.starts_with(folder_prefix) || name.size() != folder_prefix.size() + 6)
        return false;
    for (char c : name.substr(folder_prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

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
    auto made = os::create_private_folder(parent, folder_prefix, os::FolderReaders::OwnerAndSystem);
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

void remove_earlier_folders(const std::filesystem::path& parent)
{
    constexpr std::string_view target = "qv::update";
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
        if (is_unpack_folder_name(os::path_to_utf8(it->path().filename())))
            found.push_back(it->path());
    if (ec) {
        log::warn(target, "cannot look for earlier update folders in " + os::path_to_utf8(parent) + ": " + ec.message());
        return;
    }
    for (const auto& folder : found) {
        // A link of that name may lead anywhere; another user's folder is not ours to judge.
        auto status = os::entry_status(folder, os::FinalLink::Refuse);
        if (!status || status->type != os::EntryType::Directory)
            continue;
        auto owned = os::owned_by_current_user(folder);
        if (!owned || !*owned)
            continue;
        if (auto removed = os::remove_tree_unless_in_use(folder); !removed)
            log::info(target, "an earlier update folder stays, " + os::path_to_utf8(folder) + ": " + removed.error().message());
        else
            log::info(target, "removed an earlier update folder, " + os::path_to_utf8(folder));
    }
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

} // namespace qv::self_update
