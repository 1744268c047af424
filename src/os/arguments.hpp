#pragma once

#include <string>
#include <vector>

namespace qv::os {

// The program's command-line arguments as UTF-8, program path first. On Windows they
// come from the wide command line (main's `argv` is in the ANSI code page there).
std::vector<std::string> program_arguments(int argc, char** argv);

} // namespace qv::os
