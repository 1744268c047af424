// download_file, download_update and hash_sha1 of the Windows build against servers on
// the build machine (tests/windows/servers.py, a CTest fixture): files written, resumed,
// rebuilt from byte ranges and refused through the Windows file and TLS layers. Wine's Schannel accepts an unknown issuer when no CA is
// given, so every HTTPS case here sets one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "commands/delta.hpp"
#include "commands/digest.hpp"
#include "commands/download.hpp"
#include "digest/sha1.hpp"
#include "net/trust.hpp"
#include "os/folders.hpp"
#include "os/path.hpp"
#include "support/body_pattern.hpp"
#include "windows/deep_folder.hpp"
#include "windows/win32_process.hpp"

#include <windows.h>
#include <wincrypt.h>

namespace {

namespace fs = std::filesystem;
using qv::Json;
using qv::test::pattern;

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string sha1_of(const std::string& bytes)
{
    auto sha1 = qv::Sha1::start();
    sha1->update(bytes);
    return *sha1->finish_hex();
}

struct Event {
    std::string name;
    double progress;
    Json payload;
};

class Events : public qv::EventSink {
public:
    bool emit(std::string_view event, const Json& payload) override
    {
        // "UPDATE_SIZE" carries sizes, not a fraction: it counts as none done yet.
        list.push_back({std::string(event), payload.value("progress", 0.0), payload});
        return true;
    }
    std::vector<Event> list;
};

void expect_complete(const std::vector<Event>& events)
{
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "COMPLETE");
    EXPECT_EQ(events.back().progress, 1.0);
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_LE(events[i - 1].progress, events[i].progress);
}

struct Servers {
    int http = 0;
    int https = 0;
    int foreign = 0;
    int ranges = 0; // tests/support/range_server.py over the delta download's releases
    std::string test_ca;
    std::string foreign_ca;
};

const Servers& servers()
{
    static const Servers s = [] {
        Json record = Json::parse(slurp(fs::path(QV_SERVERS_DIR) / "servers.json"));
        return Servers{record.at("http"), record.at("https"), record.at("foreign"), record.at("ranges"),
                       slurp(QV_TEST_CA_FILE), record.at("foreign_ca")};
    }();
    return s;
}

class WindowsDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(servers().test_ca.empty());
        qv::net::set_extra_anchors(servers().test_ca);
        auto made = qv::os::create_private_folder(fs::temp_directory_path(), "qv-download-");
        ASSERT_TRUE(made);
        m_dir = *made;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    qv::DownloadArgs https(const std::string& path, const std::string& file = "target.bin") const
    {
        return {.url = "https://www.quorvale.localhost:" + std::to_string(servers().https) + path,
                .path = qv::os::path_to_utf8(m_dir / qv::os::path_from_utf8(file))};
    }

    fs::path m_dir;
};

TEST_F(WindowsDownload, StoresTheBodyAndHashesItFromTheRecord)
{
    // A name that the ANSI code page cannot hold.
    auto a = https("/fixed/300000?piece=16384&delay=2", "donn\xc3\xa9\x65s \xe6\x97\xa5.bin");
    Events events;
    auto result = qv::download_file(a, events);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json(nullptr));
    const std::string body = pattern(0, 300000);
    EXPECT_EQ(slurp(qv::os::path_from_utf8(a.path)), body);
    expect_complete(events.list);

    Events hashing;
    auto digest = qv::hash_sha1({a.path}, hashing);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha1_of(body));
}

// A file already there is continued or replaced; the bytes always end up the resource's.
struct Resume {
    const char* name;
    std::string mode;
    std::string existing;
};

class WindowsResume : public WindowsDownload, public ::testing::WithParamInterface<Resume> {};

TEST_P(WindowsResume, EndsWithTheWholeResource)
{
    const auto& c = GetParam();
    auto a = https("/" + c.mode + "/100000?piece=8192&delay=5");
    write_file(a.path, c.existing);
    Events events;
    auto result = qv::download_file(a, events);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(slurp(a.path), pattern(0, 100000));
    expect_complete(events.list);
    Events hashing;
    EXPECT_EQ(qv::hash_sha1({a.path}, hashing), sha1_of(pattern(0, 100000)));
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowsResume,
                         ::testing::Values(Resume{"RangeAppended", "range", pattern(0, 30001)},
                                           Resume{"RangeIgnored", "norange", std::string(30001, 'x')},
                                           Resume{"LongerThanResource", "range", pattern(0, 100000) + "tail"},
                                           Resume{"EmptyFile", "range", ""}),
                         [](const auto& p) { return p.param.name; });

