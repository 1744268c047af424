// The staged install, the downloads before it and the folders made for the page, on
// loop-mounted ext4 and XFS images whose power is cut (tests/support/power_cut.hpp says
// how the disk is taken as a cut leaves it). Needs root, losetup and mkfs.ext4 (mkfs.xfs
// for XFS); skips without them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "commands/delta.hpp"
#include "commands/download.hpp"
#include "commands/install_update.hpp"
#include "facilities/fs_ops.hpp"
#include "support/body_pattern.hpp"
#include "support/http_test_server.hpp"
#include "support/power_cut.hpp"
#include "support/release_fixtures.hpp"

namespace fs = std::filesystem;
using qv::Json;

namespace {

const std::string archive_a = "game-1.0.0.zip";
const std::string archive_b = "game-1.0.1.zip";
const std::string manifest_a = R"({"version":"1.0.0"})";
const std::string manifest_b = R"({"version":"1.0.1"})";
// The renames of the swap from A to B (as in install_update_test).
constexpr int renames_a_to_b = 14;

fs::path fixture(const std::string& name) { return qv::test::release_fixtures() / name; }
const fs::path delta_fixtures = fs::path(QV_BINARY_DIR) / "tests" / "delta-fixtures" / "infozip";

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> cut_points()
{
    std::vector<std::string> steps{"staged", "ready"};
    for (int n = 1; n <= renames_a_to_b; ++n)
        steps.push_back("swap:" + std::to_string(n));
    steps.emplace_back("swapped");
    steps.emplace_back("done");
    steps.emplace_back("returned"); // the install has answered
    return steps;
}

struct Sink : qv::EventSink {
    bool emit(std::string_view, const Json&) override { return true; }
};

class PowerCut : public testing::TestWithParam<qv::test::FileSystem> {
protected:
    void SetUp() override
    {
        if (auto why = m_images.skip_reason(); !why.empty())
            GTEST_SKIP() << why;
        ::umask(022);
    }

    fs::path mount_point() const { return m_images.mount_point(); }
    fs::path install_dir() const { return mount_point() / "Quorvale Launcher"; }
    fs::path staging_dir() const { return mount_point() / "Quorvale Launcher.staging"; }

    qv::CommandResult install(const std::string& archive, const std::string& base, const std::string& manifest,
                              qv::InstallStepHook on_step)
    {
        // As a download that only hinted at writing it leaves it.
        fs::create_directories(staging_dir());
        fs::copy_file(fixture(archive), staging_dir() / archive, fs::copy_options::overwrite_existing);
        Sink sink;
        return qv::install_update({(staging_dir() / archive).string(), base, install_dir().string(),
                                   staging_dir().string(), manifest, std::move(on_step)},
                                  sink);
    }

    qv::test::PowerCutImages m_images{GetParam()};
};

TEST_P(PowerCut, KeepsOneWholeReleaseAndItsOwnArchive)
{
    ASSERT_TRUE(m_images.make_base([&] {
        auto installed = install(archive_a, "", manifest_a, {});
        ASSERT_TRUE(installed) << installed.error();
    }));
    ASSERT_FALSE(HasFatalFailure());

    std::map<std::string, std::string> seen; // cut point: the release found after the restart
    for (const auto& step : cut_points()) {
        SCOPED_TRACE("power cut at " + step);
        ASSERT_TRUE(m_images.cut([&] {
            return install(archive_b, (install_dir() / archive_a).string(), manifest_b, [&step](std::string_view at) {
                       if (at == step)
                           ::kill(::getpid(), SIGKILL);
                   }).has_value();
        }));
        // The next start's recovery first.
        auto recovered = qv::recover_update({install_dir().string(), staging_dir().string(), {}});
        ASSERT_TRUE(recovered) << recovered.error();
        std::string version = slurp(install_dir() / "version.json");
        if (version == manifest_b) {
            seen[step] = "B";
            EXPECT_TRUE(slurp(install_dir() / archive_b) == slurp(fixture(archive_b)))
                << "the kept archive is not release B's: " << fs::file_size(install_dir() / archive_b) << " bytes";
            EXPECT_FALSE(fs::exists(install_dir() / archive_a));
            EXPECT_EQ(slurp(install_dir() / "added.txt"), "new in B\n");
        } else {
            ASSERT_EQ(version, manifest_a);
            seen[step] = "A";
            EXPECT_TRUE(slurp(install_dir() / archive_a) == slurp(fixture(archive_a)));
            EXPECT_FALSE(fs::exists(install_dir() / archive_b));
            EXPECT_EQ(slurp(install_dir() / "readme.txt"), "Release A readme\n");
        }
    }
    // Before the journal nothing has moved; once the install has answered, B is there.
    EXPECT_EQ(seen["staged"], "A");
    EXPECT_EQ(seen["done"], "B");
    EXPECT_EQ(seen["returned"], "B");
}

// A download that has answered is on the disk: the install that follows may keep it.
TEST_P(PowerCut, ADownloadThatAnsweredIsOnTheDisk)
{
    ASSERT_TRUE(m_images.make_base([&] {
        fs::create_directories(install_dir());
        fs::copy_file(delta_fixtures / "a.zip", install_dir() / "a.zip");
        fs::create_directories(staging_dir());
    }));
    const fs::path kept = install_dir() / "a.zip";
    constexpr std::uint64_t whole_size = 3'000'000;
    qv::test::HttpTestServer whole;
    qv::test::HttpTestServer ranges({"--root", delta_fixtures.string()}, "http", "range_server.py");
    struct Case {
        std::string name;
        std::function<qv::CommandResult(const fs::path&)> download;
        std::string bytes;
    };
    const std::vector<Case> cases{
        {"whole",
         [&](const fs::path& to) {
             Sink sink;
             return qv::download_file({whole.url("/fixed/" + std::to_string(whole_size)), to.string()}, sink);
         },
         qv::test::pattern(0, whole_size)},
        {"rebuilt from the kept archive",
         [&](const fs::path& to) {
             Sink sink;
             return qv::download_update({ranges.url("/files/b.zip"), to.string(), kept.string()}, sink);
         },
         slurp(delta_fixtures / "b.zip")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path to = staging_dir() / "game.zip";
        ASSERT_TRUE(m_images.cut([&] {
            auto answer = c.download(to);
            if (!answer)
                std::fprintf(stderr, "%s\n", answer.error().c_str());
            return answer.has_value();
        }));
        EXPECT_TRUE(slurp(to) == c.bytes) << (fs::exists(to) ? std::to_string(fs::file_size(to)) + " bytes" : "no file");
    }
}

// The folders the page asks for above the install folder are there after a cut, the
// missing ones above the facility's own folder too.
TEST_P(PowerCut, FoldersMadeForThePageStay)
{
    ASSERT_TRUE(m_images.make_base([] {}));
    const fs::path root = mount_point() / "home" / "share";
    const std::string below = "Tandrel Studios Inc/Quorvale Launcher.staging";
    ASSERT_TRUE(m_images.cut([&] {
        auto made = qv::facilities::create_dir(root, (root / below).string(), qv::facilities::Recursion::Yes);
        if (!made)
            std::fprintf(stderr, "%s\n", made.error().c_str());
        return made.has_value();
    }));
    EXPECT_TRUE(fs::is_directory(root / below));
}

INSTANTIATE_TEST_SUITE_P(Images, PowerCut, testing::Values(qv::test::ext4_image, qv::test::xfs_image),
                         [](const testing::TestParamInfo<qv::test::FileSystem>& images) { return images.param.type; });

} // namespace
