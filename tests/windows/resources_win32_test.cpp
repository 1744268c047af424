// The resources built into quorvale.exe, read back by Windows itself: the icon group,
// the version information and the manifest.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "os/path.hpp"

namespace {

const std::wstring launcher = qv::os::path_from_utf8(QV_LAUNCHER_EXE).native();

class Module {
public:
    Module() : m_module(::LoadLibraryExW(launcher.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~Module()
    {
        if (m_module)
            ::FreeLibrary(m_module);
    }
    HMODULE get() const { return m_module; }

    std::string resource(LPCWSTR type, LPCWSTR name) const
    {
        HRSRC found = ::FindResourceW(m_module, name, type);
        if (!found)
            return {};
        HGLOBAL loaded = ::LoadResource(m_module, found);
        auto* bytes = static_cast<const char*>(::LockResource(loaded));
        return bytes ? std::string(bytes, ::SizeofResource(m_module, found)) : std::string();
    }

private:
    HMODULE m_module;
};

// The size of one image of the group: its entry's byte, or for 0 (256 and more) the
// width in the header of the PNG the image is stored as.
int image_width(const Module& module, const std::string& group, std::size_t index)
{
    const auto* entry = reinterpret_cast<const unsigned char*>(group.data() + 6 + 14 * index);
    if (entry[0] != 0)
        return entry[0];
    int id = entry[12] | entry[13] << 8;
    std::string image = module.resource(MAKEINTRESOURCEW(3) /* RT_ICON */, MAKEINTRESOURCEW(id));
    if (image.size() < 24 || image.compare(1, 3, "PNG") != 0)
        return -1;
    const auto* width = reinterpret_cast<const unsigned char*>(image.data() + 16);
    return width[0] << 24 | width[1] << 16 | width[2] << 8 | width[3];
}

TEST(ResourcesWin32, IconGroupHoldsEachSizeWindowsAsksFor)
{
    Module module;
    ASSERT_TRUE(module.get());
    std::string group = module.resource(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, MAKEINTRESOURCEW(32512));
    // A header of three words, then 14 bytes per image: width and height first.
    ASSERT_GE(group.size(), 6u);
    std::size_t count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
    ASSERT_EQ(group.size(), 6u + 14u * count);
    std::vector<int> widths;
    for (std::size_t i = 0; i < count; ++i)
        widths.push_back(image_width(module, group, i));
    // The small and large icon at 100, 125, 150 and 200 % scale, and Explorer's largest.
    EXPECT_EQ(widths, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 256}));
    // The window loads it by the same number; each size comes out unscaled.
    for (int size : {16, 20, 24, 32, 40, 48, 64}) {
        HICON icon = static_cast<HICON>(::LoadImageW(module.get(), MAKEINTRESOURCEW(32512), IMAGE_ICON, size, size, 0));
        ASSERT_NE(icon, nullptr) << size;
        ICONINFO info{};
        BITMAP bitmap{};
        ASSERT_TRUE(::GetIconInfo(icon, &info));
        ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
        EXPECT_EQ(bitmap.bmWidth, size);
        ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);
        ::DestroyIcon(icon);
    }
}

std::wstring version_string(const std::vector<char>& info, const wchar_t* name)
{
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(info.data(), query.c_str(), &value, &length) || length == 0)
        return {};
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

std::vector<char> version_information(const std::wstring& program)
{
    DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), nullptr);
    std::vector<char> info(size);
    if (size == 0 || !::GetFileVersionInfoW(program.c_str(), 0, size, info.data()))
        return {};
    return info;
}

// The build's launcher version, as the test was compiled with it.
struct Version {
    unsigned major = 0, minor = 0, patch = 0;
};

Version build_version()
{
    Version v;
    EXPECT_EQ(std::sscanf(QV_LAUNCHER_VERSION, "%u.%u.%u", &v.major, &v.minor, &v.patch), 3) << QV_LAUNCHER_VERSION;
    return v;
}

std::wstring widened(const char* ascii)
{
    return std::wstring(ascii, ascii + std::strlen(ascii));
}

TEST(ResourcesWin32, VersionInformationNamesTheProductAndTheBuildsVersion)
{
    // Else the checks below could not tell the override from the project's version.
    ASSERT_STRNE(QV_LAUNCHER_VERSION, QV_PROJECT_VERSION) << "the test build is meant to override the version";
    std::vector<char> info = version_information(launcher);
    ASSERT_FALSE(info.empty());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    const Version v = build_version();
    EXPECT_EQ(fixed->dwFileVersionMS, v.major << 16 | v.minor);
    EXPECT_EQ(fixed->dwFileVersionLS, v.patch << 16);
    EXPECT_EQ(fixed->dwProductVersionMS, v.major << 16 | v.minor);
    EXPECT_EQ(fixed->dwProductVersionLS, v.patch << 16);
    EXPECT_EQ(version_string(info, L"FileDescription"), L"Quorvale");
    EXPECT_EQ(version_string(info, L"ProductName"), L"Quorvale");
    EXPECT_EQ(version_string(info, L"FileVersion"), widened(QV_LAUNCHER_VERSION));
    EXPECT_EQ(version_string(info, L"ProductVersion"), widened(QV_LAUNCHER_VERSION));
    EXPECT_EQ(version_string(info, L"CompanyName"), L"Tandrel Studios Inc");
    // The sign must arrive as U+00A9, not as the two bytes of its UTF-8 form.
    EXPECT_EQ(version_string(info, L"LegalCopyright"), L"\u00a9 2026 Tandrel Studios Inc");
}

TEST(ResourcesWin32, EachProgramNamesItsOwnFile)
{
    const struct {
        const char* path;
        const wchar_t* name;
    } programs[] = {{QV_LAUNCHER_EXE, L"quorvale.exe"}, {QV_PIPE_LAUNCHER_EXE, L"quorvale-pipe.exe"}};
    for (const auto& program : programs) {
        std::vector<char> info = version_information(qv::os::path_from_utf8(program.path).native());
        ASSERT_FALSE(info.empty()) << program.path;
        EXPECT_EQ(version_string(info, L"OriginalFilename"), program.name) << program.path;
    }
}

TEST(ResourcesWin32, ManifestAsksForWhatTheLauncherNeeds)
{
    Module module;
    std::string manifest = module.resource(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, MAKEINTRESOURCEW(1));
    for (const char* part : {R"(level="asInvoker")", R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
                             ">PerMonitorV2<", ">UTF-8</activeCodePage>",
                             R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true<)"})
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    // The assembly's own identity carries the build's version in four fields.
    const std::string identity = std::string(R"(name="TandrelStudios.Quorvale.Launcher" version=")") + QV_LAUNCHER_VERSION + R"(.0")";
    EXPECT_NE(manifest.find(identity), std::string::npos) << manifest;
}

} // namespace
