#include "shell/runtime.hpp"

namespace qv {

Runtime::Runtime(std::size_t max_threads)
    : m_max_threads(max_threads < 1 ? 1 : max_threads)
{
}

Runtime::~Runtime()
{
    {
        std::scoped_lock lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads)
        thread.join();
}

void Runtime::spawn(std::function<void()> task)
{
    std::unique_lock lock(m_mutex);
    m_tasks.push_back(std::move(task));
    if (m_idle < m_tasks.size() && m_threads.size() < m_max_threads)
        m_threads.emplace_back([this] { work(); });
    lock.unlock();
    m_wake.notify_one();
}

void Runtime::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        --m_idle;
        if (m_tasks.empty())
            return; // stopping, and nothing left to run
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

} // namespace qv
