// The single instance between real processes of the real launcher: the first start
// holds the mutex and its message window, a second start hands over its working folder
// and arguments through WM_COPYDATA and ends with 0, and a first instance that dies
// (closed, or killed) leaves the next start free to be the first.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plugins/second_launch.hpp"
#include "win32_process.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path launcher = os::path_from_utf8(QV_INSTANCE_LAUNCHER_EXE);
const std::wstring message_class = L"com.tandrelstudiosinc.quorvale-sic";
const std::wstring message_title = L"com.tandrelstudiosinc.quorvale-siw";
// A cold wine start of a window program can take many seconds on a busy machine.
constexpr auto start_patience = 90s;

HWND message_window() { return ::FindWindowExW(HWND_MESSAGE, nullptr, message_class.c_str(), message_title.c_str()); }

// The visible top-level window of a process.
HWND main_window_of(DWORD process)
{
    struct Search {
        DWORD process;
        HWND found;
    } search{process, nullptr};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == s->process && ::IsWindowVisible(window)) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A handle the started program may write its standard output into.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& path)
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        m_handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~OutputFile()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
    }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

// Starts the launcher as the first instance and waits for its message window.
test::Process start_first(const std::filesystem::path& output_path, OutputFile& output)
{
    auto first = test::Process::start(launcher, {os::path_to_utf8(launcher)}, output_path.parent_path(), output.get());
    EXPECT_TRUE(first.started());
    EXPECT_TRUE(test::eventually([&] { return message_window() != nullptr || !first.running(); }, start_patience));
    EXPECT_TRUE(first.running()) << read_all(output_path);
    return first;
}

TEST(SingleInstanceWin32, SecondStartHandsOverAndEnds)
{
    ASSERT_EQ(message_window(), nullptr) << "another launcher runs in this wine prefix";
    test::TempFolder folder;
    auto output_path = folder.path() / "first-output.txt";
    OutputFile output(output_path);
    auto first = start_first(output_path, output);
    ASSERT_TRUE(first.running());

    auto second_folder = folder.path() / "second start";
    std::filesystem::create_directory(second_folder);
    const std::vector<std::string> args = {os::path_to_utf8(launcher), "two words", R"(say "hi")", "a|b",
                                           R"(C:\ends with\)", "caf\xc3\xa9"};
    auto second = test::Process::start(launcher, args, second_folder);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(start_patience), 0);

    // The first instance prints the hand-over, split at every "|", and keeps running.
    std::string expected = second_launch_line(
        "Quorvale", SecondLaunch{{args[0], "two words", R"(say "hi")", "a", "b", R"(C:\ends with\)", "caf\xc3\xa9"},
                                 os::path_to_utf8(second_folder)});
    EXPECT_TRUE(test::eventually([&] { return read_all(output_path).find(expected) != std::string::npos; }, 20s))
        << "expected: " << expected << "got: " << read_all(output_path);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(main_window_of(second.id()), nullptr);

    // Closing the window ends the first instance with 0 and frees the instance.
    HWND window = nullptr;
    ASSERT_TRUE(test::eventually([&] { return (window = main_window_of(first.id())) != nullptr; }, 30s));
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(first.wait(30s), 0);
    EXPECT_TRUE(test::eventually([] { return message_window() == nullptr; }, 10s));
}

TEST(SingleInstanceWin32, KilledFirstInstanceDoesNotBlockTheNext)
{
    ASSERT_EQ(message_window(), nullptr) << "another launcher runs in this wine prefix";
    test::TempFolder folder;
    {
        auto output_path = folder.path() / "killed-output.txt";
        OutputFile output(output_path);
        auto first = start_first(output_path, output);
        first.kill();
        EXPECT_EQ(first.wait(30s), 9);
    }
    // The mutex is abandoned with the process and the window gone: the next start is
    // the first instance, not a second one that hands over to nobody.
    auto output_path = folder.path() / "next-output.txt";
    OutputFile output(output_path);
    auto next = start_first(output_path, output);
    EXPECT_TRUE(next.running());
    EXPECT_TRUE(test::eventually([&] { return main_window_of(next.id()) != nullptr; }, 30s));
    next.kill();
    next.wait(30s);
}

} // namespace
