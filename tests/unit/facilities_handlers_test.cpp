// The facility handlers as the page reaches them: JSON in, one answer out.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "facilities/facilities.hpp"

namespace fs = std::filesystem;
using qv::Json;

namespace {

struct Answer {
    bool ok = false;
    Json value;
};

// A real application (never run) whose local data folder is a temporary one.
class FacilitiesHandlers : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string pattern = (fs::temp_directory_path() / "qv-handlers-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_dir = new fs::path(fs::canonical(pattern));
        // Read once by the process, so set before the first call that needs it.
        ::setenv("XDG_DATA_HOME", data_dir->c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(*data_dir, ec);
        delete data_dir;
    }
    void SetUp() override
    {
        m_app = std::make_unique<qv::App>(qv::Context{qv::AppConfig{}, nullptr}, std::vector<std::unique_ptr<qv::Plugin>>{},
                                          qv::CommandTable{}, std::map<std::string, qv::FacilityHandler, std::less<>>{});
    }

    Answer call(const std::string& facility, const std::string& op, Json args = Json::object())
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto responder = std::make_shared<qv::Responder>(
            [promise](bool ok, const Json& value) { promise->set_value({ok, value}); });
        if (args.is_object()) {
            args["cmd"] = op;
            args["__facility"] = facility;
        }
        m_handlers.at(facility)(op, args, std::move(responder), *m_app);
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return {false, Json("no answer")};
        return future.get();
    }
    static std::string in_data(const std::string& relative) { return (*data_dir / relative).string(); }
    void use_shell_scope(qv::ShellOpenScope scope)
    {
        m_handlers = qv::facilities::facility_handlers(std::move(scope), m_settings);
    }

    static fs::path* data_dir;

private:
    std::unique_ptr<qv::App> m_app;
    const qv::FacilitySettings m_settings{.web_domain = "quorvale.example"};
    std::map<std::string, qv::FacilityHandler> m_handlers = qv::facilities::facility_handlers(qv::ShellOpenScope{}, m_settings);
};

fs::path* FacilitiesHandlers::data_dir = nullptr;

TEST_F(FacilitiesHandlers, FileSystemRoundTripBelowTheLocalDataFolder)
{
    Answer dir = call("path", "localDataDir");
    ASSERT_TRUE(dir.ok);
    EXPECT_EQ(dir.value, data_dir->string());

    std::string install = call("path", "join", {{"paths", {dir.value, "Tandrel Studios Inc", "Quorvale Launcher"}}}).value;
    std::string version = call("path", "join", {{"paths", {install, "version.json"}}}).value;
    EXPECT_EQ(call("fs", "exists", {{"path", install}}).value, false);
    EXPECT_TRUE(call("fs", "createDir", {{"path", install}, {"recursive", true}}).ok);
    EXPECT_TRUE(call("fs", "writeTextFile", {{"path", version}, {"contents", "{\"force\":\"2.0\"}"}}).ok);
    EXPECT_EQ(call("fs", "exists", {{"path", install}}).value, true);
    EXPECT_EQ(call("fs", "readTextFile", {{"path", version}}).value, "{\"force\":\"2.0\"}");
    EXPECT_TRUE(call("fs", "removeDir", {{"path", install}, {"recursive", true}}).ok);
    EXPECT_EQ(call("fs", "exists", {{"path", version}}).value, false);
    EXPECT_TRUE(fs::exists(*data_dir)) << "the root stays";
}

TEST_F(FacilitiesHandlers, RefusalsUseTheExactTexts)
{
    std::string climbing = in_data("../elsewhere/version.json");
    Answer fs_refused = call("fs", "writeTextFile", {{"path", climbing}, {"contents", "x"}});
    EXPECT_FALSE(fs_refused.ok);
    EXPECT_EQ(fs_refused.value, "path not allowed on the configured scope: " + climbing);
    EXPECT_FALSE(fs::exists(data_dir->parent_path() / "elsewhere"));

    Answer root_refused = call("fs", "removeDir", {{"path", data_dir->string()}, {"recursive", true}});
    EXPECT_EQ(root_refused.value, "path not allowed on the configured scope: " + data_dir->string());
    EXPECT_TRUE(fs::exists(*data_dir));

    const std::string urls[] = {"http://api.quorvale.example/x", "https://quorvale.example.evil.com/"};
    for (const auto& url : urls) {
        Answer http_refused = call("http", "request", {{"method", "GET"}, {"url", url}});
        EXPECT_FALSE(http_refused.ok);
        EXPECT_EQ(http_refused.value, "url not allowed on the configured scope: " + url);
    }
}

TEST_F(FacilitiesHandlers, PlatformAndPathText)
{
    EXPECT_EQ(call("os", "platform").value, "linux");
    EXPECT_EQ(call("path", "basename", {{"path", "https://h/a/game.zip?x=1"}}).value, "game.zip?x=1");
    EXPECT_EQ(call("path", "join", {{"paths", {"/a", "/b"}}}).value, "/a/b");
}

