#pragma once

// Starting and watching real processes in the Windows tests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "os/path.hpp"
#include "self_update/windows_installer.hpp"

namespace qv::test {

class Process {
public:
    Process() = default;
    Process(Process&& other) noexcept : m_info(std::exchange(other.m_info, {})) {}
    Process& operator=(Process&&) = delete;
    ~Process()
    {
        if (m_info.hProcess) {
            // A test that failed half-way must not leave its programs running.
            if (::WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT)
                ::TerminateProcess(m_info.hProcess, 99);
            ::CloseHandle(m_info.hProcess);
            ::CloseHandle(m_info.hThread);
        }
    }

    // `args` as the program will read them back, program path first.
    static Process start(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& folder = {}, HANDLE output = nullptr)
    {
        std::string line = self_update::windows::command_line({args.front(), {args.begin() + 1, args.end()}});
        std::wstring wide_line = os::path_from_utf8(line).native();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (output) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdOutput = output;
            startup.hStdError = output;
        }
        Process process;
        if (!::CreateProcessW(program.c_str(), wide_line.data(), nullptr, nullptr, output != nullptr, 0, nullptr,
                              folder.empty() ? nullptr : folder.c_str(), &startup, &process.m_info))
            process.m_info = {};
        return process;
    }

    bool started() const { return m_info.hProcess != nullptr; }
    DWORD id() const { return m_info.dwProcessId; }
    bool running() const { return ::WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT; }

    // The exit code, or -1 when the process still runs after `limit`.
    long wait(std::chrono::milliseconds limit)
    {
        if (::WaitForSingleObject(m_info.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(m_info.hProcess, &code);
        return static_cast<long>(code);
    }

    void kill() { ::TerminateProcess(m_info.hProcess, 9); }

private:
    PROCESS_INFORMATION m_info{};
};

// Checks `done` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A new empty folder under the temporary folder, removed with its contents at the end.
class TempFolder {
public:
    TempFolder()
    {
        auto base = std::filesystem::temp_directory_path();
        for (unsigned n = ::GetCurrentProcessId(), i = 0;; ++i) {
            auto candidate = base / ("qv-test-" + std::to_string(n) + "-" + std::to_string(::GetTickCount64()) + "-"
                                     + std::to_string(i));
            if (std::filesystem::create_directory(candidate)) {
                m_path = candidate;
                break;
            }
        }
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace qv::test
