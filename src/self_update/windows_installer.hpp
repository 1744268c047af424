#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Windows installer step as pure functions: which file to run, and the exact
// program and arguments of each process it starts. The Windows build starts them.
namespace qv::self_update::windows {

struct ProgramCall {
    std::string program;
    std::vector<std::string> args;
    // Set in the program's environment on top of the inherited one (and nowhere else).
    std::vector<std::pair<std::string, std::string>> environment = {};
    bool operator==(const ProgramCall&) const = default;
};

enum class InstallMode {
    Passive, // unattended, a progress bar only: the configured mode
    BasicUi,
    Quiet,
};

enum class InstallerKind { Exe, Msi };

struct Installer {
    std::string path;
    InstallerKind kind;
};

// The first file whose extension is "exe" or "msi", in any case.
std::optional<Installer> find_installer(const std::vector<std::string>& files);

// The msiexec arguments of a mode: "/passive", "/qb" or "/quiet".
std::vector<std::string> msi_mode_args(InstallMode);

// An exe installer: its own arguments only; "/S" in the quiet mode.
ProgramCall exe_call(const std::string& installer, InstallMode, const std::vector<std::string>& extra_args);

// "Update " + the program's file name without ".exe" + " - Skip UAC".
std::string elevated_task_name(std::string_view program_file_name);
ProgramCall task_query_call(const std::string& task_name);
ProgramCall task_run_call(const std::string& task_name);
// Where the elevated task expects the package: beside the temporary folder, named
// after the program with the extension "msi".
std::string elevated_package_path(std::string_view temp_folder, std::string_view program_file_name);

// SYSTEMROOT + "\System32\WindowsPowerShell\v1.0\powershell.exe", or "powershell.exe".
std::string powershell_path(const std::optional<std::string>& systemroot);

// What PowerShell runs: once the launcher has ended (or a bounded wait has passed),
// msiexec from SYSTEMROOT's System32 with "/i", the package and the msiexec arguments,
// waiting for it; its exit code to a file for the next start; then the launcher again.
// Only what ConstrainedLanguage allows (no .NET method calls), as application control
// policies impose that mode on scripts. The paths reach it only
// through these variables of its environment: PowerShell reads quotes, `$` and backticks
// in a command's text (also the typographic quotes a user name may hold), never in a
// variable's value.
inline constexpr std::string_view package_variable = "QV_UPDATE_PACKAGE";
inline constexpr std::string_view msiexec_args_variable = "QV_UPDATE_MSIEXEC_ARGS";
inline constexpr std::string_view relaunch_variable = "QV_UPDATE_RELAUNCH";
inline constexpr std::string_view wait_pid_variable = "QV_UPDATE_WAIT_PID";
inline constexpr std::string_view wait_seconds_variable = "QV_UPDATE_WAIT_SECONDS";
inline constexpr std::string_view exit_code_variable = "QV_UPDATE_EXIT_CODE_FILE";
std::string_view msi_powershell_script();

// msiexec replaces the launcher's files, which are in use until it has ended; a launcher
// that hangs on its way out gets this long, then msiexec runs anyway and says what it says.
inline constexpr unsigned launcher_exit_wait_seconds = 60;

// What the script does around msiexec; each part is left out when not set.
struct AroundInstall {
    unsigned long launcher_pid = 0; // waited for before msiexec starts
    unsigned wait_seconds = launcher_exit_wait_seconds;
    std::string exit_code_file = {}; // msiexec's exit code, as text
};

// The text PowerShell's -EncodedCommand takes: Base64 of the script's UTF-16LE bytes.
std::string powershell_encoded_command(std::string_view script);

// PowerShell with the script above, and the variables it reads: the package, the
// mode's msiexec arguments with the extra ones and "/promptrestart" (quoted as
// `argument_line` does), and the launcher's program path.
ProgramCall msi_powershell_call(const std::optional<std::string>& systemroot, const std::string& package, InstallMode,
                                const std::vector<std::string>& extra_args, const std::string& launcher_path,
                                const AroundInstall& around = {});

// The command line that hands `call.args` to the program unchanged, by the rules a
// Windows program's start-up code splits its command line with: each argument with a
// space, a tab or a quote goes in quotes, its quotes and the backslashes before them
// escaped. The program name is quoted whole (it holds no quotes).
std::string command_line(const ProgramCall& call);
// The arguments alone, quoted the same way.
std::string argument_line(const std::vector<std::string>& args);

// When PowerShell cannot be started: msiexec itself, without a restart of the launcher.
ProgramCall msiexec_call(const std::string& package, InstallMode, const std::vector<std::string>& extra_args);

} // namespace qv::self_update::windows
