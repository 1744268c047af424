#include <atomic>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/delivery.hpp"

using namespace qv;

namespace {

// A stand-in main loop: posted functions run when the test pumps.
struct Loop {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> queue;

    void post(std::function<void()> fn)
    {
        {
            std::scoped_lock lock(mutex);
            queue.push_back(std::move(fn));
        }
        posted.notify_one();
    }
    bool run_one(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(mutex);
        if (!posted.wait_for(lock, wait, [&] { return !queue.empty(); }))
            return false;
        auto fn = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        fn();
        return true;
    }
};

std::vector<int> items_of(const std::string& script)
{
    const std::string prefix = "window.__qv.deliver(";
    EXPECT_EQ(script.rfind(prefix, 0), 0u);
    auto array = nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    return array.get<std::vector<int>>();
}

TEST(Delivery, KeepsOrderAndBoundsWhatAFastSenderQueues)
{
    Loop loop;
    std::vector<int> delivered;
    std::size_t largest_batch = 0;
    std::atomic<int> pushed{0};
    int worst_backlog = 0;
    DeliveryQueue queue(
        [&](std::function<void()> fn) { loop.post(std::move(fn)); },
        [&](std::string script, std::function<void()> done) {
            auto batch = items_of(script);
            largest_batch = std::max(largest_batch, batch.size());
            delivered.insert(delivered.end(), batch.begin(), batch.end());
            worst_backlog = std::max(worst_backlog, pushed.load() - static_cast<int>(delivered.size()));
            loop.post(std::move(done)); // the page has run the script
        },
        DeliveryQueue::Limits{64, 1 << 20});

    constexpr int total = 20000;
    std::thread sender([&] {
        for (int i = 0; i < total; ++i) {
            queue.push(std::to_string(i));
            ++pushed;
        }
    });
    while (delivered.size() < total)
        ASSERT_TRUE(loop.run_one(std::chrono::seconds(10))) << "delivery stalled at " << delivered.size();
    sender.join();

    ASSERT_EQ(delivered.size(), std::size_t(total));
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(delivered[std::size_t(i)], i);
    EXPECT_GT(largest_batch, 1u) << "items should travel in batches";
    EXPECT_LE(largest_batch, 64u);
    // The sender may run at most one full queue (plus the item it is pushing) ahead.
    EXPECT_LE(worst_backlog, 64 + 1);
}

TEST(Delivery, SplitsBatchesByBytes)
{
    // Nine items of 4 bytes; a batch of n items takes 4n bytes and n - 1 commas.
    struct Case {
        std::size_t limit;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {8, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {9, {2, 2, 2, 2, 1}}, // "1000,1000" fills the limit exactly
        {10, {2, 2, 2, 2, 1}},
        {14, {3, 3, 3}}, // exactly again
        {1, {1, 1, 1, 1, 1, 1, 1, 1, 1}}, // an item larger than the limit still goes, alone
    };
    for (const auto& c : cases) {
        Loop loop;
        std::vector<std::size_t> sizes;
        DeliveryQueue queue([&](std::function<void()> fn) { loop.post(std::move(fn)); },
                            [&](std::string script, std::function<void()> done) {
                                sizes.push_back(items_of(script).size());
                                loop.post(std::move(done));
                            },
                            DeliveryQueue::Limits{1000, c.limit});
        for (int i = 0; i < 9; ++i)
            queue.push("1000");
        while (loop.run_one(std::chrono::milliseconds(50))) {
        }
        EXPECT_EQ(sizes, c.sizes) << "limit " << c.limit;
    }
}

} // namespace
