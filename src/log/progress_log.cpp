#include "log/log.hpp"

namespace qv::log {

ProgressLog::ProgressLog(Level level, std::string_view target, Clock::duration gap)
    : m_level(level)
    , m_target(target)
    , m_gap(gap)
{
}

void ProgressLog::record(std::string message, Step step, Clock::time_point now)
{
    if (m_written_at && step == Step::Between && now - *m_written_at < m_gap) {
        m_held = std::move(message);
        return;
    }
    m_held.reset();
    m_written_at = now;
    write(m_level, m_target, message);
}

void ProgressLog::finish()
{
    if (!m_held)
        return;
    write(m_level, m_target, *m_held);
    m_held.reset();
}

} // namespace qv::log
