// The update's installer step on Windows with real installers made by Debian's tools at
// build time: an exe from makensis and a package from wixl, each started the way the
// updater starts them. Each test checks that the installer really ran: the files it
// installs appear.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <aclapi.h>
#include <shellapi.h>
#include <sddl.h>

#include "log/log_sinks.hpp"
#include "os/folders.hpp"
#include "os/win32/folder_access.hpp"
#include "text/ascii.hpp"
#include "self_update/installer.hpp"
#include "self_update/unpack.hpp"
#include "self_update/windows_installer.hpp"
#include "win32_process.hpp"

using namespace qv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path fixtures = os::path_from_utf8(QV_INSTALLER_FIXTURES);
// msiexec shows its progress window and takes its time under wine.
constexpr auto install_patience = 120s;

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path program_files()
{
    wchar_t buffer[MAX_PATH];
    DWORD length = ::GetEnvironmentVariableW(L"ProgramW6432", buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        length = ::GetEnvironmentVariableW(L"ProgramFiles", buffer, MAX_PATH);
    return fs::path(std::wstring(buffer, length));
}

self_update::InstallerInput input_for(const test::TempFolder& folder, std::vector<fs::path> files)
{
    self_update::InstallerInput input;
    input.files = std::move(files);
    input.program = folder.path() / "Quorvale.exe";
    input.unpack_folder = folder.path() / "unpacked";
    return input;
}

TEST(InstallerWin32, ExeInstallerRuns)
{
    test::TempFolder folder;
    fs::create_directory(folder.path() / "unpacked");
    auto readme = folder.path() / "unpacked" / "readme.txt";
    std::ofstream(readme) << "not an installer";
    auto installer = folder.path() / "unpacked" / "Quorvale Setup 1.0.1.exe";
    fs::copy_file(fixtures / "exe-installer.exe", installer);

    auto outcome = self_update::run_installer(input_for(folder, {readme, installer}));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, self_update::InstallerOutcome::StartedFromFolder);
    auto marker = folder.path() / "unpacked" / "installed-by-exe.txt";
    ASSERT_TRUE(test::eventually([&] { return read_all(marker) == "installed by the exe installer"; }, install_patience));
}

// The exit code of a system tool run with `args`.
long system_tool(const char* name, const std::vector<std::string>& args)
{
    wchar_t system[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    fs::path program = fs::path(std::wstring(system, length)) / os::path_from_utf8(name);
    std::vector<std::string> all = {name};
    all.insert(all.end(), args.begin(), args.end());
    auto process = test::Process::start(program, all);
    return process.started() ? process.wait(install_patience) : -2;
}

long msiexec(const std::vector<std::string>& args) { return system_tool("msiexec.exe", args); }

TEST(InstallerWin32, MsiPackageIsInstalledByMsiexec)
{
    // What an earlier run may have left installed goes first.
    const auto package_source = fixtures / "msi-installer.msi";
    msiexec({"/x", os::path_to_utf8(package_source), "/qn"});
    const auto marker = program_files() / L"Quorvale Installer Test" / L"installed-by-msi.txt";
    ASSERT_FALSE(fs::exists(marker));

    test::TempFolder folder;
    fs::create_directory(folder.path() / "unpacked");
    auto package = folder.path() / "unpacked" / "Quorvale 1.0.1.msi";
    fs::copy_file(package_source, package);

    // Without PowerShell, msiexec itself installs the package. Wine's powershell.exe is a
    // stub that runs nothing, so the test takes PowerShell away: the installer step looks
    // for it under SYSTEMROOT.
    std::string systemroot = std::getenv("SYSTEMROOT") ? std::getenv("SYSTEMROOT") : "";
    ASSERT_EQ(::_putenv_s("SYSTEMROOT", os::path_to_utf8(folder.path()).c_str()), 0);
    auto outcome = self_update::run_installer(input_for(folder, {package}));
    ::_putenv_s("SYSTEMROOT", systemroot.c_str());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, self_update::InstallerOutcome::StartedFromFolder);
    EXPECT_TRUE(test::eventually([&] { return read_all(marker) == "installed by the msi installer\n"; },
                                 install_patience));
    EXPECT_EQ(msiexec({"/x", os::path_to_utf8(package_source), "/qn"}), 0);
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(marker); }, 30s));
}

