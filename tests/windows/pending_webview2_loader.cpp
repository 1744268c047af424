// WebView2Loader.dll for tests: a runtime that is found and accepts the request for its
// environment but never finishes making it. quorvale.exe beside it runs as on a player's
// machine up to its window, which stays empty. That is enough for what concerns the
// process as a whole (one instance, a second start's hand-over, closing the window), for
// which the real runtime cannot be had under wine.

#include <cstring>

#include <windows.h>
#include <objbase.h>

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version)
{
    static const wchar_t text[] = L"0.0.0.0 stand-in";
    auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc(sizeof text));
    if (!out)
        return E_OUTOFMEMORY;
    std::memcpy(out, text, sizeof text);
    *version = out;
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, IUnknown*,
                                                                                      IUnknown* completed)
{
    // Held and never called: the environment stays on its way.
    if (completed)
        completed->AddRef();
    return S_OK;
}

} // extern "C"
