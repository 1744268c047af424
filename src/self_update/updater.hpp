#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "events/sink.hpp"
#include "self_update/manifest.hpp"

// The launcher's own update: the signed update manifest asked for at start-up, the
// package downloaded and its minisign signature checked, the installer step run and the
// launcher ended (updater, manifest, minisign, http_get, unpack, installer_*). The
// plug-in ties it to the page's events. It may call shell (the plug-in only), zip, net,
// os and log; nothing of the game's own update lives here.
namespace qv::self_update {

// Whether the signed trusted comment must name the offered version. The minisign
// standard binds the comment to the signature but leaves its text to the signer; a
// standard signer writes "timestamp:... file:...", so the rule is a deployment's choice.
enum class VersionInComment { NotRequired, Required };

struct UpdaterSettings {
    std::string endpoint;        // may hold "{{current_version}}", "{{target}}", "{{arch}}"
    std::string public_key;      // the 152-character setting
    VersionInComment version_in_comment = VersionInComment::NotRequired;
    std::string current_version; // of the running launcher
    std::string target;
    std::string arch;
    std::filesystem::path temp_root;      // where the update is unpacked
    std::filesystem::path program;        // the running program; empty: ask the system
    std::chrono::milliseconds check_deadline{std::chrono::seconds(10)}; // tests shorten it
    // The record of the last install attempt (attempt.hpp); empty: none is kept.
    std::filesystem::path attempt_record;
};

// The fixed User-Agent of the update download.
inline constexpr std::string_view download_user_agent = "Quorvale-Launcher-Updater";
// The update is held in memory; a larger body fails the install.
inline constexpr std::uint64_t max_update_size = std::uint64_t{512} << 20;
// A manifest is a few hundred bytes; this much is surely not one.
inline constexpr std::size_t max_manifest_size = std::size_t{1} << 20;

// The check and the install, without the application around them: events go to
// `events`, and `end_process` is called once an installer has been started. Both block,
// so they run as tasks; any thread.
class Updater {
public:
    Updater(UpdaterSettings, EventSink& events, std::function<void()> end_process);

    // Asks for the manifest now, ahead of the page's first check, which then takes
    // this answer instead of waiting for its own request: the page's script starts
    // long after the process. Blocks; at most one runs, and not after a check began.
    void fetch_ahead();
    // Offers a newer version (and remembers it for one install) or reports "UPTODATE"
    // or "ERROR". A manifest that has not arrived by the check's deadline (counted from
    // the request, also from the one made ahead) ends the check as a 204 answer does:
    // "ERROR" with "No updates available", so the game is not held up by the updater.
    void check();
    // Installs the version the last check offered; does nothing when none is waiting.
    void install();
    // At start-up, before any check: settles the attempt an earlier run left pending.
    void settle_earlier_attempt();

private:
    struct Offer {
        std::string version;
        Download download;
    };

    // The manifest, or the status text for the page and, for a failed transfer, the
    // cause for the log.
    struct Fetched {
        std::expected<Manifest, std::string> manifest;
        std::string log_cause;
    };
    enum class Ahead { NotStarted, Running, Ready, Over };

    Fetched fetch_manifest(std::chrono::steady_clock::time_point deadline) const;
    Fetched take_manifest();
    void emit_status(std::string_view status, const std::string* error = nullptr);
    std::expected<bool, std::string> download_verify_install(const Offer&);

    UpdaterSettings m_settings;
    EventSink& m_events;
    std::function<void()> m_end_process;
    std::mutex m_mutex;
    std::optional<Offer> m_offer;
    std::condition_variable m_ahead_changed;
    Ahead m_ahead_state = Ahead::NotStarted;
    std::optional<Fetched> m_ahead;
    std::chrono::steady_clock::time_point m_ahead_time;
};

} // namespace qv::self_update