TEST_F(WindowsDownload, RefusesACertificateOfAnotherCa)
{
    auto a = https("/fixed/1000");
    a.url = "https://www.quorvale.localhost:" + std::to_string(servers().foreign) + "/fixed/1000";
    Events events;
    auto result = qv::download_file(a, events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to GET from '" + a.url + "'");
    EXPECT_FALSE(fs::exists(a.path));
    EXPECT_TRUE(events.list.empty());
}

// A CA put into the current user's root store for the test's length, as an
// organisation's own CA would be: taken out again on every way out. The store is closed
// after each change, which is when wine writes it out to the registry.
class StoreRoot {
public:
    explicit StoreRoot(const std::string& pem)
    {
        DWORD size = 0;
        if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                    &size, nullptr, nullptr))
            return;
        m_der.resize(size);
        ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, m_der.data(),
                               &size, nullptr, nullptr);
        HCERTSTORE store = open();
        m_added = store
            && ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, m_der.data(), size, CERT_STORE_ADD_NEW,
                                                  nullptr);
        if (store)
            ::CertCloseStore(store, 0);
    }
    ~StoreRoot()
    {
        if (!m_added)
            return;
        HCERTSTORE store = open();
        PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, m_der.data(),
                                                               static_cast<DWORD>(m_der.size()));
        if (store && wanted) {
            if (PCCERT_CONTEXT found
                = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr))
                ::CertDeleteCertificateFromStore(found); // frees `found` too
        }
        if (store)
            ::CertCloseStore(store, 0);
        // Wine's root store is a copy in memory, and what it wrote to the registry stays
        // there; on Windows the key is gone already.
        BYTE hash[20];
        DWORD size = sizeof hash;
        if (wanted && ::CertGetCertificateContextProperty(wanted, CERT_HASH_PROP_ID, hash, &size)) {
            std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
            for (DWORD i = 0; i < size; ++i) {
                wchar_t digits[3];
                std::swprintf(digits, 3, L"%02X", hash[i]);
                key += digits;
            }
            ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        }
        if (wanted)
            ::CertFreeCertificateContext(wanted);
    }
    StoreRoot(const StoreRoot&) = delete;
    StoreRoot& operator=(const StoreRoot&) = delete;
    bool added() const { return m_added; }


private:
    static HCERTSTORE open()
    {
        return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    }
    std::vector<BYTE> m_der;
    bool m_added = false;
};

// The extra anchor adds to the Windows store rather than replacing it: with the test CA
// set, a server whose CA is in the store is trusted too, and refused again once the CA
// has left the store. The downloads run in a process started after the store changed:
// wine reads the root store once per process.
TEST_F(WindowsDownload, TrustsTheWindowsStoreBesideTheExtraAnchor)
{
    auto download_in_a_new_process = [] {
        wchar_t self[MAX_PATH];
        DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        fs::path program(std::wstring(self, length));
        ::_putenv_s("QV_TEST_STORE_ROOT_CHILD", "1");
        auto child = qv::test::Process::start(program, {qv::os::path_to_utf8(program),
                                                        "--gtest_filter=WindowsStoreRootChild.*"});
        ::_putenv_s("QV_TEST_STORE_ROOT_CHILD", "");
        return child.started() ? child.wait(std::chrono::seconds(60)) : -2;
    };
    {
        StoreRoot root(servers().foreign_ca);
        ASSERT_TRUE(root.added());
        EXPECT_EQ(download_in_a_new_process(), 0);
    }
    EXPECT_NE(download_in_a_new_process(), 0);
}

class WindowsStoreRootChild : public WindowsDownload {};

TEST_F(WindowsStoreRootChild, DownloadsFromTheServerOfTheStoresCa)
{
    if (!std::getenv("QV_TEST_STORE_ROOT_CHILD") || !*std::getenv("QV_TEST_STORE_ROOT_CHILD"))
        GTEST_SKIP() << "runs as the child process of TrustsTheWindowsStoreBesideTheExtraAnchor";
    auto a = https("/fixed/1000");
    a.url = "https://www.quorvale.localhost:" + std::to_string(servers().foreign) + "/fixed/1000";
    Events events;
    auto result = qv::download_file(a, events);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(slurp(qv::os::path_from_utf8(a.path)), pattern(0, 1000));
    // A name the certificate does not hold is still refused under a root of the store.
    auto other = a;
    other.url = "https://other.localhost:" + std::to_string(servers().foreign) + "/fixed/1000";
    other.path += ".other";
    EXPECT_FALSE(qv::download_file(other, events));
}

