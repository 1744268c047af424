// Stands in for powershell.exe in the installer step's tests (wine's own runs nothing and
// tells nothing): writes its command line and its whole environment, UTF-8, each ended
// by a NUL, to "call.txt" beside itself, then ends with 0. Its working folder goes into
// "folder.txt" first, so a reader that sees call.txt finds both.

#include <cstdio>
#include <cwchar>
#include <string>

#include <windows.h>

namespace {

std::string utf8(const wchar_t* text, std::size_t length)
{
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

// Written under another name and renamed, so a reader never sees half of it.
int write_whole(const std::wstring& path, const std::string& text)
{
    std::wstring partial = path + L".partial";
    FILE* out = ::_wfopen(partial.c_str(), L"wb");
    if (!out)
        return 3;
    bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written)
        return 4;
    return ::MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}

} // namespace

int main()
{
    std::wstring record(MAX_PATH, L'\0');
    DWORD length = ::GetModuleFileNameW(nullptr, record.data(), static_cast<DWORD>(record.size()));
    if (length == 0 || length >= record.size())
        return 2;
    record.resize(length);
    record.replace(record.find_last_of(L'\\') + 1, std::wstring::npos, L"call.txt");

    const wchar_t* line = ::GetCommandLineW();
    std::string text = utf8(line, std::wcslen(line)) + '\0';
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1)
        text += utf8(entry, std::wcslen(entry)) + '\0';
    ::FreeEnvironmentStringsW(block);

    std::wstring folder(32768, L'\0');
    DWORD folder_length = ::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (folder_length == 0 || folder_length >= folder.size())
        return 6;
    std::wstring folder_record = record.substr(0, record.find_last_of(L'\\') + 1) + L"folder.txt";
    if (int failed = write_whole(folder_record, utf8(folder.data(), folder_length)))
        return failed;
    return write_whole(record, text);
}
