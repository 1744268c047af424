#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "os/handle.hpp"

// Makes written files and the folders that hold them durable without syncing the rest of
// their file system, which may hold gigabytes another program has yet to write.
namespace qv::zip {

class Flusher {
public:
    struct Failure {
        std::filesystem::path path; // the file or folder that could not be flushed
        std::error_code system;
    };

    Flusher() = default;
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;
    ~Flusher();

    // Takes a file that has been written, still open, and flushes and closes it in the
    // background, with others in a batch. Waits while `max_open` files are held, so
    // descriptors stay bounded.
    void add_file(os::Handle file, const std::filesystem::path& path);

    // True once a flush has failed: the writer may stop early.
    bool failed() const;

    // Flushes `folders`, and `outer` where this user may write to it (the folder that
    // holds the top one, whose name may be new), then waits for every file handed over;
    // the first failure.
    std::expected<void, Failure> finish(const std::vector<std::filesystem::path>& folders,
                                        const std::filesystem::path& outer);

private:
    struct Job {
        os::Handle file; // none for a folder
        std::filesystem::path path;
        bool may_be_denied = false;
    };

    void start();
    void work();
    void run(Job& job);
    void push(Job job);

    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_room;
    std::deque<Job> m_jobs;
    std::size_t m_open = 0; // files queued or being flushed
    bool m_closing = false;
    bool m_draining = false;
    std::optional<Failure> m_failure;
    std::vector<std::thread> m_threads;
    bool m_started = false;
};

} // namespace qv::zip
