#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/instance_channel.hpp"
#include "plugins/second_launch.hpp"
#include "shell/app.hpp"

namespace qv {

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
    // Says in the log which instance this is: the log opens after the lock is claimed.
    void ready(App&) override;

    // Gives up the instance (lock and channel), so a program started next is the one instance.
    void release();

    // Where the lock and the socket go, in place of the environment's runtime folder
    // and the local data folder (tests of the POSIX channel).
    void use_folders(std::optional<std::string> runtime_dir, std::string data_dir);

private:
    std::vector<std::string> m_args;
    SecondLaunchCallback m_callback;
    std::optional<instance_channel::Places> m_places;
    instance_channel::ChannelPtr m_channel;
    bool m_ordinary = false;
};

} // namespace qv
