// download_update for archives with a chunk index, against Debian's nginx on loopback:
// the pieces the install folder holds are reproduced from its files, wherever they sit,
// and only the rest is fetched; an index that cannot be used, or that lies, never gives
// a wrong archive that passes as the right one.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "chunks/chunks.hpp"
#include "commands/delta.hpp"
#include "commands/download.hpp"
#include "commands/install_update.hpp"
#include "digest/sha1.hpp"
#include "log/log_sinks.hpp"
#include "support/case_names.hpp"
#include "support/chunked_zip.hpp"
#include "support/http_test_server.hpp"
#include "support/nginx_server.hpp"
#include "support/recording_sink.hpp"

namespace fs = std::filesystem;
using qv::Json;
using qv::test::ZipFile;

namespace {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string sha1(const std::string& bytes)
{
    auto sha1 = qv::Sha1::start();
    sha1->update(bytes);
    return *sha1->finish_hex();
}

// Text of seeded words: it deflates to about a third, like game data that is not
// compressed already.
std::string words(std::size_t size, std::uint32_t seed)
{
    static const char* vocabulary[] = {"stone ", "river ", "quorvale ", "lantern ", "ash ", "gate ", "north ",
                                       "ember ", "vault ", "a ", "the ", "of ", "mossy ", "tower ", "12 ", "\n"};
    std::string out;
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x = x * 1664525u + 1013904223u;
        out += vocabulary[(x >> 24) % std::size(vocabulary)];
    }
    out.resize(size);
    return out;
}

std::string noise(std::size_t size, std::uint32_t seed)
{
    std::string out(size, '\0');
    std::uint64_t x = seed + 0x9e3779b97f4a7c15ull;
    for (auto& c : out) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return out;
}

// The installed release: a large data file, a program, stored music, small configs.
std::vector<ZipFile> release_a()
{
    std::vector<ZipFile> files{{"Game/data.pak", words(6u << 20, 1)},
                               {"Game/game.bin", words(512u << 10, 2)},
                               {"Game/music.ogg", noise(1u << 20, 3), true, 0}};
    for (std::uint32_t i = 0; i < 12; ++i)
        files.push_back({"Game/config/" + std::to_string(i) + ".cfg", words(900, 100 + i), false});
    return files;
}

ZipFile& file_named(std::vector<ZipFile>& files, const std::string& name)
{
    for (auto& f : files)
        if (f.name == name)
            return f;
    throw std::runtime_error(name);
}

struct Update {
    const char* name;
    std::function<void(std::vector<ZipFile>&)> change;
    qv::chunks::Cutting cutting;
};

// The release of the issue in small: overwrites in several places, 4 KiB inserted so that
// all after it moves, bytes appended, small changes in the program, one config changed.
void big_change(std::vector<ZipFile>& files)
{
    std::string& data = file_named(files, "Game/data.pak").bytes;
    for (std::size_t at : {std::size_t{700} << 10, std::size_t{3} << 20, std::size_t{5} << 20})
        data.replace(at, 300, noise(300, static_cast<std::uint32_t>(at)));
    data.insert(data.size() / 5, noise(4096, 7));
    data += words(256u << 10, 8);
    std::string& program = file_named(files, "Game/game.bin").bytes;
    for (std::size_t at : {std::size_t{1000}, std::size_t{200000}, std::size_t{400000}})
        program[at] ^= 0x55;
    file_named(files, "Game/config/3.cfg").bytes += "volume 7\n";
}

class DeltaChunkedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        m_dir = qv::test::make_temp_folder("qv-delta-chunked");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_prefix = fs::path(QV_BINARY_DIR) / "tests" / "delta-nginx"
            / qv::test::case_name(static_cast<std::size_t>(::getpid()),
                                  std::string(info->test_suite_name()) + "." + info->name());
    }
    void TearDown() override
    {
        fs::remove_all(m_dir);
        fs::remove_all(m_prefix);
    }

    // The install folder as the install of `files` leaves it.
    void install(const std::vector<ZipFile>& files)
    {
        for (const auto& f : files)
            write_file(installed() / f.name, f.bytes);
        write_file(installed() / "version.json", "{}");
    }
    void publish(const std::string& archive) { write_file(m_dir / "site" / "b.zip", archive); }

    fs::path installed() const { return m_dir / "install"; }
    fs::path target() const { return m_dir / "b.zip"; }

    qv::CommandResult run(const std::string& url, const std::string& base = "")
    {
        FILE* log_file = std::tmpfile();
        qv::log::set_sinks({::fileno(log_file)});
        qv::CommandResult result = qv::download_update(
            {.url = url, .path = target().string(), .base = base, .installed = installed().string()}, m_sink);
        qv::log::set_sinks({STDERR_FILENO});
        std::rewind(log_file);
        m_log.clear();
        for (int c; (c = std::fgetc(log_file)) != EOF;)
            m_log.push_back(static_cast<char>(c));
        std::fclose(log_file);
        return result;
    }

    fs::path m_dir;
    fs::path m_prefix;
    RecordingSink m_sink;
    std::string m_log;
};

std::uint64_t body_bytes(const std::vector<qv::test::NginxServer::Request>& requests)
{
    return std::accumulate(requests.begin(), requests.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const auto& r) { return sum + r.body_bytes; });
}

// The packed bytes of the pieces of `fresh` whose raw bytes `old`, cut the same way,
// lacks: what no delta can avoid fetching.
std::uint64_t novel_bytes(const qv::test::ChunkedZip& fresh, const std::vector<ZipFile>& old)
{
    std::set<std::pair<qv::chunks::Digest, std::uint32_t>> held;
    for (const auto& f : qv::test::make_chunked_zip(old, fresh.index.cutting).index.files)
        for (const auto& p : f.pieces)
            held.insert({p.raw_hash, p.raw_size});
    std::uint64_t novel = 0;
    for (const auto& f : fresh.index.files)
        for (const auto& p : f.pieces)
            if (!held.contains({p.raw_hash, p.raw_size}))
                novel += p.packed_size;
    return novel;
}

// The compressed bytes of the files the index leaves out.
std::uint64_t unindexed_bytes(const std::vector<ZipFile>& files)
{
    std::uint64_t bytes = 0;
    for (const auto& f : files)
        if (!f.chunked) // an archive of it alone, less its headers and end record
            bytes += qv::test::make_chunked_zip({f}, {}, {}, false).bytes.size() - 30 - 46 - 22 - 2 * f.name.size();
    return bytes;
}

// The index, the directory and the end records.
std::uint64_t tail_bytes(const qv::test::ChunkedZip& zip)
{
    const auto& b = zip.bytes;
    std::uint64_t directory = 0;
    for (std::size_t i = 0; i < 4; ++i)
        directory |= std::uint64_t{static_cast<unsigned char>(b[b.size() - 6 + i])} << (8 * i);
    return b.size() - directory + qv::chunks::encode(zip.index).size();
}

class DeltaChunkedUpdateTest : public DeltaChunkedTest, public ::testing::WithParamInterface<Update> {};

