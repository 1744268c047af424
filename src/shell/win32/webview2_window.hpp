#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/win32/webview2_loader.hpp"
#include "shell/window.hpp"

namespace qv::win32 {

// The window with a WebView2 web view, on the environments `loader` creates. Window::create
// passes the real loader; tests pass one that makes environments of their own.
std::expected<std::unique_ptr<Window>, std::string> create_webview2_window(const WindowConfig&, WindowCallbacks,
                                                                          WebView2Loader);

// The Win32 window class of the launcher's window.
inline constexpr wchar_t window_class_name[] = L"QuorvaleWebWindow";

} // namespace qv::win32
