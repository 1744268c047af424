#pragma once

// A stand-in for the WebView2 runtime, which does not run under wine: it implements the
// SDK's interfaces (from the SDK's own header, through the generated stubs), records what
// the window asks of it, and raises the events a page would cause. Completions come back
// only when the test runs them, as the real runtime delivers them later on the main loop.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/win32/webview2_loader.hpp"
#include "webview2_stubs.hpp"

namespace qv::test {

using win32::ComPtr;

// A text the SDK hands out: allocated for the receiver, who frees it.
inline LPWSTR co_text(const std::wstring& text)
{
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    return out;
}

std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& wide);

class FakeSettings final : public ComStub<ICoreWebView2Settings6> {
public:
    // The newest settings interface this runtime has: 3 for an older one.
    explicit FakeSettings(int version) : m_version(version) { }
    std::map<std::string, BOOL> values;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if ((m_version < 4 && riid == IID_ICoreWebView2Settings4) || (m_version < 5 && riid == IID_ICoreWebView2Settings5)
            || (m_version < 6 && riid == IID_ICoreWebView2Settings6)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return ComStub::QueryInterface(riid, object);
    }

    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return set("contextMenus", v); }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return set("devTools", v); }
    HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override { return set("browserKeys", v); }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return set("statusBar", v); }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return set("zoom", v); }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return set("hostObjects", v); }
    HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) override { return set("errorPage", v); }
    HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL v) override { return set("autofill", v); }
    HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL v) override { return set("passwordAutosave", v); }
    HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL v) override { return set("pinchZoom", v); }
    HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL v) override { return set("swipeNavigation", v); }

private:
    int m_version;
    HRESULT set(const char* name, BOOL v)
    {
        values[name] = v;
        return S_OK;
    }
};

struct Response {
    int status = 0;
    std::string reason;
    std::string headers;
    std::string body;
};

class FakeResponse final : public ComStub<ICoreWebView2WebResourceResponse> {
public:
    Response recorded;
};

class FakeWebView;