TEST_P(DeltaChunkedUpdateTest, FetchesOnlyThePiecesThePlayerLacks)
{
    const auto& c = GetParam();
    auto a = release_a();
    install(a);
    auto b = a;
    c.change(b);
    auto archive = qv::test::make_chunked_zip(b, c.cutting);
    publish(archive.bytes);
    qv::test::NginxServer nginx(m_prefix, m_dir / "site");
    auto result = run(nginx.url("/b.zip"));
    auto requests = nginx.stop_and_read_log();
    ASSERT_TRUE(result) << result.error() << "\n" << m_log;

    ASSERT_EQ(sha1(read_file(target())), sha1(archive.bytes)) << m_log;
    EXPECT_EQ(result->at("delta"), true);
    const auto fetched = result->at("fetched").get<std::uint64_t>();
    EXPECT_EQ(body_bytes(requests), fetched);
    // What is new, the unindexed configs, the index and directory, and little more (local
    // headers, the first request's guess at the directory): no piece the player holds.
    const std::uint64_t unavoidable = novel_bytes(archive, a) + unindexed_bytes(b) + tail_bytes(archive);
    EXPECT_GE(fetched, unavoidable);
    EXPECT_LE(fetched, unavoidable + 32 * 1024) << m_log;
    if (c.cutting == qv::chunks::Cutting{}) {
        EXPECT_LT(fetched * 8, archive.bytes.size()) << m_log;
    }
    for (const auto& r : requests)
        EXPECT_EQ(r.status, 206) << r.range;

    // "UPDATE_SIZE" before any progress, with the bytes to fetch; "COMPLETE" last.
    const auto& events = m_sink.events;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().first, "UPDATE_SIZE");
    EXPECT_EQ(events.front().second.at("total"), archive.bytes.size());
    // The bytes of the ranges; what the host sent adds the heads of the multipart answer,
    // and the small gaps the range policy joins rather than ask apart.
    const auto said = events.front().second.at("bytes").get<std::uint64_t>();
    EXPECT_LE(said, fetched);
    EXPECT_GE(said + said / 10 + 16384, fetched);
    EXPECT_EQ(events.back().first, "COMPLETE");
    EXPECT_EQ(events[events.size() - 2].second.at("progress"), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Chunked, DeltaChunkedUpdateTest,
    ::testing::Values(Update{"ChangesAllOverTheBigFile", big_change, {}},
                      Update{"AnInsertionMovesAllAfterIt",
                             [](auto& files) { file_named(files, "Game/data.pak").bytes.insert(10000, noise(4096, 9)); },
                             {}},
                      Update{"NothingChanged", [](auto&) {}, {}},
                      // Cut otherwise than the installed release was packed: its files are cut
                      // anew, and what still matches is found.
                      Update{"ACutOfOtherSizes", big_change, {8u << 10, 32u << 10, 128u << 10}}),
    [](const auto& p) { return p.param.name; });

// Indexes that lie. One that does not fit the directory, or names another compressor, is
// not used (no kept archive: the whole download). One that fits but lies about a piece
// costs that piece, or gives an archive whose SHA-1 is not the manifest's, which the page
// then downloads whole; never the right digest over wrong bytes.
struct Lie {
    const char* name;
    std::function<void(qv::chunks::Index&)> lie;
    enum { Whole, Exact, Mismatch } outcome;
};

class DeltaChunkedLieTest : public DeltaChunkedTest, public ::testing::WithParamInterface<Lie> {};

TEST_P(DeltaChunkedLieTest, NeverGivesAWrongArchive)
{
    const auto& c = GetParam();
    auto a = release_a();
    install(a);
    auto b = a;
    big_change(b);
    const auto lying = qv::test::make_chunked_zip(b, {}, c.lie);
    publish(lying.bytes);
    qv::test::NginxServer nginx(m_prefix, m_dir / "site");
    auto result = run(nginx.url("/b.zip"));
    nginx.stop_and_read_log();
    ASSERT_TRUE(result) << result.error() << "\n" << m_log;
    const std::string written = read_file(target());
    switch (c.outcome) {
    case Lie::Whole:
        EXPECT_EQ(result->at("delta"), false) << m_log;
        EXPECT_EQ(written, lying.bytes);
        EXPECT_NE(m_log.find("chunk index is not used"), std::string::npos) << m_log;
        break;
    case Lie::Exact:
        EXPECT_EQ(result->at("delta"), true);
        EXPECT_EQ(written, lying.bytes);
        EXPECT_NE(m_log.find("did not match"), std::string::npos) << m_log;
        break;
    case Lie::Mismatch:
        EXPECT_EQ(result->at("delta"), true);
        EXPECT_NE(sha1(written), sha1(lying.bytes));
        break;
    }
}

