#pragma once

// Starts tests/support/http_test_server.py (or another server script of tests/support
// that prints "PORT <n>" once it listens) on loopback for the life of the object.
// Needs QV_SOURCE_DIR and QV_PYTHON (the interpreter) as compile definitions.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/body_pattern.hpp"

extern char** environ;

namespace qv::test {

// A new empty folder under the system's temporary folder.
inline std::filesystem::path make_temp_folder(const std::string& prefix)
{
    std::string name = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    return name;
}

class HttpTestServer {
public:
    // extra: arguments for the script, e.g. {"--cert", c, "--key", k}.
    explicit HttpTestServer(std::vector<std::string> extra = {}, std::string scheme = "http",
                            const std::string& script = "http_test_server.py")
        : m_scheme(std::move(scheme))
    {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> words{QV_PYTHON, QV_SOURCE_DIR "/tests/support/" + script};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the test server");
        }
        FILE* in = ::fdopen(out[0], "r");
        if (!in || std::fscanf(in, "PORT %d", &m_port) != 1) {
            if (in)
                std::fclose(in);
            stop();
            throw std::runtime_error("the test server did not report its port");
        }
        std::fclose(in);
    }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;
    ~HttpTestServer() { stop(); }

    int port() const { return m_port; }
    std::string origin() const { return m_scheme + "://127.0.0.1:" + std::to_string(m_port); }
    std::string url(const std::string& path) const { return origin() + path; }

private:
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    std::string m_scheme;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace qv::test
