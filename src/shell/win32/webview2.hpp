#pragma once

// The one way into the WebView2 SDK's header, with what mingw needs around it.
#include <windows.h>
#include <objidl.h>

#include <WebView2.h>

#include <functional>
#include <string>
#include <utility>
#include <wrl/client.h>

namespace qv::win32 {

using Microsoft::WRL::ComPtr;

// The SDK hands out texts it allocated; the receiver frees them with CoTaskMemFree.
std::string take_co_text(LPWSTR text);

// "0x80070002", for the log.
std::string hresult_text(HRESULT);

// A completion or event handler of the SDK that calls a C++ function. Nothing thrown
// leaves it: the web view calls it from code that knows no C++ exceptions.
template <typename Interface, typename Method = decltype(&Interface::Invoke)>
class Handler;

// A COM object ends in its own Release(), never through a pointer to its interface, which
// has no virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

template <typename Interface, typename Class, typename... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Class::*)(Args...)> final : public Interface {
public:
    using Function = std::function<HRESULT(Args...)>;

    Handler(const IID& iid, Function function) : m_iid(iid), m_function(std::move(function)) { }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (riid == IID_IUnknown || riid == m_iid) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_references)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG left = InterlockedDecrement(&m_references);
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override
    {
        try {
            return m_function(args...);
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    ~Handler() = default;

    LONG m_references = 1;
    const IID& m_iid;
    Function m_function;
};
#pragma GCC diagnostic pop

// Another interface of the same object, or null; by IID, as mingw has no __uuidof for
// the SDK's interfaces.
template <typename To, typename From>
ComPtr<To> query(const ComPtr<From>& from, const IID& iid)
{
    ComPtr<To> out;
    if (from)
        from->QueryInterface(iid, reinterpret_cast<void**>(out.GetAddressOf()));
    return out;
}

// make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(IID_..., function)
template <typename Interface>
ComPtr<Interface> make_handler(const IID& iid, typename Handler<Interface>::Function function)
{
    ComPtr<Interface> handler;
    handler.Attach(new Handler<Interface>(iid, std::move(function)));
    return handler;
}

} // namespace qv::win32
