#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qv::self_update {

// A folder of ours, removed with everything in it when the object goes.
class TempFolder {
public:
    // A new private folder "qv-update-XXXXXX" in `parent`: 0700 on POSIX; on Windows
    // the user's, readable by the system and the administrators too.
    static std::expected<TempFolder, std::string> create(const std::filesystem::path& parent);

    TempFolder(TempFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    TempFolder& operator=(TempFolder&&) = delete;
    TempFolder(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return m_path; }
    // Leaves the folder where it is: something that outlives this process reads it.
    void keep() { m_path.clear(); }

private:
    explicit TempFolder(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Removes from `parent` the unpack folders that earlier runs left: folders named as
// TempFolder names them, this user's, not links. One that cannot be removed (on Windows,
// an installer still runs or reads from it) stays whole, and the log says why.
void remove_earlier_folders(const std::filesystem::path& parent);

// Unpacks a ZIP archive held in memory below `folder`. Returns the files written, in
// the order of the archive's entries.
std::expected<std::vector<std::filesystem::path>, std::string> unpack_zip(std::span<const std::uint8_t> archive,
                                                                          const std::filesystem::path& folder);

} // namespace qv::self_update
