#include "shell/win32/webview2_loader.hpp"

#include "log/log.hpp"

namespace qv::win32 {
namespace {

using CreateEnvironment = decltype(&CreateCoreWebView2EnvironmentWithOptions);
using AvailableVersion = decltype(&GetAvailableCoreWebView2BrowserVersionString);

template <typename Function>
Function entry(HMODULE library, const char* name)
{
    // GetProcAddress hands out a generic function pointer; the SDK's header names its type.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

} // namespace

std::expected<WebView2Loader, std::string> load_webview2(const std::filesystem::path& folder)
{
    std::filesystem::path dll = folder / L"WebView2Loader.dll";
    // A full path: the DLL is never looked for in the working folder or on PATH.
    HMODULE library = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        log::error("qv::shell", "cannot load WebView2Loader.dll (error " + std::to_string(GetLastError()) + ")");
        return std::unexpected(missing_loader_text());
    }
    // Kept loaded for the life of the process: the runtime calls back into it.
    auto create = entry<CreateEnvironment>(library, "CreateCoreWebView2EnvironmentWithOptions");
    auto version = entry<AvailableVersion>(library, "GetAvailableCoreWebView2BrowserVersionString");
    if (!create || !version) {
        log::error("qv::shell", "WebView2Loader.dll lacks the functions the launcher calls");
        return std::unexpected(missing_loader_text());
    }

    LPWSTR found = nullptr;
    HRESULT result = version(nullptr, &found);
    if (FAILED(result) || !found) {
        if (found)
            CoTaskMemFree(found);
        log::error("qv::shell", "no WebView2 runtime found (" + hresult_text(result) + ")");
        return std::unexpected(missing_runtime_text());
    }
    log::info("qv::shell", "WebView2 runtime " + take_co_text(found));

    WebView2Loader loader;
    loader.create_environment = [create](const std::wstring& folder_text,
                                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
        return create(nullptr, folder_text.empty() ? nullptr : folder_text.c_str(), nullptr, handler);
    };
    return loader;
}

} // namespace qv::win32
