// The scope checks on real folders and links, and on URLs as libcurl parses them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "facilities/scope.hpp"

namespace fs = std::filesystem;
using qv::facilities::path_in_scope;
using qv::facilities::url_in_scope;

namespace {

// T/share is the root; beside it T/share-evil and T/outside, and links inside the root.
class FacilitiesPathScope : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qv-scope-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_top = fs::canonical(pattern);
        root = m_top / "share";
        fs::create_directories(root / "sub");
        fs::create_directories(m_top / "share-evil");
        fs::create_directories(m_top / "outside");
        std::ofstream(m_top / "outside" / "secret") << "secret";
        fs::create_directory_symlink(m_top / "outside", root / "out");
        fs::create_directory_symlink(root / "sub", root / "in");
        fs::create_directory_symlink(m_top, root / "up");
        fs::create_directory_symlink(root, root / "self");
        fs::create_symlink(m_top / "outside" / "secret", root / "secret");
        fs::create_symlink(m_top / "outside" / "nothing", root / "dangling");
        fs::create_directory_symlink(root, m_top / "linkroot");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::current_path(m_saved_cwd, ec);
        fs::remove_all(m_top, ec);
    }
    std::string in_top(const std::string& relative) const { return (m_top.string() + "/") + relative; }

    fs::path root;

private:
    fs::path m_top;
    fs::path m_saved_cwd = fs::current_path();
};

struct PathCase {
    const char* path; // below the temporary top folder
    bool allowed;
};

TEST_F(FacilitiesPathScope, LexicalAndLinkCases)
{
    const PathCase cases[] = {
        {"share/a.txt", true},
        {"share/x/y/z/deep.json", true},
        {"share//sub/./file", true},
        {"share/../share/a", true},
        {"share/sub/..", false}, // the root itself
        {"share", false},
        {"share/", false},
        {"share/.", false},
        {"share/../outside/a", false},
        {"share/sub/../../outside/secret", false},
        {"share-evil/a", false},
        {"share-evil", false},
        {"sharea", false},
        {"", false}, // the top folder
        // No link is followed below the root, even one that leads back inside.
        {"share/in/x", false},
        {"share/self/a", false},
        {"share/up/share/a", false},
        {"share/self", false}, // the root again
        {"share/out", false},
        {"share/out/x", false},
        {"share/out/new/deeper", false},
        {"share/up/outside/secret", false},
        {"share/secret", false},
        {"share/dangling", false},
        {"share/dangling/x", false},
        // ".." is taken lexically, before any link: this names share/a.
        {"share/out/../a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_in_scope(root, in_top(c.path)), c.allowed) << c.path;
    EXPECT_FALSE(path_in_scope(root, "/"));
    EXPECT_FALSE(path_in_scope(root, ""));
}

TEST_F(FacilitiesPathScope, RelativePathsResolveAgainstTheCurrentFolder)
{
    fs::current_path(root / "sub");
    EXPECT_TRUE(path_in_scope(root, "file"));
    EXPECT_TRUE(path_in_scope(root, "../file"));
    EXPECT_FALSE(path_in_scope(root, ".."));
    EXPECT_FALSE(path_in_scope(root, "../../outside/secret"));
}

TEST_F(FacilitiesPathScope, RootGivenThroughALink)
{
    fs::path linked_root = root.parent_path() / "linkroot";
    EXPECT_TRUE(path_in_scope(linked_root, in_top("linkroot/a")));
    EXPECT_FALSE(path_in_scope(linked_root, in_top("linkroot")));
    EXPECT_FALSE(path_in_scope(linked_root, in_top("linkroot/out/a")));
    EXPECT_FALSE(path_in_scope(linked_root, in_top("linkroot/in/a")));
    // The real name of the root is a different text; the lexical test refuses it.
    EXPECT_FALSE(path_in_scope(linked_root, in_top("share/a")));
}

TEST_F(FacilitiesPathScope, MissingRootStillScopesItsFutureContents)
{
    fs::path future = root / "not-yet" / "data";
    EXPECT_TRUE(path_in_scope(future, (future / "vendor" / "game").string()));
    EXPECT_FALSE(path_in_scope(future, (root / "not-yet" / "other").string()));
}

struct UrlCase {
    const char* url;
    bool allowed;
};

TEST(FacilitiesUrlScope, SubDomainsOverHttpsOnly)
{
    const UrlCase cases[] = {
        {"https://api.quorvale.example/v2/rpc/getparameter?unwrap=true", true},
        {"https://api.quorvale.example", true},
        {"https://api.quorvale.example:47443/x", true},
        {"https://a.b.quorvale.example/", true},
        {"https://API.Quorvale.EXAMPLE/", true},
        {"HTTPS://api.quorvale.example/", true},
        {"https://api.quorvale.example/#frag", true},
        // The parser decodes the host, and the transfer uses that same parse.
        {"https://api%2equorvale.example/", true},

        {"https://quorvale.example/", false}, // the domain is no sub-domain of itself
        {"http://api.quorvale.example/", false},
        {"ftp://api.quorvale.example/", false},
        {"wss://api.quorvale.example/", false},
        {"api.quorvale.example/x", false},
        {"//api.quorvale.example/x", false},
        {"https://evilquorvale.example/", false},
        {"https://quorvale.example.evil.com/", false},
        {"https://api.quorvale.example.evil.com/", false},
        {"https://api.quorvale.examplex/", false},
        {"https://evil.com/.quorvale.example", false},
        {"https://evil.com?.quorvale.example", false},
        {"https://evil.com#.quorvale.example", false},
        {"https://quorvale.example@evil.com/", false},
        {"https://api.quorvale.example@evil.com/", false},
        {"https://user@api.quorvale.example/", false},
        {"https://user:pw@api.quorvale.example/", false},
        {"https://evil.com\\@api.quorvale.example/", false},
        {"https://api.quorvale.example\\.evil.com/", false},
        {"https://api.quorvale.example./", false},
        {"https://api.quorvale.example../", false},
        {"https://.quorvale.example/", false},
        {"https://api..quorvale.example/", false},
        {"https://api.quorvale.\xd0\xb5xample/", false},     // Cyrillic e
        {"https://api.\xef\xbd\x91uorvale.example/", false}, // full-width q
        {"https://api.quorvale.example%00.evil.com/", false},
        {" https://api.quorvale.example/", false},
        {"https://api.quorvale.example/\n", false},
        {"https://127.0.0.1/", false},
        {"https://[::1]/", false},
        {"https://api.quorvale.example:99999/", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_in_scope("quorvale.example", c.url), c.allowed) << c.url;
}

TEST(FacilitiesUrlScope, EmptyDomainGrantsNothing)
{
    EXPECT_FALSE(url_in_scope("", "https://api.quorvale.example/"));
    EXPECT_FALSE(url_in_scope("", "https://x./"));
}

} // namespace
