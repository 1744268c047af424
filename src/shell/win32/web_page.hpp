#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/win32/webview2.hpp"
#include "shell/window.hpp"

namespace qv::win32 {

// "scheme://host[:port]" of a URL, or empty when it has none (about:blank, data:).
std::string origin_of(std::string_view url);

// What the launcher asks of a web view once the window has one: the settings, the
// bootstrap, the page files under the own origin, the message channel and the
// navigation policy. Everything runs on the main thread, as the web view requires.
class WebPage {
public:
    // `callbacks` belongs to the window and outlives this.
    WebPage(const WindowCallbacks& callbacks, std::string url, std::string extra_origin);
    ~WebPage();
    WebPage(const WebPage&) = delete;
    WebPage& operator=(const WebPage&) = delete;

    struct Events {
        // The page cannot be loaded at all.
        std::function<void(std::string text)> failed;
        // The browser process ended: this web view is dead and a new one is needed.
        std::function<void()> browser_exited;
    };

    // Sets up a web view that was just created and starts loading the page.
    std::expected<void, std::string> attach(ICoreWebView2Environment*, ICoreWebView2*, Events);
    // Lets go of the web view; scripts still in flight count as run.
    void detach();

    void evaluate(std::string script, std::function<void()> done);

private:
    HRESULT on_resource(ICoreWebView2WebResourceRequestedEventArgs*);
    HRESULT on_message(ICoreWebView2WebMessageReceivedEventArgs*);
    HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs*);
    HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs*);
    bool may_show(const std::string& url) const;
    void release();
    void settle_scripts();

    const WindowCallbacks& m_callbacks;
    std::string m_url;
    std::string m_extra_origin;
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2> m_view;
    std::map<std::string, EventRegistrationToken> m_tokens;
    // Scripts handed to the page whose completion has not come back yet.
    std::map<std::uint64_t, std::function<void()>> m_in_flight;
    std::uint64_t m_next_script = 0;
    Events m_events;
    // Completion handlers may come back after this page is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace qv::win32
