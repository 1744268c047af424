// The update's installer step on Windows with real installers made by Debian's tools at
// build time: an exe from makensis and a package from wixl, each started the way the
// updater starts them. Each test checks that the installer really ran: the files it
// installs appear.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "update/installer.hpp"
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

update::InstallerInput input_for(const test::TempFolder& folder, std::vector<fs::path> files)
{
    update::InstallerInput input;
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

    auto outcome = update::run_installer(input_for(folder, {readme, installer}));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, update::InstallerOutcome::StartedFromFolder);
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
    auto outcome = update::run_installer(input_for(folder, {package}));
    ::_putenv_s("SYSTEMROOT", systemroot.c_str());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, update::InstallerOutcome::StartedFromFolder);
    EXPECT_TRUE(test::eventually([&] { return read_all(marker) == "installed by the msi installer\n"; },
                                 install_patience));
    EXPECT_EQ(msiexec({"/x", os::path_to_utf8(package_source), "/qn"}), 0);
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(marker); }, 30s));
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

    auto outcome = update::run_installer(input);
    ASSERT_TRUE(outcome) << outcome.error();
    if (task_answers) {
        // The task runs the package from beside the temporary folder, named after the
        // program. (Wine's schtasks answers success to both calls without a task.)
        EXPECT_EQ(*outcome, update::InstallerOutcome::Started);
        EXPECT_TRUE(fs::exists(folder.path() / "Quorvale.msi"));
        EXPECT_FALSE(fs::exists(package));
    } else {
        // No task: the package is installed as without one.
        EXPECT_EQ(*outcome, update::InstallerOutcome::StartedFromFolder);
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
    auto outcome = update::run_installer(input_for(folder, {fake}));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "installer failed to start");
}

TEST(InstallerWin32, ArchiveWithoutInstallerInstallsNothing)
{
    test::TempFolder folder;
    auto readme = folder.path() / "readme.txt";
    std::ofstream(readme) << "text";
    auto outcome = update::run_installer(input_for(folder, {readme, folder.path() / "Quorvale.exe.sig"}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, update::InstallerOutcome::NothingToInstall);
}

} // namespace
