// install_update and recover_update on Windows: a file held open without delete sharing,
// as a running game or a scanner holds it, stops the swap, which is rolled back; the next
// start after it is closed finishes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <windows.h>

#include "commands/install_update.hpp"
#include "support/release_fixtures.hpp"

namespace fs = std::filesystem;
using qv::Json;

namespace {

const std::string archive_a = "game-1.0.0.zip";
const std::string archive_b = "game-1.0.1.zip";
const std::string manifest_a = R"({"version":"1.0.0"})";
const std::string manifest_b = R"({"version":"1.0.1"})";

fs::path fixture(const std::string& name) { return qv::test::release_fixtures() / name; }

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every file by its bytes and every folder as "dir/", below a folder.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const fs::path& root)
{
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).generic_string();
        if (entry.is_directory())
            tree[name + "/"] = "";
        else
            tree[name] = slurp(entry.path());
    }
    return tree;
}

Tree release_tree(const std::string& release, const std::string& archive, const std::string& manifest)
{
    Tree tree = snapshot(fixture(release));
    tree["version.json"] = manifest;
    tree[archive] = slurp(fixture(archive));
    return tree;
}

class Sink : public qv::EventSink {
public:
    bool emit(std::string_view, const Json&) override { return true; }
};

class WindowsInstallUpdate : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("qv-install-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        m_install = m_root / "Quorvale Launcher";
        m_staging = m_root / "Quorvale Launcher.staging";
    }
    void TearDown() override { fs::remove_all(m_root); }

    qv::CommandResult install(const std::string& archive, const std::string& base, const std::string& manifest)
    {
        fs::create_directories(m_staging);
        fs::copy_file(fixture(archive), m_staging / archive, fs::copy_options::overwrite_existing);
        Sink sink;
        return qv::install_update({(m_staging / archive).string(), base, m_install.string(), m_staging.string(),
                                   manifest, {}},
                                  sink);
    }

    qv::CommandResult recover() { return qv::recover_update({m_install.string(), m_staging.string(), {}}); }

    std::string kept(const std::string& archive) const { return (m_install / archive).string(); }

    fs::path m_root;
    fs::path m_install;
    fs::path m_staging;
};

TEST_F(WindowsInstallUpdate, SwapsInWhatChangedAndKeepsTheRest)
{
    auto installed = install(archive_a, "", manifest_a);
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(snapshot(m_install), release_tree("a", archive_a, manifest_a));
    auto updated = install(archive_b, kept(archive_a), manifest_b);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(*updated, (Json{{"written", 4}, {"unchanged", 3}, {"removed", 4}}));
    EXPECT_EQ(snapshot(m_install), release_tree("b", archive_b, manifest_b));
    EXPECT_FALSE(fs::exists(m_staging));
}

TEST_F(WindowsInstallUpdate, AFileHeldOpenRollsTheSwapBackUntilItIsClosed)
{
    auto installed = install(archive_a, "", manifest_a);
    ASSERT_TRUE(installed) << installed.error();
    Tree old_release = snapshot(m_install);

    // Shared for reading, not for deletion: the file cannot be renamed while it is open.
    HANDLE held = ::CreateFileW((m_install / "readme.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto updated = install(archive_b, kept(archive_a), manifest_b);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "The game is in use and could not be updated");
    EXPECT_EQ(snapshot(m_install), old_release);
    EXPECT_TRUE(fs::exists(m_staging / "journal.json"));

    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (Json{{"state", "rolled-back"}, {"reason", "The game is in use and could not be updated"}}));
    EXPECT_EQ(snapshot(m_install), old_release);

    ::CloseHandle(held);
    recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, (Json{{"state", "finished"}}));
    EXPECT_EQ(snapshot(m_install), release_tree("b", archive_b, manifest_b));
    EXPECT_FALSE(fs::exists(m_staging));
}

} // namespace