void swap_pieces(qv::chunks::Index& index)
{
    auto& pieces = index.files.front().pieces;
    std::swap(pieces[1], pieces[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Chunked, DeltaChunkedLieTest,
    ::testing::Values(
        Lie{"AnOffsetThatNamesNoEntry", [](auto& index) { index.files.front().header_offset += 1; }, Lie::Whole},
        Lie{"AnEntryNamedTwice", [](auto& index) { index.files.push_back(index.files.front()); }, Lie::Whole},
        Lie{"PiecesThatDoNotAddUp", [](auto& index) { index.files.front().pieces.pop_back(); }, Lie::Whole},
        Lie{"AnotherCompressor", [](auto& index) { index.compressor = "zlib 0.9 level 6"; }, Lie::Whole},
        Lie{"WrongPackedHashes",
            [](auto& index) {
                for (auto& f : index.files)
                    for (auto& p : f.pieces)
                        p.packed_hash[0] ^= std::byte{1};
            },
            Lie::Exact},
        // Each piece's sizes and hashes are its own, but they sit elsewhere in the entry:
        // reproduced at the wrong places, overlapping their neighbours.
        Lie{"PiecesInTheWrongOrder", swap_pieces, Lie::Mismatch}),
    [](const auto& p) { return p.param.name; });

// Nothing outside the install folder serves: a link in it to the old data is not read.
TEST_F(DeltaChunkedTest, FollowsNoLinkOutOfTheInstallFolder)
{
    auto a = release_a();
    install(a);
    write_file(m_dir / "elsewhere" / "data.pak", file_named(a, "Game/data.pak").bytes);
    fs::remove(installed() / "Game" / "data.pak");
    fs::create_symlink(m_dir / "elsewhere" / "data.pak", installed() / "Game" / "data.pak");
    auto b = a;
    big_change(b);
    auto archive = qv::test::make_chunked_zip(b);
    publish(archive.bytes);
    qv::test::NginxServer nginx(m_prefix, m_dir / "site");
    auto result = run(nginx.url("/b.zip"));
    nginx.stop_and_read_log();
    ASSERT_TRUE(result) << result.error() << "\n" << m_log;
    EXPECT_EQ(read_file(target()), archive.bytes);
    std::uint64_t data_packed = 0;
    for (const auto& p : archive.index.files.front().pieces)
        data_packed += p.packed_size;
    EXPECT_GT(result->at("fetched").get<std::uint64_t>(), data_packed);
}

// Another maker's archive (no index): the entry-level delta from the kept archive, as
// before; without a kept archive, the whole download.
TEST_F(DeltaChunkedTest, AnArchiveWithoutIndexGoesByTheKeptArchive)
{
    auto a = release_a();
    install(a);
    const fs::path kept = installed() / "a.zip";
    write_file(kept, qv::test::make_chunked_zip(a, {}, {}, false).bytes);
    auto b = a;
    file_named(b, "Game/config/3.cfg").bytes += "volume 7\n";
    auto archive = qv::test::make_chunked_zip(b, {}, {}, false);
    publish(archive.bytes);
    qv::test::NginxServer nginx(m_prefix, m_dir / "site");
    auto by_kept = run(nginx.url("/b.zip"), kept.string());
    ASSERT_TRUE(by_kept) << by_kept.error() << "\n" << m_log;
    EXPECT_EQ(read_file(target()), archive.bytes);
    EXPECT_EQ(by_kept->at("delta"), true);
    EXPECT_LT(by_kept->at("fetched").get<std::uint64_t>() * 50, archive.bytes.size());
    EXPECT_NE(m_log.find("carries no chunk index"), std::string::npos) << m_log;
    EXPECT_NE(m_log.find("copied from '" + kept.string() + "'"), std::string::npos) << m_log;

    fs::remove(kept);
    auto alone = run(nginx.url("/b.zip"));
    ASSERT_TRUE(alone) << alone.error() << "\n" << m_log;
    EXPECT_EQ(read_file(target()), archive.bytes);
    EXPECT_EQ(alone->at("delta"), false);
}

// A host whose ranges carry other bytes than its whole answer: the rebuilt archive is not
// the manifest's, so the page's check fails it and downloads the whole archive, which is.
TEST_F(DeltaChunkedTest, AHostThatSendsOtherBytesForARangeFailsTheDigest)
{
    auto a = release_a();
    install(a);
    auto b = a;
    big_change(b);
    auto archive = qv::test::make_chunked_zip(b);
    publish(archive.bytes);
    qv::test::HttpTestServer server({"--root", (m_dir / "site").string()}, "http", "range_server.py");
    auto result = run(server.url("/flipped/b.zip"));
    ASSERT_TRUE(result) << result.error() << "\n" << m_log;
    EXPECT_EQ(result->at("delta"), true);
    EXPECT_NE(sha1(read_file(target())), sha1(archive.bytes));
    RecordingSink sink;
    ASSERT_TRUE(qv::download_file({server.url("/flipped/b.zip"), target().string()}, sink));
    EXPECT_EQ(sha1(read_file(target())), sha1(archive.bytes));
}

} // namespace

namespace {

std::set<std::string> files_below(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            names.insert(fs::relative(e.path(), folder).generic_string());
    return names;
}

// Installed from a chunked archive, the install folder keeps the archive hollow: its
// directory in place and a hole before it, so that the next install knows the release's
// files (the player's own stay) while the game's bytes are on the disk once. The old kept
// archive of another maker goes. The next update then takes its pieces from the files.
TEST_F(DeltaChunkedTest, AnInstallKeepsTheArchiveHollowAndTheNextUpdateTakesTheFiles)
{
    auto a = release_a();
    install(a);
    write_file(installed() / "a.zip", qv::test::make_chunked_zip(a, {}, {}, false).bytes);
    write_file(installed() / "saves" / "slot1.sav", "level 7");
    const fs::path staging = m_dir / "install.staging";
    const fs::path kept = installed() / "b.zip";
    auto b = a;
    big_change(b);
    const std::string manifest = R"({"force":"1.0.1"})";
    auto install_b = [&](const std::string& base) {
        fs::create_directories(staging);
        fs::copy_file(target(), staging / "b.zip", fs::copy_options::overwrite_existing);
        RecordingSink sink;
        return qv::install_update(
            {(staging / "b.zip").string(), base, installed().string(), staging.string(), manifest, {}}, sink);
    };
    auto expect_installed = [&](const std::vector<ZipFile>& files, const qv::test::ChunkedZip& archive) {
        std::set<std::string> expected{"version.json", "b.zip", "saves/slot1.sav"};
        for (const auto& f : files)
            expected.insert(f.name);
        EXPECT_EQ(files_below(installed()), expected);
        for (const auto& f : files)
            EXPECT_EQ(read_file(installed() / f.name), f.bytes) << f.name;
        EXPECT_EQ(read_file(installed() / "saves" / "slot1.sav"), "level 7");
        EXPECT_FALSE(fs::exists(staging));
        // As long as the archive, its end the archive's, the rest a hole.
        const std::string hollow = read_file(kept);
        ASSERT_EQ(hollow.size(), archive.bytes.size());
        const std::size_t directory = archive.bytes.size() - (tail_bytes(archive) - qv::chunks::encode(archive.index).size());
        EXPECT_TRUE(hollow.substr(directory) == archive.bytes.substr(directory));
        EXPECT_TRUE(hollow.substr(0, directory) == std::string(directory, '\0'));
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, archive.bytes.size() / 10);
    };

    auto archive = qv::test::make_chunked_zip(b);
    write_file(target(), archive.bytes);
    auto result = install_b((installed() / "a.zip").string());
    ASSERT_TRUE(result) << result.error();
    expect_installed(b, archive);
    EXPECT_EQ(read_file(installed() / "version.json"), manifest);
    // The files the release kept were not written again.
    EXPECT_LT(result->at("written").get<int>(), 4) << *result;

    auto c = b;
    file_named(c, "Game/data.pak").bytes.insert(123456, "a line of the next release\n");
    file_named(c, "Game/config/5.cfg").bytes += "fov 90\n";
    auto next = qv::test::make_chunked_zip(c);
    publish(next.bytes);
    qv::test::NginxServer nginx(m_prefix, m_dir / "site");
    auto update = run(nginx.url("/b.zip"), kept.string());
    nginx.stop_and_read_log();
    ASSERT_TRUE(update) << update.error() << "\n" << m_log;
    EXPECT_EQ(read_file(target()), next.bytes);
    EXPECT_EQ(update->at("delta"), true);
    EXPECT_LT(update->at("fetched").get<std::uint64_t>() * 10, next.bytes.size()) << m_log;
    result = install_b(kept.string());
    ASSERT_TRUE(result) << result.error();
    expect_installed(c, next);
    EXPECT_EQ(result->at("written"), 2) << *result;
}

} // namespace
