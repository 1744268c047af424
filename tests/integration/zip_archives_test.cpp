// The ZIP reader over archives made by real tools and by our fixture writer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/zip_fixtures.hpp"
#include "zip/archive.hpp"
#include "support/case_names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv::zip;

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Result<Archive> open_fixture(const std::string& name)
{
    auto source = FileSource::open(qv::test::zip_fixtures() / name);
    if (!source)
        return Unexpected(source.error());
    return Archive::open(std::move(*source));
}

// Reads the entry to its end through a buffer of the given size.
Result<std::string> read_all(EntryReader& reader, std::size_t buffer_size = 8192)
{
    std::vector<std::byte> buffer(buffer_size);
    std::string out;
    for (;;) {
        auto n = reader.read(buffer);
        if (!n)
            return Unexpected(n.error());
        if (*n == 0)
            return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

std::map<std::string, std::string> read_archive(const Archive& archive, std::size_t buffer_size = 8192)
{
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        auto reader = archive.open_entry(i);
        EXPECT_TRUE(reader) << archive.entry(i).name << ": " << reader.error().message;
        if (!reader)
            continue;
        auto content = read_all(*reader, buffer_size);
        EXPECT_TRUE(content) << archive.entry(i).name << ": " << content.error().message;
        if (content && !archive.entry(i).is_directory())
            files[archive.entry(i).name] = *content;
    }
    return files;
}

class ToolArchive : public testing::TestWithParam<std::string> {};

TEST_P(ToolArchive, EveryEntryReadsAsTheFilesItWasMadeFrom)
{
    auto archive = open_fixture(GetParam());
    ASSERT_TRUE(archive) << archive.error().message;
    fs::path payload = qv::test::zip_fixtures() / "payload";
    // Tiny, odd and large buffers: the stream must not depend on how it is read.
    for (std::size_t buffer : {1u, 8192u, 1000003u}) {
        auto files = read_archive(*archive, buffer);
        for (const char* name : {"Game/readme.txt", "Game/data/random.bin", "Game/data/empty.txt", "Game/bin/run.sh"})
            EXPECT_EQ(files[name], slurp(payload / name)) << name << " with buffer " << buffer;
        // A link is stored either as its text or as the content it points to.
        if (files.contains("Game/link")) {
            EXPECT_TRUE(files["Game/link"] == "readme.txt" || files["Game/link"] == slurp(payload / "Game/readme.txt"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolArchive,
                         testing::Values("infozip-deflate.zip", "infozip-store.zip", "infozip-bzip2.zip",
                                         "infozip-zip64.zip", "bsdtar-deflate.zip", "bsdtar-store.zip",
                                         "7z-deflate.zip", "7z-store.zip", "7z-bzip2.zip", "python-deflate.zip",
                                         "python-store.zip", "python-bzip2.zip", "python-zip64.zip",
                                         "ours-zstd.zip"),
                         [](const auto& test) {
                             std::string name = test.param.substr(0, test.param.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

enum class Stage { Open, Entry, Data };

struct Refusal {
    std::string fixture;
    Stage stage;
    std::size_t entry; // the first entry that fails; those before it read fine
    Errc code;
    std::string message;
};

class RefusedArchive : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedArchive, FailsWhereAndHowItShould)
{
    const Refusal& r = GetParam();
    auto archive = open_fixture(r.fixture);
    if (r.stage == Stage::Open) {
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error().code, r.code) << archive.error().message;
        EXPECT_EQ(archive.error().message, r.message);
        return;
    }
    ASSERT_TRUE(archive) << archive.error().message;
    for (std::size_t i = 0; i < r.entry; ++i) {
        auto reader = archive->open_entry(i);
        ASSERT_TRUE(reader) << reader.error().message;
        ASSERT_TRUE(read_all(*reader));
    }
    auto reader = archive->open_entry(r.entry);
    Error error;
    if (r.stage == Stage::Entry) {
        ASSERT_FALSE(reader);
        error = reader.error();
    } else {
        ASSERT_TRUE(reader) << reader.error().message;
        auto content = read_all(*reader);
        ASSERT_FALSE(content);
        error = content.error();
        // After a failure every read fails the same way.
        std::byte b[16];
        auto again = reader->read(b);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, error.message);
    }
    EXPECT_EQ(error.code, r.code) << error.message;
    EXPECT_EQ(error.message, r.message);
}

const std::string unsupported = reason_unsupported_method;
const std::string password = reason_password_required;
const std::string checksum = reason_invalid_checksum;

INSTANTIATE_TEST_SUITE_P(Table, RefusedArchive, testing::Values(
    Refusal{"not-a-zip.zip", Stage::Open, 0, Errc::InvalidArchive, "Not a ZIP archive"},
    Refusal{"ours-multidisk.zip", Stage::Open, 0, Errc::UnsupportedArchive, "Multi-disk archives are not supported"},
    Refusal{"ours-aes-missing.zip", Stage::Open, 0, Errc::InvalidArchive, "An AES-encrypted entry lacks its AES extra field"},
    Refusal{"ours-overlap.zip", Stage::Open, 0, Errc::InvalidArchive, "Entries overlap"},
    Refusal{"ours-overlap-quoted.zip", Stage::Open, 0, Errc::InvalidArchive, "Entries overlap"},
    Refusal{"ours-count.zip", Stage::Open, 0, Errc::InvalidArchive, "Damaged central directory"},
    Refusal{"ours-count-short.zip", Stage::Open, 0, Errc::InvalidArchive, "Damaged central directory"},
    Refusal{"ours-many-count.zip", Stage::Open, 0, Errc::InvalidArchive, "Damaged central directory"},
    Refusal{"ours-prepended.zip", Stage::Open, 0, Errc::UnsupportedArchive,
            "The file holds data before the archive (a self-extracting program?), which is not supported"},
    // The same before a ZIP64 archive, whose locator then names a place inside the stub.
    Refusal{"ours-prepended-zip64.zip", Stage::Open, 0, Errc::UnsupportedArchive,
            "The file holds data before the archive (a self-extracting program?), which is not supported"},
    Refusal{"ours-offset.zip", Stage::Open, 0, Errc::InvalidArchive, "Damaged central directory"},
    Refusal{"ours-zip64-locator.zip", Stage::Open, 0, Errc::InvalidArchive, "Damaged ZIP64 end record"},
    Refusal{"ours-central-extra.zip", Stage::Open, 0, Errc::InvalidArchive, "Damaged extra field in the central directory"},
    Refusal{"ours-method9.zip", Stage::Entry, 1, Errc::UnsupportedMethod, unsupported},
    Refusal{"ours-method14.zip", Stage::Entry, 1, Errc::UnsupportedMethod, unsupported},
    Refusal{"7z-deflate64.zip", Stage::Entry, 7, Errc::UnsupportedMethod, unsupported},
    Refusal{"7z-lzma.zip", Stage::Entry, 7, Errc::UnsupportedMethod, unsupported},
    Refusal{"ours-aes.zip", Stage::Entry, 1, Errc::PasswordRequired, password},
    Refusal{"7z-aes.zip", Stage::Entry, 2, Errc::PasswordRequired, password},
    Refusal{"7z-zipcrypto.zip", Stage::Entry, 2, Errc::PasswordRequired, password},
    Refusal{"infozip-encrypted.zip", Stage::Entry, 1, Errc::PasswordRequired, password},
    Refusal{"ours-encrypted-second.zip", Stage::Entry, 1, Errc::PasswordRequired, password},
    Refusal{"ours-stored-sizes.zip", Stage::Entry, 0, Errc::DamagedEntry, "A stored entry's sizes differ"},
    Refusal{"ours-local-name.zip", Stage::Entry, 1, Errc::DamagedEntry, "Damaged local file header"},
    Refusal{"ours-local-method.zip", Stage::Entry, 1, Errc::DamagedEntry, "Damaged local file header"},
    Refusal{"ours-local-flags.zip", Stage::Entry, 1, Errc::DamagedEntry, "Damaged local file header"},
    Refusal{"ours-local-size.zip", Stage::Entry, 1, Errc::DamagedEntry, "Damaged local file header"},
    Refusal{"ours-local-extra.zip", Stage::Entry, 1, Errc::DamagedEntry, "Damaged local file header"},
    Refusal{"ours-bad-crc.zip", Stage::Data, 1, Errc::InvalidChecksum, checksum},
    Refusal{"ours-bad-crc-stored.zip", Stage::Data, 1, Errc::InvalidChecksum, checksum},
    // End records that claim a 1 GiB or a 197 GB central directory over a sparse hole.
    Refusal{"ours-directory-1gib.zip", Stage::Open, 0, Errc::InvalidArchive, "Damaged central directory"},
    Refusal{"ours-directory-1gib-count.zip", Stage::Open, 0, Errc::InvalidArchive, "Damaged central directory"},
    Refusal{"ours-zip64-directory-197gb.zip", Stage::Open, 0, Errc::InvalidArchive, "Damaged central directory"},
    Refusal{"ours-zip64-directory-197gb-count.zip", Stage::Open, 0, Errc::InvalidArchive, "Damaged central directory"},
    Refusal{"ours-lying-long.zip", Stage::Data, 0, Errc::DamagedData, "The entry's data is longer than its declared size"},
    Refusal{"ours-lying-bzip2.zip", Stage::Data, 0, Errc::DamagedData, "The entry's data is longer than its declared size"},
    Refusal{"ours-lying-zstd.zip", Stage::Data, 0, Errc::DamagedData, "The entry's data is longer than its declared size"},
    Refusal{"ours-lying-short.zip", Stage::Data, 0, Errc::DamagedData, "The entry's data is shorter than its declared size"},
    Refusal{"ours-truncated.zip", Stage::Data, 0, Errc::DamagedData, "The entry's data ends early"},
    Refusal{"ours-trailing.zip", Stage::Data, 0, Errc::DamagedData, "Trailing bytes after the compressed data"},
    Refusal{"ours-zstd-window.zip", Stage::Data, 0, Errc::DamagedData, "Zstandard window too large"}),
    qv::test::named_by([](const Refusal& c) { return c.fixture.substr(0, c.fixture.find('.')); }));

TEST(ZipReader, EmptyArchiveHasNoEntries)
{
    auto archive = open_fixture("python-empty.zip");
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(archive->size(), 0u);
}

TEST(ZipReader, FindsTheEndRecordBehindACommentThatMimicsOne)
{
    auto archive = open_fixture("python-comment.zip");
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(read_archive(*archive)["note.txt"], "comment follows");
}

TEST(ZipReader, ZstandardUpToTheWindowCeilingAndInSeveralFrames)
{
    auto ok = open_fixture("ours-zstd-window-ok.zip");
    ASSERT_TRUE(ok);
    EXPECT_EQ(read_archive(*ok)["wide.txt"], "hello");
    auto archive = open_fixture("ours-zstd.zip");
    ASSERT_TRUE(archive);
    std::string expected = slurp(qv::test::zip_fixtures() / "payload/Game/readme.txt");
    for (int i = 0; i < 100; ++i)
        expected += "second entry ";
    EXPECT_EQ(read_archive(*archive)["Game/two-frames.txt"], expected);
}

struct NamesCase {
    std::string fixture;
    std::vector<std::string> names;
};

class EntryNames : public testing::TestWithParam<NamesCase> {};

TEST_P(EntryNames, DecodeAsTheirWriterMeantThem)
{
    auto archive = open_fixture(GetParam().fixture);
    ASSERT_TRUE(archive) << archive.error().message;
    std::vector<std::string> names;
    for (const auto& entry : archive->entries())
        names.push_back(entry.name);
    EXPECT_EQ(names, GetParam().names);
    // The local header is compared on the stored bytes, not on the decoded name.
    EXPECT_EQ(read_archive(*archive).size(), names.size());
}

INSTANTIATE_TEST_SUITE_P(Table, EntryNames, testing::Values(
    // Bit 11 unset and not UTF-8: code page 437; bit 11 set: UTF-8, invalid bytes replaced.
    NamesCase{"ours-names.zip", {"Café Straße £.txt", "Grüße €.txt", "bad-\uFFFD-utf8.txt"}},
    // Info-ZIP's own: the system's UTF-8 bytes, bit 11 unset.
    NamesCase{"infozip-utf8-name.zip", {"Größe.txt"}},
    // The Unicode Path field where its CRC-32 is of the stored name; the stored name
    // (code page 437) where it is not.
    NamesCase{"ours-unicode-path.zip", {"Größe.txt", "Größe2.txt"}}),
    qv::test::named_by([](const NamesCase& c) { return c.fixture; }));

// Past 65,535 entries without a ZIP64 record the count holds the low 16 bits; the
// headers that fill the directory are the entries.
TEST(ZipReader, CountsPastSixteenBitsWithoutZip64)
{
    auto archive = open_fixture("ours-many.zip");
    ASSERT_TRUE(archive) << archive.error().message;
    ASSERT_EQ(archive->size(), 70000u);
    EXPECT_EQ(archive->entry(0).name, "many/00000");
    EXPECT_EQ(archive->entry(69999).name, "many/69999");
    auto last = archive->open_entry(69999);
    ASSERT_TRUE(last) << last.error().message;
}

TEST(ZipReader, Zip64FieldsOfSmallArchivesAreHonoured)
{
    auto archive = open_fixture("ours-zip64-small.zip");
    ASSERT_TRUE(archive) << archive.error().message;
    auto files = read_archive(*archive);
    EXPECT_EQ(files["b.txt"], "plain");
    EXPECT_EQ(files["a.txt"].size(), 1100u);
}

TEST(ZipReader, ReadsFromMemory)
{
    std::string bytes = slurp(qv::test::zip_fixtures() / "infozip-deflate.zip");
    auto archive = Archive::open(std::make_unique<MemorySource>(
        std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size())));
    ASSERT_TRUE(archive) << archive.error().message;
    EXPECT_EQ(read_archive(*archive)["Game/readme.txt"], slurp(qv::test::zip_fixtures() / "payload/Game/readme.txt"));
}

TEST(ZipReader, ReportsUnixModesOnlyForUnixHosts)
{
    auto archive = open_fixture("ours-links.zip");
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->entry(0).unix_mode(), 0120777u);
    EXPECT_EQ(archive->entry(2).unix_mode(), 0100755u);
    EXPECT_FALSE(archive->entry(5).unix_mode());
}

// A sparse archive: an entry of 4 GiB + 64 KiB of zeros that is a hole on disk, and an
// entry after it whose offset needs the ZIP64 field. Read in full to prove the 64-bit
// sizes, offsets and the CRC-32 over the whole entry (about 3 s).
TEST(ZipReader, Zip64EntryOver4GiB)
{
    auto archive = open_fixture("ours-zip64-big.zip");
    ASSERT_TRUE(archive) << archive.error().message;
    ASSERT_EQ(archive->size(), 3u);
    const Entry& big = archive->entry(1);
    EXPECT_EQ(big.uncompressed_size, (std::uint64_t{4} << 30) + 65536);
    EXPECT_GT(archive->entry(2).local_header_offset, std::uint64_t{1} << 32);
    auto reader = archive->open_entry(1);
    ASSERT_TRUE(reader) << reader.error().message;
    std::vector<std::byte> buffer(1 << 20);
    std::uint64_t total = 0;
    bool zeros = true;
    for (;;) {
        auto n = reader->read(buffer);
        ASSERT_TRUE(n) << n.error().message;
        if (*n == 0)
            break;
        zeros = zeros && buffer[0] == std::byte{0} && buffer[*n - 1] == std::byte{0};
        total += *n;
    }
    EXPECT_TRUE(zeros);
    EXPECT_EQ(total, big.uncompressed_size);
    auto after = archive->open_entry(2);
    ASSERT_TRUE(after);
    auto text = read_all(*after);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "after the hole");
}

} // namespace
