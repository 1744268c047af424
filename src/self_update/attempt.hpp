#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

// What the launcher remembers of its last update attempt, across the restart an
// installer makes: a failed install of a version is not tried again before a wait
// (an hour, then a day), so a package that cannot install never keeps the player from
// the game. One small JSON file in the launcher's own data folder, replaced atomically.
namespace qv::self_update {

using Clock = std::chrono::system_clock;

struct Attempt {
    std::string version;
    // An installer was started and this process ended: whether it worked is known only
    // at the next start, from the version that runs then.
    bool pending = false;
    int failures = 0;                 // failed installs of this version in a row
    std::optional<long> exit_code;    // the installer's, when it reported one
    std::string cause;                // an in-process failure's text
    Clock::time_point failed_at{};
    Clock::time_point retry_after{};
};

// The wait after the n-th failure of one version.
std::chrono::seconds retry_wait(int failures);

// Nothing when the file is missing or unreadable (an unreadable record holds nothing back).
std::optional<Attempt> read_attempt(const std::filesystem::path& file);
// Written beside, flushed and renamed over the file; the folder is created if needed.
bool write_attempt(const std::filesystem::path& file, const Attempt&);
void remove_attempt(const std::filesystem::path& file);

// The file the installer step writes its installer's exit code to, beside the record.
std::filesystem::path exit_code_file(const std::filesystem::path& record);

// At start-up: a pending attempt is over. The running version tells whether it worked;
// a failure is recorded with the exit code the installer step left, and the wait begins.
void settle_attempt(const std::filesystem::path& record, const std::string& running_version, Clock::time_point now);

// The failure that holds `version` back at `now`, if any. A clock set back before the
// failure ends the wait rather than prolonging it.
std::optional<Attempt> held_back(const std::filesystem::path& record, const std::string& version, Clock::time_point now);

// Before an installer that finishes after this process: the attempt is pending.
void record_started(const std::filesystem::path& record, const std::string& version);
// An install that failed in this process.
Attempt record_failure(const std::filesystem::path& record, const std::string& version, std::optional<long> exit_code,
                    const std::string& cause, Clock::time_point now);

} // namespace qv::self_update
