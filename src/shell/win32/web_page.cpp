#include "shell/win32/web_page.hpp"

#include <curl/curl.h>
#include <memory>
#include <optional>
#include <type_traits>
#include <shlwapi.h>

#include "log/log.hpp"
#include "shell/page_bootstrap.hpp"
#include "os/win32/native.hpp"

namespace qv::win32 {
namespace {

constexpr std::string_view shell_target = "qv::shell";

// How the page's messages reach the host: the web view's own channel.
constexpr std::string_view post_statement = "window.chrome.webview.postMessage(message);";

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The handler interface an add_X method of the web view takes.
template <typename Method>
struct FirstArgument;
template <typename Class, typename First, typename... Rest>
struct FirstArgument<HRESULT (STDMETHODCALLTYPE Class::*)(First, Rest...)> {
    using type = First;
};
template <typename Method>
using first_argument_t = typename FirstArgument<Method>::type;

std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK)
        return std::nullopt;
    std::string text(raw);
    curl_free(raw);
    return text;
}

Url parse_url(std::string_view text)
{
    Url url(curl_url(), curl_url_cleanup);
    if (!url || text.find('\0') != std::string_view::npos)
        return Url(nullptr, curl_url_cleanup);
    // The web view hands out canonical URLs; any scheme with an authority has an origin.
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return Url(nullptr, curl_url_cleanup);
    return url;
}

// A text property of the SDK: read_text(request, &ICoreWebView2WebResourceRequest::get_Uri).
template <typename Object, typename Getter>
std::string read_text(Object* object, Getter getter)
{
    LPWSTR raw = nullptr;
    HRESULT result = (object->*getter)(&raw);
    if (FAILED(result)) {
        if (raw)
            CoTaskMemFree(raw);
        return {};
    }
    return take_co_text(raw);
}

} // namespace

std::string origin_of(std::string_view url)
{
    Url parsed = parse_url(url);
    if (!parsed)
        return {};
    auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty())
        return {};
    std::string origin = *scheme + "://" + *host;
    if (auto port = url_part(parsed.get(), CURLUPART_PORT))
        origin += ":" + *port;
    return origin;
}

WebPage::WebPage(const WindowCallbacks& callbacks, std::string url, std::string extra_origin)
    : m_callbacks(callbacks), m_url(std::move(url)), m_extra_origin(std::move(extra_origin))
{
}

WebPage::~WebPage()
{
    // Whoever waited for a script is going away with the window: nobody to tell.
    release();
    m_in_flight.clear();
}

