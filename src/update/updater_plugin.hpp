#pragma once

#include <memory>

#include "shell/app.hpp"

namespace qv {

namespace update {
class Updater;
}

// The launcher's self-update, driven by the page through events: a check request
// runs a check as a task, and the install request that follows an offer runs the
// install as a task. Inactive when the configuration turns the updater off.
class UpdaterPlugin final : public Plugin {
public:
    UpdaterPlugin();
    ~UpdaterPlugin() override;

    std::string_view name() const override { return "updater"; }
    std::expected<SetupOutcome, std::string> setup(App&) override;

    class Events;

private:
    // Shared with the tasks, which may outlive the plug-in.
    std::shared_ptr<Events> m_events;
    std::shared_ptr<update::Updater> m_updater;
};

} // namespace qv
