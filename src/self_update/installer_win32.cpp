#include "self_update/installer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <optional>
#include <system_error>

#include <windows.h>
#include <shellapi.h>

#include "log/log.hpp"
#include "os/path.hpp"
#include "self_update/windows_installer.hpp"

namespace qv::self_update {
namespace {

constexpr std::string_view target = "qv::update";

// The configured mode and extra installer arguments.
constexpr auto install_mode = windows::InstallMode::Passive;
const std::vector<std::string> extra_installer_args;

std::wstring wide(const std::string& text) { return os::path_from_utf8(text).native(); }

std::string last_error_text()
{
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : m_handle(handle) {}
    ~OwnedHandle()
    {
        if (m_handle)
            ::CloseHandle(m_handle);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

// The system's own tools are taken from the system folder, never from a folder the
// search would try first (the program's own, the current one).
std::wstring program_file(const std::string& program)
{
    if (program.find_first_of("\\/") != std::string::npos)
        return wide(program);
    wchar_t system[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return wide(program);
    std::wstring path(system, length);
    path += L'\\';
    path += wide(program);
    if (path.size() < 4 || _wcsicmp(path.c_str() + path.size() - 4, L".exe") != 0)
        path += L".exe";
    return path;
}

struct FreeEnvironmentStrings_ {
    void operator()(wchar_t* block) const { ::FreeEnvironmentStringsW(block); }
};

std::wstring_view variable_name(std::wstring_view entry)
{
    // Names such as "=C:" (a drive's current folder) begin with "=".
    return entry.substr(0, entry.find(L'=', 1));
}

bool name_less(std::wstring_view a, std::wstring_view b)
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE)
        == CSTR_LESS_THAN;
}

bool name_equal(std::wstring_view a, std::wstring_view b)
{
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE)
        == CSTR_EQUAL;
}

// This process's environment with `added` set in it, as the block CreateProcessW takes:
// "NAME=value" entries each ended by a NUL, an empty one last, sorted by name without
// regard to case as Windows keeps them.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& added)
{
    std::vector<std::wstring> entries;
    for (const auto& [name, value] : added)
        entries.push_back(wide(name) + L'=' + wide(value));
    std::unique_ptr<wchar_t, FreeEnvironmentStrings_> current(::GetEnvironmentStringsW());
    for (const wchar_t* entry = current.get(); entry && *entry; entry += std::wcslen(entry) + 1) {
        std::wstring_view name = variable_name(entry);
        bool replaced = std::any_of(added.begin(), added.end(),
                                    [&](const auto& variable) { return name_equal(name, wide(variable.first)); });
        if (!replaced)
            entries.emplace_back(entry);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return name_less(variable_name(a), variable_name(b));
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

enum class Wait { No, ForExit };

// Starts the call. With Wait::ForExit, the program's exit code; otherwise 0 once it runs.
std::expected<DWORD, std::string> start(const windows::ProgramCall& call, Wait wait, DWORD flags)
{
    std::wstring application = program_file(call.program);
    std::wstring line = wide(windows::command_line(call));
    std::wstring block;
    if (!call.environment.empty())
        block = environment_block(call.environment);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, flags | CREATE_UNICODE_ENVIRONMENT,
                          block.empty() ? nullptr : block.data(), nullptr, &startup, &process))
        return std::unexpected(call.program + ": " + last_error_text());
    OwnedHandle process_handle(process.hProcess);
    OwnedHandle thread_handle(process.hThread);
    if (wait == Wait::No)
        return DWORD{0};
    DWORD code = 1;
    if (::WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0
        || !::GetExitCodeProcess(process.hProcess, &code))
        return std::unexpected(call.program + ": " + last_error_text());
    return code;
}

// An exe installer goes through the shell, which asks for elevation when its manifest
// wants it (CreateProcessW would refuse such a program).
std::expected<void, std::string> start_exe(const std::filesystem::path& installer, const std::vector<std::string>& args)
{
    std::wstring parameters = wide(windows::argument_line(args));
    std::wstring file = installer.native();
    std::wstring folder = installer.parent_path().native();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info))
        return std::unexpected(last_error_text());
    if (info.hProcess)
        ::CloseHandle(info.hProcess);
    return {};
}

