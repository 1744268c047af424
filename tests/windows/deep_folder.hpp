// Folders deeper than Windows' old 260-character limit, made, read and removed by the
// test itself through the "\\?\" form, so that what the code under test leaves is
// checked by other means than its own.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include <windows.h>

namespace qv::test {

// An absolute "C:\..." or "C:/..." path in its long form.
inline std::wstring long_form(const std::filesystem::path& path)
{
    std::wstring text = path.native();
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return LR"(\\?\)" + text;
}

inline bool is_there(const std::filesystem::path& path)
{
    return ::GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The file's bytes; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& path)
{
    HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string bytes;
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
        bytes.append(buffer, n);
    ::CloseHandle(file);
    return bytes;
}

inline bool write_all(const std::filesystem::path& path, const std::string& bytes)
{
    HANDLE file = ::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    bool written = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
    return ::CloseHandle(file) && written;
}

// Removes what the test made, whatever the code under test left there.
inline void remove_everything(const std::filesystem::path& path)
{
    std::wstring at = long_form(path);
    DWORD attributes = ::GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    ::SetFileAttributesW(at.c_str(), FILE_ATTRIBUTE_NORMAL | (attributes & FILE_ATTRIBUTE_DIRECTORY));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::DeleteFileW(at.c_str());
        return;
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found{};
        HANDLE search = ::FindFirstFileW((at + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                if (name != L"." && name != L"..")
                    remove_everything(path / name);
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
    }
    ::RemoveDirectoryW(at.c_str());
}

// A chain of new folders "level-N-ddd…" below `base` whose own path is at least `length`
// characters long; removed with all in it when the object goes.
class DeepFolder {
public:
    DeepFolder(const std::filesystem::path& base, std::size_t length)
    {
        std::filesystem::path at = base;
        for (int i = 0; at.native().size() < length; ++i) {
            at /= L"level-" + std::to_wstring(i) + L"-" + std::wstring(40, L'd');
            if (m_top.empty())
                m_top = at;
            if (!::CreateDirectoryW(long_form(at).c_str(), nullptr))
                return;
        }
        m_path = at;
    }
    ~DeepFolder() { remove_everything(m_top); }
    DeepFolder(const DeepFolder&) = delete;
    DeepFolder& operator=(const DeepFolder&) = delete;

    // Empty when the chain could not be made.
    const std::filesystem::path& path() const { return m_path; }
    const std::filesystem::path& top() const { return m_top; }

private:
    std::filesystem::path m_top;
    std::filesystem::path m_path;
};

} // namespace qv::test
