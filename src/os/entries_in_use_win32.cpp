// What stands in a folder's way of removal, and whose an entry is.
#include "os/entries.hpp"

#include <memory>
#include <vector>

#include <windows.h>
#include <aclapi.h>

#include "os/handle.hpp"
#include "os/path.hpp"
#include "os/win32/native.hpp"

namespace qv::os {
namespace fs = std::filesystem;

namespace {

struct LocalFree_ {
    void operator()(void* p) const { ::LocalFree(p); }
};

// Opens each file below `folder` for deletion, sharing nothing, into `held`. A file that
// another process has open refuses with a sharing violation. A running program or a
// loaded library is held by no handle, only by its image, which lets a deletion-only open
// through but refuses writing. Links are opened themselves, never entered.
std::expected<void, std::error_code> open_all_for_deletion(const std::wstring& folder, std::vector<Handle>& held)
{
    auto entries = win32::list_folder(folder);
    if (!entries)
        return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        std::wstring path = win32::joined(folder, entry.name);
        if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            if (auto opened = open_all_for_deletion(path, held); !opened)
                return opened;
            continue;
        }
        bool link = entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT;
        auto open = [&](DWORD access) {
            return ::CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        };
        HANDLE file = open(link ? DELETE : DELETE | FILE_WRITE_DATA);
        // A read-only file refuses writing to anyone; removal clears the attribute first.
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED
            && (entry.attributes & FILE_ATTRIBUTE_READONLY))
            file = open(DELETE);
        if (file == INVALID_HANDLE_VALUE)
            return std::unexpected(win32::last_error());
        held.emplace_back(reinterpret_cast<NativeHandle>(file));
    }
    return {};
}

} // namespace

std::expected<void, std::error_code> remove_tree_unless_in_use(const fs::path& path)
{
    {
        std::vector<Handle> held;
        if (auto opened = open_all_for_deletion(native_path(path).native(), held); !opened)
            return opened;
    }
    return remove_tree(path);
}

std::expected<bool, std::error_code> owned_by_current_user(const fs::path& path)
{
    HANDLE entry = ::CreateFileW(native_path(path).c_str(), READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entry == INVALID_HANDLE_VALUE)
        return std::unexpected(win32::last_error());
    Handle held(reinterpret_cast<NativeHandle>(entry));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (DWORD code = ::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                       nullptr, &raw);
        code != ERROR_SUCCESS)
        return std::unexpected(win32::error_from(code));
    std::unique_ptr<void, LocalFree_> descriptor(raw);

    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::unexpected(win32::last_error());
    Handle owned_token(reinterpret_cast<NativeHandle>(token));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<std::byte[]> user(new std::byte[size]);
    if (!::GetTokenInformation(token, TokenUser, user.get(), size, &size))
        return std::unexpected(win32::last_error());
    return owner && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid);
}

} // namespace qv::os