std::expected<InstallerOutcome, std::string> install_msi(const std::filesystem::path& unpacked,
                                                         const InstallerInput& input)
{
    std::filesystem::path package = unpacked;
    const std::string program_name = os::path_to_utf8(input.program.filename());
    if (input.with_elevated_task) {
        std::string task = windows::elevated_task_name(program_name);
        auto query = start(windows::task_query_call(task), Wait::ForExit, CREATE_NO_WINDOW);
        if (query && *query == 0) {
            auto moved = os::path_from_utf8(
                windows::elevated_package_path(os::path_to_utf8(input.unpack_folder), program_name));
            if (!::MoveFileExW(os::native_path(package).c_str(), os::native_path(moved).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
                log::error(target, "cannot move the update package: " + last_error_text());
                return std::unexpected(std::string("Unable to move update MSI"));
            }
            package = moved;
            auto run = start(windows::task_run_call(task), Wait::ForExit, CREATE_NO_WINDOW);
            if (!run) {
                log::error(target, "cannot run the updater task: " + run.error());
                return std::unexpected(std::string("failed to start updater task"));
            }
            if (*run == 0) {
                log::info(target, "started the elevated task '" + task + "'");
                return InstallerOutcome::Started;
            }
            log::warn(target, "the elevated task '" + task + "' did not run; installing directly");
        }
    }

    std::string package_text = os::path_to_utf8(package);
    // msiexec must not meet this process's files in use: the script waits for it to end.
    windows::AroundInstall around;
    around.launcher_pid = ::GetCurrentProcessId();
    if (!input.exit_code_file.empty())
        around.exit_code_file = os::path_to_utf8(input.exit_code_file);
    auto powershell = start(windows::msi_powershell_call(environment("SYSTEMROOT"), package_text, install_mode,
                                                         extra_installer_args, os::path_to_utf8(input.program), around),
                            Wait::No, CREATE_NO_WINDOW);
    if (powershell) {
        log::info(target, "started the update package '" + package_text + "' through PowerShell");
        return InstallerOutcome::StartedFromFolder;
    }
    log::warn(target, "cannot start PowerShell (" + powershell.error() + "); starting msiexec directly");
    auto msiexec = start(windows::msiexec_call(package_text, install_mode, extra_installer_args), Wait::No, 0);
    if (!msiexec) {
        log::error(target, "cannot start msiexec: " + msiexec.error());
        return std::unexpected(std::string("installer failed to start"));
    }
    log::info(target, "started msiexec for the update package '" + package_text + "'");
    return InstallerOutcome::StartedFromFolder;
}

} // namespace

std::string_view update_target() { return "windows"; }

std::string_view update_arch() { return "x86_64"; }

std::expected<std::filesystem::path, std::string> running_program()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::unexpected("cannot find the running program: " + last_error_text());
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);
    }
}

// The installer runs from the unpack folder after this process has ended.
bool installer_leaves_folders() { return true; }

bool installer_finishes_after_exit() { return true; }

std::expected<InstallerOutcome, std::string> run_installer(const InstallerInput& input)
{
    std::vector<std::string> names;
    names.reserve(input.files.size());
    for (const auto& file : input.files)
        names.push_back(os::path_to_utf8(file));
    auto found = windows::find_installer(names);
    if (!found)
        return InstallerOutcome::NothingToInstall;
    const auto& file = input.files[static_cast<std::size_t>(
        std::find(names.begin(), names.end(), found->path) - names.begin())];
    if (found->kind == windows::InstallerKind::Msi)
        return install_msi(file, input);

    auto call = windows::exe_call(found->path, install_mode, extra_installer_args);
    if (auto started = start_exe(file, call.args); !started) {
        log::error(target, "cannot start '" + found->path + "': " + started.error());
        return std::unexpected(std::string("installer failed to start"));
    }
    log::info(target, "started the installer '" + found->path + "'");
    return InstallerOutcome::StartedFromFolder;
}

void remove_leftover_copies(const std::filesystem::path&) {}

} // namespace qv::self_update
