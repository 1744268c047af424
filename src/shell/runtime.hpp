#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

// The async runtime: a pool of worker threads that runs tasks. It grows while every
// worker is busy, so a long download never keeps a short task waiting.
class Runtime {
public:
    explicit Runtime(std::size_t max_threads = 64);
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0;
    std::size_t m_max_threads;
    bool m_stopping = false;
};

} // namespace qv
