#pragma once

#include <string>

#include "os/folders.hpp"

// For Win32 implementation files and the Windows tests: the access list a private
// folder is made with.
namespace qv::os::win32 {

// Its security descriptor in SDDL: protected (nothing from the parent), full control for
// the process's user, and for FolderReaders::OwnerAndSystem read and execute for SYSTEM
// and BUILTIN\Administrators, each inherited by everything inside. Empty when the user
// cannot be read from the process's token.
std::wstring private_folder_descriptor(FolderReaders readers);

} // namespace qv::os::win32
