// The Windows installer step's PowerShell call, run by a real PowerShell (the dotnet tool
// from NuGet, installed into the build tree by the test's fixture): the very program
// arguments and variables the launcher hands it, with stand-ins for msiexec and the
// launcher, under folder names that PowerShell would read as code were they in its text.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "os/folders.hpp"
#include "support/case_names.hpp"
#include "text/ascii.hpp"
#include "self_update/windows_installer.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv::self_update::windows;

namespace {

const fs::path pwsh_folder = QV_PWSH_DIR;

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    return parts;
}

void write_script(const fs::path& path, const std::string& body)
{
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// A path for sh's single quotes.
std::string sh_quoted(const fs::path& path)
{
    std::string out = "'";
    for (char c : path.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

template <class Ready>
bool eventually(Ready ready, std::chrono::seconds patience)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct Run {
    int status = -1;
    std::string output;
};

// Runs `program` with `args` and exactly `environment`, its output to `log`.
Run run(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& environment,
        const fs::path& log)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Run result;
    if (failed) {
        result.output = std::string("cannot start: ") + std::strerror(failed);
        return result;
    }
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    result.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = read_all(log);
    return result;
}

// The launcher's PowerShell arguments as this PowerShell must get them to do what
// Windows PowerShell does with them. Two differences: PowerShell 7 refuses -WindowStyle
// off Windows ("not implemented on this platform"), so it and its value are left out;
// and Windows PowerShell reads a first bare argument as the start of -Command's text,
// where PowerShell 7 reads it as a script file's name, so "-Command" goes before it.
std::vector<std::string> as_windows_powershell_reads(const std::vector<std::string>& launcher_args)
{
    std::vector<std::string> args;
    for (std::size_t i = 0; i < launcher_args.size(); ++i) {
        const std::string& arg = launcher_args[i];
        bool has_value = qv::text::ascii_iequals(arg, "-EncodedCommand")
            || qv::text::ascii_iequals(arg, "-ExecutionPolicy");
        if (qv::text::ascii_iequals(arg, "-WindowStyle")) {
            ++i;
        } else if (has_value && i + 1 < launcher_args.size()) {
            args.push_back(arg);
            args.push_back(launcher_args[++i]);
        } else if (arg.starts_with('-')) {
            args.push_back(arg);
        } else {
            args.emplace_back("-Command");
            args.insert(args.end(), launcher_args.begin() + static_cast<std::ptrdiff_t>(i), launcher_args.end());
            break;
        }
    }
    return args;
}

// The name of an environment entry "NAME=value".
std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

struct Case {
    const char* what;
    std::string folder; // holds both the package and the launcher
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what << ": " << c.folder; }

class PowerShellRoute : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (fs::exists(pwsh_folder / "unreachable"))
            GTEST_SKIP() << read_all(pwsh_folder / "unreachable");
        ASSERT_TRUE(fs::exists(m_pwsh)) << m_pwsh << " is missing: the pwsh_install fixture installs it";
        auto made = qv::os::create_private_folder(fs::temp_directory_path(), "qv-powershell-");
        ASSERT_TRUE(made);
        m_dir = *made;
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ignored);
    }

    const fs::path m_pwsh = pwsh_folder / "pwsh";
    fs::path m_dir;
};

TEST_P(PowerShellRoute, MsiexecGetsThePackageThenTheLauncherStartsAgain)
{
    const fs::path records = m_dir / "records";
    const fs::path systemroot = m_dir / "Windows root";
    const fs::path folder = m_dir / GetParam().folder;
    fs::create_directories(records);
    fs::create_directories(systemroot / "System32");
    fs::create_directories(folder);
    const fs::path package = folder / "Quorvale 1.0.1.msi";
    const fs::path launcher = folder / "Quorvale.exe";
    std::ofstream(package) << "package";

    // msiexec records its arguments and takes a moment; the launcher records how it was
    // started and whether msiexec had ended by then.
    const std::string ended = sh_quoted(records / "msiexec-ended");
    write_script(systemroot / "System32" / "msiexec.exe",
                 "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + sh_quoted(records / "msiexec-args")
                     + "\nsleep 1\n: > " + ended + "\n");
    write_script(launcher, "{ printf '%s\\0' \"$0\" \"$#\"; if [ -e " + ended
                               + " ]; then printf 'after\\0'; else printf 'before\\0'; fi; } > "
                               + sh_quoted(records / "launcher-tmp") + " && mv " + sh_quoted(records / "launcher-tmp")
                               + " " + sh_quoted(records / "launcher-ran") + "\n");

    auto call = msi_powershell_call(systemroot.string(), package.string(), InstallMode::Passive, {}, launcher.string());
    auto args = as_windows_powershell_reads(call.args);

    std::vector<std::string> environment;
    auto ours = [&](std::string_view name) {
        if (name == "SYSTEMROOT")
            return true;
        for (const auto& [variable, value] : call.environment) {
            if (name == variable)
                return true;
        }
        return false;
    };
    for (char** entry = environ; *entry; ++entry) {
        if (!ours(entry_name(*entry)))
            environment.emplace_back(*entry);
    }
    // No telemetry or update check leaves this machine.
    environment.emplace_back("POWERSHELL_TELEMETRY_OPTOUT=1");
    environment.emplace_back("POWERSHELL_UPDATECHECK=Off");
    environment.push_back("SYSTEMROOT=" + systemroot.string());
    for (const auto& [variable, value] : call.environment)
        environment.push_back(variable + "=" + value);

    auto ran = run(m_pwsh, args, environment, m_dir / "pwsh.log");
    EXPECT_EQ(ran.status, 0) << ran.output;

    EXPECT_EQ(split_nul(read_all(records / "msiexec-args")),
              (std::vector<std::string>{"/i", package.string(), "/passive", "/promptrestart"}))
        << ran.output;
    ASSERT_TRUE(eventually([&] { return fs::exists(records / "launcher-ran"); }, 30s))
        << "the launcher did not start again\n"
        << ran.output;
    EXPECT_EQ(split_nul(read_all(records / "launcher-ran")),
              (std::vector<std::string>{launcher.string(), "0", "after"}));
}

// Folder names a player's account or a chosen install folder may hold.
INSTANTIATE_TEST_SUITE_P(Paths, PowerShellRoute,
                         testing::Values(Case{"spaces", "Program Files/Quorvale Launcher"},
                                         Case{"dollar", "Users/$HOME $(Get-Date) ${env:PATH}"},
                                         Case{"backtick", "Users/a`$b `n c`"},
                                         Case{"apostrophe", "Users/O'Brien '; exit 3; '"},
                                         Case{"typographic quotes", "Users/O’Brien ‘x’ ‚y‛ “z”"},
                                         Case{"non-ASCII letters", "Users/Jérôme Ünïcødé Łódź 日本語"},
                                         Case{"brackets and semicolon", "Games [x] {y} a;b & c"}),
                         qv::test::named_by([](const Case& c) { return std::string(c.what); }));

} // namespace
