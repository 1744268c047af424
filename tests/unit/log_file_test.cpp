// The log file of a run on the real file system, on Linux and under wine: past its
// limit it becomes "<name>.old" and a new file begins.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log/log_sinks.hpp"
#include "os/folders.hpp"
#include "plugins/log_plugin.hpp"

using namespace qv;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The record numbers in a file of "... record N pppp" lines; -1 for any other line.
std::vector<int> record_numbers(const std::string& text)
{
    std::vector<int> numbers;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        auto found = line.find("] record ");
        numbers.push_back(found == std::string::npos ? -1 : std::stoi(line.substr(found + 9)));
    }
    return numbers;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = os::create_private_folder(fs::temp_directory_path(), "qv-log-file-test-");
        ASSERT_TRUE(made) << made.error().message();
        m_dir = *made;
    }
    void TearDown() override
    {
        log::set_sinks({os::standard_error()}); // closes the file before it is removed
        fs::remove_all(m_dir);
    }

    // The run's file set up as the log plug-in does it.
    void start_run()
    {
        auto file = open_log_file(m_dir.string(), "Quorvale.log", LogPlugin::max_file_size);
        ASSERT_TRUE(file) << file.error();
        log::set_sinks({}, std::make_shared<log::LogFile>(log_path(), std::move(*file), LogPlugin::max_run_size));
    }
    // Records of about 1,000 bytes each, numbered from `first`.
    static void write_records(int first, int count)
    {
        for (int i = first; i < first + count; ++i)
            log::info("QVlauncher", "record " + std::to_string(i) + " " + std::string(950, 'p'));
    }
    fs::path log_path() const { return m_dir / "Quorvale.log"; }
    fs::path old_path() const { return m_dir / "Quorvale.log.old"; }

    fs::path m_dir;
};

TEST_F(LogFileTest, PastOneMebibyteTheFileBecomesTheOldOneAndANewOneBegins)
{
    std::ofstream(log_path(), std::ios::binary) << "earlier run\n";
    std::ofstream(old_path(), std::ios::binary) << "stale\n";
    start_run();
    // 2.2 MB: the file starts over twice, so the older file is replaced within the run too.
    write_records(0, 2200);
    log::set_sinks({os::standard_error()});

    std::string older = read_all(old_path());
    std::string current = read_all(log_path());
    EXPECT_LE(older.size(), LogPlugin::max_run_size);
    EXPECT_GT(older.size(), LogPlugin::max_run_size - 2000);
    EXPECT_LE(current.size(), LogPlugin::max_run_size);
    // Together the two files hold the latest records, each once and in order, and
    // every line is a whole record.
    auto numbers = record_numbers(older);
    auto later = record_numbers(current);
    numbers.insert(numbers.end(), later.begin(), later.end());
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 2199);
    for (std::size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "line " << i;
    EXPECT_GT(numbers.size(), 1000u);
    EXPECT_EQ(older.find("stale"), std::string::npos);
}

TEST_F(LogFileTest, TheFirstStartOverKeepsTheFileAsItWas)
{
    std::ofstream(log_path(), std::ios::binary) << "earlier run\n";
    start_run();
    write_records(0, 1100);
    log::set_sinks({os::standard_error()});

    std::string older = read_all(old_path());
    EXPECT_TRUE(older.starts_with("earlier run\n")) << older.substr(0, 40);
    auto numbers = record_numbers(older.substr(12));
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), 0);
    auto later = record_numbers(read_all(log_path()));
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.front(), numbers.back() + 1);
    EXPECT_EQ(later.back(), 1099);
}

// A file cannot be moved onto a folder that holds something: the log is emptied instead,
// and stays bounded.
TEST_F(LogFileTest, WhereTheFileCannotBeMovedItStartsOverEmpty)
{
    fs::create_directories(old_path() / "kept");
    start_run();
    write_records(0, 2200);
    log::set_sinks({os::standard_error()});

    EXPECT_TRUE(fs::is_directory(old_path() / "kept"));
    auto numbers = record_numbers(read_all(log_path()));
    EXPECT_LE(fs::file_size(log_path()), LogPlugin::max_run_size);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 2199);
    EXPECT_GT(numbers.front(), 1000);
}

} // namespace
