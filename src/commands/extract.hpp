#pragma once

#include "commands/command.hpp"
#include "commands/shell_scope.hpp"

namespace qv {

struct ExtractArgs {
    std::string path; // the ZIP archive, used unchanged
    std::string desc; // the destination folder, used unchanged; its parent must exist
};

// `extract_file`: unpacks the archive below `desc`, emitting "UNZIP_PROGRESS"
// { progress: fraction of the uncompressed bytes written } at most ten times a second and
// once at the end; once every file is on the disk (synced), emits "UNZIP_DONE"
// { appPath: path } and answers null. A failure answers an error text; what was written
// before it stays.
CommandResult extract_file(const ExtractArgs&, EventSink&);

struct OpenArgs {
    std::string path; // the path or URL to open
};

// `extract_file2`: checks `path` against the shell-open scope and hands it to
// the shell "open" operation (os::shell_open). Answers null once something has started.
CommandResult extract_file2(const OpenArgs&, const ShellOpenScope&);

} // namespace qv
