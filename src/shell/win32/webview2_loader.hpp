#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/win32/missing_runtime.hpp"
#include "shell/win32/webview2.hpp"

namespace qv::win32 {

// What the window needs of WebView2's loader. Tests hand the window one of their own.
struct WebView2Loader {
    // Starts creating an environment that keeps its data in `user_data_folder` (empty:
    // the runtime's default); `handler` receives it on the main thread.
    std::function<HRESULT(const std::wstring& user_data_folder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)>
        create_environment;
};

// Loads "WebView2Loader.dll" from `folder` and checks that a WebView2 runtime is
// installed. The loader is not linked in: its static library is MSVC code, and a missing
// DLL must reach the player as a message, not as a loader error before start-up.
std::expected<WebView2Loader, std::string> load_webview2(const std::filesystem::path& folder);

} // namespace qv::win32
