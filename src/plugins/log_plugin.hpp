#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "shell/app.hpp"

namespace qv {

// Prepares the log file: its folder is created, an over-size file deleted, and the
// file opened for appending. Returns the descriptor.
std::expected<int, std::string> open_log_file(const std::string& folder, const std::string& file_name,
                                              std::uint64_t max_size);

// Writes every record to standard output and to "<name>.log" in
// "<local data>/<bundle identifier>/logs".
class LogPlugin final : public Plugin {
public:
    static constexpr std::uint64_t max_file_size = 40'000;

    ~LogPlugin() override;
    std::string_view name() const override { return "log"; }
    std::expected<SetupOutcome, std::string> setup(App&) override;
    // "log": { level, message, location?, file?, line?, keyValues? }
    void handle(const std::string& command, const Json& args, std::shared_ptr<Responder>) override;

private:
    int m_fd = -1;
};

} // namespace qv
