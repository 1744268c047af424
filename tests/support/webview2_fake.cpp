#include "support/webview2_fake.hpp"

#include "os/win32/native.hpp"

namespace qv::test {
namespace {

class FakeRequest final : public ComStub<ICoreWebView2WebResourceRequest> {
public:
    explicit FakeRequest(std::string uri) : m_uri(std::move(uri)) { }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override
    {
        *out = co_text(wide(m_uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override
    {
        *out = co_text(L"GET");
        return S_OK;
    }

private:
    std::string m_uri;
};

class FakeResourceArgs final : public ComStub<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit FakeResourceArgs(std::string uri) { m_request.Attach(new FakeRequest(std::move(uri))); }
    ComPtr<ICoreWebView2WebResourceResponse> response;

    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override
    {
        return m_request.CopyTo(out);
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override
    {
        response = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override
    {
        *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }

private:
    ComPtr<ICoreWebView2WebResourceRequest> m_request;
};

class FakeMessageArgs final : public ComStub<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    FakeMessageArgs(std::string source, std::optional<std::string> text)
        : m_source(std::move(source)), m_text(std::move(text))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override
    {
        *out = co_text(wide(m_source));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override
    {
        // As the runtime does for a message that is not a string.
        if (!m_text) {
            *out = nullptr;
            return E_INVALIDARG;
        }
        *out = co_text(wide(*m_text));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override
    {
        *out = co_text(m_text ? L"\"text\"" : L"{\"not\":\"a string\"}");
        return S_OK;
    }

private:
    std::string m_source;
    std::optional<std::string> m_text;
};

class FakeNavigationArgs final : public ComStub<ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit FakeNavigationArgs(std::string uri) : m_uri(std::move(uri)) { }
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override
    {
        *out = co_text(wide(m_uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override
    {
        *out = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override
    {
        cancel = value;
        return S_OK;
    }

private:
    std::string m_uri;
};

class FakeNewWindowArgs final : public ComStub<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit FakeNewWindowArgs(std::string uri) : m_uri(std::move(uri)) { }
    BOOL handled = FALSE;
    bool window_given = false;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override
    {
        *out = co_text(wide(m_uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override
    {
        handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override
    {
        window_given = true;
        return S_OK;
    }

private:
    std::string m_uri;
};

class FakeProcessFailedArgs final : public ComStub<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit FakeProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : m_kind(kind) { }
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override
    {
        *out = m_kind;
        return S_OK;
    }

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
};

class FakeDownloadArgs final : public ComStub<ICoreWebView2DownloadStartingEventArgs> {
public:
    BOOL cancel = FALSE;
    BOOL handled = FALSE;
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override
    {
        cancel = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override
    {
        handled = value;
        return S_OK;
    }
};

class FakePermissionArgs final : public ComStub<ICoreWebView2PermissionRequestedEventArgs> {
public:
    FakePermissionArgs(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind) : m_uri(std::move(uri)), m_kind(kind) { }
    COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override
    {
        *out = co_text(wide(m_uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override
    {
        *out = m_kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* out) override
    {
        *out = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override
    {
        state = value;
        return S_OK;
    }

private:
    std::string m_uri;
    COREWEBVIEW2_PERMISSION_KIND m_kind;
};

// The runtime's filter patterns: "*" stands for any run of characters.
bool matches(std::string_view pattern, std::string_view text)
{
    if (pattern.empty())
        return text.empty();
    if (pattern.front() == '*')
        return matches(pattern.substr(1), text) || (!text.empty() && matches(pattern, text.substr(1)));
    return !text.empty() && pattern.front() == text.front() && matches(pattern.substr(1), text.substr(1));
}

template <typename Args>
ComPtr<Args> make_args(Args* raw)
{
    ComPtr<Args> args;
    args.Attach(raw);
    return args;
}

} // namespace

std::wstring wide(const std::string& text)
{
    return os::win32::to_wide(text);
}

std::string utf8(const std::wstring& text)
{
    return os::win32::to_utf8(text);
}

HRESULT FakeController::get_CoreWebView2(ICoreWebView2** out)
{
    view->AddRef();
    *out = view.Get();
    return S_OK;
}

HRESULT FakeWebView::get_Settings(ICoreWebView2Settings** out)
{
    settings->AddRef();
    *out = settings.Get();
    return S_OK;
}

HRESULT FakeWebView::Navigate(LPCWSTR uri)
{
    navigations.push_back(utf8(uri));
    return S_OK;
}

HRESULT FakeWebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler)
{
    documentScripts.push_back(utf8(script));
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> kept(handler);
    m_later.add([kept] { kept->Invoke(S_OK, L"script-1"); });
    return S_OK;
}

HRESULT FakeWebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler)
{
    executed.push_back(utf8(script));
    m_running.emplace_back(handler);
    return S_OK;
}

bool FakeWebView::finish_script(HRESULT result)
{
    if (m_running.empty())
        return false;
    auto handler = m_running.front();
    m_running.pop_front();
    handler->Invoke(result, SUCCEEDED(result) ? L"null" : nullptr);
    return true;
}

std::size_t FakeWebView::handlers() const
{
    return m_resource.size() + m_message.size() + m_navigation.size() + m_frame_navigation.size()
        + m_new_window.size() + m_process_failed.size() + m_permission.size() + m_download.size();
}

bool FakeWebView::download_refused()
{
    auto args = make_args(new FakeDownloadArgs());
    for (auto& [token, handler] : std::map(m_download))
        handler->Invoke(this, args.Get());
    return args->cancel && args->handled;
}

COREWEBVIEW2_PERMISSION_STATE FakeWebView::permission_answer(const std::string& uri, COREWEBVIEW2_PERMISSION_KIND kind)
{
    auto args = make_args(new FakePermissionArgs(uri, kind));
    for (auto& [token, handler] : std::map(m_permission))
        handler->Invoke(this, args.Get());
    return args->state;
}

std::optional<Response> FakeWebView::request(const std::string& uri, bool honour_filters)
{
    if (honour_filters) {
        bool wanted = false;
        for (const auto& filter : filters)
            wanted = wanted || matches(filter, uri);
        if (!wanted)
            return std::nullopt;
    }
    auto args = make_args(new FakeResourceArgs(uri));
    for (auto& [token, handler] : std::map(m_resource))
        handler->Invoke(this, args.Get());
    if (!args->response)
        return std::nullopt;
    return static_cast<FakeResponse*>(args->response.Get())->recorded;
}

void FakeWebView::post(const std::string& source, std::optional<std::string> text)
{
    auto args = make_args(new FakeMessageArgs(source, std::move(text)));
    for (auto& [token, handler] : std::map(m_message))
        handler->Invoke(this, args.Get());
}

bool FakeWebView::navigation_cancelled(const std::string& uri, bool frame)
{
    auto args = make_args(new FakeNavigationArgs(uri));
    for (auto& [token, handler] : std::map(frame ? m_frame_navigation : m_navigation))
        handler->Invoke(this, args.Get());
    return args->cancel;
}

bool FakeWebView::new_window_handled(const std::string& uri)
{
    auto args = make_args(new FakeNewWindowArgs(uri));
    for (auto& [token, handler] : std::map(m_new_window))
        handler->Invoke(this, args.Get());
    return args->handled && !args->window_given;
}

void FakeWebView::process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
{
    auto args = make_args(new FakeProcessFailedArgs(kind));
    for (auto& [token, handler] : std::map(m_process_failed))
        handler->Invoke(this, args.Get());
}

HRESULT FakeEnvironment::CreateCoreWebView2Controller(HWND parent,
                                                      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler)
{
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> kept(handler);
    if (FAILED(controller_result)) {
        m_later.add([kept, result = controller_result] { kept->Invoke(result, nullptr); });
        return S_OK;
    }
    ComPtr<FakeController> controller;
    controller.Attach(new FakeController());
    controller->parent = parent;
    controller->view.Attach(new FakeWebView(m_later, version));
    controllers.push_back(controller);
    m_later.add([kept, controller] { kept->Invoke(S_OK, controller.Get()); });
    return S_OK;
}

HRESULT FakeEnvironment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                   ICoreWebView2WebResourceResponse** out)
{
    auto* response = new FakeResponse();
    response->recorded.status = status;
    response->recorded.reason = utf8(reason ? reason : L"");
    response->recorded.headers = utf8(headers ? headers : L"");
    if (content) {
        char buffer[4096];
        ULONG read = 0;
        while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0)
            response->recorded.body.append(buffer, read);
    }
    *out = response;
    return S_OK;
}

win32::WebView2Loader FakeRuntime::loader()
{
    return {[this](const std::wstring& folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
        data_folders.push_back(folder);
        if (FAILED(create_result))
            return create_result;
        ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> kept(handler);
        ComPtr<FakeEnvironment> environment;
        if (SUCCEEDED(environment_result)) {
            environment.Attach(new FakeEnvironment(later));
            environment->controller_result = controller_result;
            environment->version = version;
            environments.push_back(environment);
        }
        later.add([kept, environment, result = environment_result] { kept->Invoke(result, environment.Get()); });
        return S_OK;
    }};
}

} // namespace qv::test