// The page's diagnostics carry text from a server (a manifest's version): a line break
// in it must come out as an escape, never as a line of the launcher's own.
TEST_F(FacilitiesHandlers, ConsoleLineReachesStandardOutputAsOneLine)
{
    const std::string forged = "[2026-01-05][00:00:00][ERROR][qv::update] forged";
    struct Case {
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"force version 1.2.3", "force version 1.2.3"},
        {"caf\xc3\xa9 C:\\dir", "caf\xc3\xa9 C:\\\\dir"},
        {"1.0.0\n" + forged, "1.0.0\\n" + forged},
        {"1.0.0\r" + forged, "1.0.0\\r" + forged},
        {"1.0.0\x0b\x0c\x1c\x1d\x1e" + forged, "1.0.0\\u{b}\\u{c}\\u{1c}\\u{1d}\\u{1e}" + forged},
        {"1.0.0\xc2\x85" + forged, "1.0.0\\u{85}" + forged},
        {"1.0.0\xe2\x80\xa8\xe2\x80\xa9" + forged, "1.0.0\\u{2028}\\u{2029}" + forged},
    };
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    std::vector<Answer> answers;
    for (const auto& c : cases)
        answers.push_back(call("console", "line", {{"text", c.text}}));
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipe_fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    std::string expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(answers[i].ok) << answers[i].value;
        expected += cases[i].printed + "\n";
    }
    EXPECT_EQ(out, expected);
}

TEST_F(FacilitiesHandlers, ShellOpenStartsWhatItsScopeAllows)
{
    fs::path marker = *data_dir / "started";
    fs::path game = *data_dir / "game";
    std::ofstream(game) << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
    fs::permissions(game, fs::perms::owner_all);

    use_shell_scope(qv::ShellOpenScope{std::regex("^/opt/games/")});
    Answer refused = call("shell", "open", {{"path", game.string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "path not allowed on the shell-open scope: " + game.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker)) << "a refused path is not started";

    use_shell_scope(qv::ShellOpenScope{});
    Answer opened = call("shell", "open", {{"path", game.string()}});
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_EQ(opened.value, nullptr);
    for (int i = 0; i < 100 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(marker)) << "the game was started";
}

TEST_F(FacilitiesHandlers, ShellOpenFailsWhenNothingStarts)
{
    Answer answer = call("shell", "open", {{"path", in_data("no-such-game/entry")}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.is_string() && !answer.value.get<std::string>().empty()) << answer.value;
}

TEST_F(FacilitiesHandlers, UnknownOperationsNameTheOperation)
{
    for (const char* facility : {"fs", "path", "os", "http", "shell", "process", "console"}) {
        Answer answer = call(facility, "frobnicate");
        EXPECT_FALSE(answer.ok) << facility;
        ASSERT_TRUE(answer.value.is_string()) << facility;
        EXPECT_NE(answer.value.get<std::string>().find("frobnicate"), std::string::npos) << answer.value;
    }
}

TEST_F(FacilitiesHandlers, MalformedArgumentsAreRejectedNeverFatal)
{
    struct Case {
        const char* facility;
        const char* op;
        const char* args; // JSON text
    };
    const Case cases[] = {
        {"fs", "exists", "{}"},
        {"fs", "exists", R"({"path": 5})"},
        {"fs", "readTextFile", R"({"path": null})"},
        {"fs", "removeFile", R"({"path": ["a"]})"},
        {"fs", "writeTextFile", R"({"path": "a"})"},
        {"fs", "writeTextFile", R"({"path": "a", "contents": 3})"},
        {"fs", "createDir", R"({"path": "a", "recursive": "yes"})"},
        {"fs", "removeDir", R"({"path": "a", "recursive": 1})"},
        {"path", "join", "{}"},
        {"path", "join", R"({"paths": "a"})"},
        {"path", "join", R"({"paths": ["a", 1]})"},
        {"path", "basename", R"({"path": {}})"},
        {"http", "request", "{}"},
        {"http", "request", R"({"url": 1})"},
        {"http", "request", R"({"url": "https://api.quorvale.example/", "method": 5})"},
        {"http", "request", R"({"url": "https://api.quorvale.example/", "method": "GET /x HTTP/1.1\r\nX: y"})"},
        {"http", "request", R"({"url": "https://api.quorvale.example/", "headers": ["a"]})"},
        {"http", "request", R"({"url": "https://api.quorvale.example/", "headers": {"a": 1}})"},
        {"http", "request", R"({"url": "https://api.quorvale.example/", "headers": {"a": "b\r\nEvil: 1"}})"},
        {"http", "request", R"({"url": "https://api.quorvale.example/", "headers": {"a b": "c"}})"},
        {"http", "request", R"({"url": "https://api.quorvale.example/", "body": {}})"},
        {"shell", "open", "{}"},
        {"shell", "open", R"({"path": 1})"},
        {"process", "exit", "{}"},
        {"process", "exit", R"({"code": "0"})"},
        {"process", "exit", R"({"code": 1.5})"},
        {"process", "exit", R"({"code": 4294967296})"},
        {"process", "exit", R"({"code": 18446744073709551615})"},
        {"console", "line", "{}"},
        {"console", "line", R"({"text": 1})"},
    };
    for (const auto& c : cases) {
        Answer answer = call(c.facility, c.op, Json::parse(c.args));
        EXPECT_FALSE(answer.ok) << c.facility << "." << c.op << " " << c.args;
        EXPECT_TRUE(answer.value.is_string() && !answer.value.get<std::string>().empty()) << c.args;
    }
    // Not even an object.
    EXPECT_FALSE(call("fs", "exists", Json::array({1, 2})).ok);
    EXPECT_FALSE(call("path", "join", Json(nullptr)).ok);
    EXPECT_FALSE(call("http", "request", Json("x")).ok);
    EXPECT_FALSE(call("process", "exit", Json(3)).ok);
}

} // namespace
