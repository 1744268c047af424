#include "log/log_sinks.hpp"

#include "os/entries.hpp"
#include "os/file.hpp"

namespace qv::log {

LogFile::LogFile(std::filesystem::path path, os::Handle file, std::uint64_t limit)
    : m_path(std::move(path))
    , m_file(std::move(file))
    , m_limit(limit)
{
    if (auto info = os::file_info(m_file.get()))
        m_size = info->size;
}

void LogFile::write(std::string_view line)
{
    if (m_size > 0 && m_size + line.size() > m_limit)
        start_over();
    else if (!m_file.is_open())
        open(os::Creation::CreateOrOpen); // a file that could not be opened again is tried at each record
    if (!m_file.is_open())
        return;
    if (os::write_all(m_file.get(), line))
        m_size += line.size();
}

void LogFile::start_over()
{
    // Closed first: Windows renames an open file only when every handle allows it.
    m_file.reset();
    m_size = 0;
    auto old = m_path;
    old += ".old";
    // Where the file cannot be moved (an older one held open by a reader on Windows),
    // it is emptied instead: the bound on its size matters more than what it held.
    open(os::rename_replacing(m_path, old) ? os::Creation::CreateOrOpen : os::Creation::CreateOrTruncate);
}

void LogFile::open(os::Creation creation)
{
    auto opened = os::open_file(m_path, {.access = os::Access::Append,
                                         .creation = creation,
                                         .permissions = std::filesystem::perms::owner_read
                                                        | std::filesystem::perms::owner_write
                                                        | std::filesystem::perms::group_read
                                                        | std::filesystem::perms::others_read});
    if (!opened)
        return;
    m_file = std::move(*opened);
    if (auto info = os::file_info(m_file.get()))
        m_size = info->size;
}

} // namespace qv::log
