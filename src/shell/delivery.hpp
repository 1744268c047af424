#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qv {

// Carries events and answers from any thread to the page, in the order they were sent.
//
// Items are queued and handed to the page in batches: one script per batch, and the
// next batch only once the page has run the previous one. A task that emits faster
// than the page can take waits while the queue is full, so memory stays bounded and the
// main loop keeps time to repaint.
class DeliveryQueue {
public:
    // Runs a function on the main loop.
    using Poster = std::function<void(std::function<void()>)>;
    // Runs a script in the page; calls `done` on the main loop when the page has run it.
    using Evaluator = std::function<void(std::string script, std::function<void()> done)>;

    struct Limits {
        std::size_t max_queued = 16384;         // items; a full queue makes workers wait
        std::size_t max_batch_bytes = 64 << 10; // bytes of items per script
    };

    DeliveryQueue(Poster, Evaluator, Limits);
    DeliveryQueue(Poster poster, Evaluator evaluator)
        : DeliveryQueue(std::move(poster), std::move(evaluator), Limits{})
    {
    }

    // `item` is one JSON value, as text. Never blocks on the main thread.
    void push(std::string item);

    // Builds the script that hands a batch to the page library.
    static std::string script_for(const std::deque<std::string>& items, std::size_t count);

private:
    void flush_on_main();

    Poster m_poster;
    Evaluator m_evaluator;
    Limits m_limits;
    std::thread::id m_main_thread;

    std::mutex m_mutex;
    std::condition_variable m_space;
    std::deque<std::string> m_items;
    bool m_flush_scheduled = false; // a flush is posted or a batch is in the page
};

} // namespace qv
