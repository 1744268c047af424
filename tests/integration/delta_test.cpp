// download_update against real static hosts on loopback (Debian's nginx, and a small
// Python server for hosts that get ranges wrong or break off), over two releases of one
// game packed by several ZIP writers (tests/support/delta_fixtures.py).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/delta.hpp"
#include "commands/download.hpp"
#include "delta/rebuild.hpp"
#include "digest/sha1.hpp"
#include "log/log_sinks.hpp"
#include "net/trust.hpp"
#include "space/space.hpp"
#include "support/case_names.hpp"
#include "support/http_test_server.hpp"
#include "support/nginx_server.hpp"
#include "support/small_tmpfs.hpp"
#include "zip/archive.hpp"

namespace fs = std::filesystem;
using qv::Json;

namespace {

const fs::path fixtures = fs::path(QV_BINARY_DIR) / "tests" / "delta-fixtures";

struct Event {
    std::string name;
    Json payload;
};

class RecordingSink : public qv::EventSink {
public:
    bool emit(std::string_view event, const Json& payload) override
    {
        events.push_back({std::string(event), payload});
        return true;
    }
    std::vector<Event> events;
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha1_of_file(const fs::path& path)
{
    auto sha1 = qv::Sha1::start();
    sha1->update(read_file(path));
    return *sha1->finish_hex();
}

std::string read_fd(int fd)
{
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

struct Outcome {
    qv::CommandResult result;
    std::vector<Event> events;
    std::string log;
    std::chrono::milliseconds took{};
};

enum class Command { Update, Whole };

Outcome run(const qv::UpdateDownloadArgs& args, Command command = Command::Update)
{
    FILE* log_file = std::tmpfile();
    qv::log::set_sinks({::fileno(log_file)});
    RecordingSink sink;
    auto start = std::chrono::steady_clock::now();
    qv::CommandResult result = command == Command::Update ? qv::download_update(args, sink) : qv::download_whole(args, sink);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    qv::log::set_sinks({STDERR_FILENO});
    Outcome outcome{std::move(result), std::move(sink.events), read_fd(::fileno(log_file)), took};
    std::fclose(log_file);
    return outcome;
}

std::string error_of(const Outcome& o) { return o.result ? std::string("<success>") : o.result.error(); }

// Every download's events: "UPDATE_SIZE" first, before any body (a whole download's
// bytes are the archive), "PROGRESS" that never goes down and ends at 1, "COMPLETE" last.
void expect_events(const std::vector<Event>& events, bool delta, std::uint64_t size)
{
    ASSERT_GE(events.size(), 2u);
    std::size_t from = 1;
    ASSERT_EQ(events.front().name, "UPDATE_SIZE");
    EXPECT_EQ(events.front().payload.at("total"), size);
    auto bytes = events.front().payload.at("bytes").get<std::uint64_t>();
    EXPECT_GT(bytes, 0u);
    if (delta)
        EXPECT_LT(bytes, size);
    else
        EXPECT_EQ(bytes, size);
    EXPECT_EQ(events.back().name, "COMPLETE");
    EXPECT_EQ(events.back().payload.at("progress"), 1.0);
    double previous = 0;
    for (std::size_t i = from; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i].name, "PROGRESS") << i;
        double progress = events[i].payload.at("progress").get<double>();
        EXPECT_GE(progress, previous) << i;
        EXPECT_LE(progress, 1.0) << i;
        previous = progress;
    }
    EXPECT_EQ(previous, 1.0);
}

// What of release B only the server has: the data of the changed, added and renamed
// files, and the directory with its end records; and all of B but the data the old
// release holds unchanged.
struct Needed {
    std::uint64_t size = 0;
    std::uint64_t new_data = 0; // the three files' compressed bytes
    std::uint64_t tail = 0;     // directory and end records
    std::size_t entries = 0;
    std::uint64_t unchanged_data = 0;
    qv::space::Unpacked changed; // the three files unpacked
    qv::space::Unpacked all;     // every file unpacked
};

const std::set<std::string> fresh_of_b{"Game/data/pack03.bin", "Game/data/added.bin", "Game/data/renamed07.bin"};
const std::set<std::string> fresh_of_many{"Game/many/file000.bin", "Game/many/file100.bin", "Game/many/file200.bin",
                                          "Game/many/file300.bin", "Game/many/file400.bin", "Game/many/file500.bin"};

Needed needed(const fs::path& b, const std::set<std::string>& fresh = fresh_of_b)
{
    auto archive = qv::zip::Archive::open(*qv::zip::FileSource::open(b));
    EXPECT_TRUE(archive);
    Needed n;
    n.size = fs::file_size(b);
    n.tail = n.size - archive->directory_offset();
    n.entries = archive->size();
    for (const auto& e : archive->entries()) {
        (fresh.count(e.name) ? n.new_data : n.unchanged_data) += e.compressed_size;
        if (e.name.back() == '/')
            continue;
        n.all = {n.all.bytes + e.uncompressed_size, n.all.files + 1};
        if (fresh.count(e.name))
            n.changed = {n.changed.bytes + e.uncompressed_size, n.changed.files + 1};
    }
    return n;
}

std::uint64_t body_bytes(const std::vector<qv::test::NginxServer::Request>& requests)
{
    return std::accumulate(requests.begin(), requests.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const auto& r) { return sum + r.body_bytes; });
}

class DeltaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        m_dir = qv::test::make_temp_folder("qv-delta");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_prefix = fs::path(QV_BINARY_DIR) / "tests" / "delta-nginx"
            / qv::test::case_name(static_cast<std::size_t>(::getpid()), std::string(info->test_suite_name()) + "." + info->name());
    }
    void TearDown() override
    {
        fs::remove_all(m_dir);
        fs::remove_all(m_prefix);
    }

    qv::UpdateDownloadArgs args(const std::string& url, const std::string& base) const
    {
        return {.url = url, .path = (m_dir / "b.zip").string(), .base = base};
    }

    // The update of `fixture`'s b.zip from its a.zip, from nginx over HTTPS with HTTP/2 (a
    // CA of the test's own) answering one range per request; `requests` gets its log.
    qv::UpdateDownloadArgs run_over_http2(const std::string& fixture,
                                          std::vector<qv::test::NginxServer::Request>& requests, Outcome& o) const
    {
        const fs::path pki = m_prefix.string() + "-pki";
        EXPECT_EQ(std::system(("'" QV_SOURCE_DIR "/tools/pki/make-ca' '" + pki.string() + "' >/dev/null 2>&1").c_str()),
                  0);
        qv::net::set_extra_anchors(read_file(pki / "ca.pem"));
        std::optional<qv::test::NginxServer> nginx;
        nginx.emplace(m_prefix, fixtures, "max_ranges 1;",
                      qv::test::NginxServer::Tls{pki / "server.pem", pki / "server.key"});
        auto call = args(nginx->url("/" + fixture + "/b.zip"), (fixtures / fixture / "a.zip").string());
        o = run(call);
        requests = nginx->stop_and_read_log();
        qv::net::set_extra_anchors("");
        fs::remove_all(pki);
        return call;
    }

    fs::path m_dir;
    fs::path m_prefix;
};

// Every writer's release B rebuilt from release A and the few bytes that changed, with
// multi-range requests.
class DeltaWriterTest : public DeltaTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeltaWriterTest, RebuildsTheNewArchiveFromTheChangedBytes)
{
    const fs::path a = fixtures / GetParam() / "a.zip";
    const fs::path b = fixtures / GetParam() / "b.zip";
    const Needed n = needed(b);
    qv::test::NginxServer nginx(m_prefix, fixtures);
    auto call = args(nginx.url("/" + std::string(GetParam()) + "/b.zip"), a.string());
    Outcome o = run(call);
    auto requests = nginx.stop_and_read_log();
    ASSERT_TRUE(o.result) << error_of(o) << "\n" << o.log;

    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(b));
    EXPECT_EQ(o.result->at("delta"), true);
    EXPECT_EQ(o.result->at("size"), n.size);
    auto fetched = o.result->at("fetched").get<std::uint64_t>();
    // All that is new, and hardly more: a local header with some room, a descriptor and a
    // multipart part's head for each entry.
    EXPECT_GE(fetched, n.new_data + n.tail);
    EXPECT_LE(fetched, n.new_data + n.tail + n.entries * 400);
    EXPECT_LT(fetched * 5, n.size) << "fetched " << fetched << " of " << n.size;
    // The server sent exactly what the command counted, every answer a range.
    EXPECT_EQ(body_bytes(requests), fetched);
    for (const auto& r : requests)
        EXPECT_EQ(r.status, 206) << r.range;
    EXPECT_LE(requests.size(), 4u);
    expect_events(o.events, true, n.size);
    EXPECT_LE(o.events.front().payload.at("bytes").get<std::uint64_t>(), fetched);
    EXPECT_NE(o.log.find("copied from '" + a.string() + "'"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("(multi-range requests)"), std::string::npos) << o.log;
}

INSTANTIATE_TEST_SUITE_P(Delta, DeltaWriterTest,
                         ::testing::Values("infozip", "infozip-streamed", "infozip-zip64", "python", "python-streamed",
                                           "zip64"),
                         qv::test::named_by([](const char* writer) { return std::string(writer); }));

