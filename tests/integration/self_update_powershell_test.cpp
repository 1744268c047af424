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
#include "self_update/attempt.hpp"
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

// The launcher's call as this PowerShell takes it, in `m_dir`: its environment is this
// process's without the variables the call sets, which come from the call.
struct RouteRun {
    Run pwsh;
    std::vector<std::string> msiexec_args; // empty: msiexec never ran
    std::vector<std::string> relaunch;     // how the launcher was started again, and whether msiexec had ended
};

class PowerShellFixture : public testing::Test {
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

    struct Options {
        std::string folder = "Quorvale";       // holds both the package and the launcher
        std::string msiexec_first = {};        // the stand-in msiexec's first lines
        int msiexec_exit = 0;
        AroundInstall around = {};
        // What the script's text is changed into before PowerShell gets it.
        std::string (*script)(std::string_view) = nullptr;
    };

    RouteRun run_route(const Options& options)
    {
        const fs::path records = m_dir / "records";
        const fs::path systemroot = m_dir / "Windows root";
        const fs::path folder = m_dir / options.folder;
        fs::create_directories(records);
        fs::create_directories(systemroot / "System32");
        fs::create_directories(folder);
        const fs::path package = folder / "Quorvale 1.0.1.msi";
        const fs::path launcher = folder / "Quorvale.exe";
        std::ofstream(package) << "package";

        // msiexec records its arguments and takes a moment; the launcher records how it
        // was started and whether msiexec had ended by then.
        const std::string ended = sh_quoted(records / "msiexec-ended");
        write_script(systemroot / "System32" / "msiexec.exe",
                     options.msiexec_first + "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > "
                         + sh_quoted(records / "msiexec-args") + "\nsleep 1\n: > " + ended + "\nexit "
                         + std::to_string(options.msiexec_exit) + "\n");
        write_script(launcher, "{ printf '%s\\0' \"$0\" \"$#\"; if [ -e " + ended
                                   + " ]; then printf 'after\\0'; else printf 'before\\0'; fi; } > "
                                   + sh_quoted(records / "launcher-tmp") + " && mv " + sh_quoted(records / "launcher-tmp")
                                   + " " + sh_quoted(records / "launcher-ran") + "\n");

        auto call = msi_powershell_call(systemroot.string(), package.string(), InstallMode::Passive, {},
                                        launcher.string(), options.around);
        if (options.script)
            call.args.back() = powershell_encoded_command(options.script(msi_powershell_script()));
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

        RouteRun result;
        result.pwsh = run(m_pwsh, args, environment, m_dir / "pwsh.log");
        if (fs::exists(records / "msiexec-args"))
            result.msiexec_args = split_nul(read_all(records / "msiexec-args"));
        if (eventually([&] { return fs::exists(records / "launcher-ran"); }, 30s))
            result.relaunch = split_nul(read_all(records / "launcher-ran"));
        m_package = package;
        m_launcher = launcher;
        return result;
    }

    const fs::path m_pwsh = pwsh_folder / "pwsh";
    fs::path m_dir;
    fs::path m_package;
    fs::path m_launcher;
};

struct Case {
    const char* what;
    std::string folder; // holds both the package and the launcher
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what << ": " << c.folder; }

class PowerShellRoute : public PowerShellFixture, public testing::WithParamInterface<Case> {};

