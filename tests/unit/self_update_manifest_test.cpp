// The update manifest, version precedence and the request URL.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "self_update/manifest.hpp"
#include "self_update/version.hpp"
#include "support/case_names.hpp"

using namespace qv::self_update;

namespace {

int compare(const std::string& a, const std::string& b)
{
    auto left = parse_version(a);
    auto right = parse_version(b);
    EXPECT_TRUE(left && right) << a << " / " << b;
    return compare_precedence(*left, *right);
}

// Every version here ranks strictly below the next one.
const std::vector<std::string> ascending = {
    "0.9.9", "v1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
    "1.0.0-rc.1", "1.0.0", "vv1.0.1", "1.2.0", "1.10.0", "2.0.0", "18446744073709551615.0.0",
};

TEST(UpdateVersion, SortsByPrecedence)
{
    auto shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::sort(shuffled.begin(), shuffled.end(), [](const auto& a, const auto& b) { return compare(a, b) < 0; });
    EXPECT_EQ(shuffled, ascending);
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(compare(ascending[i], ascending[i + 1]), 0) << ascending[i];
        EXPECT_GT(compare(ascending[i + 1], ascending[i]), 0) << ascending[i];
    }
}

TEST(UpdateVersion, BuildMetadataAndLeadingVDoNotCount)
{
    EXPECT_EQ(compare("1.0.0+build.1", "1.0.0+build.2"), 0);
    EXPECT_EQ(compare("v1.0.0", "1.0.0"), 0);
    EXPECT_EQ(compare("1.0.0-x.7.z.92", "1.0.0-x.7.z.92+exp.sha.5114f85"), 0);
    auto parsed = parse_version("vvv1.2.3-rc.1+meta");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->major, 1u);
    EXPECT_EQ(parsed->minor, 2u);
    EXPECT_EQ(parsed->patch, 3u);
    EXPECT_EQ(parsed->prerelease, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(parsed->build, "meta");
}

class UpdateVersionRejects : public testing::TestWithParam<const char*> {};