// Hosts that answer ranges in other ways.
struct Host {
    const char* name;
    const char* directives; // for nginx's server block
    bool delta;
};

class DeltaHostTest : public DeltaTest, public ::testing::WithParamInterface<Host> {};

TEST_P(DeltaHostTest, EndsWithTheNewArchive)
{
    const auto& c = GetParam();
    const fs::path b = fixtures / "infozip-streamed" / "b.zip";
    const Needed n = needed(b);
    qv::test::NginxServer nginx(m_prefix, fixtures, c.directives);
    auto call = args(nginx.url("/infozip-streamed/b.zip"), (fixtures / "infozip-streamed" / "a.zip").string());
    Outcome o = run(call);
    auto requests = nginx.stop_and_read_log();
    ASSERT_TRUE(o.result) << error_of(o) << "\n" << o.log;
    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(b));
    EXPECT_EQ(o.result->at("delta"), c.delta);
    EXPECT_EQ(o.result->at("size"), n.size);
    auto fetched = o.result->at("fetched").get<std::uint64_t>();
    expect_events(o.events, c.delta, n.size);
    if (!c.delta) {
        // The answer to the first range was the whole archive, taken as the download: the
        // host does not say it serves ranges.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].status, 200);
        EXPECT_EQ(fetched, n.size);
        EXPECT_EQ(requests[0].body_bytes, n.size);
        return;
    }
    // Requests of several ranges were refused with 200 and cut at their heads, fewer
    // ranges each time; then one range per request, on several connections.
    EXPECT_LE(fetched, n.new_data + n.tail + n.entries * 4096);
    EXPECT_LT(fetched * 3, n.size);
    std::uint64_t ranged = 0;
    std::set<std::uint64_t> connections;
    std::size_t refused = 0;
    std::uint64_t asked = SIZE_MAX, cut = 0;
    for (const auto& r : requests) {
        if (r.status == 200) {
            ++refused;
            cut += r.body_bytes;
            auto ranges = static_cast<std::uint64_t>(std::count(r.range.begin(), r.range.end(), ',')) + 1;
            EXPECT_GT(ranges, 1u) << r.range;
            EXPECT_LT(ranges, asked) << r.range;
            asked = ranges;
            continue;
        }
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.range.find(','), std::string::npos) << r.range;
        ranged += r.body_bytes;
        connections.insert(r.connection);
    }
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, 2u);
    EXPECT_GE(fetched, ranged);
    EXPECT_LE(fetched, ranged + cut);
    EXPECT_GT(connections.size(), 1u);
    EXPECT_LE(connections.size(), 6u + refused); // six at once, and the refused ones'
    EXPECT_NE(o.log.find("(single ranges)"), std::string::npos) << o.log;
}

INSTANTIATE_TEST_SUITE_P(Delta, DeltaHostTest,
                         ::testing::Values(Host{"OneRangePerRequest", "max_ranges 1;", true},
                                           Host{"IgnoresRanges", "max_ranges 0;", false}),
                         [](const auto& p) { return p.param.name; });

// The servers and caches studios host archives on, each Debian's own on loopback
// (tests/support/web_hosts.py), with hundreds of entries to ask for: each serves another
// number of ranges in one request, and the delta learns it from the answers.
struct Server {
    const char* name;
    const char* kind;    // of web_hosts.py
    const char* learnt;  // what the log says the host showed, "" for nothing
    bool single;         // one range per request in the end
};

class DeltaServerTest : public DeltaTest, public ::testing::WithParamInterface<Server> {};

TEST_P(DeltaServerTest, RebuildsWithAsManyRangesARequestAsTheHostServes)
{
    const auto& c = GetParam();
    const fs::path b = fixtures / "many" / "b.zip";
    const Needed n = needed(b, fresh_of_many);
    Outcome o;
    qv::UpdateDownloadArgs call;
    {
        qv::test::HttpTestServer host({c.kind, "--root", fixtures.string(), "--folder", m_prefix.string()}, "http",
                                      "web_hosts.py");
        call = args(host.url("/many/b.zip"), (fixtures / "many" / "a.zip").string());
        o = run(call);
    }
    ASSERT_TRUE(o.result) << error_of(o) << "\n" << o.log;
    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(b));
    EXPECT_EQ(o.result->at("delta"), true);
    EXPECT_EQ(o.result->at("size"), n.size);
    auto fetched = o.result->at("fetched").get<std::uint64_t>();
    std::uint64_t sent = 0;
    std::ifstream(m_prefix / "sent") >> sent;
    // What the host sent (heads, and what it put on the line before a cut) is what the
    // command received and a little more, far below the archive.
    EXPECT_GE(fetched, n.new_data + n.tail);
    EXPECT_GE(sent, fetched);
    EXPECT_LT(sent * 4, n.size) << "sent " << sent << " of " << n.size;
    if (!c.single) {
        EXPECT_LE(fetched, n.new_data + n.tail + n.entries * 400);
        EXPECT_LE(sent, fetched + 64 * 1024) << "sent " << sent << ", fetched " << fetched;
    }
    EXPECT_NE(o.log.find(c.single ? "(single ranges)" : "(multi-range requests)"), std::string::npos) << o.log;
    if (*c.learnt)
        EXPECT_NE(o.log.find(c.learnt), std::string::npos) << o.log;
    else
        EXPECT_EQ(o.log.find("the host answer"), std::string::npos) << o.log;
    expect_events(o.events, true, n.size);
}

