// The page's HTTP request against a real HTTPS server on loopback, with a throwaway
// CA made here by the openssl tool. Host names under .localhost reach loopback
// inside libcurl, so scope and certificates use real names.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "facilities/facilities.hpp"
#include "facilities/http.hpp"
#include "facilities/http_ahead.hpp"
#include "net/trust.hpp"

extern char** environ;

namespace fs = std::filesystem;
using qv::Json;
using namespace qv::facilities;

namespace {

constexpr const char* server_script = R"py(
import json, ssl, sys, threading, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, log_path = sys.argv[1:4]
log_lock = threading.Lock()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        with log_lock, open(log_path, "a") as log:
            log.write("%s %s %s\n" % (self.headers.get("Host"), self.command, self.path))
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        time.sleep(int(query.get("delay", 0)) / 1000)  # a slow service
        if url.path == "/redirect":
            self.reply(int(query["code"]), b"moved", [("Location", query["to"])])
        elif url.path == "/loop":
            self.reply(302, b"again", [("Location", self.path)])
        else:
            record = {"method": self.command, "path": self.path, "body": body,
                      "headers": {k.lower(): v for k, v in self.headers.items()}}
            self.reply(int(query.get("status", 200)), json.dumps(record).encode(),
                       [("Content-Type", "application/json"), ("X-Reply", "one"), ("X-Reply", "two")])

    def reply(self, status, payload, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes are part of the tests

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = Server(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
)py";

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pid_t spawn(std::vector<std::string> words, int stdout_fd = -1)
{
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + words[0]);
    return pid;
}

void run(std::vector<std::string> words)
{
    std::string what = words[0] + " " + words[1];
    int status = 0;
    ::waitpid(spawn(std::move(words)), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(what + " failed");
}

// A port with nothing listening on it.
int closed_port()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    return ntohs(address.sin_port);
}

class FacilitiesHttp : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        std::string pattern = (fs::temp_directory_path() / "qv-http-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = new fs::path(pattern);
        auto at = [](const char* name) { return (*dir / name).string(); };
        std::ofstream(at("server.ext")) << "subjectAltName=DNS:api.quorvale.localhost,DNS:www.quorvale.localhost,"
                                           "DNS:quorvale.localhost,DNS:outside.localhost\n"
                                           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        std::ofstream(at("server.py")) << server_script;
        const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto with_key = [&](std::vector<std::string> words) {
            words.insert(words.begin() + 2, ec_key.begin(), ec_key.end());
            return words;
        };
        ASSERT_NO_THROW(run(with_key({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=throwaway test CA",
                                      "-keyout", at("ca.key"), "-out", at("ca.pem")})));
        ASSERT_NO_THROW(run(with_key({"openssl", "req", "-subj", "/CN=api.quorvale.localhost", "-keyout",
                                      at("server.key"), "-out", at("server.csr")})));
        ASSERT_NO_THROW(run({"openssl", "x509", "-req", "-days", "2", "-in", at("server.csr"), "-CA", at("ca.pem"),
                             "-CAkey", at("ca.key"), "-CAcreateserial", "-extfile", at("server.ext"), "-out",
                             at("server.pem")}));
        ca_pem = new std::string(slurp(at("ca.pem")));
        qv::net::set_extra_anchors(*ca_pem);

        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        server = spawn({QV_PYTHON, at("server.py"), at("server.pem"), at("server.key"), at("requests.log")}, out[1]);
        ::close(out[1]);
        FILE* in = ::fdopen(out[0], "r");
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(std::fscanf(in, "PORT %d", &port), 1);
        std::fclose(in);
    }
    static void TearDownTestSuite()
    {
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(*dir, ec);
        delete dir;
        delete ca_pem;
    }

    static std::string url(const std::string& host, const std::string& path)
    {
        return "https://" + host + ":" + std::to_string(port) + path;
    }
    static std::string api(const std::string& path) { return url("api.quorvale.localhost", path); }
    static std::string redirect(int code, const std::string& to)
    {
        std::string encoded;
        for (char c : to) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            encoded += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string(hex);
        }
        return api("/redirect?code=" + std::to_string(code) + "&to=" + encoded);
    }
    static HttpRequest request(std::string method, std::string target)
    {
        HttpRequest r;
        r.method = std::move(method);
        r.url = std::move(target);
        r.scope_domain = "quorvale.localhost";
        return r;
    }
    static std::string request_log() { return slurp(*dir / "requests.log"); }

    static fs::path* dir;
    static std::string* ca_pem;
    static pid_t server;
    static int port;
};

