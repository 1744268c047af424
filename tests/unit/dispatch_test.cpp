#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "app/config.hpp"
#include "app/host_commands.hpp"
#include "shell/dispatch.hpp"
#include "support/case_names.hpp"

using namespace qv;

namespace {

struct Recorder final : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
    bool emit(std::string_view event, const Json& payload) override
    {
        std::scoped_lock lock(mutex);
        events.emplace_back(std::string(event), payload);
        return true;
    }
};

struct Answer {
    bool ok;
    Json value;
    std::thread::id thread;
};

Answer call(const CommandTable& table, const std::string& name, Json args,
            std::shared_ptr<Recorder> events = std::make_shared<Recorder>())
{
    Runtime runtime;
    std::promise<Answer> answered;
    auto responder = std::make_shared<Responder>([&](bool ok, const Json& value) {
        answered.set_value({ok, value, std::this_thread::get_id()});
    });
    table.serve(name, std::move(args), events, std::move(responder), runtime);
    return answered.get_future().get();
}

struct DecodeCase {
    const char* command;
    const char* args;
    const char* error;
};

class DispatchTexts : public testing::TestWithParam<DecodeCase> { };

TEST_P(DispatchTexts, RejectsWithTheExactText)
{
    auto table = host_commands(product_settings());
    auto answer = call(table, GetParam().command, Json::parse(GetParam().args));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DispatchTexts,
    testing::Values(
        DecodeCase{"Greet", R"({"path":"x"})", "command Greet not found"},
        DecodeCase{"download_file", R"({"url":"http://x/"})",
                   "invalid args `path` for command `download_file`: command download_file missing required key path"},
        DecodeCase{"greet", R"({"path":null})",
                   "invalid args `path` for command `greet`: [json.exception.type_error.302] type must be string, but is null"},
        // Keys are decoded in order: a bad `path` is reported even though `desc` is missing too.
        DecodeCase{"extract_file", R"({"path":7})",
                   "invalid args `path` for command `extract_file`: [json.exception.type_error.302] type must be string, but is number"},
        DecodeCase{"extract_file", R"({"path":"a.zip","desc":{}})",
                   "invalid args `desc` for command `extract_file`: [json.exception.type_error.302] type must be string, but is object"},
        DecodeCase{"hash_sha1", R"([])",
                   "invalid args `path` for command `hash_sha1`: command hash_sha1 missing required key path"}),
    qv::test::named_by([](const DecodeCase& c) { return std::string(c.command) + " " + c.args; }));

TEST(Dispatch, PassesEmptyStringsAndIgnoresExtraMembers)
{
    auto events = std::make_shared<Recorder>();
    auto answer = call(host_commands(product_settings()), "greet", Json{{"path", ""}, {"window", "main"}}, events);
    ASSERT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.is_null());
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events[0].first, "GREET");
    EXPECT_EQ(events->events[0].second, (Json{{"appPath", ""}}));
}

TEST(Dispatch, MainThreadCommandsRunInsideTheCallAndTasksDoNot)
{
    CommandTable table;
    table.add({"here", RunMode::MainThread, {}, [](const DecodedArgs&, EventSink&) { return CommandResult(Json(1)); }});
    table.add({"there", RunMode::Task, {}, [](const DecodedArgs&, EventSink&) { return CommandResult(Json(2)); }});
    EXPECT_EQ(call(table, "here", Json::object()).thread, std::this_thread::get_id());
    EXPECT_NE(call(table, "there", Json::object()).thread, std::this_thread::get_id());
}

TEST(Dispatch, TasksRunSideBySide)
{
    // Two tasks that each wait for the other would deadlock on a single worker.
    CommandTable table;
    auto first = std::make_shared<std::promise<void>>();
    auto second = std::make_shared<std::promise<void>>();
    table.add({"a", RunMode::Task, {}, [=](const DecodedArgs&, EventSink&) {
                   first->set_value();
                   second->get_future().wait();
                   return CommandResult(Json("a"));
               }});
    table.add({"b", RunMode::Task, {}, [=](const DecodedArgs&, EventSink&) {
                   first->get_future().wait();
                   second->set_value();
                   return CommandResult(Json("b"));
               }});
    Runtime runtime;
    std::promise<Json> a_done, b_done;
    table.serve("a", Json::object(), std::make_shared<Recorder>(),
                std::make_shared<Responder>([&](bool, const Json& v) { a_done.set_value(v); }), runtime);
    table.serve("b", Json::object(), std::make_shared<Recorder>(),
                std::make_shared<Responder>([&](bool, const Json& v) { b_done.set_value(v); }), runtime);
    EXPECT_EQ(a_done.get_future().get(), Json("a"));
    EXPECT_EQ(b_done.get_future().get(), Json("b"));
}

TEST(Dispatch, AResponderDroppedWithoutAnswerRejectsOnce)
{
    int calls = 0;
    bool ok = true;
    {
        Responder responder([&](bool answer_ok, const Json&) {
            ++calls;
            ok = answer_ok;
        });
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ok);

    calls = 0;
    {
        Responder responder([&](bool, const Json&) { ++calls; });
        responder.resolve(1);
        responder.reject("again");
    }
    EXPECT_EQ(calls, 1);
}

} // namespace