INSTANTIATE_TEST_SUITE_P(
    Delta, DeltaServerTest,
    ::testing::Values(Server{"Apache", "apache", "", false},
                      Server{"Lighttpd", "lighttpd", "the host answers 10 parts of a multipart request", false},
                      Server{"VarnishBeforeNginx", "varnish", "the host refuses several ranges in one request (416)", true},
                      Server{"Busybox", "busybox", "ranges with the whole archive", true}),
    [](const auto& p) { return p.param.name; });

// A release that changes nothing: its directory is the kept one's, and nothing else is
// fetched.
TEST_F(DeltaTest, TheSameArchiveCostsItsDirectoryOnly)
{
    const fs::path a = fixtures / "python-streamed" / "a.zip";
    const Needed n = needed(a);
    qv::test::NginxServer nginx(m_prefix, fixtures);
    auto call = args(nginx.url("/python-streamed/a.zip"), a.string());
    Outcome o = run(call);
    auto requests = nginx.stop_and_read_log();
    ASSERT_TRUE(o.result) << error_of(o) << "\n" << o.log;
    EXPECT_EQ(read_file(call.path), read_file(a));
    EXPECT_EQ(o.result->at("delta"), true);
    EXPECT_EQ(o.result->at("fetched"), n.tail);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "bytes=-" + std::to_string(n.tail));
    expect_events(o.events, true, n.size);
}

// The kept local headers stand for the new ones only where the few fetched to see are
// alike: here every header has another time, and every one is fetched.
TEST_F(DeltaTest, LocalHeadersUnlikeTheKeptOnesAreAllFetched)
{
    const fs::path a = fixtures / "retimed" / "a.zip";
    const fs::path b = fixtures / "retimed" / "b.zip";
    ASSERT_NE(sha1_of_file(a), sha1_of_file(b));
    const Needed n = needed(b, {});
    qv::test::NginxServer nginx(m_prefix, fixtures);
    auto call = args(nginx.url("/retimed/b.zip"), a.string());
    Outcome o = run(call);
    ASSERT_TRUE(o.result) << error_of(o) << "\n" << o.log;
    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(b));
    EXPECT_EQ(o.result->at("delta"), true);
    EXPECT_LE(o.result->at("fetched").get<std::uint64_t>(), n.tail + n.entries * 400);
    EXPECT_NE(o.log.find("is not the kept one's: fetching every header"), std::string::npos) << o.log;
}

// Over HTTPS with HTTP/2, where libcurl runs the range requests side by side on one
// connection; one range per request, so that several run at once.
TEST_F(DeltaTest, RunsItsRequestsSideBySideOverHttp2)
{
    const fs::path b = fixtures / "python-streamed" / "b.zip";
    std::vector<qv::test::NginxServer::Request> requests;
    Outcome o;
    auto call = run_over_http2("python-streamed", requests, o);
    ASSERT_TRUE(o.result) << error_of(o) << "\n" << o.log;
    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(b));
    EXPECT_EQ(o.result->at("delta"), true);
    EXPECT_LT(o.result->at("fetched").get<std::uint64_t>() * 3, fs::file_size(b));
    std::set<std::uint64_t> connections;
    for (const auto& r : requests) {
        connections.insert(r.connection);
        EXPECT_EQ(r.protocol, "HTTP/2.0");
    }
    EXPECT_GT(requests.size(), 10u);
    EXPECT_LE(connections.size(), 2u) << "HTTP/2 carries the requests on one connection (and the refused one's)";
    expect_events(o.events, true, fs::file_size(b));
}

