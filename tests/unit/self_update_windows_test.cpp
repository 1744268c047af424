// The Windows installer step's programs and arguments, character for character.

#include <gtest/gtest.h>

#include <sodium.h>

#include "self_update/windows_installer.hpp"

using namespace qv::self_update::windows;

namespace {

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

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

// Base64 of UTF-16LE back to the text, for the ASCII scripts the launcher sends.
std::string decode_encoded_command(const std::string& base64)
{
    std::vector<unsigned char> bytes(base64.size());
    std::size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return "<not Base64>";
    std::string text;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        text += bytes[i + 1] == 0 && bytes[i] < 0x80 ? static_cast<char>(bytes[i]) : '?';
    return text;
}

TEST(UpdateWindows, EncodedCommandIsBase64OfUtf16)
{
    // The references come from iconv -t utf-16le | base64.
    EXPECT_EQ(powershell_encoded_command("Write-Output 1"), "VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAxAA==");
    EXPECT_EQ(powershell_encoded_command("ab"), "YQBiAA==");
    EXPECT_EQ(powershell_encoded_command("abc"), "YQBiAGMA");
    EXPECT_EQ(powershell_encoded_command(""), "");
}

TEST(UpdateWindows, MsiThroughPowerShell)
{
    const std::string package = R"(C:\Users\O’Brien $x\AppData\Local\Temp\qv-update-ab12\Quorvale 1.0.1.msi)";
    const std::string launcher = R"(C:\Program Files\Quorvale `n\Quorvale.exe)";
    auto call = msi_powershell_call(std::string(R"(C:\WINDOWS)"), package, InstallMode::Passive, {}, launcher);
    EXPECT_EQ(call.program, R"(C:\WINDOWS\System32\WindowsPowerShell\v1.0\powershell.exe)");
    ASSERT_EQ(call.args.size(), 6u);
    EXPECT_EQ(Args(call.args.begin(), call.args.end() - 1),
              (Args{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand"}));
    EXPECT_EQ(decode_encoded_command(call.args.back()), msi_powershell_script());
    EXPECT_EQ(call.environment, (Env{{"QV_UPDATE_PACKAGE", package},
                                     {"QV_UPDATE_MSIEXEC_ARGS", "/passive /promptrestart"},
                                     {"QV_UPDATE_RELAUNCH", launcher}}));

    // No path text goes into the command: other paths, the same arguments.
    auto other = msi_powershell_call(std::nullopt, R"(D:\a.msi)", InstallMode::Passive, {}, R"(D:\q.exe)");
    EXPECT_EQ(other.program, "powershell.exe");
    EXPECT_EQ(other.args, call.args);

    // Other modes and extra arguments go to msiexec through the variable, quoted for its
    // command line.
    struct Case {
        InstallMode mode;
        Args extra;
        std::string msiexec_args;
    };
    const Case cases[] = {
        {InstallMode::Quiet, {"/norestart", "A=1"}, "/quiet /norestart A=1 /promptrestart"},
        {InstallMode::BasicUi, {}, "/qb /promptrestart"},
        {InstallMode::Passive, {"TARGETDIR=C:\\Q dir"}, R"(/passive "TARGETDIR=C:\Q dir" /promptrestart)"},
    };
    for (const auto& c : cases) {
        auto moded = msi_powershell_call(std::nullopt, package, c.mode, c.extra, launcher);
        EXPECT_EQ(moded.args, call.args);
        ASSERT_EQ(moded.environment.size(), 3u);
        EXPECT_EQ(moded.environment[1].first, "QV_UPDATE_MSIEXEC_ARGS");
        EXPECT_EQ(moded.environment[1].second, c.msiexec_args);
    }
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
