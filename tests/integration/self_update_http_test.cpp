// The check and the install against a real HTTP server on loopback, with update
// archives signed by the real minisign program.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "log/log_sinks.hpp"
#include "support/http_test_server.hpp"
#include "support/power_cut.hpp"
#include "self_update/attempt.hpp"
#include "self_update/events.hpp"
#include "self_update/http_get.hpp"
#include "self_update/installer.hpp"
#include "self_update/updater.hpp"

// Runs the updater end to end against throwaway HTTP servers and checks both what it reports and
// what it leaves on disk. make_zip and Keys produce an archive and its signature, and offer()
// publishes them on a LoopbackServer behind a manifest. An Updater built from settings() fetches
// them over HTTP and sends its events to a RecordingSink. The tests compare that sink's trail()
// with the expected one, then look at the server's request list and the files under the test's own
// folder. Order matters: routes and settings come before the call that reads them, and an install
// acts on the offer an earlier check left.
extern char** environ;

namespace fs = std::filesystem;
using qv::Json;
using namespace qv::self_update;

namespace {

// -- a server on loopback ----------------------------------------------------------------

struct Reply {
    int status = 200;
    std::string body;
    bool content_length = true; // else the body ends with the connection
};

// Answers each request from a table of paths (query included), one connection per
// request, and records every request's head.
class LoopbackServer {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
    // url(). The thread starts last, because serve() uses m_listener from its first step.
    LoopbackServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(m_listener, 16) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // serve() notices m_stop after at most one 50 ms poll, or once the reply in hand is finished.
    // The listener is closed after the join, so the thread cannot poll a closed descriptor. From
    // then on the port refuses connections, which the tests with an unreachable server use.
    ~LoopbackServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(m_port) + target; }

    // A second call for the same target replaces the first reply, and the next request already
    // sees it. Tests use this to change the manifest or the archive's answer between two steps.
    void route(const std::string& target, Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_routes[target] = std::move(reply);
    }