class FakeController final : public ComStub<ICoreWebView2Controller2> {
public:
    ComPtr<FakeWebView> view;
    HWND parent = nullptr;
    std::optional<RECT> bounds;
    BOOL visible = FALSE;
    bool closed = false;
    int focus_moves = 0;

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override;
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override
    {
        bounds = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override
    {
        visible = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override
    {
        ++focus_moves;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        closed = true;
        return S_OK;
    }
};

// What the test runs when it lets the runtime answer.
class Later {
public:
    void add(std::function<void()> fn) { m_queue.push_back(std::move(fn)); }
    // Runs everything queued, including what that queues in turn.
    void run()
    {
        while (!m_queue.empty()) {
            auto fn = std::move(m_queue.front());
            m_queue.pop_front();
            fn();
        }
    }
    // Runs the oldest answer only.
    bool run_one()
    {
        if (m_queue.empty())
            return false;
        auto fn = std::move(m_queue.front());
        m_queue.pop_front();
        fn();
        return true;
    }
    bool empty() const { return m_queue.empty(); }

private:
    std::deque<std::function<void()>> m_queue;
};

// What the runtime offers beyond the first interfaces; an older one lacks these.
struct RuntimeVersion {
    int settings = 6;
    bool download_events = true; // ICoreWebView2_4
};

class FakeWebView final : public ComStub<ICoreWebView2_4> {
public:
    FakeWebView(Later& later, RuntimeVersion version) : m_later(later), m_version(version)
    {
        settings.Attach(new FakeSettings(version.settings));
    }

    ComPtr<FakeSettings> settings;
    std::vector<std::string> navigations;
    std::vector<std::string> documentScripts;
    std::vector<std::string> filters;
    std::vector<std::string> executed;
    int reloads = 0;

    // The page side: what a page or the player makes the web view do.
    std::optional<Response> request(const std::string& uri, bool honour_filters = true);
    void post(const std::string& source, std::optional<std::string> text);
    bool navigation_cancelled(const std::string& uri, bool frame = false);
    bool new_window_handled(const std::string& uri);
    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND);
    // Whether a download the page starts is cancelled without the runtime's own bar.
    bool download_refused();
    COREWEBVIEW2_PERMISSION_STATE permission_answer(const std::string& uri, COREWEBVIEW2_PERMISSION_KIND);
    // Lets the oldest script still running finish.
    bool finish_script(HRESULT result = S_OK);
    std::size_t handlers() const;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!m_version.download_events
            && (riid == IID_ICoreWebView2_2 || riid == IID_ICoreWebView2_3 || riid == IID_ICoreWebView2_4)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return ComStub::QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE Reload() override
    {
        ++reloads;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                           const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override
    {
        filters.push_back(utf8(uri));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                       EventRegistrationToken* t) override
    {
        return add(m_resource, h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken t) override { return remove(m_resource, t); }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* t) override
    {
        return add(m_message, h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override { return remove(m_message, t); }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* t) override
    {
        return add(m_navigation, h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override { return remove(m_navigation, t); }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                          EventRegistrationToken* t) override
    {
        return add(m_frame_navigation, h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken t) override
    {
        return remove(m_frame_navigation, t);
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override
    {
        return add(m_new_window, h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) override { return remove(m_new_window, t); }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                                EventRegistrationToken* t) override
    {
        return add(m_process_failed, h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken t) override { return remove(m_process_failed, t); }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                      EventRegistrationToken* t) override
    {
        return add(m_permission, h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken t) override
    {
        return remove(m_permission, t);
    }
    HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                   EventRegistrationToken* t) override
    {
        return add(m_download, h, t);
    }
    HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken t) override { return remove(m_download, t); }

private:
    template <typename H>
    using Handlers = std::map<INT64, ComPtr<H>>;

    template <typename H>
    HRESULT add(Handlers<H>& handlers, H* handler, EventRegistrationToken* token)
    {
        token->value = ++m_tokens;
        handlers[token->value] = handler;
        return S_OK;
    }
    template <typename H>
    HRESULT remove(Handlers<H>& handlers, EventRegistrationToken token)
    {
        handlers.erase(token.value);
        return S_OK;
    }

    Later& m_later;
    RuntimeVersion m_version;
    INT64 m_tokens = 0;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> m_resource;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> m_message;
    Handlers<ICoreWebView2NavigationStartingEventHandler> m_navigation;
    Handlers<ICoreWebView2NavigationStartingEventHandler> m_frame_navigation;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> m_new_window;
    Handlers<ICoreWebView2ProcessFailedEventHandler> m_process_failed;
    Handlers<ICoreWebView2PermissionRequestedEventHandler> m_permission;
    Handlers<ICoreWebView2DownloadStartingEventHandler> m_download;
    std::deque<ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>> m_running;
};

class FakeEnvironment final : public ComStub<ICoreWebView2Environment> {
public:
    explicit FakeEnvironment(Later& later) : m_later(later) { }

    HRESULT controller_result = S_OK;
    RuntimeVersion version;
    std::vector<ComPtr<FakeController>> controllers;

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** out) override;

private:
    Later& m_later;
};

// The runtime as the window's loader sees it.
struct FakeRuntime {
    Later later;
    HRESULT create_result = S_OK;      // what starting an environment returns at once
    HRESULT environment_result = S_OK; // what its completion reports
    HRESULT controller_result = S_OK;  // what a web view's creation reports
    RuntimeVersion version;            // the interfaces its web views offer
    std::vector<std::wstring> data_folders;
    std::vector<ComPtr<FakeEnvironment>> environments;

    win32::WebView2Loader loader();
    FakeController* controller() { return environments.empty() || environments.back()->controllers.empty()
                                              ? nullptr
                                              : environments.back()->controllers.back().Get(); }
    FakeWebView* view() { return controller() ? controller()->view.Get() : nullptr; }
};

} // namespace qv::test