TEST_P(PowerShellRoute, MsiexecGetsThePackageThenTheLauncherStartsAgain)
{
    auto ran = run_route({.folder = GetParam().folder});
    EXPECT_EQ(ran.pwsh.status, 0) << ran.pwsh.output;
    EXPECT_EQ(ran.msiexec_args, (std::vector<std::string>{"/i", m_package.string(), "/passive", "/promptrestart"}))
        << ran.pwsh.output;
    EXPECT_EQ(ran.relaunch, (std::vector<std::string>{m_launcher.string(), "0", "after"}))
        << "the launcher did not start again as it should\n"
        << ran.pwsh.output;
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

// What an application control policy (AppLocker, WDAC) imposes on scripts: PowerShell
// set into ConstrainedLanguage before the launcher's script runs.
std::string constrained(std::string_view script)
{
    return "$ExecutionContext.SessionState.LanguageMode = 'ConstrainedLanguage'\n" + std::string(script);
}

// The same with msiexec's path made by a .NET method, which that mode refuses.
std::string constrained_with_dotnet_path(std::string_view script)
{
    std::string text(script);
    text.replace(0, text.find('\n'), "$msiexec = [IO.Path]::Combine($env:SYSTEMROOT, 'System32', 'msiexec.exe')");
    return constrained(text);
}

TEST_F(PowerShellFixture, RunsInConstrainedLanguage)
{
    // The mode holds: a .NET method, as msiexec's path was once made, keeps msiexec from running.
    auto refused = run_route({.script = constrained_with_dotnet_path});
    EXPECT_TRUE(refused.msiexec_args.empty()) << refused.pwsh.output;
    EXPECT_NE(refused.pwsh.output.find("language mode"), std::string::npos) << refused.pwsh.output;
    fs::remove_all(m_dir / "records");

    auto ran = run_route({.around = {.launcher_pid = static_cast<unsigned long>(::getpid()), .wait_seconds = 1,
                                     .exit_code_file = (m_dir / "exit code").string()},
                          .script = constrained});
    EXPECT_EQ(ran.pwsh.status, 0) << ran.pwsh.output;
    EXPECT_EQ(ran.pwsh.output.find("language mode"), std::string::npos) << ran.pwsh.output;
    EXPECT_EQ(ran.msiexec_args, (std::vector<std::string>{"/i", m_package.string(), "/passive", "/promptrestart"}))
        << ran.pwsh.output;
    EXPECT_EQ(ran.relaunch, (std::vector<std::string>{m_launcher.string(), "0", "after"})) << ran.pwsh.output;
    EXPECT_EQ(read_all(m_dir / "exit code").substr(0, 1), "0");
}

// msiexec fails: the launcher still starts again, and the exit code it finds at the
// start keeps it from installing the same version again before the wait is over.
TEST_F(PowerShellFixture, AFailedInstallIsNotTriedAgainAtTheRestart)
{
    using namespace qv::self_update;
    const fs::path record = m_dir / "data O'Brien [x] $y" / "self-update.json";
    record_started(record, "1.0.1");
    auto ran = run_route({.msiexec_exit = 1603,
                          .around = {.exit_code_file = exit_code_file(record).string()},
                          .script = constrained});
    EXPECT_EQ(ran.pwsh.status, 0) << ran.pwsh.output;
    ASSERT_FALSE(ran.msiexec_args.empty()) << ran.pwsh.output;
    EXPECT_EQ(ran.relaunch, (std::vector<std::string>{m_launcher.string(), "0", "after"})) << ran.pwsh.output;

    // The restarted launcher: still 1.0.0.
    const auto now = Clock::now();
    settle_attempt(record, "1.0.0", now);
    auto held = held_back(record, "1.0.1", now);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->exit_code, 1603 & 0xff); // what a POSIX exit status keeps of it
    EXPECT_EQ(held->failures, 1);
    EXPECT_FALSE(fs::exists(exit_code_file(record)));
    EXPECT_TRUE(held_back(record, "v1.0.1", now + std::chrono::minutes(59)));
    EXPECT_FALSE(held_back(record, "1.0.1", now + std::chrono::hours(1)));
    EXPECT_FALSE(held_back(record, "1.0.2", now)) << "a newer version is tried at once";
}

struct Running {
    const char* what;
    const char* launcher_lives; // sleep's argument
    unsigned wait_seconds;
    const char* at_msiexec;     // whether the launcher ran when msiexec started
};

void PrintTo(const Running& c, std::ostream* out) { *out << c.what; }

class PowerShellWaits : public PowerShellFixture, public testing::WithParamInterface<Running> {};

// msiexec replaces files the launcher holds: it starts once the launcher has ended, or
// once a launcher that does not end has had its time.
TEST_P(PowerShellWaits, ForTheLauncherToEnd)
{
    // The launcher outlives PowerShell's start-up many times over.
    const char* sleep_path = "/bin/sleep";
    char* argv[] = {const_cast<char*>(sleep_path), const_cast<char*>(GetParam().launcher_lives), nullptr};
    pid_t launcher = 0;
    ASSERT_EQ(posix_spawn(&launcher, sleep_path, nullptr, nullptr, argv, environ), 0);
    // Reaped as it ends, so it does not linger as a zombie that still has a process id.
    std::thread reaper([launcher] { ::waitpid(launcher, nullptr, 0); });
    const auto state = m_dir / "launcher at msiexec";
    auto ran = run_route({.msiexec_first = "if kill -0 " + std::to_string(launcher) + " 2>/dev/null; then s=running; "
                                           "else s=ended; fi; echo $s > " + sh_quoted(state) + "\n",
                          .around = {.launcher_pid = static_cast<unsigned long>(launcher),
                                     .wait_seconds = GetParam().wait_seconds},
                          .script = constrained});
    ::kill(launcher, SIGKILL);
    reaper.join();
    EXPECT_EQ(ran.pwsh.status, 0) << ran.pwsh.output;
    EXPECT_EQ(read_all(state), std::string(GetParam().at_msiexec) + "\n") << ran.pwsh.output;
    EXPECT_EQ(ran.msiexec_args, (std::vector<std::string>{"/i", m_package.string(), "/passive", "/promptrestart"}));
    EXPECT_EQ(ran.relaunch, (std::vector<std::string>{m_launcher.string(), "0", "after"})) << ran.pwsh.output;
}

INSTANTIATE_TEST_SUITE_P(Launcher, PowerShellWaits,
                         testing::Values(Running{"ends", "8", 60, "ended"},
                                         Running{"never ends", "300", 2, "running"}),
                         qv::test::named_by([](const Running& c) { return std::string(c.what); }));

} // namespace
