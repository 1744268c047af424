#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "os/handle.hpp"
#include "shell/app.hpp"

namespace qv {

// Prepares the log file: its folder is created, an over-size file deleted, and the
// file opened for appending. `folder` and `file_name` are UTF-8.
std::expected<os::Handle, std::string> open_log_file(const std::string& folder, const std::string& file_name,
                                                     std::uint64_t max_size);

// Writes every record to standard output and to "<name>.log" in
// "<local data>/<bundle identifier>/logs".
class LogPlugin final : public Plugin {
public:
    // At start-up a larger file is deleted; during a run, one past 1 MiB is kept as
    // "<name>.log.old" and a new one begun.
    static constexpr std::uint64_t max_file_size = 40'000;
    static constexpr std::uint64_t max_run_size = 1 << 20;

    ~LogPlugin() override;
    std::string_view name() const override { return "log"; }
    std::expected<SetupOutcome, std::string> setup(App&) override;
    // "log": { level, message, location?, file?, line?, keyValues? }
    void handle(const std::string& command, const Json& args, std::shared_ptr<Responder>) override;

private:
    bool m_set_up = false;
};

} // namespace qv
