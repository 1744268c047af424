#include "space/space.hpp"

#include "log/log.hpp"
#include "os/entries.hpp"
#include "os/path.hpp"

namespace qv::space {
namespace {

// The room found: nothing when the system cannot tell.
std::optional<std::uint64_t> free_in(const std::filesystem::path& folder)
{
    auto free = os::free_space(folder.empty() ? std::filesystem::path(".") : folder);
    if (free)
        return *free;
    log::warn(log::own_target, "the free space of " + os::path_to_utf8(folder)
                                   + " cannot be read: " + free.error().message());
    return std::nullopt;
}

std::uint64_t with_blocks(std::uint64_t write, std::size_t files)
{
    return write + static_cast<std::uint64_t>(files) * block + write / 64;
}

} // namespace

std::uint64_t needed(std::uint64_t write, std::size_t files) { return with_blocks(write, files) + margin_floor; }

std::string shortage_text(std::uint64_t needed, std::uint64_t free)
{
    return "Not enough disk space: " + std::to_string(needed) + " bytes needed, " + std::to_string(free)
        + " bytes free";
}

bool Room::admit(EventSink& events, const std::filesystem::path& folder, std::uint64_t fetch, std::uint64_t archive)
{
    Unpacked unpacked = m_unpacked.value_or(Unpacked{});
    std::uint64_t write = archive + unpacked.bytes;
    auto free = free_in(folder);
    Json figures{{"bytes", fetch}, {"total", archive}, {"write", write}, {"unpacked", m_unpacked.has_value()}};
    // A whole download is admitted at its plan and again at its answer's head: said once.
    bool fresh = figures != m_said;
    if (fresh) {
        m_said = figures;
        figures["free"] = free ? Json(*free) : Json(nullptr);
        events.emit("UPDATE_SIZE", figures);
    }
    std::uint64_t need = needed(write, unpacked.files + 1);
    std::string known = m_unpacked ? "" : " (what unpacking writes is not known yet)";
    if (free && *free < need) {
        m_shortage = shortage_text(need, *free);
        log::warn(log::own_target, "the update needs " + std::to_string(need) + " bytes for " + std::to_string(write)
                                       + " to write" + known + ", " + os::path_to_utf8(folder) + " has "
                                       + std::to_string(*free) + " free: nothing is fetched");
        return false;
    }
    if (fresh)
        log::info(log::own_target, "the update fetches " + std::to_string(fetch) + " bytes and writes "
                                       + std::to_string(write) + known + "; "
                                       + (free ? std::to_string(*free) + " bytes free" : std::string("free space unknown")));
    return true;
}

std::optional<std::string> check(const std::filesystem::path& folder, Unpacked unpacked)
{
    auto free = free_in(folder);
    std::uint64_t need = with_blocks(unpacked.bytes, unpacked.files);
    if (!free || *free >= need)
        return std::nullopt;
    log::warn(log::own_target, "unpacking needs " + std::to_string(need) + " bytes for " + std::to_string(unpacked.bytes)
                                   + " to write, " + os::path_to_utf8(folder) + " has " + std::to_string(*free)
                                   + " free: nothing is unpacked");
    return shortage_text(need, *free);
}

} // namespace qv::space
