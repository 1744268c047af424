// The per-user Internet Settings as the launcher reads them from the registry, and a proxy
// script on loopback, run by WinHTTP, fetched once for the run however many requests ask.
// Runs in a wine prefix of its own (see CMakeLists.txt): the values it writes must reach
// no other test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <winsock2.h>
#include <windows.h>

#include "net/proxy.hpp"

namespace {

using qv::net::ProxyChoice;

constexpr const wchar_t* settings_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* connections_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// A registry value of the current user set for the test's length: what was there before
// comes back on every way out.
class ScopedValue {
public:
    ScopedValue(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size)
        : m_key(key), m_name(name)
    {
        DWORD old_size = 0;
        if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &m_old_type, nullptr, &old_size)
            == ERROR_SUCCESS) {
            m_old.resize(old_size);
            m_had = ::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &m_old_type, m_old.data(), &old_size)
                == ERROR_SUCCESS;
            m_old.resize(old_size);
        }
        m_set = ::RegSetKeyValueW(HKEY_CURRENT_USER, key, name, type, data, size) == ERROR_SUCCESS;
    }
    ~ScopedValue()
    {
        if (m_had)
            ::RegSetKeyValueW(HKEY_CURRENT_USER, m_key, m_name, m_old_type, m_old.data(),
                              static_cast<DWORD>(m_old.size()));
        else
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, m_key, m_name);
    }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;
    bool set() const { return m_set; }

private:
    const wchar_t* m_key;
    const wchar_t* m_name;
    DWORD m_old_type = 0;
    std::string m_old;
    bool m_had = false;
    bool m_set = false;
};

ScopedValue text_value(const wchar_t* name, const std::wstring& text)
{
    return ScopedValue(settings_key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}

// A script server on loopback that counts the connections it takes, one per fetch, and
// answers each with the script, or closes it at once. (One that never answers cannot
// serve here: wine's script fetch keeps no time limit.)
class ScriptServer {
public:
    enum class Mode { Answers, Closes };
    explicit ScriptServer(std::string script, Mode mode = Mode::Answers) : m_script(std::move(script)), m_mode(mode)
    {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (m_socket == INVALID_SOCKET || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_socket, 8) != 0
            || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptServer()
    {
        ::closesocket(m_socket); // ends accept()
        if (m_thread.joinable())
            m_thread.join();
        ::WSACleanup();
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int port() const { return m_port; }
    int requests() const { return m_requests; }

private:
    void serve()
    {
        for (;;) {
            SOCKET client = ::accept(m_socket, nullptr, nullptr);
            if (client == INVALID_SOCKET)
                return;
            ++m_requests;
            if (m_mode == Mode::Closes) {
                ::closesocket(client);
                continue;
            }
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                int got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                 "Content-Length: "
                + std::to_string(m_script.size()) + "\r\nConnection: close\r\n\r\n" + m_script;
            ::send(client, answer.data(), static_cast<int>(answer.size()), 0);
            ::shutdown(client, SD_SEND);
            ::closesocket(client);
        }
    }

    std::string m_script;
    Mode m_mode;
    SOCKET m_socket = INVALID_SOCKET;
    int m_port = 0;
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

TEST(ProxyScript, IsFetchedOnceForTheRun)
{
    ScriptServer server("function FindProxyForURL(url, host) {\n"
                        "  if (shExpMatch(host, \"*.invalid\")) return \"PROXY 127.0.0.1:3128; DIRECT\";\n"
                        "  return \"DIRECT\";\n"
                        "}\n");
    ASSERT_NE(server.port(), 0);
    auto script = text_value(L"AutoConfigURL", L"http://127.0.0.1:" + std::to_wstring(server.port()) + L"/proxy.pac");
    ASSERT_TRUE(script.set());

    const ProxyChoice through{ProxyChoice::Kind::Through, "http://127.0.0.1:3128"};
    for (const char* url : {"http://game.invalid/a.zip", "http://game.invalid/b.zip?x=1", "http://game.invalid/c"})
        EXPECT_EQ(qv::net::system_proxy(url), through) << url;
    EXPECT_EQ(server.requests(), 1);
    // Another host gets the script's own answer for it.
    EXPECT_EQ(qv::net::system_proxy("http://127.0.0.1:9/x"), (ProxyChoice{ProxyChoice::Kind::Direct, {}}));
}

TEST(ProxyScript, AScriptThatCannotBeFetchedIsTriedOnce)
{
    ScriptServer server("", ScriptServer::Mode::Closes);
    ASSERT_NE(server.port(), 0);
    auto script = text_value(L"AutoConfigURL", L"http://127.0.0.1:" + std::to_wstring(server.port()) + L"/broken.pac");
    DWORD one = 1;
    ScopedValue enabled(settings_key, L"ProxyEnable", REG_DWORD, &one, sizeof one);
    auto manual = text_value(L"ProxyServer", L"127.0.0.1:3129");
    ASSERT_TRUE(script.set() && enabled.set() && manual.set());
    // The manual proxy takes over once the fetch has failed, and the next requests do not
    // try the script again: a script server that answers slowly would hold each of them.
    const ProxyChoice through{ProxyChoice::Kind::Through, "http://127.0.0.1:3129"};
    EXPECT_EQ(qv::net::system_proxy("http://game.invalid/a"), through);
    EXPECT_EQ(qv::net::system_proxy("http://game.invalid/b"), through);
    EXPECT_EQ(qv::net::system_proxy("http://game.invalid/c"), through);
    EXPECT_EQ(server.requests(), 1);
}

// "Automatically detect settings" as Windows' settings pages store it: the flags word of
// the binary DefaultConnectionSettings (version, change counter, flags, ...).
TEST(ProxySettingsRegistry, ReadsAutomaticDetection)
{
    struct Case {
        const char* name;
        unsigned char flags;
        bool auto_detect;
    } cases[] = {
        {"detect and direct", 0x09, true},
        {"detect, script and manual", 0x0f, true},
        {"direct only", 0x01, false},
        {"manual only", 0x03, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char blob[] = {0x46, 0, 0, 0, 0x11, 0, 0, 0, c.flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        ScopedValue value(connections_key, L"DefaultConnectionSettings", REG_BINARY, blob, sizeof blob);
        ASSERT_TRUE(value.set());
        EXPECT_EQ(qv::net::internet_settings().auto_detect, c.auto_detect);
    }
    // Missing, or of another type: off.
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, connections_key, L"DefaultConnectionSettings");
    EXPECT_FALSE(qv::net::internet_settings().auto_detect);
}

} // namespace
