#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "net/proxy.hpp"

// The rules that turn the Windows Internet Settings into a proxy for one request. They
// are shared code, so the same table runs on Linux and under wine.
namespace qv::net {
void PrintTo(const ProxyChoice& choice, std::ostream* out)
{
    const char* kinds[] = {"environment", "direct", "through "};
    *out << kinds[static_cast<int>(choice.kind)] << choice.proxy;
}
} // namespace qv::net

namespace net = qv::net;
using Kind = net::ProxyChoice::Kind;

namespace {

const std::optional<std::string> none;

net::ProxyChoice through(std::string proxy) { return {Kind::Through, std::move(proxy)}; }
const net::ProxyChoice direct{Kind::Direct, {}};
const net::ProxyChoice environment{};

TEST(ProxyServerValue, NamesTheProxyForEachScheme)
{
    struct Case {
        const char* server;
        const char* scheme;
        std::optional<std::string> expected;
    } cases[] = {
        {"127.0.0.1:3128", "http", "http://127.0.0.1:3128"},
        {"127.0.0.1:3128", "https", "http://127.0.0.1:3128"},
        // Windows' default port for an HTTP proxy, not libcurl's 1080.
        {"proxy.corp", "https", "http://proxy.corp:80"},
        {"http://proxy.corp:8080/", "http", "http://proxy.corp:8080"},
        {" proxy.corp:8080 ; ", "http", "http://proxy.corp:8080"},
        {"[::1]:8080", "http", "http://[::1]:8080"},
        {"http=h1:1;https=h2:2", "http", "http://h1:1"},
        {"http=h1:1;https=h2:2", "https", "http://h2:2"},
        {"HTTP=H1:1", "http", "http://H1:1"},
        // A scheme the list does not name goes direct...
        {"http=h1:1;ftp=f:21", "https", std::nullopt},
        // ...unless a SOCKS proxy is given, which Windows speaks in version 4.
        {"http=h1:1;socks=s:1081", "https", "socks4://s:1081"},
        {"socks=s", "http", "socks4://s:1080"},
        {"socks=socks5://s:9", "http", "socks5://s:9"},
        // An entry without a scheme serves the schemes without their own entry.
        {"h0:9;https=h2:2", "http", "http://h0:9"},
        {"h0:9;https=h2:2", "https", "http://h2:2"},
        {"https=h2:2;socks=s:5;h0:9", "http", "http://h0:9"},
        // A broken entry is passed over, not guessed at.
        {"http=h1:99999;h0:9", "http", "http://h0:9"},
        {"", "http", std::nullopt},
        {"http=", "http", std::nullopt},
        {":80", "http", std::nullopt},
        {"h:0", "http", std::nullopt},
        {"h:65536", "http", std::nullopt},
        {"h:8o", "http", std::nullopt},
        {"h:", "http", std::nullopt},
        {"[::1", "http", std::nullopt},
        {"[]:80", "http", std::nullopt},
        // Nothing but host and port reaches libcurl: no credentials, path or other scheme.
        {"user:pw@h:1", "http", std::nullopt},
        {"h:1/path", "http", std::nullopt},
        {"h:1?x", "http", std::nullopt},
        {"file://h:1", "http", std::nullopt},
        {"https://h:1", "https", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " for " + c.scheme);
        EXPECT_EQ(net::proxy_for_scheme(c.server, c.scheme), c.expected);
    }
}

TEST(ProxyOverrideValue, MatchesHostsByPattern)
{
    struct Case {
        const char* host;
        const char* bypass;
        bool expected;
    } cases[] = {
        {"intranet", "<local>", true},
        {"LOCALHOST", "<LOCAL>", true},
        {"intranet.corp", "<local>", false},
        {"127.0.0.1", "<local>", false},
        {"127.0.0.1", "127.0.0.*", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"a.b.example.com", "*.example.com", true},
        {"example.com", "*.example.com", false},
        {"WWW.Example.COM", "www.example.com", true},
        // Whole names only: no suffix or prefix matching without a star.
        {"notexample.com", "example.com", false},
        {"example.com.evil.net", "example.com", false},
        {"x.example.com.evil.net", "*.example.com", false},
        {"game.invalid", "a.b; *.invalid ;c", true},
        {"game.invalid", "a.b;;c", false},
        {"abc", "a*b*c", true},
        {"aXbYc", "a*b*c", true},
        {"ac", "a*b*c", false},
        {"anything", "*", true},
        {"host", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " against " + c.bypass);
        EXPECT_EQ(net::bypasses_proxy(c.host, c.bypass), c.expected);
    }
}

TEST(ProxyScriptAnswer, TakesTheFirstUsableEntry)
{
    struct Case {
        const char* answer;
        std::optional<net::ProxyChoice> expected;
    } cases[] = {
        {"PROXY 127.0.0.1:3128; DIRECT", through("http://127.0.0.1:3128")},
        {"  proxy a:1  ", through("http://a:1")},
        {"PROXY a", through("http://a:80")},
        {"DIRECT", direct},
        {"DIRECT; PROXY a:1", direct},
        {"SOCKS s:1080", through("socks4://s:1080")},
        {"SOCKS5 s:9; DIRECT", through("socks5://s:9")},
        // What cannot be used is passed over: TLS to the proxy, broken addresses.
        {"HTTPS secure:443; PROXY b:2", through("http://b:2")},
        {"PROXY a:1:2; DIRECT", direct},
        {"PROXY user@a:1; PROXY b:2", through("http://b:2")},
        // WinHTTP hands back bare addresses.
        {"a:1;b:2", through("http://a:1")},
        {"a:1", through("http://a:1")},
        {"", std::nullopt},
        {"PROXY", std::nullopt},
        {"; ;", std::nullopt},
        {"DIRECT a:1", std::nullopt},
        {"nonsense words here", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(net::proxy_from_script_answer(c.answer), c.expected);
    }
}

TEST(ProxySettings, ScriptThenManualThenDirectAndTheEnvironmentOnlyWhenNothingIsSet)
{
    net::InternetSettings nothing;
    net::InternetSettings disabled{false, "p:1", "", ""};
    net::InternetSettings manual{true, "p:1", "<local>;127.0.0.*", ""};
    net::InternetSettings http_only{true, "http=p:1", "", ""};
    net::InternetSettings script{false, "", "", "http://pac.corp/proxy.pac"};
    net::InternetSettings both{true, "p:1", "", "http://pac.corp/proxy.pac"};
    net::InternetSettings detect{false, "", "", "", true};
    net::InternetSettings detect_manual{true, "p:1", "", "", true};
    struct Case {
        const char* name;
        const net::InternetSettings& settings;
        const char* url;
        std::optional<std::string> answer;
        net::ProxyChoice expected;
    } cases[] = {
        {"nothing set", nothing, "http://game.invalid/x.zip", none, environment},
        {"manual proxy disabled", disabled, "http://game.invalid/x.zip", none, environment},
        {"manual proxy", manual, "http://game.invalid/x.zip", none, through("http://p:1")},
        {"manual proxy, https", manual, "https://game.invalid/x.zip", none, through("http://p:1")},
        {"bypassed by <local>", manual, "http://localhost:8080/x", none, direct},
        {"bypassed by pattern", manual, "https://127.0.0.1:8443/x", none, direct},
        // The bypass list looks at the host libcurl will reach, not at the text.
        {"user name like a host", manual, "http://127.0.0.1@game.invalid/x", none, through("http://p:1")},
        {"fragment like a host", manual, "http://game.invalid/#@127.0.0.1", none, through("http://p:1")},
        {"scheme without proxy", http_only, "https://game.invalid/x", none, direct},
        {"not a URL", manual, "not a url", none, direct},
        {"script answers", script, "http://game.invalid/x", "PROXY a:1; DIRECT", through("http://a:1")},
        {"script says direct", both, "http://game.invalid/x", "DIRECT", direct},
        {"script before manual", both, "http://game.invalid/x", "PROXY a:1", through("http://a:1")},
        {"script fails, manual", both, "http://game.invalid/x", none, through("http://p:1")},
        {"script useless, manual", both, "http://game.invalid/x", "HTTPS a:1", through("http://p:1")},
        {"script fails, nothing else", script, "http://game.invalid/x", none, direct},
        // Detection is on by default on Windows: finding nothing is as if nothing were set.
        {"detected script answers", detect, "http://game.invalid/x", "PROXY a:1", through("http://a:1")},
        {"detected script says direct", detect, "http://game.invalid/x", "DIRECT", direct},
        {"nothing detected", detect, "http://game.invalid/x", none, environment},
        {"detected script useless", detect, "http://game.invalid/x", "HTTPS a:1", environment},
        {"nothing detected, manual", detect_manual, "http://game.invalid/x", none, through("http://p:1")},
        {"detected before manual", detect_manual, "http://game.invalid/x", "PROXY a:1", through("http://a:1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(net::choose_proxy(c.settings, c.url, c.answer), c.expected);
    }
}

// "Automatically detect settings" in the binary DefaultConnectionSettings: the flags
// are the third little-endian word; short or empty values are off.
TEST(ProxySettings, AutomaticDetectionFromTheConnectionSettings)
{
    auto blob = [](unsigned char flags, std::size_t size = 16) {
        std::string value(size, '\0');
        value[0] = 0x46;
        if (size > 8)
            value[8] = static_cast<char>(flags);
        return value;
    };
    struct Case {
        const char* name;
        std::string value;
        bool expected;
    } cases[] = {
        {"detect", blob(0x09), true},
        {"detect, script, manual", blob(0x0f), true},
        {"direct only", blob(0x01), false},
        {"script only", blob(0x05), false},
        {"too short for the flags", blob(0x09, 11), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(net::auto_detect_in_connection_settings(c.value), c.expected);
    }
}

} // namespace