    // Hands out a copy made under the lock, so a test can walk through it while the server thread
    // may still be adding requests.
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Connections are served one after another on this single thread: a second client waits in the
    // listen queue until answer() has returned.
    void serve()
    {
        while (!m_stop) {
            pollfd ready{m_listener, POLLIN, 0};
            // The timeout bounds how long the destructor waits when no client comes. A timeout and
            // a poll error both lead back to the check of m_stop.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                answer(connection);
                ::close(connection);
            }
        }
    }

    // Reads the head, notes it, looks up the reply and sends it. A request body would not be read,
    // which is enough for the GET requests made here.
    void answer(int connection)
    {
        std::string head;
        char buffer[4096];
        // One recv may bring just part of the head, so the pieces are gathered until the blank
        // line that ends it.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            // The client hung up or the read failed before the head was whole: nothing is recorded
            // and no reply is sent.
            if (n <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // The target stands between the first two spaces: "GET /update.zip HTTP/1.1" gives
        // "/update.zip". The query stays in it, so a route has to match it to the letter.
        std::string target = head.substr(head.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        Reply reply{404, "no such path", true};
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the reply goes out, and for unknown paths too, so a client that has
            // its answer is sure to be in the list. The text is the whole head without the closing
            // blank line, which is why tests look for the request line at its start.
            m_requests.push_back(head.substr(0, head.find("\r\n\r\n")));
            if (auto it = m_routes.find(target); it != m_routes.end())
                reply = it->second;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nConnection: close\r\n";
        // A 204 has no body by the rules of HTTP, so it gets neither a length nor the bytes.
        // Without a length on other replies, the client learns the end of the body from the closed
        // connection.
        if (reply.content_length && reply.status != 204)
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "\r\n";
        if (reply.status != 204)
            out += reply.body;
        for (std::size_t sent = 0; sent < out.size();) {
            // send may take less than it is given, so the loop goes on from the count sent so far.
            // MSG_NOSIGNAL turns a client that has hung up into an error return; otherwise SIGPIPE
            // could end the whole test process.
            ssize_t n = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(connection, SHUT_WR);
    }

    int m_listener = -1;
    int m_port = 0;
    // Atomic because the destructor sets it while the server thread reads it without taking the
    // mutex.
    std::atomic<bool> m_stop{false};
    // Guards m_routes and m_requests, which the test's thread and the server thread share.
    std::mutex m_mutex;
    std::map<std::string, Reply> m_routes;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// -- archives and signatures -------------------------------------------------------------

void put16(std::string& out, unsigned v)
{
    // Low byte first, the byte order of ZIP: 0x0314 is written as 14 03. Bits above the sixteenth
    // are dropped.
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, unsigned long v)
{
    // The low half goes first, so together with put16 the value comes out little-endian:
    // 0x04034b50 is written as 50 4b 03 04.
    put16(out, static_cast<unsigned>(v & 0xffff));
    put16(out, static_cast<unsigned>((v >> 16) & 0xffff));
}

// A ZIP archive of stored entries made on a Unix host with mode 0755.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files)
{
    // The local entries go straight into the archive while the central directory grows beside it,
    // since that has to follow the last entry but needs facts from each one.
    std::string archive;
    std::string directory;
    for (const auto& [name, data] : files) {
        auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        // Taken before the local header is written, as the central directory points at the
        // header's first byte. The first entry gives 0; after an entry "README.txt" holding "x"
        // the next gives 30 + 10 + 1 = 41.
        auto offset = archive.size();
        put32(archive, 0x04034b50);
        put16(archive, 20), put16(archive, 0), put16(archive, 0), put16(archive, 0), put16(archive, 0x21);
        // The compressed and the plain size are the same number because the entries are stored,
        // not deflated.
        put32(archive, crc), put32(archive, data.size()), put32(archive, data.size());
        put16(archive, static_cast<unsigned>(name.size())), put16(archive, 0);
        archive += name + data;
        put32(directory, 0x02014b50);
        // The 3 in the high byte names Unix as the host. Readers take the file mode from the
        // external attributes on the strength of it, so the mode written below depends on this
        // byte.
        put16(directory, (3 << 8) | 20), put16(directory, 20), put16(directory, 0), put16(directory, 0);
        put16(directory, 0), put16(directory, 0x21);
        put32(directory, crc), put32(directory, data.size()), put32(directory, data.size());
        put16(directory, static_cast<unsigned>(name.size())), put16(directory, 0), put16(directory, 0);
        // The Unix mode sits in the upper 16 bits of the external attributes: 0100755 is a regular
        // file with mode 0755. The offset noted above closes the fixed part of the record.
        put16(directory, 0), put16(directory, 0), put32(directory, 0100755ul << 16), put32(directory, offset);
        directory += name;
    }
    // Measured before the directory is appended, since the end record has to say where the
    // directory starts.
    auto directory_offset = archive.size();
    archive += directory;
    put32(archive, 0x06054b50);
    put16(archive, 0), put16(archive, 0);
    // The count is written twice, for this disk and for the whole archive, which are the same in
    // an archive of one part.
    put16(archive, static_cast<unsigned>(files.size())), put16(archive, static_cast<unsigned>(files.size()));
    put32(archive, directory.size()), put32(archive, directory_offset), put16(archive, 0);
    return archive;
}

// A file that is missing or cannot be opened reads as an empty string, not as an error. The wait
// for the marker file further down relies on this while the file does not exist yet.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so a
// program started next can read the bytes.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string to_base64(const std::string& bytes)
{
    // The length libsodium gives includes a terminating zero, which the call below writes. For 3
    // bytes that is 4 characters and the zero, 5 in all, and pop_back then takes the zero off
    // again.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

// Runs a program to its end; returns its exit code. Its standard output goes to `out`.
int run(std::vector<std::string> args, const std::vector<std::string>& env = {}, const fs::path& out = "/dev/null")
{
    // The pointers lead into args, which is this function's own copy and is not changed again
    // before the spawn.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The extra entries stand ahead of the inherited ones, so a lookup that takes the first match
    // finds the test's value.
    std::vector<std::string> env_text(env);
    for (char** e = environ; *e; ++e)
        env_text.emplace_back(*e);
    // Filled after env_text is complete: another emplace_back there could move the strings and
    // leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An empty standard input keeps a child from waiting for someone to type. Standard error is
    // not redirected, so the child's complaints show up in the test's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument has to be the path of the program.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // -1 stands for a program that could not be spawned, could not be waited for, or was ended by
    // a signal. The spawn result is tested first, because pid means nothing if it failed.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

fs::path make_temp_folder()
{
    // mkdtemp writes the chosen letters over the X's in this string, so afterwards it holds the
    // path of the folder that was made.
    std::string name = (fs::temp_directory_path() / "qv-update-test-XXXXXX").string();
    if (!::mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    return name;
}

// Two key pairs made by the real program, for the life of the test process.
class Keys {
public:
    // Makes the pairs "ours", which settings() trusts, and "other", for signatures that must be
    // refused. -W leaves the secret keys without a password, so signing later does not prompt for
    // one.
    Keys() : m_dir(make_temp_folder())
    {
        for (const char* key : {"ours", "other"})
            if (run({QV_MINISIGN, "-G", "-W", "-p", path(key, ".pub"), "-s", path(key, ".key")}) != 0)
                throw std::runtime_error("minisign -G failed");
    }
    ~Keys() { fs::remove_all(m_dir); }

    // The setting is the base64 of the whole .pub file, its comment line included, not just of the
    // key line.
    std::string setting(const char* key = "ours") const { return to_base64(read_file(path(key, ".pub"))); }

    // Base64 of the signature file of `body`; without a comment, minisign writes its own
    // ("timestamp:... file:... hashed").
    std::string sign(const std::string& body, const std::optional<std::string>& comment,
                     const char* key = "ours") const
    {
        // Each call writes over the same body and signature files. That works because the
        // signature is read back before the function returns, so no caller holds on to the files.
        write_file(m_dir / "body", body);
        auto signature = (m_dir / "body.minisig").string();
        std::vector<std::string> args{QV_MINISIGN, "-S", "-s", path(key, ".key"), "-m", (m_dir / "body").string(),
                                      "-x", signature};
        // -t sets the trusted comment, which the signature covers, unlike the untrusted one at the
        // top of the file. So a test can state what a genuine signature says about the version.
        if (comment) {
            args.emplace_back("-t");
            args.push_back(*comment);
        }
        if (run(args) != 0)
            throw std::runtime_error("minisign -S failed");
        return to_base64(read_file(signature));
    }

private:
    std::string path(const char* key, const char* suffix) const { return (m_dir / key).string() + suffix; }
    fs::path m_dir;
};

// The keys are generated on the first call, so a run whose tests sign nothing does not start
// minisign. If making them throws, the next call tries again.
const Keys& keys()
{
    static const Keys made;
    return made;
}

// -- the updater under test --------------------------------------------------------------

struct Event {
    std::string name;
    Json payload;
};

// Keeps events in the order they arrive. The mutex lets an updater emit from another thread while
// a test reads.
class RecordingSink final : public qv::EventSink {
public:
    bool emit(std::string_view event, const Json& payload) override
    {
        std::lock_guard lock(m_mutex);
        // The name is copied into a string because the view need not outlive the call.
        m_events.push_back({std::string(event), payload});
        return true;
    }
    // Returns a copy, so every call is a fresh snapshot and an expression such as events().back()
    // works on its own temporary. On an empty list back() is not allowed, so tests use it where an
    // event is certain or was asserted.
    std::vector<Event> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The status values in order, with progress events as "progress".
    std::vector<std::string> trail()
    {
        std::vector<std::string> trail;
        // A run of progress events becomes one entry, which keeps the trail independent of how the
        // body was cut up: PENDING, three pieces and DOWNLOADED give PENDING, progress,
        // DOWNLOADED. Events of other names are left out.
        for (const auto& e : events()) {
            if (e.name == events::status)
                trail.push_back(e.payload.at("status").get<std::string>());
            else if (e.name == events::download_progress && (trail.empty() || trail.back() != "progress"))
                trail.emplace_back("progress");
            else if (e.name == events::available)
                trail.emplace_back("available");
        }
        return trail;
    }

private:
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// What the endpoint template in settings() becomes once its three placeholders are filled in. The
// server compares the query too, so a wrong substitution ends in a 404 and not in the manifest.
const std::string manifest_target = "/qv.json?v=1.0.0&t=linux&a=x86_64";
const std::string old_program = "#!/bin/sh\necho old\n";

// Gives each test its own server, sink and folder, with an old program in place and an empty temp
// root. The tests can then tell a replaced program and leftover files from what SetUp put there.
class UpdateHttp : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = make_temp_folder();
        // Has to exist from the start: nothing_unpacked() asks whether it is empty, and that
        // throws for a missing folder.
        fs::create_directories(temp_root());
        fs::create_directories(program().parent_path());
        write_file(program(), old_program);
        fs::permissions(program(), fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path temp_root() const { return m_dir / "tmp"; }
    fs::path program() const { return m_dir / "bin" / "quorvale"; }
    // SetUp does not make this folder and settings() does not name the record; tests about failed
    // installs put it into attempt_record themselves.
    fs::path record() const { return m_dir / "data" / "self-update.json"; }

    UpdaterSettings settings() const
    {
        UpdaterSettings s;
        s.endpoint = server.url("/qv.json?v={{current_version}}&t={{target}}&a={{arch}}");
        s.public_key = keys().setting();
        // Copied from the fixture when settings() is called, so a test that wants another rule
        // sets the field before that.
        s.version_in_comment = version_in_comment;
        s.current_version = "1.0.0";
        s.target = "linux";
        s.arch = "x86_64";
        s.temp_root = temp_root();
        s.program = program();
        return s;
    }

    // Serves a signed archive and a manifest that offers it as `version`.
    void offer(const std::string& version, const std::string& archive, const std::string& signature)
    {
        // The signature is passed in ready made rather than computed here, so a test can serve an
        // archive that differs from the signed one. Calling this again replaces both routes, which
        // is how a newer version is put on offer.
        server.route("/update.zip", {200, archive, true});
        // The key "linux-x86_64" joins the target and the arch from settings(); under another name
        // the check would end with the platform not found.
        Json manifest{{"version", version},
                      {"platforms", {{"linux-x86_64", {{"url", server.url("/update.zip")}, {"signature", signature}}}}}};
        server.route(manifest_target, {200, manifest.dump(), true});
    }

    // Checks, then installs what was offered.
    void check_and_install()
    {
        // The callback counts how often the updater asks for this process to end, instead of
        // ending it. Tests in which nothing was replaced expect the count to stay at 0.
        Updater updater(settings(), sink, [this] { ++m_end_calls; });
        updater.check();
        // A failed ASSERT leaves this helper alone, not the test that called it: the install is
        // skipped, and the caller goes on to its own expectations.
        ASSERT_EQ(sink.trail(), std::vector<std::string>{"available"});
        updater.install();
    }

    bool nothing_unpacked() const { return fs::is_empty(temp_root()); }
    int end_calls() const { return m_end_calls; }

    LoopbackServer server;
    RecordingSink sink;
    // As the test deployment is built; the standard default is tested on its own.
    VersionInComment version_in_comment = VersionInComment::Required;

private:
    fs::path m_dir;
    int m_end_calls = 0;
};

// -- the check ---------------------------------------------------------------------------

struct CheckCase {
    const char* name;
    int status;
    const char* manifest;
    const char* outcome; // "available", or the status
    const char* error;   // with "ERROR"
};

class UpdateCheck : public UpdateHttp, public testing::WithParamInterface<CheckCase> {};

// Offers a version above the running 1.0.0. The signature is no real one, and the check still
// offers the update, since signatures are judged during the install.
const char* const newer = R"({"version": "v1.0.1", "notes": "Faster start", "pub_date": "2024-05-01T12:30:00Z",
    "platforms": {"linux-x86_64": {"url": "https://x.example/u.zip", "signature": "c2ln"}}})";

TEST_P(UpdateCheck, AnswersWithOneEvent)
{
    const CheckCase& c = GetParam();
    server.route(manifest_target, {c.status, c.manifest, true});
    Updater updater(settings(), sink, [] {});
    updater.check();

    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    if (std::string(c.outcome) == "available") {
        EXPECT_EQ(events[0].name, events::available);
        // The leading v is gone from the version, the notes arrive as "body", and the date is
        // passed on as it was sent.
        EXPECT_EQ(events[0].payload, (Json{{"version", "1.0.1"}, {"date", "2024-05-01T12:30:00Z"}, {"body", "Faster start"}}));
    } else {
        EXPECT_EQ(events[0].name, events::status);
        // The "error" key is there for UPTODATE too, holding null, so a case without an error text
        // expects a JSON null rather than a missing key.
        EXPECT_EQ(events[0].payload, (Json{{"status", c.outcome}, {"error", c.error ? Json(c.error) : Json(nullptr)}}));
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Comparing the whole request line shows that the placeholders of the endpoint were filled in.
    EXPECT_TRUE(requests[0].starts_with("GET " + manifest_target + " HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("\r\nAccept: application/json"), std::string::npos) << requests[0];
}

// The same text covers a status outside 2xx and a server that cannot be reached; a 204 has a text
// of its own.
const char* const generic = "Could not fetch a valid release JSON from the remote";

// The 500 and 404 cases carry a good manifest, so the status alone has to decide, while 203 counts
// as success. 1.0.0-rc.1 sorts below 1.0.0 and is no update. The platform case has a url and a
// signature at the top level as well, which do not stand in once a "platforms" object is present.
// The cases about a bad date or missing fields use 1.0.1, as a version that is not newer ends in
// UPTODATE.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheck,
    testing::Values(
        CheckCase{"NewerWithLeadingV", 200, newer, "available", nullptr},
        CheckCase{"Same", 200, R"({"version": "1.0.0", "url": "u", "signature": "s"})", "UPTODATE", nullptr},
        CheckCase{"Older", 200, R"({"version": "0.9.9", "url": "u", "signature": "s"})", "UPTODATE", nullptr},
        CheckCase{"PreReleaseOfTheRunningVersion", 200, R"({"version": "1.0.0-rc.1", "url": "u", "signature": "s"})",
                  "UPTODATE", nullptr},
        CheckCase{"NoContent", 204, "", "ERROR", "No updates available"},
        CheckCase{"ServerError", 500, newer, "ERROR", generic},
        CheckCase{"NotFound", 404, newer, "ERROR", generic},
        CheckCase{"OtherSuccessStatus", 203, newer, "available", nullptr},
        CheckCase{"NotJson", 200, "<html></html>", "ERROR", "the updater response is not valid JSON"},
        CheckCase{"BadPubDate", 200, R"({"version": "1.0.1", "pub_date": "May 1, 2024", "url": "u", "signature": "s"})",
                  "ERROR",
                  "invalid value for `pub_date`: expected a date-time such as 2024-05-01T12:30:00Z, got \"May 1, 2024\""},
        CheckCase{"PlatformMissingDespiteTopLevel", 200,
                  R"({"version": "1.0.1", "url": "u", "signature": "s",
                      "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})",
                  "ERROR", "the platform `linux-x86_64` was not found on the response `platforms` object"},
        CheckCase{"MissingUrl", 200, R"({"version": "1.0.1", "signature": "s"})", "ERROR",
                  "the `url` field was not set on the updater response"},
        CheckCase{"MissingSignature", 200, R"({"version": "1.0.1", "url": "u"})", "ERROR",
                  "the `signature` field was not set on the updater response"}),
    [](const testing::TestParamInfo<CheckCase>& test) { return std::string(test.param.name); });

TEST_F(UpdateHttp, UnreachableServer)
{
    auto s = settings();
    {
        // A port that was just free and is closed again.
        LoopbackServer gone;
        // Only the address outlives the block: the server's destructor closes the port at its end,
        // so the check meets a refused connection.
        s.endpoint = gone.url("/qv.json");
    }
    Updater updater(s, sink, [] {});
    updater.check();
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (Json{{"status", "ERROR"}, {"error", generic}}));
}

// A manifest that does not arrive in time ends the check as a 204 does, also when the
// request was made ahead, and the log says why.
struct DeadlineCase {
    const char* name;
    const char* target; // on tests/support/http_test_server.py
    bool ahead;         // asked ahead, the check coming later
};

class CheckDeadline : public UpdateHttp, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(CheckDeadline, EndsAsIfNoUpdateExisted)
{
    const auto& c = GetParam();
    qv::test::HttpTestServer slow;
    auto s = settings();
    s.endpoint = slow.url(c.target);
    s.check_deadline = std::chrono::milliseconds(1500);
    // The log is caught in an unnamed file through its descriptor, so the reason for giving up can
    // be read back at the end.
    FILE* log_file = std::tmpfile();
    qv::log::set_sinks({::fileno(log_file)});

    Updater updater(s, sink, [] {});
    // Started before the request made ahead, so the 500 ms pause counts towards the time measured
    // in those cases.
    auto start = std::chrono::steady_clock::now();
    std::thread ahead;
    if (c.ahead) {
        ahead = std::thread([&] { updater.fetch_ahead(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the page's script starting
    }
    updater.check();
    auto took = std::chrono::steady_clock::now() - start;
    if (ahead.joinable())
        ahead.join();
    // Done after the join, so that lines from the fetching thread still reach the file, and before
    // the file is closed, so that later lines do not go to a closed descriptor.
    qv::log::set_sinks({STDERR_FILENO});

    // libcurl's clock may end the request a little before ours says the deadline is there.
    EXPECT_GE(took, s.check_deadline - std::chrono::milliseconds(100));
    // With the deadline at 1500 ms the accepted range runs from 1400 ms to just under 2500 ms.
    EXPECT_LT(took, s.check_deadline + std::chrono::milliseconds(1000));
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (Json{{"status", "ERROR"}, {"error", "No updates available"}}));
    // Nothing was written through the stream itself, so its position is the offset that the log
    // lines moved on the shared descriptor, which is the length of the log.
    std::string log(static_cast<std::size_t>(std::ftell(log_file)), '\0');
    std::rewind(log_file);
    log.resize(std::fread(log.data(), 1, log.size(), log_file));
    std::fclose(log_file);
    EXPECT_NE(log.find("no answer within 1500 ms; going on as if no update existed"), std::string::npos) << log;
}

// At two bytes a second the 100000 bytes would take 50000 seconds, so in the trickling cases only
// the deadline can end the check within the time allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckDeadline,
    testing::Values(DeadlineCase{"NeverAnswers", "/stallhead", false},
                    DeadlineCase{"NeverAnswersAskedAhead", "/stallhead", true},
                    // Two bytes a second: never stalled, never done.
                    DeadlineCase{"Trickles", "/fixed/100000?piece=2&delay=1000", false},
                    DeadlineCase{"TricklesAskedAhead", "/fixed/100000?piece=2&delay=1000", true}),
    [](const testing::TestParamInfo<DeadlineCase>& test) { return std::string(test.param.name); });

// A request with no deadline (the package's download) still ends when the host trickles,
// and a slow but steady line is not cut off.
TEST_F(UpdateHttp, ARequestSlowerThanTheMinimumRateEnds)
{
    qv::test::HttpTestServer slow;
    struct Case {
        const char* target;
        bool completes;
    };
    // Two bytes a second, then ten thousand bytes every fifth of a second.
    for (const Case& c : {Case{"/fixed/100000?piece=2&delay=1000", false},
                          Case{"/fixed/100000?piece=10000&delay=200", true}}) {
        GetRequest request;
        request.url = slow.url(c.target);
        // The first case sends 2 bytes/s, far below this rate. The second sends 10000 bytes every
        // 200 ms, about 50000 bytes/s, and needs ten pieces or some two seconds. That is longer
        // than the allowance of one second, so it also shows that the allowance does not limit the
        // total time.
        request.min_rate = 1000;
        request.rate_allowance = std::chrono::milliseconds(1000);
        std::size_t received = 0;
        auto start = std::chrono::steady_clock::now();
        // Both callbacks return true to let the transfer go on, so what ends the slow case is the
        // rate rule and not the receiver.
        auto head = http_get(
            request, [](const ResponseHead&) { return true; },
            [&](std::string_view piece) {
                received += piece.size();
                return true;
            });
        auto took = std::chrono::steady_clock::now() - start;
        if (c.completes) {
            ASSERT_TRUE(head) << c.target << ": " << head.error().cause;
            EXPECT_EQ(received, 100000u);
        } else {
            ASSERT_FALSE(head) << c.target;
            EXPECT_NE(head.error().cause.find("slower than 1000 bytes/s"), std::string::npos) << head.error().cause;
            EXPECT_LT(took, std::chrono::seconds(5)) << c.target;
        }
    }
}

// -- the install -------------------------------------------------------------------------

class UpdateDownload : public UpdateHttp, public testing::WithParamInterface<bool> {};

TEST_P(UpdateDownload, ReportsEachPieceOfTheBody)
{
    const bool announced = GetParam();
    // 40000 bytes that are no ZIP archive but do get a valid signature. The install therefore
    // passes the verification and stops at unpacking.
    std::string body(40000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 31 + 7);
    offer("1.0.1", body, keys().sign(body, "Quorvale launcher 1.0.1"));
    // Replaces the route made by offer(), to serve the same bytes with or without a
    // Content-Length.
    server.route("/update.zip", {200, body, announced});
    check_and_install();

    std::vector<std::uint64_t> pieces;
    for (const auto& e : sink.events()) {
        if (e.name != events::download_progress)
            continue;
        pieces.push_back(e.payload.at("chunkLength").get<std::uint64_t>());
        // Without an announced length the key is still present and holds null, so a listener can
        // tell an unknown size from a known one.
        EXPECT_EQ(e.payload.at("contentLength"), announced ? Json(40000) : Json(nullptr));
    }
    // A piece holds at most 16384 bytes and 40000 / 16384 is about 2.4, so at least three are
    // needed.
    ASSERT_GE(pieces.size(), 3u);
    std::uint64_t total = 0;
    for (auto piece : pieces) {
        EXPECT_GT(piece, 0u);
        EXPECT_LE(piece, 16384u);
        total += piece;
    }
    EXPECT_EQ(total, 40000u);
    // Signed, but not an archive: it ends after the download with the reason.
    EXPECT_EQ(sink.trail(), (std::vector<std::string>{"available", "PENDING", "progress", "DOWNLOADED", "ERROR"}));
    EXPECT_TRUE(sink.events().back().payload.at("error").get<std::string>().starts_with(
        "the update archive cannot be unpacked: "));
    EXPECT_TRUE(nothing_unpacked());

    auto requests = server.requests();
    // One request for the manifest and one for the archive, in that order; the second is the one
    // looked at below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with("GET /update.zip HTTP/1.1\r\n")) << requests[1];
    EXPECT_NE(requests[1].find("\r\nAccept: application/octet-stream"), std::string::npos) << requests[1];
    EXPECT_NE(requests[1].find("\r\nUser-Agent: Quorvale-Launcher-Updater"), std::string::npos) << requests[1];
}

INSTANTIATE_TEST_SUITE_P(ContentLength, UpdateDownload, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& test) { return test.param ? "Announced" : "Absent"; });

const std::string new_program = "#!/bin/sh\necho new\n";

// A signature that must not let anything be unpacked or started.
struct Refused {
    const char* name;
    // Names one of the pairs in Keys. The updater trusts "ours" in each case, so "other" makes a
    // sound signature by a key it does not know.
    const char* signer;
    const char* comment; // nullptr: minisign's own
    bool tamper;         // one byte of the served archive changed after signing
    const char* error; // nullptr: the other key's key id text
};

class UpdateRefused : public UpdateHttp, public testing::WithParamInterface<Refused> {};

TEST_P(UpdateRefused, NothingIsUnpackedOrStarted)
{
    const Refused& c = GetParam();
    std::string archive = make_zip({{"quorvale", new_program}});
    // Signed before the tampering below, so the signature belongs to the untouched archive.
    std::string signature
        = keys().sign(archive, c.comment ? std::optional<std::string>(c.comment) : std::nullopt, c.signer);
    if (c.tamper)
        archive[archive.size() / 2] ^= 0x20;
    offer("1.0.1", archive, signature);
    check_and_install();

    EXPECT_EQ(sink.trail(), (std::vector<std::string>{"available", "PENDING", "progress", "DOWNLOADED", "ERROR"}));
    std::string error = sink.events().back().payload.at("error").get<std::string>();
    // The key pairs are new in each run, so the key id at the end of the message cannot be written
    // down here and just the text before it is compared.
    if (c.error)
        EXPECT_EQ(error, c.error);
    else
        EXPECT_TRUE(error.starts_with("the update is signed with another key: key id ")) << error;
    EXPECT_TRUE(nothing_unpacked());
    EXPECT_EQ(end_calls(), 0);
    EXPECT_EQ(read_file(program()), old_program);
    // Counts the entries of the program's folder: 1 is the program itself, so a new program staged
    // next to it would show.
    EXPECT_EQ(std::distance(fs::directory_iterator(program().parent_path()), fs::directory_iterator()), 1)
        << "nothing beside the program";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRefused,
    testing::Values(Refused{"OtherKey", "other", "Quorvale launcher 1.0.1", false, nullptr},
                    Refused{"TamperedArchive", "ours", "Quorvale launcher 1.0.1", true,
                            "the update does not match its signature"},
                    // An old signed build offered under a newer version.
                    Refused{"CommentNamesAnotherVersion", "ours", "Quorvale launcher 0.9.0", false,
                            "the signature's trusted comment does not name version 1.0.1"},
                    // The version is one whole word of the comment, not a prefix of one.
                    Refused{"CommentNamesAPrerelease", "ours", "Quorvale launcher 1.0.1-rc.1", false,
                            "the signature's trusted comment does not name version 1.0.1"},
                    Refused{"CommentNamesALongerVersion", "ours", "Quorvale launcher 1.0.10", false,
                            "the signature's trusted comment does not name version 1.0.1"},
                    Refused{"StandardComment", "ours", nullptr, false,
                            "the signature's trusted comment does not name version 1.0.1"}),
    [](const testing::TestParamInfo<Refused>& test) { return std::string(test.param.name); });

TEST_F(UpdateHttp, DownloadStatusOutside2xx)
{
    std::string archive = make_zip({{"quorvale", new_program}});
    offer("1.0.1", archive, keys().sign(archive, "1.0.1"));
    // Takes the place of the good archive from offer(). The trail below has neither "progress" nor
    // "DOWNLOADED", so the body of a refused download is not reported as part of the update.
    server.route("/update.zip", {403, "forbidden", true});
    check_and_install();
    EXPECT_EQ(sink.trail(), (std::vector<std::string>{"available", "PENDING", "ERROR"}));
    EXPECT_EQ(sink.events().back().payload.at("error"), "Download request failed with status: 403");
    EXPECT_TRUE(nothing_unpacked());
}

TEST_F(UpdateHttp, ArchiveWithoutTheProgramIsDone)
{
    // Neither entry is the program: "bin/quorvale-other" differs from "quorvale" in both its
    // folder and its name. The signature holds and the unpacking works, so the install ends in
    // DONE with nothing to replace.
    std::string archive = make_zip({{"README.txt", "nothing for this system\n"}, {"bin/quorvale-other", new_program}});
    // The version is one word of a comment that also has tabs and a file name, and it is written
    // with a leading v here and in the manifest.
    offer("v1.0.1", archive, keys().sign(archive, "timestamp:1\tfile:quorvale-update-v1.0.1.zip\tversion v1.0.1"));
    check_and_install();
    EXPECT_EQ(sink.trail(), (std::vector<std::string>{"available", "PENDING", "progress", "DOWNLOADED", "DONE"}));
    EXPECT_EQ(sink.events().back().payload, (Json{{"status", "DONE"}, {"error", nullptr}}));
    EXPECT_EQ(end_calls(), 0);
    EXPECT_EQ(read_file(program()), old_program);
    EXPECT_TRUE(nothing_unpacked()) << "the unpacked files are removed";
}

// What the trusted comment must say, by the deployment's setting, with signatures of
// the real minisign made with and without -t. Verified updates end in "DONE" here: the
// archive holds nothing to install.
struct CommentRule {
    const char* name;
    VersionInComment rule;
    const char* comment; // nullptr: minisign's own, "timestamp:... file:... hashed"
    bool accepted;
};

class UpdateCommentRule : public UpdateHttp, public testing::WithParamInterface<CommentRule> {};

TEST_P(UpdateCommentRule, DecidesWhetherTheSignatureHolds)
{
    const CommentRule& c = GetParam();
    // Must come before check_and_install(), which reads the field through settings() when it
    // builds the updater.
    version_in_comment = c.rule;
    std::string archive = make_zip({{"README.txt", "nothing to install\n"}});
    offer("1.0.1", archive, keys().sign(archive, c.comment ? std::optional<std::string>(c.comment) : std::nullopt));
    check_and_install();
    if (c.accepted) {
        EXPECT_EQ(sink.trail(), (std::vector<std::string>{"available", "PENDING", "progress", "DOWNLOADED", "DONE"}));
    } else {
        EXPECT_EQ(sink.trail().back(), "ERROR");
        EXPECT_EQ(sink.events().back().payload.at("error"),
                  "the signature's trusted comment does not name version 1.0.1");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCommentRule,
    testing::Values(CommentRule{"StandardCommentByDefault", VersionInComment::NotRequired, nullptr, true},
                    CommentRule{"AnyCommentByDefault", VersionInComment::NotRequired, "release build", true},
                    CommentRule{"NamedVersionByDefault", VersionInComment::NotRequired, "Quorvale launcher 1.0.1", true},
                    CommentRule{"StandardCommentWhenRequired", VersionInComment::Required, nullptr, false},
                    CommentRule{"NamedVersionWhenRequired", VersionInComment::Required, "Quorvale launcher 1.0.1", true},
                    CommentRule{"NamedWithVWhenRequired", VersionInComment::Required, "file:x.zip\tv1.0.1", true},
                    CommentRule{"OtherVersionWhenRequired", VersionInComment::Required, "Quorvale launcher 1.0.2", false}),
    [](const testing::TestParamInfo<CommentRule>& test) { return std::string(test.param.name); });

TEST_F(UpdateHttp, OneInstallPerOffer)
{
    std::string archive = make_zip({{"README.txt", "x"}});
    offer("1.0.1", archive, keys().sign(archive, "1.0.1"));
    Updater updater(settings(), sink, [] {});
    // An install without an offer is silent: it emits no event, and the request count further down
    // shows that it asked the server for nothing.
    updater.install(); // nothing offered yet
    EXPECT_TRUE(sink.events().empty());
    updater.check();
    updater.install();
    updater.install(); // the offer was taken by the first
    EXPECT_EQ(sink.trail(), (std::vector<std::string>{"available", "PENDING", "progress", "DOWNLOADED", "DONE"}));
    // One manifest and one archive, so the second install did not download again.
    EXPECT_EQ(server.requests().size(), 2u);

    // A later check that finds nothing newer withdraws an offer.
    updater.check();
    // The check just before this has put 1.0.1 on offer again. The manifest now names the running
    // version, so the next check must take that offer back.
    server.route(manifest_target, {200, R"({"version": "1.0.0", "url": "u", "signature": "s"})", true});
    updater.check();
    updater.install();
    // The two requests from before and the two checks make 4. A fifth would be the install
    // fetching an archive that is no longer offered.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(UpdateHttp, FetchAheadServesTheFirstCheckOnly)
{
    server.route(manifest_target, {200, newer, true});
    Updater updater(settings(), sink, [] {});
    std::thread ahead([&] { updater.fetch_ahead(); });
    updater.check(); // waits for the answer on its way, or asks itself when it came first
    ahead.join();
    updater.fetch_ahead(); // too late: a check has begun
    EXPECT_EQ(sink.trail(), std::vector<std::string>{"available"});
    // Holds whichever thread came first: the check either takes the answer fetched ahead or asks
    // itself, and then the late fetch asks nothing.
    EXPECT_EQ(server.requests().size(), 1u);

    // Every later check asks again, and sees what the server says now.
    server.route(manifest_target, {200, R"({"version": "1.0.0", "url": "u", "signature": "s"})", true});
    // The route has changed since the first answer, so UPTODATE can only come from a new request
    // and not from the stored one.
    updater.check();
    EXPECT_EQ(sink.trail(), (std::vector<std::string>{"available", "UPTODATE"}));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(UpdateHttp, FailedFetchAheadReportsOnTheCheck)
{
    auto s = settings();
    {
        LoopbackServer gone;
        s.endpoint = gone.url("/"); // refused once it has closed
    }
    Updater updater(s, sink, [] {});
    // Called on the test's own thread, so the attempt has already failed when the next line looks
    // at the sink. The failure is kept for the check to report.
    updater.fetch_ahead();
    EXPECT_TRUE(sink.events().empty()) << "nothing is said before the page asks";
    updater.check();
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].payload, (Json{{"status", "ERROR"}, {"error", generic}}));
}

// -- the Linux installer step ------------------------------------------------------------

TEST_F(UpdateHttp, ReplacesTheProgramAndStartsItAfterThisProcessEnded)
{
    const std::string script = "#!/bin/sh\necho new started >> \"$QV_TEST_MARKER\"\n";
    std::string archive = make_zip({{"README.txt", "the new launcher\n"}, {"quorvale", script}});
    offer("1.0.1", archive, keys().sign(archive, "Quorvale launcher 1.0.1 file:quorvale-update-1.0.1.zip"));
    // Kept outside the temp root, as is the helper's output, so that nothing_unpacked() sees just
    // what the updater left behind.
    fs::path marker = temp_root().parent_path() / "marker";
    fs::path out = temp_root().parent_path() / "helper.out";
    struct stat before {};
    ASSERT_EQ(::stat(program().c_str(), &before), 0);

    // Runs in a process of its own because the new program starts after the updating process has
    // ended, which the test process cannot do and still look at the result.
    int code = run({QV_INSTALL_HELPER, settings().endpoint, keys().setting(), program().string(), temp_root().string(),
                    marker.string()},
                   {"QV_TEST_MARKER=" + marker.string()}, out);
    ASSERT_EQ(code, 0) << read_file(out);

    // The new program runs once the helper has ended: its line comes second.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // run() returns when the helper ends and does not wait for the new program, so the marker is
    // polled for up to ten seconds. Until the marker exists it reads as empty.
    while (read_file(marker).find("new started") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Comparing the whole file shows the order of the two lines and also that the new program was
    // started once.
    EXPECT_EQ(read_file(marker), "old ended\nnew started\n");

    EXPECT_EQ(read_file(program()), script);
    struct stat after {};
    ASSERT_EQ(::stat(program().c_str(), &after), 0);
    // A rename puts another inode under the name, while writing into the old file would keep its
    // number.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not rewritten in place";
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(program().parent_path()), fs::directory_iterator()), 1)
        << "no temporary file left beside the program";
    EXPECT_TRUE(nothing_unpacked());
    EXPECT_NE(read_file(out).find(R"("status":"DOWNLOADED")"), std::string::npos) << read_file(out);
}

// The power goes the moment the update step has answered: after the restart the new
// program is in place, and nothing beside it (tests/support/power_cut.hpp; root only).
TEST_F(UpdateHttp, TheReplacedProgramOutlivesAPowerCut)
{
    const std::string script = "#!/bin/sh\nexit 0\n";
    std::string archive = make_zip({{"quorvale", script}});
    // One offer serves both file systems, since each round builds its own updater and checks
    // again.
    offer("1.0.1", archive, keys().sign(archive, "1.0.1"));
    for (const auto& system : {qv::test::ext4_image, qv::test::xfs_image}) {
        SCOPED_TRACE(system.type);
        qv::test::PowerCutImages images(system);
        // The skip leaves the whole test, not just this round of the loop.
        if (auto why = images.skip_reason(); !why.empty())
            GTEST_SKIP() << why;
        const fs::path bin = images.mount_point() / "bin";
        ASSERT_TRUE(images.make_base([&] {
            fs::create_directories(bin);
            write_file(bin / "quorvale", old_program);
            fs::permissions(bin / "quorvale", fs::perms(0755));
        }));
        ASSERT_TRUE(images.cut([&] {
            UpdaterSettings s = settings();
            // Only the program lies on the image; the temp root stays in the test's folder on
            // another file system. A rename does not work across file systems, so the new program
            // has to be brought over to the image before it can take the old one's place.
            s.program = bin / "quorvale";
            bool ended = false;
            Updater updater(s, sink, [&ended] { ended = true; });
            updater.check();
            updater.install();
            // True once the updater has asked for the process to end, which it does after a
            // replacement. Otherwise the round fails here instead of comparing files after an
            // install that did not happen.
            return ended;
        }));
        EXPECT_EQ(read_file(bin / "quorvale"), script);
        EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);
    }
}

TEST_F(UpdateHttp, FailedReplacementLeavesTheProgram)
{
    // A folder where the program should be: the rename cannot replace it.
    fs::remove(program());
    // The folder has something in it, so the test can also see that a failed replacement leaves
    // its contents alone.
    fs::create_directories(program() / "keep");
    std::string archive = make_zip({{"quorvale", new_program}});
    offer("1.0.1", archive, keys().sign(archive, "1.0.1"));
    check_and_install();

    EXPECT_EQ(sink.trail(), (std::vector<std::string>{"available", "PENDING", "progress", "DOWNLOADED", "ERROR"}));
    EXPECT_EQ(sink.events().back().payload.at("error"), "cannot replace " + program().string() + ": Is a directory");
    EXPECT_EQ(end_calls(), 0);
    EXPECT_TRUE(fs::is_directory(program() / "keep"));
    // The count of 1 is the folder itself: the new program that was to be renamed over it has been
    // cleared away.
    EXPECT_EQ(std::distance(fs::directory_iterator(program().parent_path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(nothing_unpacked());
}

// -- a failed install ---------------------------------------------------------------------

std::size_t downloads(const std::vector<std::string>& requests)
{
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), "/update.zip"));
}

// The install fails in this process: the next starts do not try that version again
// before the wait, which grows, and a newer version is tried at once.
TEST_F(UpdateHttp, AFailedInstallHoldsThatVersionBack)
{
    UpdaterSettings s = settings();
    // Names the file in which a failure is remembered. The updaters built from s below share
    // nothing else on the launcher's side, so they act like separate starts.
    s.attempt_record = record();
    fs::remove(program());
    fs::create_directories(program() / "keep"); // the rename cannot replace it
    std::string archive = make_zip({{"quorvale", new_program}});
    offer("1.0.1", archive, keys().sign(archive, "1.0.1"));
    {
        Updater updater(s, sink, [] {});
        updater.check();
        updater.install();
    }
    ASSERT_EQ(sink.trail(), (std::vector<std::string>{"available", "PENDING", "progress", "DOWNLOADED", "ERROR"}));
    auto failed = read_attempt(record());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failures, 1);
    // The first failure holds the version back for an hour, counted from the failure itself.
    EXPECT_EQ(failed->retry_after - failed->failed_at, std::chrono::hours(1));
    EXPECT_EQ(failed->cause, "cannot replace " + program().string() + ": Is a directory");

    // The next start: told of the failure, no offer, nothing downloaded.
    const auto fetched = downloads(server.requests());
    RecordingSink next;
    Updater again(s, next, [] {});
    // Comes before the check, as what it finds out about an earlier attempt decides whether the
    // check may offer that version.
    again.settle_earlier_attempt();
    again.check();
    again.install();
    ASSERT_EQ(next.trail(), std::vector<std::string>{"ERROR"});
    const Json status = next.events().back().payload;
    // This status carries a "failedVersion" beside the usual keys, so a listener can name the
    // version without picking it out of the error text.
    EXPECT_EQ(status.at("failedVersion"), "1.0.1");
    EXPECT_NE(status.at("error").get<std::string>().find("1.0.1"), std::string::npos) << status;
    EXPECT_EQ(downloads(server.requests()), fetched);

    // After the wait it is tried again; a second failure waits a day.
    Attempt expired = *failed;
    // Both times move back by two hours, so the gap of one hour stays and the wait ended an hour
    // ago. The failure count stays at 1, which makes the next failure the second one.
    expired.failed_at -= std::chrono::hours(2);
    expired.retry_after -= std::chrono::hours(2);
    ASSERT_TRUE(write_attempt(record(), expired));
    RecordingSink later;
    {
        Updater updater(s, later, [] {});
        updater.check();
        updater.install();
    }
    EXPECT_EQ(later.trail(), (std::vector<std::string>{"available", "PENDING", "progress", "DOWNLOADED", "ERROR"}));
    failed = read_attempt(record());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failures, 2);
    EXPECT_EQ(failed->retry_after - failed->failed_at, std::chrono::hours(24));

    // A newer version is offered at once.
    offer("v1.0.2", archive, keys().sign(archive, "1.0.2"));
    // The wait of a day for 1.0.1 is still running here, but a record holds back the one version
    // it names, so 1.0.2 goes through.
    RecordingSink offered;
    Updater updater(s, offered, [] {});
    updater.check();
    EXPECT_EQ(offered.trail(), std::vector<std::string>{"available"});
}

struct StartedCase {
    const char* name;
    const char* running; // the version that starts after the installer
    bool held_back;
};

class UpdateAfterInstaller : public UpdateHttp, public testing::WithParamInterface<StartedCase> {};

// An installer that finishes after the launcher has ended (Windows): the next start
// tells from its own version whether it worked, whatever the installer said.
TEST_P(UpdateAfterInstaller, TheNextStartJudgesByItsVersion)
{
    std::string archive = make_zip({{"quorvale", new_program}});
    offer("1.0.1", archive, keys().sign(archive, "1.0.1"));
    // Leaves the record of a launcher that handed over to an installer and then ended, without
    // running one.
    record_started(record(), "1.0.1");
    // The installer claims success in both cases, with a Windows line end after the number. The
    // running version has to outweigh that claim.
    std::ofstream(exit_code_file(record())) << "0\r\n";
    UpdaterSettings s = settings();
    s.attempt_record = record();
    s.current_version = GetParam().running;
    Updater updater(s, sink, [] {});
    updater.settle_earlier_attempt();
    // The file is used up by settling in both cases, so a later start cannot take it for the
    // result of another attempt.
    EXPECT_FALSE(fs::exists(exit_code_file(record())));
    EXPECT_EQ(held_back(record(), "1.0.1", Clock::now()).has_value(), GetParam().held_back);
    if (GetParam().held_back) {
        updater.check();
        EXPECT_EQ(sink.trail(), std::vector<std::string>{"ERROR"});
        // The code has moved from the file into the record: 0 is kept there although the version
        // is held back.
        EXPECT_EQ(read_attempt(record())->exit_code, 0);
    } else {
        // The running version is the one that was to be installed, so the attempt worked and its
        // record is removed.
        EXPECT_FALSE(fs::exists(record()));
    }
}

INSTANTIATE_TEST_SUITE_P(Running, UpdateAfterInstaller,
                         testing::Values(StartedCase{"the_old_version_the_install_did_not_take", "1.0.0", true},
                                         StartedCase{"the_new_version", "1.0.1", false}),
                         [](const auto& c) { return std::string(c.param.name); });

} // namespace