std::expected<void, std::string> WebPage::attach(ICoreWebView2Environment* environment, ICoreWebView2* view,
                                                 Events events)
{
    detach();
    m_events = std::move(events);
    m_environment = environment;
    m_view = view;

    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(view->get_Settings(&settings)))
        return std::unexpected(std::string("the web view has no settings"));
    // The launcher is not a browser: no menus, no tools, no browser keys, no zoom, no
    // browser error page, no gestures, nothing remembered of what the player types.
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    // An older runtime lacks the later settings; the page still works without them.
    if (auto settings3 = query<ICoreWebView2Settings3>(settings, IID_ICoreWebView2Settings3))
        settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    else
        log::warn(shell_target, "this WebView2 runtime cannot turn off the browser's keys");
    if (auto settings4 = query<ICoreWebView2Settings4>(settings, IID_ICoreWebView2Settings4)) {
        settings4->put_IsGeneralAutofillEnabled(FALSE);
        settings4->put_IsPasswordAutosaveEnabled(FALSE);
    } else {
        log::warn(shell_target, "this WebView2 runtime cannot turn off autofill");
    }
    if (auto settings5 = query<ICoreWebView2Settings5>(settings, IID_ICoreWebView2Settings5))
        settings5->put_IsPinchZoomEnabled(FALSE);
    else
        log::warn(shell_target, "this WebView2 runtime cannot turn off pinch zoom");
    if (auto settings6 = query<ICoreWebView2Settings6>(settings, IID_ICoreWebView2Settings6))
        settings6->put_IsSwipeNavigationEnabled(FALSE);
    else
        log::warn(shell_target, "this WebView2 runtime cannot turn off swipe navigation");

    // watch(name, object, &Interface::add_X, IID of X's handler, function): keeps the token
    // for detach().
    auto watch_on = [this](const char* name, auto* object, auto add, const IID& iid, auto function) {
        using Interface = std::remove_pointer_t<first_argument_t<decltype(add)>>;
        EventRegistrationToken token{};
        if (FAILED((object->*add)(make_handler<Interface>(iid, std::move(function)).Get(), &token)))
            return false;
        m_tokens[name] = token;
        return true;
    };
    auto watch = [&watch_on, view](const char* name, auto add, const IID& iid, auto function) {
        return watch_on(name, view, add, iid, std::move(function));
    };
    auto navigation = [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        return on_navigation(args);
    };
    bool ok = watch("resource", &ICoreWebView2::add_WebResourceRequested,
                    IID_ICoreWebView2WebResourceRequestedEventHandler,
                    [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                        return on_resource(args);
                    })
        && watch("message", &ICoreWebView2::add_WebMessageReceived, IID_ICoreWebView2WebMessageReceivedEventHandler,
                 [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return on_message(args); })
        && watch("navigation", &ICoreWebView2::add_NavigationStarting,
                 IID_ICoreWebView2NavigationStartingEventHandler, navigation)
        && watch("frame-navigation", &ICoreWebView2::add_FrameNavigationStarting,
                 IID_ICoreWebView2NavigationStartingEventHandler, navigation)
        && watch("new-window", &ICoreWebView2::add_NewWindowRequested, IID_ICoreWebView2NewWindowRequestedEventHandler,
                 [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                     // Handled without a new window: nothing opens.
                     return args->put_Handled(TRUE);
                 })
        && watch("process-failed", &ICoreWebView2::add_ProcessFailed, IID_ICoreWebView2ProcessFailedEventHandler,
                 [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                     return on_process_failed(args);
                 })
        && watch("permission", &ICoreWebView2::add_PermissionRequested,
                 IID_ICoreWebView2PermissionRequestedEventHandler,
                 [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                     // The page needs no camera, microphone, location or notifications.
                     return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                 });
    if (!ok)
        return std::unexpected(std::string("cannot watch the web view's events"));
    if (auto view4 = query<ICoreWebView2_4>(m_view, IID_ICoreWebView2_4)) {
        // Files reach the disk through the launcher's own downloads only; Handled keeps the
        // runtime's download bar away.
        ok = watch_on("download", view4.Get(), &ICoreWebView2_4::add_DownloadStarting,
                      IID_ICoreWebView2DownloadStartingEventHandler,
                      [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                          args->put_Cancel(TRUE);
                          return args->put_Handled(TRUE);
                      });
        if (!ok)
            return std::unexpected(std::string("cannot watch the web view's downloads"));
    } else {
        log::warn(shell_target, "this WebView2 runtime cannot refuse downloads");
    }

    std::wstring filter = os::win32::to_wide(std::string(own_origin) + "/*");
    if (FAILED(view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)))
        return std::unexpected(std::string("cannot serve the page files"));

    // Frames get no channel: only the page itself talks to the host.
    std::wstring bootstrap = os::win32::to_wide("if (window === window.top) " + page_bootstrap_script(post_statement));
    ComPtr<ICoreWebView2> target(view);
    std::wstring url = os::win32::to_wide(m_url);
    std::weak_ptr<int> alive = m_alive;
    auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
        [this, alive, target, url](HRESULT result, LPCWSTR) {
            // The page loads only once the channel is in place, so its first script finds it.
            if (alive.expired() || m_view.Get() != target.Get())
                return S_OK;
            if ((FAILED(result) || FAILED(target->Navigate(url.c_str()))) && m_events.failed)
                m_events.failed("the web view cannot load the launcher's page");
            return S_OK;
        });
    if (FAILED(view->AddScriptToExecuteOnDocumentCreated(bootstrap.c_str(), added.Get())))
        return std::unexpected(std::string("cannot prepare the page's channel"));
    return {};
}

void WebPage::detach()
{
    release();
    settle_scripts();
}

void WebPage::release()
{
    if (m_view) {
        auto remove = [this](const char* name, auto method) {
            if (auto it = m_tokens.find(name); it != m_tokens.end())
                (m_view.Get()->*method)(it->second);
        };
        remove("resource", &ICoreWebView2::remove_WebResourceRequested);
        remove("message", &ICoreWebView2::remove_WebMessageReceived);
        remove("navigation", &ICoreWebView2::remove_NavigationStarting);
        remove("frame-navigation", &ICoreWebView2::remove_FrameNavigationStarting);
        remove("new-window", &ICoreWebView2::remove_NewWindowRequested);
        remove("process-failed", &ICoreWebView2::remove_ProcessFailed);
        remove("permission", &ICoreWebView2::remove_PermissionRequested);
        if (auto it = m_tokens.find("download"); it != m_tokens.end()) {
            if (auto view4 = query<ICoreWebView2_4>(m_view, IID_ICoreWebView2_4))
                view4->remove_DownloadStarting(it->second);
        }
    }
    m_tokens.clear();
    m_view.Reset();
    m_environment.Reset();
}

