// The Windows main loop: work posted from other threads runs on the loop's thread, in
// the order each thread posted it, also when posted before the loop started; quit()
// from another thread ends run() with its code; timers repeat until cancelled.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <windows.h>

#include "shell/main_loop.hpp"

using namespace qv;

namespace {

TEST(MainLoopWin32, PostedWorkRunsInOrderOnTheLoopThread)
{
    const DWORD loop_thread = ::GetCurrentThreadId();
    std::map<int, std::vector<int>> seen; // touched on the loop thread only
    std::atomic<int> off_thread = 0;
    constexpr int threads = 4;
    constexpr int per_thread = 2000;

    main_loop::post([&] { seen[-1].push_back(0); }); // before the loop exists
    ASSERT_TRUE(main_loop::init());

    std::vector<std::thread> workers;
    std::atomic<int> finished = 0;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                main_loop::post([&, t, i] {
                    if (::GetCurrentThreadId() != loop_thread)
                        ++off_thread;
                    seen[t].push_back(i);
                });
            }
            // The last worker ends the loop from its own thread; what was posted before
            // still runs first.
            if (++finished == threads)
                main_loop::quit(7);
        });
    }
    int code = main_loop::run();
    for (auto& worker : workers)
        worker.join();

    EXPECT_EQ(code, 7);
    EXPECT_EQ(off_thread, 0);
    EXPECT_EQ(seen[-1].size(), 1u);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(per_thread)) << t;
        for (std::size_t i = 0; i < seen[t].size(); ++i)
            ASSERT_EQ(seen[t][i], static_cast<int>(i)) << t;
    }
}

// A repeating timer ticks on the loop thread until it is cancelled, also from its own tick.
TEST(MainLoopWin32, TimerRepeatsUntilCancelled)
{
    ASSERT_TRUE(main_loop::init());
    const DWORD loop_thread = ::GetCurrentThreadId();
    int ticks = 0;
    bool off_thread = false;
    main_loop::Timer timer;
    timer = main_loop::every(std::chrono::milliseconds(10), [&] {
        off_thread = off_thread || ::GetCurrentThreadId() != loop_thread;
        if (++ticks == 3)
            timer.cancel();
    });
    ASSERT_TRUE(timer.is_active());
    int seen_later = -1;
    main_loop::Timer watch = main_loop::every(std::chrono::milliseconds(300), [&] {
        seen_later = ticks;
        main_loop::quit(0);
    });
    EXPECT_EQ(main_loop::run(), 0);
    EXPECT_FALSE(off_thread);
    EXPECT_FALSE(timer.is_active());
    EXPECT_EQ(seen_later, 3);
    EXPECT_EQ(ticks, 3);
}

} // namespace
