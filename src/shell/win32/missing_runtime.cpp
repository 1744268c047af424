#include "shell/win32/missing_runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <windows.h>

#include "os/path.hpp"
#include "os/shell_open.hpp"

namespace qv::win32 {
namespace {

enum class Answer { Yes, No };

void write_stderr(const std::string& line)
{
    HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

#ifdef QV_TEST_ANSWERS
void write_file(const char* variable, const std::string& text)
{
    const char* path = std::getenv(variable);
    if (!path || !*path)
        return;
    if (std::FILE* file = _wfopen(os::path_from_utf8(path).c_str(), L"wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}
#endif

Answer ask(const std::string& question)
{
#ifdef QV_TEST_ANSWERS
    if (const char* answer = std::getenv("QV_TEST_RUNTIME_ANSWER"); answer && *answer) {
        write_file("QV_TEST_ASKED_FILE", question);
        return std::string(answer) == "yes" ? Answer::Yes : Answer::No;
    }
#endif
    std::wstring text = os::path_from_utf8(question).native();
    // A box that cannot open (no desktop) answers 0: as good as No.
    int answer = ::MessageBoxW(nullptr, text.c_str(), L"Quorvale", MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND);
    return answer == IDYES ? Answer::Yes : Answer::No;
}

void open_page(const std::string& url)
{
#ifdef QV_TEST_ANSWERS
    if (const char* answer = std::getenv("QV_TEST_RUNTIME_ANSWER"); answer && *answer) {
        write_file("QV_TEST_OPENED_FILE", url);
        return;
    }
#endif
    if (auto opened = os::shell_open(url); !opened)
        write_stderr("Quorvale could not open " + url + ": " + opened.error() + "\n");
}

} // namespace

std::string missing_runtime_text()
{
    return "Quorvale needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. "
           "Download the Evergreen WebView2 Runtime from "
        + std::string(runtime_download_page)
        + " (Windows 11 and most Windows 10 computers already have it), install it, then start Quorvale again.";
}

std::string missing_runtime_question()
{
    return "Quorvale needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
           "Open Microsoft's download page for the Evergreen WebView2 Runtime now? "
           "Install the runtime from there, then start Quorvale again.";
}

std::string missing_loader_text()
{
    return "Quorvale cannot start because WebView2Loader.dll is missing from its program folder or damaged. "
           "Reinstall Quorvale to repair it.";
}

void offer_runtime_download()
{
    if (ask(missing_runtime_question()) == Answer::Yes)
        open_page(runtime_download_page);
}

} // namespace qv::win32
