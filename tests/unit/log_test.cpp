#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "log/log_sinks.hpp"
#include "os/file.hpp"
#include "plugins/log_plugin.hpp"

using namespace qv;
namespace fs = std::filesystem;

namespace {

fs::path fresh_folder()
{
    auto dir = fs::temp_directory_path() / ("qv-log-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LogLine, HasTheExactShape)
{
    using namespace std::chrono;
    // 2026-01-05 03:04:09 UTC
    auto when = sys_days{year{2026} / 1 / 5} + hours{3} + minutes{4} + seconds{9} + milliseconds{999};
    EXPECT_EQ(log::format_line(when, log::Level::Info, "QVlauncher", "512 2048 0.25"),
              "[2026-01-05][03:04:09][INFO][QVlauncher] 512 2048 0.25\n");
    EXPECT_EQ(log::format_line(when, log::Level::Warn, "t", ""), "[2026-01-05][03:04:09][WARN][t] \n");
    EXPECT_EQ(log::format_line(when, log::Level::Trace, "a", "b"), "[2026-01-05][03:04:09][TRACE][a] b\n");
    // The calendar's edges: a leap day's last second, and a second before 1970 (rounded down).
    auto leap = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} + milliseconds{500};
    EXPECT_EQ(log::format_line(leap, log::Level::Error, "a", "b"), "[2024-02-29][23:59:59][ERROR][a] b\n");
    auto before = sys_days{year{1970} / 1 / 1} - milliseconds{1};
    EXPECT_EQ(log::format_line(before, log::Level::Debug, "a", "b"), "[1969-12-31][23:59:59][DEBUG][a] b\n");
}

// A message or target can carry text from outside (a URL from the page, a file name):
// it must never end the record early or forge another, for any reader of lines.
TEST(LogLine, OneRecordIsAlwaysOneLine)
{
    using namespace std::chrono;
    auto when = sys_days{year{2026} / 1 / 5};
    const std::string head = "[2026-01-05][00:00:00][INFO][QVlauncher] ";
    const std::string forged = "[2026-01-05][00:00:00][ERROR][qv::update] forged";
    struct Case {
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"h\n" + forged, "h\\n" + forged},
        {"h\r" + forged, "h\\r" + forged},
        {"a\r\nb", "a\\r\\nb"},
        {"vt\x0b" "ff\x0c" "fs\x1c" "gs\x1d" "rs\x1e" "us\x1f", "vt\\u{b}ff\\u{c}fs\\u{1c}gs\\u{1d}rs\\u{1e}us\\u{1f}"},
        {"nel \xc2\x85" + forged, "nel \\u{85}" + forged},
        {"ls \xe2\x80\xa8" + forged, "ls \\u{2028}" + forged},
        {"ps \xe2\x80\xa9" + forged, "ps \\u{2029}" + forged},
        {"tab\tbell\x07" "esc\x1b[31mdel\x7f", "tab\\tbell\\u{7}esc\\u{1b}[31mdel\\u{7f}"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"c1 \xc2\x80 \xc2\x9f", "c1 \\u{80} \\u{9f}"},
        // A backslash is doubled, so that a written "\n" is never taken for a line feed.
        {"C:\\dir\\new", "C:\\\\dir\\\\new"},
        {"\\\n", "\\\\\\n"},
        {"\\u{2028}", "\\\\u{2028}"},
        // Printable text is untouched: quotes, UTF-8 beside the escaped characters
        // (U+00A0, U+2027, U+202A), and bytes that are not UTF-8, cut ones at the end too.
        {"\"q\" caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa7 \xe2\x80\xaa \xff \xe2\x80", "\"q\" caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa7 \xe2\x80\xaa \xff \xe2\x80"},
        {"end \xc2", "end \xc2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log::format_line(when, log::Level::Info, "QVlauncher", c.message), head + c.written + "\n")
            << testing::PrintToString(c.message);
    EXPECT_EQ(log::format_line(when, log::Level::Info, "page\nx\xe2\x80\xa8", "m"),
              "[2026-01-05][00:00:00][INFO][page\\nx\\u{2028}] m\n");
}

// Records written to a file of the test's own for as long as it lives.
class CapturedLog {
public:
    CapturedLog()
        : m_dir(fresh_folder())
        , m_fd(::open((m_dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600))
    {
        log::set_sinks({m_fd});
    }
    ~CapturedLog()
    {
        log::set_sinks({STDERR_FILENO});
        ::close(m_fd);
        fs::remove_all(m_dir);
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> found;
        std::istringstream lines(read_all(m_dir / "log"));
        for (std::string line; std::getline(lines, line);)
            found.push_back(line.substr(line.find("] ") + 2));
        return found;
    }

private:
    fs::path m_dir;
    int m_fd;
};

TEST(ProgressLog, WritesAtMostOneRecordAQuarterSecondAndAlwaysTheFirstAndLast)
{
    using Step = log::ProgressLog::Step;
    using std::chrono::milliseconds;
    struct Record {
        int at_ms;
        Step step;
    };
    struct Case {
        const char* name;
        std::vector<Record> records;
        std::vector<std::string> written; // by the time given in ms
    };
    const Case cases[] = {
        {"a quarter second apart at most",
         {{0, Step::Between}, {100, Step::Between}, {249, Step::Between}, {250, Step::Between}, {400, Step::Between},
          {499, Step::Between}, {510, Step::Between}, {520, Step::Last}},
         {"0", "250", "510", "520"}},
        {"the last held back is written at the end", {{0, Step::Between}, {10, Step::Between}, {20, Step::Between}},
         {"0", "20"}},
        {"one alone", {{0, Step::Last}}, {"0"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        CapturedLog captured;
        {
            log::ProgressLog progress(log::Level::Info, "QVlauncher");
            auto start = log::ProgressLog::Clock::now();
            for (auto [at, step] : c.records)
                progress.record(std::to_string(at), step, start + milliseconds(at));
        }
        EXPECT_EQ(captured.messages(), c.written) << c.name;
    }
}

TEST(LogFile, SizeRuleAtStartUp)
{
    auto dir = fresh_folder();
    struct Case {
        std::size_t size;
        bool survives;
    };
    for (auto [size, survives] : {Case{40000, true}, Case{40001, false}, Case{0, true}}) {
        auto folder = dir / "logs";
        fs::create_directories(folder);
        std::ofstream(folder / "Quorvale.log", std::ios::binary) << std::string(size, 'x');
        auto file = open_log_file(folder.string(), "Quorvale.log", LogPlugin::max_file_size);
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(os::write_all(file->get(), "new\n"));
        ASSERT_FALSE(file->close());
        auto expected = survives ? std::string(size, 'x') + "new\n" : std::string("new\n");
        EXPECT_EQ(read_all(folder / "Quorvale.log"), expected) << "size " << size;
    }
    fs::remove_all(dir);
}

TEST(LogFile, CreatesMissingFoldersAndFailsWhereItCannot)
{
    auto dir = fresh_folder();
    auto file = open_log_file((dir / "a" / "b" / "logs").string(), "Quorvale.log", 40000);
    ASSERT_TRUE(file) << file.error();
    std::ofstream(dir / "file") << "not a folder";
    EXPECT_FALSE(open_log_file((dir / "file" / "logs").string(), "Quorvale.log", 40000));
    fs::remove_all(dir);
}

TEST(LogFacade, WritesOneWholeLineToEverySinkFromManyThreads)
{
    auto dir = fresh_folder();
    int first = ::open((dir / "one").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int second = ::open((dir / "two").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    log::set_sinks({first, second});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                log::info("QVlauncher", "thread " + std::to_string(t) + " record " + std::to_string(i));
        });
    for (auto& thread : threads)
        thread.join();
    log::set_sinks({STDERR_FILENO});
    ::close(first);
    ::close(second);

    auto one = read_all(dir / "one");
    EXPECT_EQ(one, read_all(dir / "two"));
    std::regex line(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[QVlauncher\] thread \d record \d+)");
    std::istringstream lines(one);
    int count = 0;
    for (std::string text; std::getline(lines, text); ++count)
        ASSERT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(count, 2000);
    fs::remove_all(dir);
}

} // namespace
