#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace qv {

// The copy-data tag of a second launch's message.
inline constexpr std::uint32_t second_launch_tag = 1542;

struct SecondLaunch {
    std::vector<std::string> args; // program path first
    std::string cwd;
};

// The message a second launch sends: working folder, then "|" and each argument, then NUL.
std::string encode_second_launch(const std::string& cwd, const std::vector<std::string>& args);
// Reads it back; bytes that are not UTF-8 become replacement characters.
SecondLaunch decode_second_launch(std::string_view data);

// "Quorvale, [\"a\", \"b\"], /home/me\n"
std::string second_launch_line(std::string_view package_name, const SecondLaunch&);

// Called in the first instance when another launch hands over.
using SecondLaunchCallback = std::function<void(App&, const SecondLaunch&)>;

// The callback the launcher uses: prints the line and emits "single-instance".
void announce_second_launch(App&, const SecondLaunch&);

class SingleInstancePlugin final : public Plugin {
public:
    SingleInstancePlugin(std::vector<std::string> args, SecondLaunchCallback);
    ~SingleInstancePlugin() override;

    std::string_view name() const override { return "single-instance"; }
    std::expected<SetupOutcome, std::string> setup(App&) override;

    // Gives up the instance (lock and socket), so a program started next is the one instance.
    void release();

    // Where the lock and the socket go, in place of the environment's runtime folder
    // and the local data folder (tests).
    void use_folders(std::optional<std::string> runtime_dir, std::string data_dir);

    struct State;

private:
    struct Folders {
        std::optional<std::string> runtime_dir;
        std::string data_dir;
    };

    std::vector<std::string> m_args;
    SecondLaunchCallback m_callback;
    std::optional<Folders> m_folders;
    std::unique_ptr<State> m_state;
};

} // namespace qv
