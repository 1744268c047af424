#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "install/swap.hpp"
#include "install/journal.hpp"
#include "os/tree_writer.hpp"

// What install_update and recover_update share: the swap run from its journal to the
// end, and the recovery of an interrupted one.
namespace qv::install {

// The staged install's own log target, as the extraction has its own.
inline constexpr std::string_view log_target = "qv::install";

inline constexpr std::string_view in_use_text = "The game is in use and could not be updated";

// A failure: the text goes to the page, the operating system's cause only to the log.
std::unexpected<std::string> failure(std::string text, std::error_code error = {});

std::string quoted(const std::filesystem::path&);

// A folder as one spelling: "." and ".." resolved, no separator at the end.
std::filesystem::path folder_form(const std::filesystem::path&);
bool same_folder(const std::filesystem::path&, const std::filesystem::path&);

void step(const StepHook&, std::string_view name);

struct Folders {
    std::filesystem::path install;
    std::filesystem::path staging;
};

// The page's text for a swap that failed.
std::string swap_failure_text(const SwapFailure&, const Folders&);

enum class Outcome {
    Done,       // the journal says done and the folders left empty are gone
    RolledBack, // the old release is back whole and the journal says ready
    Whole,      // the old release is whole, but the journal cannot be made to say so
    Stuck,      // neither way could be finished: the journal still says swapping
};
struct SwapResult {
    Outcome outcome = Outcome::Done;
    SwapFailure why = {};
};

// The journal's paths swapped in, from wherever an earlier run left them, and the journal
// moved on; on a failure, swapped back to the old release and the journal back to ready.
SwapResult run_swap(Journal&, os::TreeWriter& install, os::TreeWriter& staging,
                    const std::filesystem::path& install_path, const StepHook&);

// SetAside: the install folder holds the old release whole, but its staging folder could not
// be finished, undone or removed; it was renamed (never followed through a link) to a
// name of its own beside it, and goes at a later recovery.
enum class Recovered { None, Discarded, Finished, RolledBack, SetAside };
struct Recovery {
    Recovered state = Recovered::None;
    std::string reason = {}; // for RolledBack and SetAside: what stopped the update
    // The release is in place, but what is left of its staging could not all be removed
    // (Windows: a game still running from a file the swap moved aside).
    std::optional<std::string> staging_left = {};
};

std::string_view state_name(Recovered);

// What recover_update does: folders set aside earlier removed where they can be, an
// interrupted swap finished or undone, the staging folder then removed but for the file
// `keep` names in it (none when empty).
std::expected<Recovery, std::string> recover(const Folders&, const StepHook&, const std::string& keep);

// The staging folder renamed out of the way, as recover does with one it cannot go on from.
std::expected<void, std::string> set_aside(const Folders&, const std::string& reason);

} // namespace qv::install