std::wstring wide(const std::string& text) { return os::path_from_utf8(text).native(); }
std::string narrow(const std::wstring& text) { return os::path_to_utf8(fs::path(text)); }

std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    return parts;
}

// Sets a variable of this process's own environment, and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const std::wstring& value) : m_name(name)
    {
        std::wstring old(32767, L'\0');
        DWORD length = ::GetEnvironmentVariableW(name, old.data(), static_cast<DWORD>(old.size()));
        if (length > 0 && length < old.size())
            m_old = old.substr(0, length);
        ::_wputenv_s(name, value.c_str());
    }
    ~ScopedVariable() { ::_wputenv_s(m_name, m_old ? m_old->c_str() : L""); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const wchar_t* m_name;
    std::optional<std::wstring> m_old;
};

// The PowerShell route as the launcher takes it, with a stand-in powershell.exe that
// records how it was started: the arguments arrive unchanged, and the paths only in the
// variables, which replace any of the same name (Windows ignores a name's case) while the
// rest of the environment is inherited; the launcher's process id comes too, for the
// script to wait for its end.
TEST(InstallerWin32, PowerShellGetsTheScriptAndThePathsInItsEnvironment)
{
    test::TempFolder folder;
    const auto systemroot = folder.path() / "Windows";
    const auto powershell_folder = systemroot / "System32" / "WindowsPowerShell" / "v1.0";
    fs::create_directories(powershell_folder);
    fs::copy_file(os::path_from_utf8(QV_POWERSHELL_STANDIN), powershell_folder / "powershell.exe");
    const auto unpacked = folder.path() / os::path_from_utf8("unpacked O’Brien $x `n é");
    fs::create_directory(unpacked);
    const auto package = unpacked / "Quorvale 1.0.1.msi";
    fs::copy_file(fixtures / "msi-installer.msi", package);

    ScopedVariable root(L"SYSTEMROOT", systemroot.native());
    ScopedVariable stale(L"qv_update_relaunch", L"stale");
    ScopedVariable inherited(L"QV_TEST_INHERITED", L"kept ’ é");
    auto input = input_for(folder, {package});
    input.program = folder.path() / os::path_from_utf8("Program Files ’$x") / "Quorvale.exe";
    auto outcome = self_update::run_installer(input);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, self_update::InstallerOutcome::StartedFromFolder);

    const auto record = powershell_folder / "call.txt";
    ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }, 60s));
    auto recorded = split_nul(read_all(record));
    ASSERT_FALSE(recorded.empty());

    auto expected = self_update::windows::msi_powershell_call(os::path_to_utf8(systemroot), os::path_to_utf8(package),
                                                         self_update::windows::InstallMode::Passive, {},
                                                         os::path_to_utf8(input.program),
                                                         {.launcher_pid = ::GetCurrentProcessId()});
    int count = 0;
    std::unique_ptr<LPWSTR, decltype(&::LocalFree)> argv(::CommandLineToArgvW(wide(recorded[0]).c_str(), &count),
                                                         &::LocalFree);
    ASSERT_TRUE(argv);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i)
        args.push_back(narrow(argv.get()[i]));
    EXPECT_EQ(args, expected.args);

    auto values_of = [&](std::string_view name) {
        std::vector<std::string> values;
        for (std::size_t i = 1; i < recorded.size(); ++i) {
            auto separator = recorded[i].find('=', 1);
            if (text::ascii_iequals(std::string_view(recorded[i]).substr(0, separator), name))
                values.push_back(recorded[i].substr(separator + 1));
        }
        return values;
    };
    for (const auto& [name, value] : expected.environment)
        EXPECT_EQ(values_of(name), std::vector<std::string>{value}) << name;
    EXPECT_EQ(values_of("QV_TEST_INHERITED"), std::vector<std::string>{"kept ’ é"});
}

struct Grant {
    std::string trustee; // a SID as text
    DWORD rights;
    bool operator==(const Grant&) const = default;
};

void PrintTo(const Grant& grant, std::ostream* out)
{
    char rights[16];
    std::snprintf(rights, sizeof rights, "0x%lx", static_cast<unsigned long>(grant.rights));
    *out << grant.trustee << " " << rights;
}