// A whole answer to several ranges over HTTP/2 is cut at its head: the stream ends there,
// not when libcurl's window of many MiB is spent.
TEST_F(DeltaTest, AWholeAnswerOverHttp2IsCutAtItsHead)
{
    const fs::path b = fixtures / "many" / "b.zip";
    std::vector<qv::test::NginxServer::Request> requests;
    Outcome o;
    auto call = run_over_http2("many", requests, o);
    ASSERT_TRUE(o.result) << error_of(o) << "\n" << o.log;
    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(b));
    EXPECT_EQ(o.result->at("delta"), true);
    std::uint64_t cut = 0, ranged = 0;
    std::size_t whole = 0;
    for (const auto& r : requests) {
        EXPECT_EQ(r.protocol, "HTTP/2.0");
        whole += r.status == 200;
        (r.status == 200 ? cut : ranged) += r.body_bytes;
    }
    EXPECT_GT(whole, 0u) << "no request was answered whole";
    const std::uint64_t bound = std::uint64_t{8} << 20;
    EXPECT_LT(cut, bound) << "of " << fs::file_size(b);
    // What came of the cut answers counts as fetched, and little came.
    auto fetched = o.result->at("fetched").get<std::uint64_t>();
    EXPECT_GE(fetched, ranged);
    EXPECT_LT(fetched - ranged, bound);
}

// Without a usable kept archive it is download_file's whole download.
struct NoBase {
    const char* name;
    std::string base;
};

class DeltaNoBaseTest : public DeltaTest, public ::testing::WithParamInterface<NoBase> {};

TEST_P(DeltaNoBaseTest, DownloadsTheWholeArchive)
{
    const fs::path b = fixtures / "infozip" / "b.zip";
    qv::test::NginxServer nginx(m_prefix, fixtures);
    auto call = args(nginx.url("/infozip/b.zip"), GetParam().base);
    Outcome o = run(call);
    auto requests = nginx.stop_and_read_log();
    ASSERT_TRUE(o.result) << error_of(o) << "\n" << o.log;
    EXPECT_EQ(read_file(call.path), read_file(b));
    // The directory by range first, for the figures; then the archive whole.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].status, 206);
    EXPECT_EQ(requests[1].status, 200);
    EXPECT_EQ(requests[1].range, "-");
    EXPECT_EQ(*o.result, (Json{{"delta", false}, {"fetched", body_bytes(requests)}, {"size", fs::file_size(b)}}));
    expect_events(o.events, false, fs::file_size(b));
    EXPECT_EQ(o.events.front().payload.at("write"), fs::file_size(b) + needed(b).all.bytes);
}

INSTANTIATE_TEST_SUITE_P(Delta, DeltaNoBaseTest,
                         ::testing::Values(NoBase{"None", ""}, NoBase{"Missing", "/nonexistent/game.zip"},
                                           NoBase{"NotAZip", (fixtures / "not-a-zip.bin").string()},
                                           NoBase{"AFolder", fixtures.string()}),
                         [](const auto& p) { return p.param.name; });

// Hosts that answer a range with another one, or break off while they send one.
struct Broken {
    const char* name;
    const char* mode; // of tests/support/range_server.py
    std::optional<std::string> error;
};

class DeltaBrokenHostTest : public DeltaTest, public ::testing::WithParamInterface<Broken> {};

TEST_P(DeltaBrokenHostTest, FallsBackOrFailsWithoutAPartialFile)
{
    const auto& c = GetParam();
    const fs::path b = fixtures / "infozip" / "b.zip";
    qv::test::HttpTestServer server({"--root", fixtures.string()}, "http", "range_server.py");
    auto call = args(server.url(std::string("/") + c.mode + "/infozip/b.zip"), (fixtures / "infozip" / "a.zip").string());
    call.stall_timeout = std::chrono::milliseconds(500);
    Outcome o = run(call);
    if (c.error) {
        EXPECT_EQ(error_of(o), *c.error) << o.log;
        EXPECT_FALSE(fs::exists(call.path));
        EXPECT_LT(o.took, std::chrono::seconds(10));
        return;
    }
    ASSERT_TRUE(o.result) << error_of(o) << "\n" << o.log;
    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(b));
    EXPECT_EQ(o.result->at("delta"), false);
    EXPECT_EQ(o.result->at("size"), fs::file_size(b));
    EXPECT_GE(o.result->at("fetched").get<std::uint64_t>(), fs::file_size(b));
    EXPECT_EQ(o.events.back().name, "COMPLETE");
    EXPECT_NE(o.log.find("downloading the whole archive"), std::string::npos) << o.log;
}

INSTANTIATE_TEST_SUITE_P(
    Delta, DeltaBrokenHostTest,
    ::testing::Values(Broken{"EveryRangeShifted", "shifted", std::nullopt},
                      Broken{"RangesShiftedAfterTheEnd", "shiftedlater", std::nullopt},
                      Broken{"CutDuringARange", "cut", "Error while downloading file"},
                      Broken{"StalledDuringARange", "stall", "Error while downloading file"}),
    [](const auto& p) { return p.param.name; });