TEST_P(UpdateVersionRejects, NotASemanticVersion) { EXPECT_FALSE(parse_version(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Texts, UpdateVersionRejects,
                         testing::Values("", "v", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01",
                                         "1.0.0-a..b", "1.0.0-a_b", "1.0.0+", "1.0.0+a..b", " 1.0.0", "1.0.0 ",
                                         "V1.0.0", "1.0.x", "-1.0.0", "18446744073709551616.0.0", "1.0.0-é"),
    qv::test::named_by([](const char* text) { return std::string_view(text); }));

// -- manifest ---------------------------------------------------------------------------

TEST(UpdateManifest, CarriesItsFields)
{
    auto manifest = parse_manifest(R"({"version": "v1.0.1", "notes": "Fixes", "pub_date": "2024-05-01T12:30:00Z",
                                       "url": "https://x/u.zip", "signature": "c2ln"})");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "1.0.1");
    EXPECT_EQ(manifest->notes, "Fixes");
    EXPECT_EQ(manifest->pub_date, "2024-05-01T12:30:00Z");

    auto bare = parse_manifest(R"({"version": "2.0.0", "notes": null})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->notes, "");
    EXPECT_FALSE(bare->pub_date);
}

struct ManifestError {
    const char* json;
    const char* error;
};

class UpdateManifestRejects : public testing::TestWithParam<ManifestError> {};

TEST_P(UpdateManifestRejects, WithTheReason)
{
    auto manifest = parse_manifest(GetParam().json);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateManifestRejects,
    testing::Values(
        ManifestError{"{", "the updater response is not valid JSON"},
        ManifestError{"", "the updater response is not valid JSON"},
        ManifestError{"[1]", "the updater response is not a JSON object"},
        ManifestError{"{}", "the `version` field was not set on the updater response"},
        ManifestError{R"({"version": 1})", "invalid type for `version`: expected a string"},
        ManifestError{R"({"version": "1.0"})", "invalid value for `version`: \"1.0\" is not a semantic version"},
        ManifestError{R"({"version": "1.0.1", "notes": 5})", "invalid type for `notes`: expected a string"},
        ManifestError{R"({"version": "1.0.1", "pub_date": "2024-05-01 12:30:00Z"})",
                      "invalid value for `pub_date`: expected a date-time such as 2024-05-01T12:30:00Z, "
                      "got \"2024-05-01 12:30:00Z\""},
        ManifestError{R"({"version": "1.0.1", "pub_date": "2023-02-29T00:00:00Z"})",
                      "invalid value for `pub_date`: day 29 is out of range"},
        ManifestError{R"({"version": "1.0.1", "pub_date": 1714566600})",
                      "invalid value for `pub_date`: expected a string"},
        ManifestError{R"({"version": "1.0.1", "platforms": []})", "invalid type for `platforms`: expected an object"}),
    qv::test::named_by([](const ManifestError& c) { return std::string_view(c.json); }));

struct DateCase {
    const char* text;
    bool valid;
};

class UpdateRfc3339 : public testing::TestWithParam<DateCase> {};

TEST_P(UpdateRfc3339, AcceptsOnlyRfc3339)
{
    EXPECT_EQ(rfc3339_problem(GetParam().text).empty(), GetParam().valid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Dates, UpdateRfc3339,
    testing::Values(DateCase{"2020-06-22T19:25:57Z", true}, DateCase{"2020-06-22t19:25:57.123456z", true},
                    DateCase{"2020-06-22T19:25:57+02:00", true}, DateCase{"2020-06-22T19:25:57-00:00", true},
                    DateCase{"2016-12-31T23:59:60Z", true}, DateCase{"2000-02-29T00:00:00Z", true},
                    DateCase{"1900-02-29T00:00:00Z", false}, DateCase{"2020-06-31T00:00:00Z", false},
                    DateCase{"2020-13-01T00:00:00Z", false}, DateCase{"2020-00-01T00:00:00Z", false},
                    DateCase{"2020-06-22T24:00:00Z", false}, DateCase{"2020-06-22T19:60:00Z", false},
                    DateCase{"2020-06-22T19:25:57", false}, DateCase{"2020-06-22T19:25:57.Z", false},
                    DateCase{"2020-06-22T19:25:57+0200", false}, DateCase{"2020-06-22T19:25:57+24:00", false},
                    DateCase{"2020-06-22", false}, DateCase{"22/06/2020 19:25", false},
                    DateCase{"2020-06-22T19:25:57Z ", false}, DateCase{"", false}),
    qv::test::named_by([](const DateCase& c) { return std::string_view(c.text); }));

// -- choosing the download --------------------------------------------------------------

struct SelectCase {
    const char* name;
    const char* json;
    const char* error; // nullptr: selected
};

class UpdateSelect : public testing::TestWithParam<SelectCase> {};

TEST_P(UpdateSelect, ForThisPlatform)
{
    auto manifest = parse_manifest(GetParam().json);
    ASSERT_TRUE(manifest) << manifest.error();
    auto download = select_download(*manifest, "linux-x86_64");
    if (GetParam().error) {
        ASSERT_FALSE(download);
        EXPECT_EQ(download.error(), GetParam().error);
    } else {
        ASSERT_TRUE(download) << download.error();
        EXPECT_EQ(download->url, "https://good/u.zip");
        EXPECT_EQ(download->signature, "good-sig");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSelect,
    testing::Values(
        SelectCase{"TopLevel", R"({"version": "1.0.1", "url": "https://good/u.zip", "signature": "good-sig"})",
                   nullptr},
        SelectCase{"PlatformEntryWinsOverTopLevel",
                   R"({"version": "1.0.1", "url": "https://top/u.zip", "signature": "top-sig",
                       "platforms": {"windows-x86_64": {"url": "https://win/u.zip", "signature": "w"},
                                     "linux-x86_64": {"url": "https://good/u.zip", "signature": "good-sig"}}})",
                   nullptr},
        SelectCase{"PlatformMissingDespiteTopLevel",
                   R"({"version": "1.0.1", "url": "https://good/u.zip", "signature": "good-sig",
                       "platforms": {"windows-x86_64": {"url": "https://win/u.zip", "signature": "w"}}})",
                   "the platform `linux-x86_64` was not found on the response `platforms` object"},
        SelectCase{"MissingUrl", R"({"version": "1.0.1", "signature": "good-sig"})",
                   "the `url` field was not set on the updater response"},
        SelectCase{"MissingSignature", R"({"version": "1.0.1", "url": "https://good/u.zip"})",
                   "the `signature` field was not set on the updater response"},
        SelectCase{"MissingUrlInEntry",
                   R"({"version": "1.0.1", "url": "https://good/u.zip",
                       "platforms": {"linux-x86_64": {"signature": "good-sig"}}})",
                   "the `url` field was not set on the updater response"},
        SelectCase{"MissingSignatureInEntry",
                   R"({"version": "1.0.1", "signature": "good-sig",
                       "platforms": {"linux-x86_64": {"url": "https://good/u.zip"}}})",
                   "the `signature` field was not set on the updater response"},
        SelectCase{"EntryNotAnObject", R"({"version": "1.0.1", "platforms": {"linux-x86_64": "https://good/u.zip"}})",
                   "invalid type for `linux-x86_64`: expected an object"},
        SelectCase{"UrlNotAString", R"({"version": "1.0.1", "url": ["https://good/u.zip"], "signature": "good-sig"})",
                   "invalid type for `url`: expected a string"},
        SelectCase{"ElevatedTaskNotABoolean",
                   R"({"version": "1.0.1", "url": "https://good/u.zip", "signature": "good-sig",
                       "with_elevated_task": "yes"})",
                   "invalid type for `with_elevated_task`: expected a boolean"}),
    [](const testing::TestParamInfo<SelectCase>& test) { return std::string(test.param.name); });

TEST(UpdateSelectFlag, ElevatedTaskFalseWhenAbsent)
{
    auto absent = parse_manifest(R"({"version": "1.0.1", "url": "u", "signature": "s"})");
    auto set = parse_manifest(R"({"version": "1.0.1", "platforms": {"k": {"url": "u", "signature": "s",
                                  "with_elevated_task": true}}})");
    ASSERT_TRUE(absent && set);
    EXPECT_FALSE(select_download(*absent, "k")->with_elevated_task);
    EXPECT_TRUE(select_download(*set, "k")->with_elevated_task);
}

// -- request URL ------------------------------------------------------------------------

TEST(UpdateRequestUrl, FillsEveryPlaceholder)
{
    EXPECT_EQ(request_url("https://www.q.example/qv.json", "1.0.0", "linux", "x86_64"), "https://www.q.example/qv.json");
    EXPECT_EQ(request_url("https://q.example/{{target}}/{{arch}}/{{current_version}}?t={{target}}", "1.0.0", "linux",
                          "x86_64"),
              "https://q.example/linux/x86_64/1.0.0?t=linux");
    // A value is not read again as a placeholder; an unknown or broken one stays as written.
    EXPECT_EQ(request_url("/{{target}}{{arch}}/{{other}}/{{arch", "{{arch}}", "{{arch}}", "x"), "/{{arch}}x/{{other}}/{{arch");
}

} // namespace
