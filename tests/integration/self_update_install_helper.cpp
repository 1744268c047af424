// Plays the running launcher for the install tests: checks, installs, and when the
// installer step has been started ends the way the launcher does, with exit code 0.
//
//   self_update_install_helper ENDPOINT PUBLIC_KEY PROGRAM TEMP_ROOT MARKER
//
// Before it ends it waits a moment and appends "old ended" to MARKER, so a test can see
// that the new program started only after this process had gone. Exit code 1: no
// installer was started (the events are on standard output).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "self_update/updater.hpp"

namespace {

class PrintingSink final : public qv::EventSink {
public:
    bool emit(std::string_view event, const qv::Json& payload) override
    {
        std::printf("%.*s %s\n", static_cast<int>(event.size()), event.data(), payload.dump().c_str());
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: self_update_install_helper ENDPOINT PUBLIC_KEY PROGRAM TEMP_ROOT MARKER\n");
        return 2;
    }
    qv::self_update::UpdaterSettings settings;
    settings.endpoint = argv[1];
    settings.public_key = argv[2];
    settings.current_version = "1.0.0";
    settings.target = "linux";
    settings.arch = "x86_64";
    settings.program = argv[3];
    settings.temp_root = argv[4];
    PrintingSink events;
    bool ended = false;
    qv::self_update::Updater updater(settings, events, [&] { ended = true; });
    updater.check();
    updater.install();
    std::fflush(stdout);
    if (!ended)
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(argv[5], std::ios::app) << "old ended\n";
    return 0;
}