// A player's machine that stops mid-delta (kill -9, power loss) leaves the sized file; the
// next delta starts it over, and download_file (the page's fallback) replaces it whole.
TEST_F(DeltaTest, AKilledDeltaLeavesNothingTheNextCallsKeep)
{
    const fs::path a = fixtures / "infozip" / "a.zip";
    const fs::path b = fixtures / "infozip" / "b.zip";
    auto call = args("", a.string());
    {
        qv::test::HttpTestServer stalling({"--root", fixtures.string()}, "http", "range_server.py");
        call.url = stalling.url("/stall/infozip/b.zip");
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RecordingSink quiet;
            (void)qv::download_update(call, quiet);
            ::_exit(0);
        }
        // The child has sized the file and hangs in a range of the first round.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(fs::exists(call.path) && fs::file_size(call.path) == fs::file_size(b))
               && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(fs::file_size(call.path), fs::file_size(b));
        ASSERT_NE(sha1_of_file(call.path), sha1_of_file(b));
    }
    qv::test::NginxServer nginx(m_prefix, fixtures);
    call.url = nginx.url("/infozip/b.zip");
    Outcome again = run(call);
    ASSERT_TRUE(again.result) << error_of(again) << "\n" << again.log;
    EXPECT_EQ(again.result->at("delta"), true);
    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(b));

    // The same leftover under download_file: a range from its end is refused (416) and
    // the whole archive asked for.
    std::ofstream(call.path, std::ios::binary | std::ios::in | std::ios::out).write("garbage", 7);
    RecordingSink sink;
    auto whole = qv::download_file({.url = call.url, .path = call.path}, sink);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(b));
}

// The figures before the body, on a disk of the test's own: what is fetched, what the
// update writes (the archive and the files the install unpacks), and what is free. A
// disk without the room refuses the download with them: nothing but the directory is
// fetched, and nothing is left on it.
struct Figures {
    const char* name;
    Command command;
    bool with_base;
    const char* directives; // for nginx; "max_ranges 0;": no directory before the body
};

class DeltaFiguresTest : public DeltaTest, public ::testing::WithParamInterface<Figures> {
protected:
    // What the update writes, whether the unpacked part of it is known, and in how many files.
    struct Said {
        std::uint64_t write = 0;
        bool known = false;
        std::size_t files = 0;
    };
    Said expected(const Needed& n) const
    {
        const auto& c = GetParam();
        if (std::string_view(c.directives) == "max_ranges 0;")
            return {n.size, false, 1};
        const auto& unpacked = c.with_base ? n.changed : n.all;
        return {n.size + unpacked.bytes, true, 1 + unpacked.files};
    }
    // The command writing to `disk`, with the disk's free space just before it.
    struct Ran {
        Outcome outcome;
        std::uint64_t free_before = 0;
        std::vector<qv::test::NginxServer::Request> requests;
    };
    Ran run_on(const qv::test::SmallTmpfs& disk)
    {
        const auto& c = GetParam();
        auto free_before = fs::space(disk.path()).available;
        qv::test::NginxServer nginx(m_prefix, fixtures, c.directives);
        qv::UpdateDownloadArgs call{.url = nginx.url("/infozip/b.zip"), .path = (disk.path() / "b.zip").string(),
                                    .base = c.with_base ? (fixtures / "infozip" / "a.zip").string() : ""};
        Outcome o = run(call, c.command);
        return {std::move(o), free_before, nginx.stop_and_read_log()};
    }
};

