#include "os/arguments.hpp"

namespace qv::os {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

} // namespace qv::os