std::string sid_text(PSID sid)
{
    LPWSTR raw = nullptr;
    if (!::ConvertSidToStringSidW(sid, &raw))
        return "<unreadable SID>";
    std::unique_ptr<wchar_t, decltype(&::LocalFree)> text(raw, &::LocalFree);
    return narrow(text.get());
}

std::string current_user()
{
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    bool read = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    return read ? sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) : "<no user>";
}

struct Access {
    std::vector<Grant> grants;   // allowed, in the list's order
    bool only_grants = true;     // no denied or other entries
    bool inheritable = true;     // each entry is passed on to files and folders inside
    bool protected_list = false; // nothing comes from the parent
};

Access access_in(PSECURITY_DESCRIPTOR descriptor, PACL dacl)
{
    Access access;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(descriptor, &control, &revision))
        access.protected_list = (control & SE_DACL_PROTECTED) != 0;
    ULONG count = 0;
    PEXPLICIT_ACCESS_W entries = nullptr;
    EXPECT_EQ(::GetExplicitEntriesFromAclW(dacl, &count, &entries), DWORD{ERROR_SUCCESS});
    std::unique_ptr<void, decltype(&::LocalFree)> owned(entries, &::LocalFree);
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_W& entry = entries[i];
        if (entry.grfAccessMode != GRANT_ACCESS && entry.grfAccessMode != SET_ACCESS)
            access.only_grants = false;
        if ((entry.grfInheritance & SUB_CONTAINERS_AND_OBJECTS_INHERIT) != SUB_CONTAINERS_AND_OBJECTS_INHERIT)
            access.inheritable = false;
        std::string trustee = entry.Trustee.TrusteeForm == TRUSTEE_IS_SID
            ? sid_text(reinterpret_cast<PSID>(entry.Trustee.ptstrName))
            : "<trustee by name>";
        access.grants.push_back({trustee, entry.grfAccessPermissions});
    }
    return access;
}

// What a descriptor in SDDL grants, as Windows reads it.
Access access_of(const std::wstring& sddl)
{
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr)) {
        ADD_FAILURE() << "not a descriptor: " << narrow(sddl);
        return {};
    }
    std::unique_ptr<void, decltype(&::LocalFree)> descriptor(raw, &::LocalFree);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted) || !present || !dacl) {
        ADD_FAILURE() << "no access list: " << narrow(sddl);
        return {};
    }
    return access_in(raw, dacl);
}

// What the access list of `path` grants, read back from the file system.
Access access_of(const fs::path& path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    DWORD failed = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &raw);
    if (failed != ERROR_SUCCESS) {
        ADD_FAILURE() << "cannot read the access list of " << path << ": " << failed;
        return {};
    }
    std::unique_ptr<void, decltype(&::LocalFree)> descriptor(raw, &::LocalFree);
    return access_in(raw, dacl);
}

constexpr DWORD full_control = FILE_ALL_ACCESS;
constexpr DWORD read_and_execute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
const std::string system_account = "S-1-5-18";
const std::string administrators = "S-1-5-32-544";

// The descriptor a private folder is made with, as Windows reads it: for the update's
// folder the user has full control, SYSTEM and the Administrators group read and execute
// (the Installer service reads the package as SYSTEM), nobody else anything; inherited
// by what is unpacked into it, nothing from the parent. A plain one is the user's alone.
TEST(InstallerWin32, PrivateFolderDescriptors)
{
    const std::string user = current_user();
    auto update = access_of(os::win32::private_folder_descriptor(os::FolderReaders::OwnerAndSystem));
    EXPECT_EQ(update.grants, (std::vector<Grant>{{user, full_control},
                                                 {system_account, read_and_execute},
                                                 {administrators, read_and_execute}}));
    EXPECT_TRUE(update.only_grants);
    EXPECT_TRUE(update.inheritable);
    EXPECT_TRUE(update.protected_list);

    auto plain = access_of(os::win32::private_folder_descriptor(os::FolderReaders::Owner));
    EXPECT_EQ(plain.grants, (std::vector<Grant>{{user, full_control}}));
    EXPECT_TRUE(plain.inheritable);
    EXPECT_TRUE(plain.protected_list);
}

