// The Windows installer step's programs and arguments, character for character.

#include <gtest/gtest.h>

#include "update/windows_installer.hpp"

using namespace qv::update::windows;

namespace {

using Args = std::vector<std::string>;

TEST(UpdateWindows, FindsTheFirstExeOrMsi)
{
    auto found = find_installer({R"(C:\t\readme.txt)", R"(C:\t\sub.exe\notes)", R"(C:\t\Setup.MSI)", R"(C:\t\a.exe)"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, R"(C:\t\Setup.MSI)");
    EXPECT_EQ(found->kind, InstallerKind::Msi);
    EXPECT_EQ(find_installer({"a.msix", "b.exe"})->kind, InstallerKind::Exe);
    EXPECT_FALSE(find_installer({"readme.txt", "exe", "tool.exe.txt"}));
}

TEST(UpdateWindows, ExeTakesArgumentsOnlyWhenQuiet)
{
    EXPECT_EQ(exe_call(R"(C:\T\qv-update-1\Setup.exe)", InstallMode::Passive, {}),
              (ProgramCall{R"(C:\T\qv-update-1\Setup.exe)", {}}));
    EXPECT_EQ(exe_call("Setup.exe", InstallMode::Quiet, {"/D=C:\\Q"}), (ProgramCall{"Setup.exe", {"/S", "/D=C:\\Q"}}));
}

TEST(UpdateWindows, ElevatedTask)
{
    EXPECT_EQ(elevated_task_name("Quorvale.exe"), "Update Quorvale - Skip UAC");
    EXPECT_EQ(elevated_task_name("Quorvale.EXE"), "Update Quorvale - Skip UAC");
    EXPECT_EQ(elevated_task_name("Quorvale"), "Update Quorvale - Skip UAC");
    EXPECT_EQ(task_query_call("Update Quorvale - Skip UAC"),
              (ProgramCall{"schtasks", {"/QUERY", "/TN", "Update Quorvale - Skip UAC"}}));
    EXPECT_EQ(task_run_call("Update Quorvale - Skip UAC"),
              (ProgramCall{"schtasks", {"/RUN", "/TN", "Update Quorvale - Skip UAC"}}));
    EXPECT_EQ(elevated_package_path(R"(C:\Users\p\AppData\Local\Temp\qv-update-ab12)", "Quorvale.exe"),
              R"(C:\Users\p\AppData\Local\Temp\Quorvale.msi)");
    EXPECT_EQ(elevated_package_path(R"(C:\Users\p\AppData\Local\Temp\qv-update-ab12\)", "Quorvale.exe"),
              R"(C:\Users\p\AppData\Local\Temp\Quorvale.msi)");
}

TEST(UpdateWindows, MsiThroughPowerShell)
{
    const std::string package = R"(C:\Users\p\AppData\Local\Temp\qv-update-ab12\Quorvale 1.0.1.msi)";
    const std::string launcher = R"(C:\Program Files\Quorvale\Quorvale.exe)";
    auto call = msi_powershell_call(std::string(R"(C:\WINDOWS)"), package, InstallMode::Passive, {}, launcher);
    EXPECT_EQ(call.program, R"(C:\WINDOWS\System32\WindowsPowerShell\v1.0\powershell.exe)");
    EXPECT_EQ(call.args, (Args{"-NoProfile", "-windowstyle", "hidden", "Start-Process", "-Wait", "-FilePath",
                               R"($env:SYSTEMROOT\System32\msiexec.exe)", "-ArgumentList", "/i,",
                               R"("""C:\Users\p\AppData\Local\Temp\qv-update-ab12\Quorvale 1.0.1.msi""")",
                               ", /passive, /promptrestart;", "Start-Process",
                               R"(C:\Program Files\Quorvale\Quorvale.exe)"}));

    // Without SYSTEMROOT the program is found on the search path; the arguments stay.
    auto bare = msi_powershell_call(std::nullopt, package, InstallMode::Passive, {}, launcher);
    EXPECT_EQ(bare.program, "powershell.exe");
    EXPECT_EQ(bare.args, call.args);

    // Other modes and extra arguments share the one joined argument.
    auto quiet = msi_powershell_call(std::nullopt, package, InstallMode::Quiet, {"/norestart", "A=1"}, launcher);
    EXPECT_EQ(quiet.args[10], ", /quiet, /norestart, A=1, /promptrestart;");
    EXPECT_EQ(msi_powershell_call(std::nullopt, package, InstallMode::BasicUi, {}, launcher).args[10],
              ", /qb, /promptrestart;");
}

TEST(UpdateWindows, MsiexecWhenPowerShellCannotStart)
{
    EXPECT_EQ(msiexec_call(R"(C:\T\q.msi)", InstallMode::Passive, {}),
              (ProgramCall{"msiexec.exe", {"/i", R"(C:\T\q.msi)", "/passive", "/promptrestart"}}));
}

// What a Windows program's start-up code reads back from each quoted argument.
TEST(UpdateWindows, CommandLineQuotesEachArgument)
{
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const Case cases[] = {
        {"/passive", "/passive"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {R"(C:\Program Files\Q\)", R"("C:\Program Files\Q\\")"},
        {R"(C:\dir\file)", R"(C:\dir\file)"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"("""C:\T\x.msi""")", R"("\"\"\"C:\T\x.msi\"\"\"")"},
        {"a|b", "a|b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(argument_line({c.arg}), c.quoted) << c.arg;
    EXPECT_EQ(command_line({R"(C:\Program Files\Q\setup.exe)", {"/i", "x y"}}),
              R"("C:\Program Files\Q\setup.exe" /i "x y")");
    EXPECT_EQ(command_line({"msiexec.exe", {}}), "msiexec.exe");
}

} // namespace
