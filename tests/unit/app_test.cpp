// The application's way out, on the real main loop (needs a display) with a stand-in
// window. Built with AddressSanitizer: a use of freed memory at exit aborts the test.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/facilities.hpp"
#include "shell/app.hpp"
#include "shell/main_loop.hpp"

// GTK and the never-joined workers keep memory until the process ends; only uses of
// freed memory count here.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

namespace ml = qv::main_loop;
using namespace std::chrono_literals;

struct PageRecord {
    std::vector<std::string> scripts;
    int completed = 0;             // batches whose `done` the window called
    int scripts_while_closing = 0; // scripts handed to a window in its destructor
};

// Keeps every script in flight until it is destroyed, then completes them all, as the
// web view window does when it detaches its page. The page answers the first script by
// calling `exit` on the process facility, as the launch flow does when the game starts.
class HeldScriptsWindow final : public qv::Window {
public:
    HeldScriptsWindow(const qv::WindowConfig& config, qv::WindowCallbacks callbacks, PageRecord& record)
        : Window(config.label), m_callbacks(std::move(callbacks)), m_record(record)
    {
    }

    ~HeldScriptsWindow() override
    {
        m_closing = true;
        auto waiting = std::move(m_in_flight);
        m_in_flight.clear();
        for (auto& done : waiting) {
            ++m_record.completed;
            done();
        }
    }

private:
    void show_impl() override { }

    void evaluate_impl(std::string script, std::function<void()> done) override
    {
        if (m_closing) {
            ++m_record.scripts_while_closing;
            done();
            return;
        }
        m_record.scripts.push_back(std::move(script));
        m_in_flight.push_back(std::move(done));
        if (m_record.scripts.size() == 1) {
            ml::post([this] {
                m_callbacks.on_message(qv::own_origin,
                                       R"({"cmd":"exit","__facility":"process","code":7,"callback":1,"error":2})");
            });
        }
    }

    qv::WindowCallbacks m_callbacks;
    PageRecord& m_record;
    std::vector<std::function<void()>> m_in_flight;
    bool m_closing = false;
};

TEST(AppExit, ThePageExitsWhileABatchIsInFlight)
{
    if (auto ready = ml::init(); !ready)
        GTEST_SKIP() << "no display: " << ready.error();

    PageRecord record;
    qv::App* running = nullptr;
    qv::Context context{qv::AppConfig{}, nullptr};
    context.make_window = [&](const qv::WindowConfig& config, qv::WindowCallbacks callbacks)
        -> std::expected<std::unique_ptr<qv::Window>, std::string> {
        // Once the loop runs, a task reports progress to the page.
        ml::post([&] { running->emit_all("progress", qv::Json{{"done", 1}}); });
        return std::make_unique<HeldScriptsWindow>(config, std::move(callbacks), record);
    };
    qv::AppBuilder builder;
    qv::register_facilities(builder, {"quorvale.localhost"});
    auto app = builder.build(std::move(context));
    running = app.get();

    auto guard = ml::every(10s, [] { ml::quit(-1); });
    EXPECT_EQ(app->run(), 7) << "the page's exit did not end the loop";
    guard.cancel();
    ASSERT_EQ(record.scripts.size(), 1u);
    EXPECT_NE(record.scripts[0].find("\"progress\""), std::string::npos) << record.scripts[0];

    // The answer to `exit` waits behind the batch in flight; closing the window completes
    // that batch while the application goes.
    app.reset();
    EXPECT_EQ(record.completed, 1);
    EXPECT_EQ(record.scripts_while_closing, 0) << "a script was handed to a window being destroyed";
}

} // namespace
