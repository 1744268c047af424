#include "shell/delivery.hpp"

namespace qv {

DeliveryQueue::DeliveryQueue(Poster poster, Evaluator evaluator, Limits limits)
    : m_poster(std::move(poster))
    , m_evaluator(std::move(evaluator))
    , m_limits(limits)
    , m_main_thread(std::this_thread::get_id())
{
}

void DeliveryQueue::push(std::string item)
{
    std::unique_lock lock(m_mutex);
    if (std::this_thread::get_id() != m_main_thread)
        m_space.wait(lock, [this] { return m_items.size() < m_limits.max_queued; });
    m_items.push_back(std::move(item));
    if (m_flush_scheduled)
        return;
    m_flush_scheduled = true;
    lock.unlock();
    m_poster([this] { flush_on_main(); });
}

std::string DeliveryQueue::script_for(const std::deque<std::string>& items, std::size_t count)
{
    std::string script = "window.__qv.deliver([";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0)
            script += ',';
        script += items[i];
    }
    script += "]);";
    return script;
}

void DeliveryQueue::flush_on_main()
{
    std::unique_lock lock(m_mutex);
    if (m_items.empty()) {
        m_flush_scheduled = false;
        return;
    }
    std::size_t count = 0;
    std::size_t bytes = 0;
    while (count < m_items.size() && (count == 0 || bytes + m_items[count].size() <= m_limits.max_batch_bytes)) {
        bytes += m_items[count].size() + 1;
        ++count;
    }
    std::string script = script_for(m_items, count);
    m_items.erase(m_items.begin(), m_items.begin() + static_cast<std::ptrdiff_t>(count));
    lock.unlock();
    m_space.notify_all();
    // The next batch goes out once the page has taken this one.
    m_evaluator(std::move(script), [this] { flush_on_main(); });
}

} // namespace qv
