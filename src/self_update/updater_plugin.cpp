#include "self_update/updater_plugin.hpp"

#include "os/entries.hpp"
#include "os/folders.hpp"
#include "os/path.hpp"
#include "shell/main_loop.hpp"
#include "self_update/events.hpp"
#include "self_update/installer.hpp"
#include "self_update/unpack.hpp"
#include "self_update/updater.hpp"

namespace qv {

// The updater's events go to every window.
class UpdaterPlugin::Events final : public EventSink {
public:
    explicit Events(App& app) : m_app(app) {}
    bool emit(std::string_view event, const Json& payload) override
    {
        m_app.emit_all(event, payload);
        return true;
    }

private:
    App& m_app;
};

UpdaterPlugin::UpdaterPlugin(self_update::UpdaterSettings settings) : m_settings(std::move(settings)) {}
UpdaterPlugin::~UpdaterPlugin() = default;

std::expected<SetupOutcome, std::string> UpdaterPlugin::setup(App& app)
{
    self_update::UpdaterSettings settings = m_settings;
    settings.current_version = app.context().config.package.version;
    settings.target = std::string(self_update::update_target());
    settings.arch = std::string(self_update::update_arch());
    m_events = std::make_shared<Events>(app);
    // App::exit belongs to the main loop.
    auto end_process = [&app] { main_loop::post([&app] { app.exit(0); }); };
    // Before this run's own update can make a folder: an earlier run's installer may have
    // left its unpack folder, and nothing else removes it.
    if (self_update::installer_leaves_folders()) {
        std::filesystem::path root = settings.temp_root;
        if (root.empty())
            root = os::temporary_folder().value_or(std::filesystem::path());
        if (!root.empty())
            self_update::remove_earlier_folders(root);
    }
    // A power cut between writing a new program and renaming it over this one leaves
    // the copy beside it.
    std::expected<std::filesystem::path, std::string> program = settings.program;
    if (settings.program.empty())
        program = self_update::running_program();
    if (program)
        self_update::remove_leftover_copies(*program);
    // The record of the last install attempt outlives the restart an installer makes.
    if (settings.attempt_record.empty()) {
        if (auto data = os::local_data_dir())
            settings.attempt_record
                = os::path_from_utf8(*data + "/" + app.context().config.bundle_identifier + "/self-update.json");
    }
    m_updater = std::make_shared<self_update::Updater>(std::move(settings), *m_events, end_process);
    m_updater->settle_earlier_attempt();

    app.on_page_event(std::string(self_update::events::check_request),
                      [&app, updater = m_updater, events = m_events](const Json&) {
                          app.runtime().spawn([updater, events] { updater->check(); });
                      });
    app.on_page_event(std::string(self_update::events::install_request),
                      [&app, updater = m_updater, events = m_events](const Json&) {
                          app.runtime().spawn([updater, events] { updater->install(); });
                      });
    return SetupOutcome::Continue;
}

void UpdaterPlugin::ready(App& app)
{
    // The page asks as soon as its script runs; the answer is on its way by then.
    app.runtime().spawn([updater = m_updater] { updater->fetch_ahead(); });
}

} // namespace qv
