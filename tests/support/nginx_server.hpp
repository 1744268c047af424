#pragma once

// Debian's nginx on a free loopback port for the life of the object, serving a folder of
// static files with its own configuration, logs and temporary paths under a prefix the
// test gives (in the build tree). It runs in the foreground as the test's child and is
// asked to quit gracefully at the end, after which its access log is whole.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::test {

class NginxServer {
public:
    // One line of the access log.
    struct Request {
        int status = 0;
        std::uint64_t body_bytes = 0;
        std::string range; // the Range header, "-" when there was none
        std::uint64_t connection = 0;
        std::string protocol; // "HTTP/1.1", "HTTP/2.0"
    };

    // `server_lines`: directives for the server block, such as "max_ranges 0;"; with a
    // certificate and its key (PEM files), HTTPS with HTTP/2.
    struct Tls {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };
    NginxServer(const std::filesystem::path& prefix, const std::filesystem::path& root,
                const std::string& server_lines = "", const std::optional<Tls>& tls = std::nullopt)
        : m_prefix(prefix), m_scheme(tls ? "https" : "http")
    {
        std::filesystem::remove_all(prefix);
        std::filesystem::create_directories(prefix / "temp");
        m_port = free_port();
        std::ofstream conf(prefix / "nginx.conf");
        // As root, nginx would hand its workers to "nobody", who may not read the build tree.
        if (::geteuid() == 0) {
            const passwd* user = ::getpwuid(::geteuid());
            const group* grp = ::getgrgid(::getegid());
            conf << "user " << (user ? user->pw_name : "root") << " " << (grp ? grp->gr_name : "root") << ";\n";
        }
        std::string p = prefix.string();
        conf << "daemon off;\nworker_processes 1;\npid " << p << "/nginx.pid;\nerror_log " << p << "/error.log warn;\n"
             << "events { worker_connections 64; }\nhttp {\n"
             << "  log_format counted '$status $body_bytes_sent \"$http_range\" $connection $server_protocol';\n"
             << "  access_log " << p << "/access.log counted;\n"
             << "  sendfile on;\n  default_type application/octet-stream;\n"
             << "  client_body_temp_path " << p << "/temp/body;\n  proxy_temp_path " << p << "/temp/proxy;\n"
             << "  fastcgi_temp_path " << p << "/temp/fastcgi;\n  uwsgi_temp_path " << p << "/temp/uwsgi;\n"
             << "  scgi_temp_path " << p << "/temp/scgi;\n"
             << "  server {\n    listen 127.0.0.1:" << m_port << (tls ? " ssl http2" : "") << ";\n    root "
             << root.string() << ";\n    " << server_lines << "\n";
        if (tls)
            conf << "    ssl_certificate " << tls->certificate.string() << ";\n    ssl_certificate_key "
                 << tls->key.string() << ";\n";
        conf << "  }\n}\n";
        conf.close();

        std::vector<std::string> words{"nginx", "-p", p, "-c", p + "/nginx.conf", "-e", p + "/error.log"};
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start nginx");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!accepts()) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("nginx ended at its start: see " + p + "/error.log");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("nginx does not listen");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;
    ~NginxServer() { stop(); }

    std::string url(const std::string& path) const
    {
        return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
    }

    // Ends the server (gracefully: open connections are served first) and reads its
    // access log, every request in it.
    std::vector<Request> stop_and_read_log()
    {
        stop();
        std::vector<Request> requests;
        std::ifstream log(m_prefix / "access.log");
        for (std::string line; std::getline(log, line);) {
            std::istringstream in(line);
            Request r;
            in >> r.status >> r.body_bytes >> std::ws;
            std::string quoted;
            std::getline(in, quoted, ' ');
            r.range = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
            in >> r.connection >> r.protocol;
            requests.push_back(r);
        }
        return requests;
    }

private:
    static int free_port()
    {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (s >= 0)
                ::close(s);
            throw std::runtime_error("no free port");
        }
        ::close(s);
        return ntohs(address.sin_port);
    }

    bool accepts() const
    {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (s >= 0)
            ::close(s);
        return ok;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGQUIT);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    std::filesystem::path m_prefix;
    std::string m_scheme;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace qv::test
