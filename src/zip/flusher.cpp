#include "zip/flusher.hpp"

#include <utility>

#include "os/file.hpp"

namespace qv::zip {
namespace {

// Flushes that wait together are served together (one journal commit, one cache flush of
// the disk), so a few at a time cost little more than one; the threads mostly wait.
constexpr unsigned flush_threads = 4;
// Files written but not yet flushed and closed: a quarter of the usual soft limit of
// descriptors. They are flushed in batches of half of it, not each as it is written: a
// folder block or an inode block that a flush writes then serves the many files written
// before it (a third less processor time for thousands of small files, measured).
constexpr std::size_t max_open = 256;

} // namespace

Flusher::~Flusher()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_ready.notify_all();
    for (auto& thread : m_threads)
        thread.join();
}

void Flusher::start()
{
    m_started = true;
    try {
        for (unsigned i = 0; i < flush_threads; ++i)
            m_threads.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Without threads the caller flushes each file itself; with fewer, they share.
    }
}

void Flusher::add_file(os::Handle file, const std::filesystem::path& path)
{
    if (!m_started)
        start();
    push(Job{std::move(file), path});
}

void Flusher::push(Job job)
{
    if (m_threads.empty()) {
        run(job);
        return;
    }
    {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [this] { return m_open < max_open; });
        ++m_open;
        m_jobs.push_back(std::move(job));
        if (m_jobs.size() < max_open / 2)
            return;
        m_draining = true;
    }
    m_ready.notify_all();
}

bool Flusher::failed() const
{
    std::lock_guard lock(m_mutex);
    return m_failure.has_value();
}

void Flusher::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_closing || (m_draining && !m_jobs.empty()); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            if (m_jobs.empty())
                m_draining = false;
        }
        run(job);
        {
            std::lock_guard lock(m_mutex);
            --m_open;
        }
        m_room.notify_one();
    }
}

void Flusher::run(Job& job)
{
    std::error_code error;
    if (job.file.is_open()) {
        if (auto synced = os::sync(job.file.get()); !synced)
            error = synced.error();
        // A write can still fail at the close (a full disk on a network file system).
        if (auto closed = job.file.close(); closed && !error)
            error = closed;
    } else if (auto synced = os::sync_folder(job.path); !synced) {
        if (!job.may_be_denied || synced.error() != std::errc::permission_denied)
            error = synced.error();
    }
    if (!error)
        return;
    std::lock_guard lock(m_mutex);
    if (!m_failure)
        m_failure = Failure{std::move(job.path), error};
}

std::expected<void, Flusher::Failure> Flusher::finish(const std::vector<std::filesystem::path>& folders,
                                                      const std::filesystem::path& outer)
{
    // Without files there are no threads: the folders are flushed here.
    for (const auto& folder : folders)
        push(Job{os::Handle(), folder});
    push(Job{os::Handle(), outer, true});
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_ready.notify_all();
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
    if (m_failure)
        return std::unexpected(std::move(*m_failure));
    return {};
}

} // namespace qv::zip
