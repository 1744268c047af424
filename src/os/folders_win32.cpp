#include "os/folders.hpp"

#include <memory>
#include <random>

#include <windows.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include "os/entries.hpp"
#include "os/path.hpp"
#include "os/win32/folder_access.hpp"
#include "os/win32/native.hpp"

namespace qv::os {
namespace {

using win32::to_utf8;

struct CoTaskMemFree_ {
    void operator()(void* p) const { ::CoTaskMemFree(p); }
};
struct LocalFree_ {
    void operator()(void* p) const { ::LocalFree(p); }
};

std::expected<std::string, std::string> known_folder(const KNOWNFOLDERID& id, const char* what)
{
    PWSTR raw = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    std::unique_ptr<wchar_t, CoTaskMemFree_> path(raw);
    if (FAILED(result) || !path || !*path)
        return std::unexpected(std::string("the ") + what + " folder cannot be determined");
    return to_utf8(path.get());
}

} // namespace

// "D:P(A;OICI;FA;;;<the user's SID>)", and for OwnerAndSystem 0x1200a9 ("Read & execute"
// on Windows' security page) for SY and BA.
std::wstring win32::private_folder_descriptor(FolderReaders readers)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    Handle owned_token(reinterpret_cast<NativeHandle>(token));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<std::byte[]> buffer(new std::byte[size]);
    if (!::GetTokenInformation(token, TokenUser, buffer.get(), size, &size))
        return {};
    LPWSTR raw = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &raw))
        return {};
    std::unique_ptr<wchar_t, LocalFree_> sid(raw);
    std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid.get() + L")";
    if (readers == FolderReaders::OwnerAndSystem)
        sddl += L"(A;OICI;0x1200a9;;;SY)(A;OICI;0x1200a9;;;BA)";
    return sddl;
}

std::expected<std::string, std::string> local_data_dir()
{
    return known_folder(FOLDERID_LocalAppData, "local data");
}

// Windows keeps the single-instance lock in the object namespace; the folder is only
// there for what else wants a private per-user place.
std::expected<std::string, std::string> runtime_dir(const std::string& bundle_identifier)
{
    auto data = local_data_dir();
    if (!data)
        return data;
    std::string dir = *data + "\\" + bundle_identifier + "\\run";
    if (auto made = create_folders(win32::to_wide(dir)); !made)
        return std::unexpected("cannot create '" + dir + "': " + made.error().message());
    return dir;
}

std::expected<std::filesystem::path, std::error_code>
create_private_folder(const std::filesystem::path& parent, std::string_view prefix, FolderReaders readers)
{
    std::wstring sddl = win32::private_folder_descriptor(readers);
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (sddl.empty()
        || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr))
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    std::unique_ptr<void, LocalFree_> descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};

    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 6; ++i)
            name += letters[pick(random)];
        std::filesystem::path folder = parent / win32::to_wide(name);
        if (::CreateDirectoryW(native_path(folder).c_str(), &attributes))
            return folder;
        if (::GetLastError() != ERROR_ALREADY_EXISTS)
            return std::unexpected(win32::last_error());
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

} // namespace qv::os
