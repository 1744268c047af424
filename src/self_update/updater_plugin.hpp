#pragma once

#include <memory>

#include "shell/app.hpp"
#include "self_update/updater.hpp"

namespace qv {

// The launcher's self-update, driven by the page through events: a check request
// runs a check as a task, and the install request that follows an offer runs the
// install as a task.
class UpdaterPlugin final : public Plugin {
public:
    // The deployment's settings: endpoint, key, comment rule and trust. The running
    // version, target and architecture are filled in here.
    explicit UpdaterPlugin(self_update::UpdaterSettings);
    ~UpdaterPlugin() override;

    std::string_view name() const override { return "updater"; }
    std::expected<SetupOutcome, std::string> setup(App&) override;
    void ready(App&) override;

    class Events;

private:
    self_update::UpdaterSettings m_settings;
    // Shared with the tasks, which may outlive the plug-in.
    std::shared_ptr<Events> m_events;
    std::shared_ptr<self_update::Updater> m_updater;
};

} // namespace qv