void WebPage::evaluate(std::string script, std::function<void()> done)
{
    if (!m_view) {
        done();
        return;
    }
    std::uint64_t id = m_next_script++;
    m_in_flight.emplace(id, std::move(done));
    std::wstring text = os::win32::to_wide(script);
    // The handler may outlive this page (a window closed mid-script): it finds the script
    // gone from the map of a page that still exists, or no page at all.
    std::weak_ptr<int> alive = m_alive;
    auto completed = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, [this, alive, id](HRESULT, LPCWSTR) {
            if (alive.expired())
                return S_OK;
            if (auto it = m_in_flight.find(id); it != m_in_flight.end()) {
                auto finished = std::move(it->second);
                m_in_flight.erase(it);
                finished();
            }
            return S_OK;
        });
    if (FAILED(m_view->ExecuteScript(text.c_str(), completed.Get()))) {
        auto it = m_in_flight.find(id);
        auto finished = std::move(it->second);
        m_in_flight.erase(it);
        finished();
    }
}

void WebPage::settle_scripts()
{
    // Whoever waits for a script must not wait forever for a page that is gone.
    auto waiting = std::move(m_in_flight);
    m_in_flight.clear();
    for (auto& [id, done] : waiting)
        done();
}

bool WebPage::may_show(const std::string& url) const
{
    if (url == "about:blank")
        return true;
    std::string origin = origin_of(url);
    return origin == own_origin || (!m_extra_origin.empty() && origin == m_extra_origin);
}

HRESULT WebPage::on_resource(ICoreWebView2WebResourceRequestedEventArgs* args)
{
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(&request)))
        return S_OK;
    std::string uri = read_text(request.Get(), &ICoreWebView2WebResourceRequest::get_Uri);
    Url parsed = parse_url(uri);
    if (!parsed || origin_of(uri) != own_origin)
        return S_OK; // not ours: the filter names only the own origin
    std::string path = url_part(parsed.get(), CURLUPART_PATH).value_or("/");

    std::optional<PageFile> file;
    if (m_callbacks.serve)
        file = m_callbacks.serve(path);
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (!file) {
        log::warn(shell_target, "the page asked for a file it does not carry: " + path);
        m_environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
    } else {
        ComPtr<IStream> body;
        body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(file->bytes.data()),
                                      static_cast<UINT>(file->bytes.size())));
        std::wstring headers = os::win32::to_wide("Content-Type: " + file->mime);
        m_environment->CreateWebResourceResponse(body.Get(), 200, L"OK", headers.c_str(), &response);
    }
    if (response)
        args->put_Response(response.Get());
    return S_OK;
}

HRESULT WebPage::on_message(ICoreWebView2WebMessageReceivedEventArgs* args)
{
    LPWSTR raw = nullptr;
    HRESULT result = args->TryGetWebMessageAsString(&raw);
    if (FAILED(result)) {
        // The page library only ever posts texts.
        return S_OK;
    }
    std::string message = take_co_text(raw);
    std::string origin = origin_of(read_text(args, &ICoreWebView2WebMessageReceivedEventArgs::get_Source));
    if (m_callbacks.on_message)
        m_callbacks.on_message(origin, std::move(message));
    return S_OK;
}

HRESULT WebPage::on_navigation(ICoreWebView2NavigationStartingEventArgs* args)
{
    std::string uri = read_text(args, &ICoreWebView2NavigationStartingEventArgs::get_Uri);
    // The launcher shows its own page only; it never navigates elsewhere.
    if (!may_show(uri)) {
        log::warn(shell_target, "refused to show " + uri);
        args->put_Cancel(TRUE);
    }
    return S_OK;
}

HRESULT WebPage::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args)
{
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    args->get_ProcessFailedKind(&kind);
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
        || kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
        // Start the page again rather than leave the player with an empty window.
        settle_scripts();
        if (m_view)
            m_view->Reload();
    } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        log::warn(shell_target, "the web view's browser process ended; starting a new one");
        settle_scripts();
        if (m_events.browser_exited)
            m_events.browser_exited();
    }
    return S_OK;
}

} // namespace qv::win32
