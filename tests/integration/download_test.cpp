// download_file against a real HTTP server on loopback, writing real files.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/digest.hpp"
#include "digest/record.hpp"
#include "commands/download.hpp"
#include "digest/sha1.hpp"
#include "log/log_sinks.hpp"
#include "support/case_names.hpp"
#include "net/trust.hpp"
#include "os/file.hpp"
#include "support/http_test_server.hpp"
#include "support/small_tmpfs.hpp"

namespace fs = std::filesystem;
using qv::Json;
using qv::test::pattern;

namespace {

struct Event {
    std::string name;
    double progress;
};

class RecordingSink : public qv::EventSink {
public:
    bool emit(std::string_view event, const Json& payload) override
    {
        events.push_back({std::string(event), payload.at("progress").get<double>()});
        return true;
    }
    std::vector<Event> events;
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string sha1_of(const std::string& bytes)
{
    auto sha1 = qv::Sha1::start();
    sha1->update(bytes);
    return *sha1->finish_hex();
}

// The digest download_file recorded for the file as it is now, if any.
std::optional<std::string> recorded_digest(const std::string& path)
{
    auto file = qv::os::open_file(path);
    auto now = file ? qv::os::file_identity(file->get()) : std::unexpected(file.error());
    if (!now)
        return std::nullopt;
    return qv::digest_record::recall(*now);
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

// Everything one call left behind.
struct Outcome {
    qv::CommandResult result;
    std::vector<Event> events;
    std::string out;              // standard output during the call
    std::vector<std::string> log; // log lines during the call
    std::chrono::milliseconds took{};
};

// Runs the command with standard output and the log sent to files of their own.
Outcome run(const qv::DownloadArgs& args)
{
    FILE* out_file = std::tmpfile();
    FILE* log_file = std::tmpfile();
    int saved_out = ::dup(STDOUT_FILENO);
    std::fflush(stdout);
    ::dup2(::fileno(out_file), STDOUT_FILENO);
    qv::log::set_sinks({::fileno(log_file)});

    RecordingSink sink;
    auto start = std::chrono::steady_clock::now();
    qv::CommandResult result = qv::download_file(args, sink);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    qv::log::set_sinks({STDERR_FILENO});
    ::dup2(saved_out, STDOUT_FILENO);
    ::close(saved_out);
    Outcome outcome{std::move(result), std::move(sink.events), read_fd(::fileno(out_file)), {}, took};
    std::string log = read_fd(::fileno(log_file));
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
        outcome.log.push_back(log.substr(at, end - at));
    std::fclose(out_file);
    std::fclose(log_file);
    return outcome;
}

std::string error_of(const Outcome& o)
{
    return o.result.has_value() ? std::string("<success>") : o.result.error();
}

std::vector<std::string> info_records(const Outcome& o)
{
    std::vector<std::string> records;
    for (const auto& line : o.log) {
        if (line.find("][INFO][QVlauncher] ") != std::string::npos)
            records.push_back(line);
    }
    return records;
}

constexpr std::string_view fresh_lines = "Seeking in file.\nFresh file..\nCommencing transfer\n";
constexpr std::string_view existing_lines = "Seeking in file.\nFile exists. Resuming.\nCommencing transfer\n";

// The events of a successful download: PROGRESS values that never go down and end
// at exactly 1, then one COMPLETE with 1.0.
void expect_complete_events(const std::vector<Event>& events)
{
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().name, "COMPLETE");
    EXPECT_EQ(events.back().progress, 1.0);
    double previous = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "PROGRESS") << i;
        EXPECT_GE(events[i].progress, previous) << i;
        EXPECT_LE(events[i].progress, 1.0) << i;
        previous = events[i].progress;
    }
    EXPECT_EQ(events[events.size() - 2].progress, 1.0);
}

void clear_proxy_environment()
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"})
        ::unsetenv(name);
}

std::unique_ptr<qv::test::HttpTestServer> server;

class DownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Loopback must be reached directly whatever the machine's proxy settings.
        clear_proxy_environment();
        server = std::make_unique<qv::test::HttpTestServer>();
    }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override { m_dir = qv::test::make_temp_folder("qv-download"); }
    void TearDown() override { fs::remove_all(m_dir); }

    qv::DownloadArgs args(const std::string& server_path, const std::string& file = "target.bin") const
    {
        return qv::DownloadArgs{.url = server->url(server_path), .path = (m_dir / file).string()};
    }

    fs::path m_dir;
};

TEST_F(DownloadTest, StoresFixedBodyWithEventsLogAndLines)
{
    auto a = args("/fixed/200000?piece=16384&delay=3");
    Outcome o = run(a);
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    EXPECT_EQ(*o.result, Json(nullptr));
    EXPECT_EQ(read_file(a.path), pattern(0, 200000));
    expect_complete_events(o.events);
    EXPECT_GE(o.events.size(), 4u) << "the paced body should arrive in several chunks";
    EXPECT_EQ(o.out, fresh_lines);

    // Records follow the events, at most four a second: within this short transfer the
    // first and the last only. "downloaded total fraction".
    auto records = info_records(o);
    ASSERT_EQ(records.size(), 2u);
    const std::regex shape(
        R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[QVlauncher\] (\d+) (\d+) ([0-9]+(\.[0-9]+)?)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(records.front(), m, shape)) << records.front();
    EXPECT_EQ(m[2].str(), "200000");
    EXPECT_EQ(std::stod(m[3].str()), o.events.front().progress) << records.front();
    EXPECT_EQ(std::stod(m[1].str()) / 200000.0, o.events.front().progress) << records.front();
    EXPECT_TRUE(records.back().ends_with("] 200000 200000 1")) << records.back();
}

TEST_F(DownloadTest, EmptyBodyCreatesEmptyFileAndOnlyComplete)
{
    auto a = args("/fixed/0");
    Outcome o = run(a);
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    ASSERT_TRUE(fs::exists(a.path));
    EXPECT_EQ(fs::file_size(a.path), 0u);
    ASSERT_EQ(o.events.size(), 1u);
    EXPECT_EQ(o.events[0].name, "COMPLETE");
    EXPECT_EQ(o.events[0].progress, 1.0);
    EXPECT_TRUE(info_records(o).empty());
    EXPECT_EQ(o.out, fresh_lines);
}

TEST_F(DownloadTest, ErrorStatusBodyIsStored)
{
    auto a = args("/status/404/3000");
    Outcome o = run(a);
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    EXPECT_EQ(read_file(a.path), pattern(0, 3000));
    expect_complete_events(o.events);
}

TEST_F(DownloadTest, FollowsNineRedirects)
{
    auto a = args("/redirect/9/fixed/5000");
    Outcome o = run(a);
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    EXPECT_EQ(read_file(a.path), pattern(0, 5000));
    expect_complete_events(o.events);
}

// libcurl follows every 3xx answer that names a Location; the command must take
// the answer at its end, whatever the code.
class RedirectCodeTest : public DownloadTest, public ::testing::WithParamInterface<int> {};

TEST_P(RedirectCodeTest, FinalAnswerIsStored)
{
    auto a = args("/moved/" + std::to_string(GetParam()) + "/fixed/5000");
    Outcome o = run(a);
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    EXPECT_EQ(read_file(a.path), pattern(0, 5000));
    expect_complete_events(o.events);
}

INSTANTIATE_TEST_SUITE_P(Download, RedirectCodeTest, ::testing::Values(300, 301, 302, 303, 304, 307, 308),
                         qv::test::named_by([](int code) { return "status " + std::to_string(code); }));

TEST_F(DownloadTest, RedirectStatusWithoutLocationIsStored)
{
    auto a = args("/status/302/700");
    Outcome o = run(a);
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    EXPECT_EQ(read_file(a.path), pattern(0, 700));
}

