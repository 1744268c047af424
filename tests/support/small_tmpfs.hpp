#pragma once

// A tmpfs of a few MiB mounted on a fresh folder for the life of the object, so a test
// can fill a real disk. Mounting needs root (or CAP_SYS_ADMIN); without it the object
// says why, and the test skips.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

namespace qv::test {

class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string& size = "2m")
    {
        std::string name = (std::filesystem::temp_directory_path() / "qv-small-tmpfs-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = name;
        std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", m_path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            m_mounted = true;
        else
            m_why_not = std::string("cannot mount a tmpfs here (") + std::strerror(errno)
                + "): run as root to test a full disk";
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    ~SmallTmpfs()
    {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
        ::rmdir(m_path.c_str());
    }

    bool mounted() const { return m_mounted; }
    const std::string& why_not() const { return m_why_not; }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    bool m_mounted = false;
    std::string m_why_not;
};

} // namespace qv::test