fs::path* FacilitiesHttp::dir = nullptr;
std::string* FacilitiesHttp::ca_pem = nullptr;
pid_t FacilitiesHttp::server = -1;
int FacilitiesHttp::port = 0;

std::string header(const HttpResponse& response, const std::string& name)
{
    std::string joined;
    for (const auto& [n, v] : response.headers) {
        if (n == name)
            joined += (joined.empty() ? "" : ",") + v;
    }
    return joined;
}

TEST_F(FacilitiesHttp, PostsTheParameterRequestAndReturnsTheAnswer)
{
    HttpRequest r = request("POST", api("/v2/rpc/getparameter?unwrap=true"));
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = R"({"key":"version2"})";
    auto response = http_request(r);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(header(*response, "x-reply"), "one,two");
    Json echoed = Json::parse(response->body);
    EXPECT_EQ(echoed["method"], "POST");
    EXPECT_EQ(echoed["path"], "/v2/rpc/getparameter?unwrap=true");
    EXPECT_EQ(echoed["body"], R"({"key":"version2"})");
    EXPECT_EQ(echoed["headers"]["content-type"], "application/json; charset=utf-8");
    EXPECT_FALSE(echoed["headers"].contains("expect"));
}

TEST_F(FacilitiesHttp, AnyStatusIsAnAnswer)
{
    for (int status : {201, 404, 500, 503}) {
        auto response = http_request(request("GET", api("/echo?status=" + std::to_string(status))));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(Json::parse(response->body)["method"], "GET");
    }
    // A HEAD answer announces a length but carries no body; waiting for one would stall.
    HttpRequest head = request("HEAD", api("/echo"));
    head.stall_timeout = std::chrono::seconds(5);
    auto response = http_request(head);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "");
}

TEST_F(FacilitiesHttp, RedirectsInScopeAreFollowed)
{
    struct Case {
        int code;
        const char* method;
        const char* method_after;
        bool body_kept;
    };
    const Case cases[] = {
        {303, "POST", "GET", false},
        {302, "POST", "GET", false},
        {301, "PUT", "PUT", true},
        {307, "POST", "POST", true},
        {308, "POST", "POST", true},
    };
    for (const auto& c : cases) {
        HttpRequest r = request(c.method, redirect(c.code, url("www.quorvale.localhost", "/echo?hop=1")));
        r.headers = {{"Content-Type", "application/json"}};
        r.body = "{}";
        auto response = http_request(r);
        ASSERT_TRUE(response) << response.error();
        Json echoed = Json::parse(response->body);
        EXPECT_EQ(echoed["path"], "/echo?hop=1") << c.code;
        EXPECT_EQ(echoed["headers"]["host"], "www.quorvale.localhost:" + std::to_string(port)) << c.code;
        EXPECT_EQ(echoed["method"], c.method_after) << c.code;
        EXPECT_EQ(echoed["body"], c.body_kept ? "{}" : "") << c.code;
        EXPECT_EQ(echoed["headers"].contains("content-type"), c.body_kept) << c.code;
    }
    // A relative target resolves against the hop that named it.
    auto relative = http_request(request("GET", redirect(302, "/echo?relative=1")));
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(Json::parse(relative->body)["path"], "/echo?relative=1");
}

TEST_F(FacilitiesHttp, RedirectsOutOfScopeAreRefusedBeforeAnyContact)
{
    const std::string targets[] = {
        url("outside.localhost", "/echo?leaked=1"),  // a certificate it would pass
        url("quorvale.localhost", "/echo?leaked=1"), // the domain itself
        "http://api.quorvale.localhost:" + std::to_string(port) + "/echo?leaked=1",
        url("user@api.quorvale.localhost", "/echo?leaked=1"),
    };
    for (const auto& target : targets) {
        auto response = http_request(request("GET", redirect(302, target)));
        ASSERT_FALSE(response) << target;
        EXPECT_EQ(response.error(), "url not allowed on the configured scope: " + target);
    }
    std::string log = request_log();
    EXPECT_EQ(log.find(" /echo?leaked"), std::string::npos) << log;
    EXPECT_EQ(log.find("outside.localhost:"), std::string::npos) << log;
}

