#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "events/sink.hpp"

namespace qv {

// How often a long step may report its progress: often enough for a moving bar, rarely
// enough that the events cost nothing next to the work.
inline constexpr std::chrono::milliseconds progress_interval{100};

// Reports the progress of a long step as an event { "progress": fraction } at most once
// per interval, and once more at the end. Any thread.
class ProgressReporter {
public:
    ProgressReporter(EventSink& events, std::string_view event, std::uint64_t total)
        : m_events(events), m_event(event), m_total(total), m_last(Clock::now())
    {
    }

    // `bytes` more are done; emits when the interval has passed since the last event.
    void advance(std::uint64_t bytes)
    {
        m_done += bytes;
        auto now = Clock::now();
        if (now - m_last < progress_interval)
            return;
        m_last = now;
        emit(fraction());
    }

    // Everything is done: always emits 1.
    void finish() { emit(1.0); }

private:
    using Clock = std::chrono::steady_clock;

    // A file may grow while it is read; the bar never passes its end.
    double fraction() const
    {
        if (m_total == 0 || m_done >= m_total)
            return 1.0;
        return static_cast<double>(m_done) / static_cast<double>(m_total);
    }
    // A failed delivery does not stop the work: the page learns the outcome from the answer.
    void emit(double value) { m_events.emit(m_event, Json{{"progress", value}}); }

    EventSink& m_events;
    std::string_view m_event;
    std::uint64_t m_total;
    std::uint64_t m_done = 0;
    Clock::time_point m_last;
};

} // namespace qv
