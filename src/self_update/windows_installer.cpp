/*
 * Builds the program calls that install an update, without starting any of them. find_installer
 * tells an exe from an msi; exe_call serves the first, while an msi can go through PowerShell,
 * straight to msiexec, or through a scheduled task run by name. The builders return a ProgramCall
 * whose argument list is unquoted, and command_line turns it into one quoted string. On the
 * PowerShell route the paths and the msiexec arguments travel as environment variables, which the
 * script from msi_powershell_script reads.
 */
#include "self_update/windows_installer.hpp"

#include <sodium.h>

#include "text/ascii.hpp"

namespace qv::self_update::windows {
namespace {

std::string_view file_name(std::string_view path)
{
    auto separator = path.find_last_of("\\/");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::vector<std::string> msi_args(InstallMode mode, const std::vector<std::string>& extra_args)
{
    auto args = msi_mode_args(mode);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
}

void append_quoted(std::string& out, const std::string& arg)
{
    // An empty argument needs its pair of quotes, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        out += arg;
        return;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        // Backslashes are held back until the next character shows whether they stand before a
        // quote: \" in the argument becomes \\\" in the output.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal except before a quote, where each pair is one.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Before the closing quote too.
    out.append(2 * backslashes, '\\');
    out += '"';
}

} // namespace

// The order of the files decides, not the kind: with "a.msi" before "b.exe" the msi is taken. Just
// the last path component is tested, so folder names in the path do not count.
std::optional<Installer> find_installer(const std::vector<std::string>& files)
{
    for (const auto& path : files) {
        std::string_view name = file_name(path);
        if (text::ascii_iends_with(name, ".exe"))
            return Installer{path, InstallerKind::Exe};
        if (text::ascii_iends_with(name, ".msi"))
            return Installer{path, InstallerKind::Msi};
    }
    return std::nullopt;
}

std::vector<std::string> msi_mode_args(InstallMode mode)
{
    switch (mode) {
    case InstallMode::Passive: return {"/passive"};
    case InstallMode::BasicUi: return {"/qb"};
    case InstallMode::Quiet: return {"/quiet"};
    }
    return {};
}

ProgramCall exe_call(const std::string& installer, InstallMode mode, const std::vector<std::string>& extra_args)
{
    ProgramCall call{installer, {}};
    if (mode == InstallMode::Quiet)
        call.args.emplace_back("/S");
    call.args.insert(call.args.end(), extra_args.begin(), extra_args.end());
    return call;
}

std::string elevated_task_name(std::string_view program_file_name)
{
    std::string_view stem = program_file_name;
    if (text::ascii_iends_with(stem, ".exe"))
        stem.remove_suffix(4);
    return "Update " + std::string(stem) + " - Skip UAC";
}

ProgramCall task_query_call(const std::string& task_name) { return {"schtasks", {"/QUERY", "/TN", task_name}}; }

ProgramCall task_run_call(const std::string& task_name) { return {"schtasks", {"/RUN", "/TN", task_name}}; }

std::string elevated_package_path(std::string_view temp_folder, std::string_view program_file_name)
{
    // A trailing separator would make the temporary folder its own parent. "C:\T\Temp\" is first
    // cut to "C:\T\Temp", so the parent is "C:\T", and "app.exe" gives "C:\T\app.msi".
    while (temp_folder.size() > 1 && (temp_folder.back() == '\\' || temp_folder.back() == '/'))
        temp_folder.remove_suffix(1);
    auto separator = temp_folder.find_last_of("\\/");
    std::string_view parent = separator == std::string_view::npos ? std::string_view() : temp_folder.substr(0, separator);
    std::string_view stem = program_file_name;
    if (text::ascii_iends_with(stem, ".exe"))
        stem.remove_suffix(4);
    std::string path(parent);
    if (!path.empty())
        path += '\\';
    return path + std::string(stem) + ".msi";
}

std::string powershell_path(const std::optional<std::string>& systemroot)
{
    if (!systemroot)
        return "powershell.exe";
    return *systemroot + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// Steps that depend on an optional variable are skipped when it is unset. Wait-Process fails if
// the process has already gone or the time runs out, and SilentlyContinue lets the script go on in
// both cases. The msiexec arguments arrive as one string that argument_line has quoted, so the
// script adds no quotes to them.
std::string_view msi_powershell_script()
{
    // The package goes in quotes for msiexec's own command line: Start-Process joins the
    // list with spaces. A Windows path holds no quote, so none needs escaping. The
    // launcher starts again also when msiexec failed: the old version is still there, and
    // the exit code tells the next start not to try this version again at once.
    static constexpr std::string_view script =
        "$msiexec = \"$env:SYSTEMROOT\\System32\\msiexec.exe\"\n"
        "$package = '\"' + $env:QV_UPDATE_PACKAGE + '\"'\n"
        "if ($env:QV_UPDATE_WAIT_PID) {\n"
        "    Wait-Process -Id $env:QV_UPDATE_WAIT_PID -Timeout $env:QV_UPDATE_WAIT_SECONDS -ErrorAction SilentlyContinue\n"
        "}\n"
        "$install = Start-Process -Wait -PassThru -FilePath $msiexec -ArgumentList @('/i', $package, $env:QV_UPDATE_MSIEXEC_ARGS)\n"
        "if ($env:QV_UPDATE_EXIT_CODE_FILE) {\n"
        "    Set-Content -LiteralPath $env:QV_UPDATE_EXIT_CODE_FILE -Value $install.ExitCode\n"
        "}\n"
        "Start-Process -FilePath $env:QV_UPDATE_RELAUNCH\n";
    return script;
}

std::string powershell_encoded_command(std::string_view script)
{
    // The script is ASCII, so each character is one UTF-16 unit.
    std::vector<unsigned char> utf16;
    utf16.reserve(2 * script.size());
    for (char c : script) {
        // UTF-16LE puts the low byte first: "A" becomes 0x41 0x00.
        utf16.push_back(static_cast<unsigned char>(c));
        utf16.push_back(0);
    }
    // The length counts the NUL that sodium writes: a script of two characters makes 4 bytes,
    // which need 8 Base64 characters and the NUL, 9 in all.
    std::string text(sodium_base64_ENCODED_LEN(utf16.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), utf16.data(), utf16.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

ProgramCall msi_powershell_call(const std::optional<std::string>& systemroot, const std::string& package,
                                InstallMode mode, const std::vector<std::string>& extra_args,
                                const std::string& launcher_path, const AroundInstall& around)
{
    auto args = msi_args(mode, extra_args);
    args.emplace_back("/promptrestart");
    ProgramCall call{powershell_path(systemroot),
                     {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand",
                      powershell_encoded_command(msi_powershell_script())},
                     {{std::string(package_variable), package},
                      {std::string(msiexec_args_variable), argument_line(args)},
                      {std::string(relaunch_variable), launcher_path}}};
    // Process id 0 means there is no launcher to wait for. The script reads the seconds inside its
    // test of the id, so the two are set together.
    if (around.launcher_pid != 0) {
        call.environment.emplace_back(std::string(wait_pid_variable), std::to_string(around.launcher_pid));
        call.environment.emplace_back(std::string(wait_seconds_variable), std::to_string(around.wait_seconds));
    }
    if (!around.exit_code_file.empty())
        call.environment.emplace_back(std::string(exit_code_variable), around.exit_code_file);
    return call;
}

std::string command_line(const ProgramCall& call)
{
    std::string line;
    // append_quoted is not used for the program: its name is read up to the closing quote with
    // backslashes taken literally, so they must not be doubled.
    if (call.program.find_first_of(" \t") != std::string::npos)
        line = '"' + call.program + '"';
    else
        line = call.program;
    if (!call.args.empty())
        line += ' ' + argument_line(call.args);
    return line;
}

std::string argument_line(const std::vector<std::string>& args)
{
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0)
            line += ' ';
        append_quoted(line, args[i]);
    }
    return line;
}

ProgramCall msiexec_call(const std::string& package, InstallMode mode, const std::vector<std::string>& extra_args)
{
    // The package stays unquoted in the list because command_line adds the quotes; quotes put in
    // here would be escaped and become part of the path.
    ProgramCall call{"msiexec.exe", {"/i", package}};
    auto args = msi_args(mode, extra_args);
    call.args.insert(call.args.end(), args.begin(), args.end());
    call.args.emplace_back("/promptrestart");
    return call;
}

} // namespace qv::self_update::windows