TEST_F(FacilitiesHttp, RedirectLoopsEnd)
{
    auto response = http_request(request("GET", api("/loop?run=a")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "too many redirects");
    std::string log = request_log();
    std::size_t hops = 0;
    for (auto at = log.find("/loop?run=a"); at != std::string::npos; at = log.find("/loop?run=a", at + 1))
        ++hops;
    EXPECT_EQ(hops, static_cast<std::size_t>(http_max_redirects) + 1);
}

TEST_F(FacilitiesHttp, TrustNeedsTheExtraAnchorAndFailuresAreShortTexts)
{
    qv::net::set_extra_anchors("");
    auto untrusted = http_request(request("GET", api("/echo")));
    qv::net::set_extra_anchors(*ca_pem);
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().find("request failed"), std::string::npos) << untrusted.error();

    std::string nobody = "https://api.quorvale.localhost:" + std::to_string(closed_port()) + "/";
    auto refused = http_request(request("GET", nobody));
    ASSERT_FALSE(refused);
    EXPECT_LT(refused.error().size(), 200u);
}

// The page's `timeout` bounds the whole request, redirects included.
TEST_F(FacilitiesHttp, TimeoutEndsTheWholeRequest)
{
    struct Case {
        const char* name;
        std::string url;
        bool answered;
    };
    const Case cases[] = {
        {"in time", api("/echo?delay=100"), true},
        {"slow answer", api("/echo?delay=5000"), false},
        {"two hops, each in time, too slow together",
         redirect(302, api("/echo?delay=600")) + "&delay=600", false},
    };
    for (const auto& c : cases) {
        HttpRequest r = request("GET", c.url);
        r.timeout = std::chrono::milliseconds(1000);
        auto start = std::chrono::steady_clock::now();
        auto response = http_request(r);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.answered) {
            EXPECT_TRUE(response) << c.name << ": " << response.error();
            continue;
        }
        ASSERT_FALSE(response) << c.name;
        EXPECT_EQ(response.error(), "request timed out after 1000 ms") << c.name;
        EXPECT_GE(took, std::chrono::milliseconds(1000)) << c.name;
        EXPECT_LT(took, std::chrono::milliseconds(1900)) << c.name;
    }
}

// Without a `timeout`, only a peer that sends nothing for the stall time ends a request.
TEST_F(FacilitiesHttp, StallEndsOnlyASilentRequest)
{
    struct Case {
        const char* name;
        std::string url;
        bool answered;
    };
    const Case cases[] = {
        {"answers within the stall time", api("/echo?delay=200"), true},
        {"silent for longer", api("/echo?delay=5000"), false},
    };
    for (const auto& c : cases) {
        HttpRequest r = request("GET", c.url);
        r.stall_timeout = std::chrono::milliseconds(700);
        auto start = std::chrono::steady_clock::now();
        auto response = http_request(r);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.answered) {
            EXPECT_TRUE(response) << c.name << ": " << response.error();
            continue;
        }
        ASSERT_FALSE(response) << c.name;
        EXPECT_EQ(response.error(), "request failed: no data for 700 ms") << c.name;
        EXPECT_GE(took, std::chrono::milliseconds(700)) << c.name;
        EXPECT_LT(took, std::chrono::milliseconds(4000)) << c.name;
    }
}

TEST_F(FacilitiesHttp, PageFacilityRefusesABadTimeout)
{
    qv::App app(qv::Context{qv::AppConfig{}, nullptr}, {}, qv::CommandTable{}, {});
    auto handler = facility_handlers(qv::ShellOpenScope{}, {.web_domain = "quorvale.localhost"}).at("http");
    for (const Json& timeout : {Json(0), Json(-5), Json("1000"), Json(1e12), Json::array()}) {
        std::optional<std::pair<bool, Json>> answer;
        auto responder = std::make_shared<qv::Responder>(
            [&answer](bool ok, const Json& value) { answer.emplace(ok, value); });
        handler("request", Json{{"url", api("/echo")}, {"timeout", timeout}}, std::move(responder), app);
        ASSERT_TRUE(answer) << timeout << ": refused at once, before any request";
        EXPECT_FALSE(answer->first) << timeout;
        EXPECT_EQ(answer->second, "argument timeout must be a number of milliseconds from 1 to one day") << timeout;
    }
}