// The three failures before the transfer leave the target as it was, whether it
// was absent or held bytes, and emit nothing.
struct EarlyFailure {
    const char* name;
    std::string server_path; // empty: use `url` as it stands
    std::string url;
    const char* expected_prefix; // the text is prefix + url + "'"
};

class EarlyFailureTest : public DownloadTest, public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(EarlyFailureTest, LeavesTargetUntouched)
{
    const auto& c = GetParam();
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing target" : "absent target");
        auto a = args(c.server_path);
        if (c.server_path.empty())
            a.url = c.url;
        if (existing)
            write_file(a.path, "keep me");
        else
            fs::remove(a.path);
        Outcome o = run(a);
        EXPECT_EQ(error_of(o), c.expected_prefix + a.url + "'");
        EXPECT_TRUE(o.events.empty());
        EXPECT_EQ(o.out, "");
        if (existing)
            EXPECT_EQ(read_file(a.path), "keep me");
        else
            EXPECT_FALSE(fs::exists(a.path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Download, EarlyFailureTest,
    ::testing::Values(EarlyFailure{"Chunked", "/chunked/4000", "", "Failed to get content length from '"},
                      EarlyFailure{"BodyUntilClose", "/close/4000", "", "Failed to get content length from '"},
                      EarlyFailure{"TenRedirects", "/redirect/10/fixed/5000", "", "Failed to GET from '"},
                      EarlyFailure{"NotAUrl", "", "not a url", "Failed to GET from '"},
                      EarlyFailure{"NoScheme", "", "127.0.0.1:1/fixed/10", "Failed to GET from '"},
                      EarlyFailure{"OtherScheme", "", "ftp://127.0.0.1:1/x", "Failed to GET from '"},
                      EarlyFailure{"ConnectionRefused", "", "http://127.0.0.1:1/fixed/10", "Failed to GET from '"},
                      EarlyFailure{"UnknownHost", "", "http://no-such-host.invalid/x", "Failed to GET from '"}),
    [](const auto& p) { return p.param.name; });

TEST_F(DownloadTest, MissingFolderFailsToCreateFile)
{
    auto a = args("/fixed/1000", "no-such-folder/target.bin");
    Outcome o = run(a);
    EXPECT_EQ(error_of(o), "Failed to create file '" + a.path + "'");
    EXPECT_TRUE(o.events.empty());
    EXPECT_FALSE(fs::exists(m_dir / "no-such-folder"));
    EXPECT_EQ(o.out, "Seeking in file.\nFresh file..\n");
}

TEST_F(DownloadTest, FolderAtPathFailsToCreateFile)
{
    auto a = args("/fixed/1000", "folder");
    fs::create_directory(a.path);
    Outcome o = run(a);
    EXPECT_EQ(error_of(o), "Failed to create file '" + a.path + "'");
    EXPECT_TRUE(o.events.empty());
    EXPECT_TRUE(fs::is_directory(a.path));
}

TEST_F(DownloadTest, CutConnectionKeepsWhatArrived)
{
    auto a = args("/cut/100000/40000?piece=8192&delay=3");
    Outcome o = run(a);
    EXPECT_EQ(error_of(o), "Error while downloading file");
    std::string stored = read_file(a.path);
    EXPECT_LE(stored.size(), 40000u);
    EXPECT_EQ(stored, pattern(0, stored.size()));
    ASSERT_FALSE(o.events.empty());
    for (const auto& e : o.events)
        EXPECT_EQ(e.name, "PROGRESS");
    EXPECT_EQ(o.events.back().progress, static_cast<double>(stored.size()) / 100000.0);
    EXPECT_EQ(o.out, fresh_lines);
}

TEST_F(DownloadTest, StalledBodyEndsTheCall)
{
    auto a = args("/stall/100000/30000");
    a.stall_timeout = std::chrono::milliseconds(300);
    Outcome o = run(a);
    EXPECT_EQ(error_of(o), "Error while downloading file");
    EXPECT_LT(o.took, std::chrono::seconds(5));
    EXPECT_EQ(read_file(a.path), pattern(0, 30000));
    ASSERT_FALSE(o.events.empty());
    EXPECT_EQ(o.events.back().name, "PROGRESS");
    EXPECT_EQ(o.events.back().progress, 0.3);
}

// A host that sends a byte every half second beats the stall rule, not the minimum rate;
// a slow but steady one is not cut off.
TEST_F(DownloadTest, ATrickleEndsAtTheMinimumRate)
{
    auto a = args("/fixed/40?piece=1&delay=500");
    a.stall_timeout = std::chrono::seconds(5);
    a.min_rate = 16 * 1024;
    a.rate_allowance = std::chrono::seconds(1);
    Outcome o = run(a);
    EXPECT_EQ(error_of(o), "Error while downloading file");
    EXPECT_LT(o.took, std::chrono::seconds(5));
    EXPECT_EQ(o.out, fresh_lines);

    auto steady = args("/fixed/200000?piece=16384&delay=100");
    steady.min_rate = 16 * 1024;
    steady.rate_allowance = std::chrono::milliseconds(300);
    Outcome s = run(steady);
    EXPECT_EQ(error_of(s), "<success>");
    EXPECT_EQ(read_file(steady.path), pattern(0, 200000));
}

TEST_F(DownloadTest, StalledHeadFailsToGet)
{
    auto a = args("/stallhead");
    a.stall_timeout = std::chrono::milliseconds(300);
    Outcome o = run(a);
    EXPECT_EQ(error_of(o), "Failed to GET from '" + a.url + "'");
    EXPECT_LT(o.took, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(a.path));
}

TEST_F(DownloadTest, WriteFailureIsReported)
{
    // The full device takes the open and refuses every write.
    qv::DownloadArgs a{.url = server->url("/fixed/10000"), .path = "/dev/full"};
    Outcome o = run(a);
    EXPECT_EQ(error_of(o), "Error while writing to file");
    EXPECT_TRUE(o.events.empty());
    EXPECT_EQ(o.out, existing_lines);
}

TEST_F(DownloadTest, AFullDiskEndsTheCallWithItsText)
{
    qv::test::SmallTmpfs disk("2m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not();
    auto free_before = fs::space(disk.path()).available;
    qv::DownloadArgs a{.url = server->url("/fixed/4000000"), .path = (disk.path() / "game.zip").string()};
    Outcome o = run(a);
    EXPECT_EQ(error_of(o), "Error while writing to file");
    for (const auto& e : o.events)
        EXPECT_EQ(e.name, "PROGRESS");
    EXPECT_EQ(recorded_digest(a.path), std::nullopt);
    // The partial file would keep the disk full for whatever the player does next.
    EXPECT_FALSE(fs::exists(a.path));
    EXPECT_EQ(fs::space(disk.path()).available, free_before);
}

TEST_F(DownloadTest, AFullDiskWhileResumingKeepsOnlyThePartThatWasThere)
{
    qv::test::SmallTmpfs disk("2m");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not();
    qv::DownloadArgs a{.url = server->url("/range/4000000"), .path = (disk.path() / "game.zip").string()};
    write_file(a.path, pattern(0, 30000));
    Outcome o = run(a);
    EXPECT_EQ(error_of(o), "Error while writing to file");
    EXPECT_EQ(read_file(a.path), pattern(0, 30000));
}

// Resuming: the bytes on disk always end up equal to the resource.
struct Resume {
    const char* name;
    std::string mode;     // "range", "norange", "wrongrange", "shortrange"
    std::string existing; // the file before the call
    bool appends;         // whether the first PROGRESS counts the bytes already there
};

class ResumeTest : public DownloadTest, public ::testing::WithParamInterface<Resume> {};

TEST_P(ResumeTest, EndsWithTheWholeResource)
{
    const auto& c = GetParam();
    constexpr std::uint64_t size = 100000;
    // Paced, so the first chunk (one socket read) is a small share of the body.
    auto a = args("/" + c.mode + "/" + std::to_string(size) + "?piece=8192&delay=20");
    write_file(a.path, c.existing);
    Outcome o = run(a);
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    EXPECT_EQ(read_file(a.path), pattern(0, size));
    expect_complete_events(o.events);
    EXPECT_TRUE(o.out.starts_with(existing_lines)) << o.out;
    double existing_share = static_cast<double>(c.existing.size()) / size;
    if (c.appends)
        EXPECT_GT(o.events.front().progress, existing_share);
    else
        EXPECT_LT(o.events.front().progress, 0.3); // a busy machine may read three pieces at once
    // The digest kept while writing covers the part that was on disk before, too.
    EXPECT_EQ(recorded_digest(a.path), sha1_of(pattern(0, size)));
}

INSTANTIATE_TEST_SUITE_P(
    Download, ResumeTest,
    ::testing::Values(Resume{"RangeAppended", "range", pattern(0, 30001), true},
                      Resume{"RangeIgnored", "norange", std::string(30001, 'x'), false},
                      Resume{"RangeFromWrongStart", "wrongrange", std::string(30001, 'x'), false},
                      Resume{"RangeStopsShortOfTheEnd", "shortrange", std::string(30001, 'x'), false},
                      Resume{"AlreadyWhole", "range", pattern(0, 100000), false},
                      Resume{"LongerThanResource", "range", pattern(0, 100000) + "tail", false},
                      Resume{"EmptyFile", "range", "", false}),
    [](const auto& p) { return p.param.name; });

// hash_sha1 answers from the digest kept while writing only while the file is the one
// written; any change to it, even one that keeps its size, makes it read the file.
struct Change {
    const char* name;
    void (*apply)(const fs::path& file, const fs::path& folder);
};

class DigestRecordTest : public DownloadTest, public ::testing::WithParamInterface<Change> {};

TEST_P(DigestRecordTest, ServesOnlyTheFileAsWritten)
{
    auto a = args("/fixed/300000");
    Outcome o = run(a);
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    const std::string body = pattern(0, 300000);
    EXPECT_EQ(recorded_digest(a.path), sha1_of(body));

    // File times advance with the kernel's clock tick: wait it out, as any later
    // change by another program would.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    GetParam().apply(a.path, m_dir);
    EXPECT_EQ(recorded_digest(a.path), std::nullopt);
    class : public qv::EventSink {
        bool emit(std::string_view, const Json&) override { return true; }
    } quiet;
    auto digest = qv::hash_sha1({a.path}, quiet);
    ASSERT_TRUE(digest.has_value()) << digest.error();
    EXPECT_EQ(*digest, Json(sha1_of(read_file(a.path))));
    EXPECT_NE(*digest, Json(sha1_of(body)));
}

INSTANTIATE_TEST_SUITE_P(
    Download, DigestRecordTest,
    ::testing::Values(
        Change{"SameSizeOverwrite",
               [](const fs::path& file, const fs::path&) {
                   int fd = ::open(file.c_str(), O_WRONLY);
                   ASSERT_EQ(::pwrite(fd, "!", 1, 1234), 1);
                   ::close(fd);
               }},
        Change{"OverwriteWithTimesPutBack",
               [](const fs::path& file, const fs::path&) {
                   struct stat before {};
                   ASSERT_EQ(::stat(file.c_str(), &before), 0);
                   int fd = ::open(file.c_str(), O_WRONLY);
                   ASSERT_EQ(::pwrite(fd, "!", 1, 1234), 1);
                   const struct timespec times[2] = {before.st_atim, before.st_mtim};
                   ASSERT_EQ(::futimens(fd, times), 0); // the change time still moves
                   ::close(fd);
               }},
        Change{"ReplacedByAnotherFile",
               [](const fs::path& file, const fs::path& folder) {
                   std::string bytes = read_file(file);
                   bytes[1234] = '!';
                   write_file(folder / "other.bin", bytes);
                   fs::rename(folder / "other.bin", file);
               }}),
    [](const auto& p) { return p.param.name; });

TEST_F(DownloadTest, SendsOnlyTheClientDefaults)
{
    auto a = args("/echo");
    Outcome o = run(a);
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    Json request = Json::parse(read_file(a.path));
    EXPECT_EQ(request["requestline"], "GET /echo HTTP/1.1");
    EXPECT_EQ(request["headers"]["accept"], "*/*");
    EXPECT_FALSE(request["headers"].contains("accept-encoding"));
    EXPECT_FALSE(request["headers"].contains("range"));
}

TEST_F(DownloadTest, HonoursProxyEnvironment)
{
    ::setenv("http_proxy", server->origin().c_str(), 1);
    qv::DownloadArgs a{.url = "http://quorvale.invalid/fixed/5000", .path = (m_dir / "t").string()};
    Outcome o = run(a);
    ::unsetenv("http_proxy");
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    EXPECT_EQ(read_file(a.path), pattern(0, 5000));
}

TEST_F(DownloadTest, TwoCallsRunSideBySide)
{
    // The slow one holds its connection while the quick one starts and ends.
    auto slow = args("/fixed/60000?piece=6000&delay=60", "slow");
    auto quick = args("/fixed/60000", "quick");
    Outcome slow_outcome;
    std::thread worker([&] {
        RecordingSink sink;
        slow_outcome.result = qv::download_file(slow, sink);
        slow_outcome.events = std::move(sink.events);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RecordingSink sink;
    auto quick_result = qv::download_file(quick, sink);
    bool slow_still_running = !fs::exists(slow.path) || fs::file_size(slow.path) < 60000;
    worker.join();
    ASSERT_TRUE(quick_result.has_value()) << quick_result.error();
    ASSERT_TRUE(slow_outcome.result.has_value()) << slow_outcome.result.error();
    EXPECT_TRUE(slow_still_running);
    EXPECT_EQ(read_file(slow.path), pattern(0, 60000));
    EXPECT_EQ(read_file(quick.path), pattern(0, 60000));
    expect_complete_events(sink.events);
    expect_complete_events(slow_outcome.events);
}

// HTTPS with a certificate from a CA of the test's own, trusted only as an extra anchor.
class HttpsDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        clear_proxy_environment();
        pki = qv::test::make_temp_folder("qv-pki");
        std::string script = "cd '" + pki.string()
            + "' && "
              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
              "-keyout ca.key -out ca.pem -subj '/CN=Quorvale Test CA' && "
              "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
              "-keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
              "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
              "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
              "-extfile ext.cnf -out server.pem";
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << script;
        ca_pem = read_file(pki / "ca.pem");
        https = std::make_unique<qv::test::HttpTestServer>(
            std::vector<std::string>{"--cert", (pki / "server.pem").string(), "--key", (pki / "server.key").string()},
            "https");
    }
    static void TearDownTestSuite()
    {
        https.reset();
        fs::remove_all(pki);
    }

    static inline fs::path pki;
    static inline std::string ca_pem;
    static inline std::unique_ptr<qv::test::HttpTestServer> https;
};

TEST_F(HttpsDownloadTest, TrustsExtraAnchors)
{
    qv::net::set_extra_anchors(ca_pem);
    qv::DownloadArgs a{.url = https->url("/fixed/70000"), .path = (pki / "body").string()};
    Outcome o = run(a);
    ASSERT_TRUE(o.result.has_value()) << error_of(o);
    EXPECT_EQ(read_file(a.path), pattern(0, 70000));
    expect_complete_events(o.events);
}

TEST_F(HttpsDownloadTest, RefusesUnknownIssuer)
{
    qv::net::set_extra_anchors("");
    qv::DownloadArgs a{.url = https->url("/fixed/70000"), .path = (pki / "refused").string()};
    Outcome o = run(a);
    EXPECT_EQ(error_of(o), "Failed to GET from '" + a.url + "'");
    EXPECT_FALSE(fs::exists(a.path));
    EXPECT_TRUE(o.events.empty());
}

} // namespace