TEST_P(DeltaFiguresTest, AreSaidBeforeTheBody)
{
    qv::test::SmallTmpfs disk("16m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not();
    const Said want = expected(needed(fixtures / "infozip" / "b.zip"));
    auto [o, free_before, requests] = run_on(disk);
    ASSERT_TRUE(o.result) << error_of(o) << "\n" << o.log;
    EXPECT_EQ(sha1_of_file(disk.path() / "b.zip"), sha1_of_file(fixtures / "infozip" / "b.zip"));
    ASSERT_FALSE(o.events.empty());
    ASSERT_EQ(o.events.front().name, "UPDATE_SIZE");
    const Json& said = o.events.front().payload;
    EXPECT_EQ(said.at("write"), want.write);
    EXPECT_EQ(said.at("unpacked"), want.known);
    EXPECT_EQ(said.at("total"), fs::file_size(fixtures / "infozip" / "b.zip"));
    EXPECT_EQ(said.at("free"), free_before);
    EXPECT_LE(said.at("bytes").get<std::uint64_t>(), o.result->at("fetched").get<std::uint64_t>());
}

TEST_P(DeltaFiguresTest, ADiskWithoutTheRoomFetchesNothingAndSaysTheFigures)
{
    qv::test::SmallTmpfs disk("6m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not();
    const Said want = expected(needed(fixtures / "infozip" / "b.zip"));
    auto [o, free_before, requests] = run_on(disk);
    EXPECT_EQ(error_of(o), qv::space::shortage_text(qv::space::needed(want.write, want.files), free_before)) << o.log;
    EXPECT_FALSE(fs::exists(disk.path() / "b.zip"));
    EXPECT_EQ(fs::space(disk.path()).available, free_before);
    ASSERT_EQ(o.events.size(), 1u);
    EXPECT_EQ(o.events[0].name, "UPDATE_SIZE");
    EXPECT_EQ(o.events[0].payload.at("write"), want.write);
    if (!want.known) {
        // The whole answer is cut at its head (on loopback the host may have sent all of
        // it into the socket by then); the range policy asks the end once more as a plain
        // range, and nothing after that.
        EXPECT_LE(requests.size(), 2u);
        return;
    }
    // The directory alone: the archive is not asked for.
    EXPECT_LT(body_bytes(requests), fs::file_size(fixtures / "infozip" / "b.zip") / 2);
    for (const auto& r : requests)
        EXPECT_EQ(r.status, 206) << r.range;
}

INSTANTIATE_TEST_SUITE_P(Delta, DeltaFiguresTest,
                         ::testing::Values(Figures{"Delta", Command::Update, true, ""},
                                           Figures{"WholeAgainstTheKeptArchive", Command::Whole, true, ""},
                                           Figures{"FirstInstall", Command::Whole, false, ""},
                                           Figures{"UpdateFromAHostWithoutRanges", Command::Update, true, "max_ranges 0;"},
                                           Figures{"FirstInstallFromAHostWithoutRanges", Command::Whole, false,
                                                   "max_ranges 0;"}),
                         [](const auto& p) { return p.param.name; });

TEST_F(DeltaTest, AMissingFolderFailsToCreateTheFile)
{
    qv::test::NginxServer nginx(m_prefix, fixtures);
    auto call = args(nginx.url("/infozip/b.zip"), (fixtures / "infozip" / "a.zip").string());
    call.path = (m_dir / "no-such-folder" / "b.zip").string();
    Outcome o = run(call);
    EXPECT_EQ(error_of(o), "Failed to create file '" + call.path + "'");
    EXPECT_FALSE(fs::exists(m_dir / "no-such-folder"));
}

TEST_F(DeltaTest, ARefusedConnectionFailsToGet)
{
    auto call = args("http://127.0.0.1:1/infozip/b.zip", (fixtures / "infozip" / "a.zip").string());
    Outcome o = run(call);
    EXPECT_EQ(error_of(o), "Failed to GET from '" + call.url + "'");
    EXPECT_TRUE(o.events.empty());
    EXPECT_FALSE(fs::exists(call.path));
}

// Hostile hosts, each in a child process of its own, so that the call's memory and writes
// are its own and a call that would never end is ended by the test.
struct Bounded {
    bool ended = false;           // within the time given
    std::string error;            // "" on success
    bool delta = false;
    std::uint64_t fetched = 0;
    std::uint64_t peak_growth = 0; // bytes of resident memory over the child's at its start
    std::uint64_t written = 0;     // bytes the child wrote (log included)
    std::chrono::milliseconds took{};
    std::string log;
};

// A field of a /proc/self file, in its own unit.
std::uint64_t proc_field(const char* file, std::string_view name)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
}

Bounded run_bounded(const qv::UpdateDownloadArgs& call, const fs::path& log_path, std::chrono::seconds limit)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto start = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        std::uint64_t rss = proc_field("/proc/self/status", "VmRSS") * 1024;
        std::uint64_t wrote = proc_field("/proc/self/io", "wchar");
        FILE* log_file = std::fopen(log_path.c_str(), "w");
        qv::log::set_sinks({::fileno(log_file)});
        RecordingSink sink;
        auto result = qv::download_update(call, sink);
        std::uint64_t peak = proc_field("/proc/self/status", "VmHWM") * 1024;
        std::string report = (result ? std::string("ok") : result.error()) + "\n"
            + (result && result->at("delta").get<bool>() ? "1" : "0") + "\n"
            + std::to_string(result ? result->at("fetched").get<std::uint64_t>() : 0) + "\n"
            + std::to_string(peak > rss ? peak - rss : 0) + "\n"
            + std::to_string(proc_field("/proc/self/io", "wchar") - wrote) + "\n";
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    Bounded b;
    std::string report;
    for (;;) {
        auto left = limit - (std::chrono::steady_clock::now() - start);
        if (left <= std::chrono::milliseconds(0))
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0)
            break;
        char buffer[512];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            b.ended = true;
            break;
        }
        report.append(buffer, static_cast<std::size_t>(n));
    }
    b.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!b.ended)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    b.log = read_file(log_path);
    std::istringstream lines(report);
    std::string ok, delta;
    std::getline(lines, ok);
    std::getline(lines, delta);
    lines >> b.fetched >> b.peak_growth >> b.written;
    b.ended = b.ended && !ok.empty();
    b.error = ok == "ok" ? "" : ok;
    b.delta = delta == "1";
    return b;
}

