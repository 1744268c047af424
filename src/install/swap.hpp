#pragma once

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "install/journal.hpp"
#include "os/tree_writer.hpp"

// The per-file swap of a staged install: each path of the journal moved between the
// install folder and the staging folder ("files/<path>" staged, "backup/<path>" the old
// entry), by renames on one file system. Where a path stands is read off the files, so
// either direction may start from wherever an interrupted one stopped.
namespace qv::install {

// Told each step as it passes: test builds end the process there.
using StepHook = std::function<void(std::string_view step)>;

struct SwapFailure {
    std::string path;        // below the install folder; empty for a flush that failed
    std::error_code system;
    bool in_use = false;     // another program holds the file (os::is_in_use)
    bool journal = false;    // the journal could not be written
};

class Swap {
public:
    Swap(os::TreeWriter& install, os::TreeWriter& staging, const Journal& journal, const StepHook& on_step)
        : m_install(install), m_staging(staging), m_journal(journal), m_on_step(on_step)
    {
    }

    // Every path to its new place, then the release's folders made; the folders touched
    // flushed. Steps "swap:<n>" after the n-th rename.
    std::expected<void, SwapFailure> forward();

    // Every path back to its old place and the new release's empty folders removed; the
    // folders touched flushed. Steps "undo:<n>" after the n-th rename.
    std::expected<void, SwapFailure> back();

    // After the journal says done: folders that removed paths left empty, and that the
    // new release does not name, are removed. What cannot go stays.
    void prune();

    // Whether either direction has moved or removed anything in the install folder yet.
    bool changed_install() const { return m_changed_install; }

private:
    enum class Tree { Install, Staging };

    std::expected<os::EntryStatus, SwapFailure> status(Tree, const std::vector<std::string>& names,
                                                      const std::string& path) const;
    std::expected<void, SwapFailure> move(Tree from, const std::vector<std::string>& from_names, Tree to,
                                          const std::vector<std::string>& to_names, const std::string& path,
                                          std::string_view step);
    void touched(Tree, const std::vector<std::string>& names, std::size_t depth);
    // Moves the path's backup, when it has one, back into the install folder.
    std::expected<void, SwapFailure> restore(const std::vector<std::string>& names, const std::string& path);
    std::expected<void, SwapFailure> flush();
    os::TreeWriter& writer(Tree tree) { return tree == Tree::Install ? m_install : m_staging; }
    const os::TreeWriter& writer(Tree tree) const { return tree == Tree::Install ? m_install : m_staging; }

    os::TreeWriter& m_install;
    os::TreeWriter& m_staging;
    const Journal& m_journal;
    const StepHook& m_on_step;
    unsigned m_renames = 0;
    bool m_changed_install = false;
    // Folders whose entries changed, by their paths ("" the top), for the flush.
    std::set<std::string> m_touched_install;
    std::set<std::string> m_touched_staging;
};

} // namespace qv::install