TEST_F(WindowsDownload, RefusesANameTheCertificateDoesNotHold)
{
    // libcurl takes any name under .localhost to loopback, where the test server answers
    // with a certificate for 127.0.0.1, localhost and *.quorvale.localhost only.
    auto a = https("/fixed/1000");
    a.url = "https://other.localhost:" + std::to_string(servers().https) + "/fixed/1000";
    Events events;
    auto result = qv::download_file(a, events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to GET from '" + a.url + "'");
}

TEST_F(WindowsDownload, ACutConnectionKeepsWhatArrived)
{
    auto a = https("/cut/100000/40000?piece=8192&delay=3");
    Events events;
    auto result = qv::download_file(a, events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Error while downloading file");
    std::string stored = slurp(a.path);
    EXPECT_LE(stored.size(), 40000u);
    EXPECT_EQ(stored, pattern(0, stored.size()));
}

TEST_F(WindowsDownload, AStalledBodyEndsTheCall)
{
    // Longer than on Linux: wine's TLS set-up alone takes a second on a busy machine.
    auto a = https("/stall/100000/30000");
    a.stall_timeout = std::chrono::seconds(3);
    Events events;
    auto started = std::chrono::steady_clock::now();
    auto result = qv::download_file(a, events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Error while downloading file");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(slurp(a.path).size(), 30000u);
    EXPECT_TRUE(slurp(a.path) == pattern(0, 30000));
}

TEST_F(WindowsDownload, AMissingFolderFailsToCreateTheFile)
{
    auto a = https("/fixed/1000", "no-such-folder/target.bin");
    Events events;
    auto result = qv::download_file(a, events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to create file '" + a.path + "'");
    EXPECT_FALSE(fs::exists(m_dir / "no-such-folder"));
}

// Games install below the player's folder to any depth: a file past 260 characters is
// written, continued and hashed like any other, given with either separator.
TEST_F(WindowsDownload, WritesResumesAndHashesBelowADeepFolder)
{
    qv::test::DeepFolder deep(m_dir, 300);
    ASSERT_FALSE(deep.path().empty());
    std::string text = qv::os::path_to_utf8(deep.path() / "game.zip");
    std::string slashed = text;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    for (const auto& [path, existing] : {std::pair{text, std::string()}, std::pair{slashed, pattern(0, 30001)}}) {
        SCOPED_TRACE(path);
        if (!existing.empty()) {
            ASSERT_TRUE(qv::test::write_all(deep.path() / "game.zip", existing));
        }
        qv::DownloadArgs a{.url = https("/range/100000?piece=8192&delay=2").url, .path = path};
        Events events;
        auto result = qv::download_file(a, events);
        ASSERT_TRUE(result) << result.error();
        expect_complete(events.list);
        EXPECT_EQ(qv::test::read_all(deep.path() / "game.zip"), pattern(0, 100000));
        Events hashing;
        auto digest = qv::hash_sha1({path}, hashing);
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, sha1_of(pattern(0, 100000)));
    }
}

TEST_F(WindowsDownload, PlainHttpWorksToo)
{
    qv::DownloadArgs a{.url = "http://127.0.0.1:" + std::to_string(servers().http) + "/chunked/1000",
                       .path = qv::os::path_to_utf8(m_dir / "chunked.bin")};
    Events events;
    auto result = qv::download_file(a, events);
    // A body without a length is refused before anything is written.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to get content length from '" + a.url + "'");
    EXPECT_FALSE(fs::exists(a.path));
}

// download_update: release B rebuilt from release A and byte ranges, with positioned
// writes through the Windows file layer and several connections through curl's multi
// interface; a host that shifts its ranges makes it the whole download. On loopback a
// host of single ranges gets its gaps joined (a round trip costs more than the bytes
// between), so only its result is checked, and that it fetched no more than the whole.
struct Delta {
    const char* name;
    const char* mode; // of tests/support/range_server.py
    bool delta;
    bool small; // under a fifth of the archive fetched
};

class WindowsDelta : public WindowsDownload, public ::testing::WithParamInterface<Delta> {};

TEST_P(WindowsDelta, EndsWithTheNewArchive)
{
    const auto& c = GetParam();
    const fs::path releases = fs::path(QV_BINARY_DIR) / "tests" / "delta-fixtures" / "infozip-streamed";
    const std::string b = slurp(releases / "b.zip");
    qv::UpdateDownloadArgs a{
        .url = "http://127.0.0.1:" + std::to_string(servers().ranges) + "/" + c.mode
               + "/delta-fixtures/infozip-streamed/b.zip",
        .path = qv::os::path_to_utf8(m_dir / qv::os::path_from_utf8("mise \xc3\xa0 jour.zip")),
        .base = qv::os::path_to_utf8(releases / "a.zip"),
        .installed = ""};
    Events events;
    auto result = qv::download_update(a, events);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("delta"), c.delta);
    EXPECT_EQ(result->at("size"), b.size());
    auto fetched = result->at("fetched").get<std::uint64_t>();
    if (c.small)
        EXPECT_LT(fetched * 5, b.size());
    else if (c.delta)
        EXPECT_LE(fetched, b.size() + 64 * 1024); // the end's range and a cut answer's first bytes on top
    else
        EXPECT_GE(fetched, b.size());
    EXPECT_TRUE(slurp(qv::os::path_from_utf8(a.path)) == b);
    expect_complete(events.list);
    // The figures come first, delta or whole: what is fetched, and what is written.
    ASSERT_EQ(events.list.front().name, "UPDATE_SIZE");
    EXPECT_EQ(events.list.front().payload.at("total"), b.size());
    EXPECT_GE(events.list.front().payload.at("write").get<std::uint64_t>(), b.size());
    EXPECT_TRUE(events.list.front().payload.at("free").is_number());
    Events hashing;
    EXPECT_EQ(qv::hash_sha1({a.path}, hashing), sha1_of(b));
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowsDelta,
                         ::testing::Values(Delta{"MultiRange", "files", true, true},
                                           Delta{"OneRangePerRequest", "single", true, false},
                                           Delta{"ShiftedRanges", "shiftedlater", false, false}),
                         [](const auto& p) { return p.param.name; });

// The chunk path through the Windows file layer: the archive the build machine's packer
// made (tests/windows/chunk_fixture.py) rebuilt from its files installed below a folder
// past 260 characters, whose pieces this build compresses again; a file that another
// program holds without sharing costs only its own pieces.
TEST_F(WindowsDownload, RebuildsAChunkedArchiveFromTheInstalledFiles)
{
    const fs::path fixture = fs::path(QV_BINARY_DIR) / "tests" / "windows" / "chunk-fixture";
    if (!fs::exists(fixture / ".stamp"))
        GTEST_SKIP() << "no chunked archive: the build was configured without QV_LINUX_PACK";
    const std::string archive = slurp(fixture / "files" / "quorvale-demo-1.0.0.zip");
    ASSERT_FALSE(archive.empty());
    qv::test::DeepFolder deep(m_dir, 300);
    ASSERT_FALSE(deep.path().empty());
    const fs::path installed = deep.path() / "install";
    ASSERT_TRUE(::CreateDirectoryW(qv::test::long_form(installed).c_str(), nullptr));
    for (const auto& item : fs::recursive_directory_iterator(fixture / "tree")) {
        const fs::path to = installed / fs::relative(item.path(), fixture / "tree");
        if (item.is_directory())
            ASSERT_TRUE(::CreateDirectoryW(qv::test::long_form(to).c_str(), nullptr)) << to;
        else
            ASSERT_TRUE(qv::test::write_all(to, slurp(item.path()))) << to;
    }
    const std::string records = slurp(fixture / "tree" / "game" / "data" / "records.bin");

    auto rebuild = [&](const char* name) {
        qv::UpdateDownloadArgs a{
            .url = "http://127.0.0.1:" + std::to_string(servers().ranges) + "/files/windows/chunk-fixture/files/"
                   + "quorvale-demo-1.0.0.zip",
            .path = qv::os::path_to_utf8(deep.path() / name),
            .base = "",
            .installed = qv::os::path_to_utf8(installed)};
        Events events;
        auto result = qv::download_update(a, events);
        EXPECT_TRUE(result) << result.error();
        EXPECT_TRUE(qv::test::read_all(deep.path() / name) == archive);
        expect_complete(events.list);
        return result ? result->at("fetched").get<std::uint64_t>() : archive.size();
    };
    const std::uint64_t free = rebuild("free.zip");
    EXPECT_LT(free * 20, archive.size());
    HANDLE held = ::CreateFileW(qv::test::long_form(installed / "game" / "data" / "records.bin").c_str(), GENERIC_READ,
                                0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::uint64_t with_one_held = rebuild("held.zip");
    ::CloseHandle(held);
    // Its pieces were fetched instead, and nothing else more: it deflates to under half.
    EXPECT_GT(with_one_held, free + records.size() / 4);
    EXPECT_LT(with_one_held, free + records.size() / 2);
}

} // namespace
