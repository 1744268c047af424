// extract_file2: the shell-open scope and the shell "open" operation, starting a real
// program that reports how it was started.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <regex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "commands/extract.hpp"
#include "log/log_sinks.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class OpenTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qv-open-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_program = m_root / "game.sh";
        m_marker = m_root / "marker";
        // The program writes its /proc stat line, where its standard streams lead and its
        // working folder (all read before anything is redirected), then renames the file
        // so it appears whole.
        std::ofstream(m_program) << "#!/bin/sh\n"
                                 << "s=$(cat /proc/$$/stat)\n"
                                 << "i=$(readlink /proc/$$/fd/0)\n"
                                 << "o=$(readlink /proc/$$/fd/1)\n"
                                 << "e=$(readlink /proc/$$/fd/2)\n"
                                 << "printf '%s\\n' \"$s\" \"$i\" \"$o\" \"$e\" \"$(pwd)\" > '"
                                 << m_marker.string() << ".tmp'\n"
                                 << "mv '" << m_marker.string() << ".tmp' '" << m_marker.string() << "'\n";
        fs::permissions(m_program, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(m_root); }

    bool marker_appears(std::chrono::milliseconds within) const
    {
        auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(m_marker))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fs::exists(m_marker);
    }

    fs::path m_root, m_program, m_marker;
};

qv::CommandResult open_with_log(const std::string& path, const qv::ShellOpenScope& scope, std::string& log)
{
    FILE* log_file = std::tmpfile();
    qv::log::set_sinks({::fileno(log_file)});
    auto result = qv::extract_file2({path}, scope);
    qv::log::set_sinks({STDERR_FILENO});
    std::rewind(log_file);
    char line[4096];
    if (std::fgets(line, sizeof line, log_file))
        log = line;
    std::fclose(log_file);
    return result;
}

TEST_F(OpenTest, StartsAnExecutableDetachedInItsOwnSession)
{
    std::string log;
    auto result = open_with_log(m_program, qv::ShellOpenScope{}, log);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->is_null());
    EXPECT_TRUE(log.ends_with("[INFO][QVlauncher] " + m_program.string() + "\n")) << log;
    ASSERT_TRUE(marker_appears(std::chrono::seconds(10)));

    std::istringstream report(slurp(m_marker));
    std::string stat, in, out, err, cwd;
    std::getline(report, stat);
    std::getline(report, in);
    std::getline(report, out);
    std::getline(report, err);
    std::getline(report, cwd);
    // After the command name: state, parent, process group, session.
    std::istringstream fields(stat.substr(0, stat.find(' ')) + stat.substr(stat.rfind(')') + 1));
    long pid = 0, ppid = 0, group = 0, session = 0;
    char state = 0;
    fields >> pid >> state >> ppid >> group >> session;
    EXPECT_EQ(session, pid) << stat; // a session leader: setsid() ran
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
    EXPECT_NE(ppid, static_cast<long>(::getpid())) << "not our child: it outlives us";
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    // The program's own folder, not ours: games read their data by relative paths.
    EXPECT_EQ(cwd, m_root.string());
    EXPECT_NE(fs::current_path(), m_root);
    // No zombie of ours is left behind (the intermediate child was reaped).
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// However the path is written, the program runs in the folder it lies in, and the
// launcher's own working folder stays as it was.
TEST_F(OpenTest, TheProgramRunsInItsOwnFolder)
{
    fs::path ours = fs::current_path();
    fs::create_directory(m_root / "sub");
    const struct {
        const char* form;
        fs::path from;
        std::string path;
    } cases[] = {
        {"absolute", ours, m_root / "game.sh"},
        {"relative to the current folder", m_root.parent_path(), (m_root.filename() / "game.sh").string()},
        {"through a folder and back up", m_root.parent_path(), (m_root.filename() / "sub" / ".." / "game.sh").string()},
        {"a bare name in the current folder", m_root, "game.sh"},
    };
    for (const auto& c : cases) {
        fs::remove(m_marker);
        fs::current_path(c.from);
        std::string log;
        auto result = open_with_log(c.path, qv::ShellOpenScope{}, log);
        fs::path after = fs::current_path();
        fs::current_path(ours);
        ASSERT_TRUE(result) << c.form << ": " << result.error();
        EXPECT_EQ(after, c.from) << c.form;
        ASSERT_TRUE(marker_appears(std::chrono::seconds(10))) << c.form;
        std::istringstream report(slurp(m_marker));
        std::string line, cwd;
        for (int i = 0; i < 5 && std::getline(report, line); ++i)
            cwd = line;
        EXPECT_EQ(cwd, m_root.string()) << c.form;
    }
}

TEST_F(OpenTest, APatternThatFindsNoMatchRefusesAndOpensNothing)
{
    std::string log;
    auto result = open_with_log(m_program, qv::ShellOpenScope{std::regex("^/opt/games/")}, log);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Path not allowed by the shell-open scope: '" + m_program.string() + "'");
    EXPECT_TRUE(log.ends_with("[INFO][QVlauncher] " + m_program.string() + "\n")) << log;
    EXPECT_FALSE(marker_appears(std::chrono::milliseconds(500)));
}

TEST_F(OpenTest, APatternIsSearchedAnywhereInThePath)
{
    std::string log;
    auto result = open_with_log(m_program, qv::ShellOpenScope{std::regex("game\\.sh")}, log);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(marker_appears(std::chrono::seconds(10)));
}

TEST_F(OpenTest, FailsWhenNothingStarts)
{
    std::string log;
    std::string missing = (m_root / "missing.exe").string();
    auto result = open_with_log(missing, qv::ShellOpenScope{}, log);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to open '" + missing + "'");
}

} // namespace