constexpr std::uint64_t memory_bound = 64 << 20;

struct Hostile {
    const char* name;
    std::string path;                 // of tests/support/range_server.py, after the mode
    std::optional<std::string> error; // the failure; else b.zip downloaded whole
};

class DeltaHostileHostTest : public DeltaTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(DeltaHostileHostTest, EndsWithinBoundsOfTimeAndMemory)
{
    const auto& c = GetParam();
    const fs::path b = fixtures / "infozip" / "b.zip";
    qv::test::HttpTestServer server({"--root", fixtures.string()}, "http", "range_server.py");
    auto call = args(server.url(c.path), (fixtures / "infozip" / "a.zip").string());
    // Above the trickle's two bytes a second, far below loopback's rate.
    call.stall_timeout = std::chrono::seconds(5);
    call.min_rate = 64 * 1024;
    call.rate_allowance = std::chrono::seconds(3);
    Bounded o = run_bounded(call, m_dir / "log.txt", std::chrono::seconds(25));
    ASSERT_TRUE(o.ended) << "still running after " << o.took.count() << " ms\n" << o.log.substr(0, 4000);
    EXPECT_LT(o.peak_growth, memory_bound) << o.log.substr(0, 4000);
    if (c.error) {
        EXPECT_EQ(o.error, *c.error == "get" ? "Failed to GET from '" + call.url + "'" : *c.error) << o.log;
        EXPECT_FALSE(fs::exists(call.path));
        return;
    }
    ASSERT_EQ(o.error, "") << o.log;
    EXPECT_FALSE(o.delta);
    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(b));
    EXPECT_NE(o.log.find("downloading the whole archive"), std::string::npos) << o.log;
}

INSTANTIATE_TEST_SUITE_P(
    Delta, DeltaHostileHostTest,
    ::testing::Values(Hostile{"EndlessParts", "/endless/infozip/b.zip", std::nullopt},
                      Hostile{"DataAfterTheClosingDelimiter", "/epilogue/infozip/b.zip", std::nullopt},
                      Hostile{"EndlessPartHead", "/partheads/infozip/b.zip", std::nullopt},
                      Hostile{"EndlessHead", "/endlesshead/infozip/b.zip", "get"},
                      Hostile{"Trickle", "/trickle/infozip/b.zip", "Error while downloading file"},
                      Hostile{"HugeDirectory", "/dir/infozip/b.zip?bytes=" + std::to_string(8 * qv::delta::max_directory),
                              std::nullopt},
                      Hostile{"DirectoryAtTheCap",
                              "/dir/infozip/b.zip?bytes=" + std::to_string(qv::delta::max_directory - 4096), std::nullopt}),
    [](const auto& p) { return p.param.name; });

// A directory that names one kept entry many times: it is copied once, and the rest must
// come from the host, so that what the call writes follows what it fetched.
TEST_F(DeltaTest, AKeptEntryNamedManyTimesIsCopiedOnce)
{
    const fs::path a = fixtures / "infozip" / "a.zip";
    qv::test::HttpTestServer server({"--root", fixtures.string()}, "http", "range_server.py");
    auto call = args(server.url("/onekept/infozip/b.zip?copies=200"), a.string());
    Bounded o = run_bounded(call, m_dir / "log.txt", std::chrono::seconds(25));
    ASSERT_TRUE(o.ended) << o.log;
    ASSERT_EQ(o.error, "") << o.log;
    EXPECT_TRUE(o.delta);
    const std::uint64_t size = fs::file_size(call.path);
    EXPECT_LE(o.written, o.fetched + fs::file_size(a) + (1 << 20)) << "wrote " << o.written << " for " << o.fetched
                                                                   << " fetched of " << size;
    RecordingSink quiet;
    auto whole = qv::download_file({.url = call.url, .path = (m_dir / "whole.zip").string()}, quiet);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(sha1_of_file(call.path), sha1_of_file(m_dir / "whole.zip"));
}

} // namespace