// The request sent ahead is answered once, to the first identical request, even while it
// is still on its way; the server sees it once. Anything else goes out by itself.
TEST_F(FacilitiesHttp, RequestSentAheadAnswersTheFirstIdenticalRequestOnce)
{
    auto count = [](const std::string& log, const std::string& needle) {
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    };
    HttpRequest ahead_request = request("POST", api("/ahead?delay=400"));
    ahead_request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    ahead_request.body = R"({"key":"version2"})";
    ahead_request.timeout = std::chrono::milliseconds(15000);

    HttpAhead ahead;
    std::thread sender([&] { ahead.send(ahead_request); });
    // Asked while the answer is still on its way (the server holds it 400 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    HttpRequest other_body = ahead_request;
    other_body.body = R"({"key":"version3"})";
    EXPECT_FALSE(ahead.take(other_body));
    HttpRequest other_timeout = ahead_request;
    other_timeout.timeout.reset();
    EXPECT_FALSE(ahead.take(other_timeout));
    auto first = ahead.take(ahead_request);
    sender.join();
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first) << first->error();
    EXPECT_EQ(Json::parse((*first)->body)["body"], R"({"key":"version2"})");
    EXPECT_FALSE(ahead.take(ahead_request)) << "an answer was handed out twice";
    EXPECT_EQ(count(request_log(), "POST /ahead?delay=400"), 1u);

    // Claimed but not yet sent: the page's request waits for it rather than going out beside it.
    HttpAhead claimed;
    HttpRequest late = request("GET", api("/claimed-first"));
    ASSERT_TRUE(claimed.claim(late));
    EXPECT_FALSE(claimed.claim(ahead_request));
    std::thread performer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        claimed.perform();
    });
    auto waited = claimed.take(late);
    performer.join();
    ASSERT_TRUE(waited);
    ASSERT_TRUE(*waited) << waited->error();
    EXPECT_EQ(count(request_log(), "GET /claimed-first"), 1u);

    // A failure is an answer too: the page hears it as it would have from its own request.
    HttpAhead refused;
    HttpRequest closed = request("GET", "https://api.quorvale.localhost:" + std::to_string(closed_port()) + "/");
    refused.send(closed);
    refused.send(ahead_request); // only the first call sends
    auto failed = refused.take(closed);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(*failed);
    EXPECT_FALSE(refused.take(ahead_request));
    EXPECT_EQ(count(request_log(), "POST /ahead?delay=400"), 1u);
}

TEST_F(FacilitiesHttp, PageFacilityAnswersWithStatusHeadersAndBody)
{
    qv::App app(qv::Context{qv::AppConfig{}, nullptr}, {}, qv::CommandTable{}, {});
    auto handler = facility_handlers(qv::ShellOpenScope{}, {.web_domain = "quorvale.localhost"})
                       .at("http");

    std::promise<std::pair<bool, Json>> promise;
    auto answered = promise.get_future();
    auto responder = std::make_shared<qv::Responder>(
        [&promise](bool ok, const Json& value) { promise.set_value({ok, value}); });
    Json args{{"cmd", "request"}, {"__facility", "http"}, {"method", "POST"},
              {"url", api("/echo?status=500")}, {"headers", {{"Content-Type", "application/json"}}},
              {"body", "{\"key\":\"version2\"}"}, {"timeout", 15000}};
    handler("request", args, std::move(responder), app);
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [ok, value] = answered.get();
    ASSERT_TRUE(ok) << value;
    EXPECT_EQ(value["status"], 500);
    EXPECT_EQ(value["headers"]["x-reply"], "one, two");
    EXPECT_EQ(value["headers"]["content-type"], "application/json");
    EXPECT_EQ(Json::parse(value["body"].get<std::string>())["body"], "{\"key\":\"version2\"}");
}

} // namespace