// The update's folder, read back. Wine keeps no access list: it answers with one made
// from the Unix mode (the user and SYSTEM for the owner's bits, Everyone for the
// others'), so what it can show is that nobody else got in, which a folder made without
// the descriptor fails (Everyone may read it). For the same reason the files inside are
// not checked here: wine makes them from the umask, not by inheritance.
TEST(InstallerWin32, UpdateFolderIsClosedToOtherUsers)
{
    const std::vector<std::string> allowed = {current_user(), system_account, administrators};
    test::TempFolder parent;
    auto update = self_update::TempFolder::create(parent.path());
    ASSERT_TRUE(update) << update.error();
    auto access = access_of(update->path());
    EXPECT_FALSE(access.grants.empty());
    for (const auto& grant : access.grants) {
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), grant.trustee), allowed.end())
            << testing::PrintToString(grant);
    }
}

// Folders that earlier runs' installers left in the temporary folder: a free one goes at
// the next start, one whose package another process still reads stays whole and the log
// says why, and names or links not made by the update are left alone.
TEST(InstallerWin32, EarlierUpdateFoldersGoUnlessInUse)
{
    test::TempFolder parent;
    auto make = [&](const char* name) {
        fs::path folder = parent.path() / name;
        fs::create_directories(folder / "package");
        std::ofstream(folder / "package" / "Quorvale 1.0.1.msi") << "package";
        std::ofstream(folder / "notes.txt") << "notes";
        return folder;
    };
    fs::path free = make("qv-update-Free01");
    fs::path busy = make("qv-update-Busy01");
    fs::path unlike = make("qv-update-longer01");
    fs::path outside = make("outside");
    std::error_code no_link;
    fs::create_directory_symlink(outside, parent.path() / "qv-update-Link01", no_link);

    auto held_path = parent.path() / "holder.out";
    auto log_path = parent.path() / "log.txt";
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE held_out = ::CreateFileW(held_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(held_out, INVALID_HANDLE_VALUE);
        auto holder = test::Process::start(os::path_from_utf8(QV_FILE_HOLDER),
                                           {QV_FILE_HOLDER, os::path_to_utf8(busy / "package" / "Quorvale 1.0.1.msi")},
                                           {}, held_out);
        ::CloseHandle(held_out);
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(test::eventually([&] { return read_all(held_path) == "held"; }, 60s)) << holder.wait(0ms);

        HANDLE log_file = ::CreateFileW(log_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                                        nullptr);
        ASSERT_NE(log_file, INVALID_HANDLE_VALUE);
        log::set_sinks({reinterpret_cast<os::NativeHandle>(log_file)});
        self_update::remove_earlier_folders(parent.path());
        log::set_sinks({reinterpret_cast<os::NativeHandle>(::GetStdHandle(STD_ERROR_HANDLE))});
        ::CloseHandle(log_file);

        EXPECT_FALSE(fs::exists(free));
        // Nothing of the busy one went, not even its free file.
        EXPECT_EQ(read_all(busy / "notes.txt"), "notes");
        EXPECT_EQ(read_all(busy / "package" / "Quorvale 1.0.1.msi"), "package");
        EXPECT_TRUE(fs::exists(unlike / "notes.txt"));
        EXPECT_EQ(read_all(outside / "package" / "Quorvale 1.0.1.msi"), "package");
        if (!no_link) {
            EXPECT_TRUE(fs::is_symlink(parent.path() / "qv-update-Link01"));
        }
        // The log writes each backslash of a message doubled.
        auto logged = [](const fs::path& path) {
            std::string text;
            for (char c : os::path_to_utf8(path))
                text += c == '\\' ? std::string("\\\\") : std::string(1, c);
            return text;
        };
        std::string log = read_all(log_path);
        EXPECT_NE(log.find("[INFO][qv::update] removed an earlier update folder, " + logged(free) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[INFO][qv::update] an earlier update folder stays, " + logged(busy) + ": "),
                  std::string::npos)
            << log;
        holder.kill();
        EXPECT_EQ(holder.wait(30s), 9);
    }
    // Once its reader has ended, the next start removes it.
    self_update::remove_earlier_folders(parent.path());
    EXPECT_FALSE(fs::exists(busy));
    EXPECT_TRUE(fs::exists(unlike));
}

// An installer that still runs from an earlier update folder holds no handle to its
// program, only the program's image, which a deletion-only open does not see: its folder
// stays, while the same program unused goes.
TEST(InstallerWin32, AnEarlierUpdateFolderWhoseProgramRunsStays)
{
    test::TempFolder parent;
    auto make = [&](const char* name) {
        fs::path folder = parent.path() / name;
        fs::create_directories(folder / "package");
        fs::copy_file(os::path_from_utf8(QV_FILE_HOLDER), folder / "package" / "Quorvale Setup 1.0.1.exe");
        std::ofstream(folder / "notes.txt") << "notes";
        return folder;
    };
    fs::path running = make("qv-update-Run001");
    fs::path unused = make("qv-update-Idle01");
    auto outside = parent.path() / "outside.txt";
    std::ofstream(outside) << "outside";
    auto held_path = parent.path() / "holder.out";
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE held_out = ::CreateFileW(held_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(held_out, INVALID_HANDLE_VALUE);
        // The program holds a file outside the folder: inside, only its image is in use.
        auto program = running / "package" / "Quorvale Setup 1.0.1.exe";
        auto holder = test::Process::start(program, {os::path_to_utf8(program), os::path_to_utf8(outside)}, {},
                                           held_out);
        ::CloseHandle(held_out);
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(test::eventually([&] { return read_all(held_path) == "held"; }, 60s)) << holder.wait(0ms);

        self_update::remove_earlier_folders(parent.path());
        EXPECT_FALSE(fs::exists(unused));
        EXPECT_EQ(read_all(running / "notes.txt"), "notes");
        EXPECT_TRUE(fs::exists(running / "package" / "Quorvale Setup 1.0.1.exe"));
        holder.kill();
        EXPECT_EQ(holder.wait(30s), 9);
    }
    self_update::remove_earlier_folders(parent.path());
    EXPECT_FALSE(fs::exists(running));
}

TEST(InstallerWin32, MsiWithTheElevatedTask)
{
    test::TempFolder folder;
    fs::create_directory(folder.path() / "unpacked");
    auto package = folder.path() / "unpacked" / "Quorvale 1.0.1.msi";
    fs::copy_file(fixtures / "msi-installer.msi", package);
    auto input = input_for(folder, {package});
    input.with_elevated_task = true;
    const std::string task = "Update Quorvale - Skip UAC";
    bool task_answers = system_tool("schtasks.exe", {"/QUERY", "/TN", task}) == 0;

    auto outcome = self_update::run_installer(input);
    ASSERT_TRUE(outcome) << outcome.error();
    if (task_answers) {
        // The task runs the package from beside the temporary folder, named after the
        // program. (Wine's schtasks answers success to both calls without a task.)
        EXPECT_EQ(*outcome, self_update::InstallerOutcome::Started);
        EXPECT_TRUE(fs::exists(folder.path() / "Quorvale.msi"));
        EXPECT_FALSE(fs::exists(package));
    } else {
        // No task: the package is installed as without one.
        EXPECT_EQ(*outcome, self_update::InstallerOutcome::StartedFromFolder);
        const auto marker = program_files() / L"Quorvale Installer Test" / L"installed-by-msi.txt";
        EXPECT_TRUE(test::eventually([&] { return fs::exists(marker); }, install_patience));
        msiexec({"/x", os::path_to_utf8(fixtures / "msi-installer.msi"), "/qn"});
    }
}

TEST(InstallerWin32, InstallerThatCannotStartIsReported)
{
    test::TempFolder folder;
    fs::create_directory(folder.path() / "unpacked");
    auto fake = folder.path() / "unpacked" / "setup.exe";
    std::ofstream(fake, std::ios::binary) << "this is no program";
    auto outcome = self_update::run_installer(input_for(folder, {fake}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "installer failed to start");
}

TEST(InstallerWin32, ArchiveWithoutInstallerInstallsNothing)
{
    test::TempFolder folder;
    auto readme = folder.path() / "readme.txt";
    std::ofstream(readme) << "text";
    auto outcome = self_update::run_installer(input_for(folder, {readme, folder.path() / "Quorvale.exe.sig"}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, self_update::InstallerOutcome::NothingToInstall);
}

} // namespace
