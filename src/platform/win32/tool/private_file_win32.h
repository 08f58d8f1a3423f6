#pragma once
// The publisher's private key file: created new, never over anything, with an access list that
// lets nobody but the user who made it, and SYSTEM, open it.

#include <string>
#include <string_view>

#include "error.h"
#include "platform/win32/relocate_win32.h"

namespace updater::platform {

// The SID of the user this process runs as (TokenUser), as SDDL text ("S-1-5-21-...").
[[nodiscard]] Result<std::string> currentUserSid();

// The private key file's security descriptor as SDDL: owned by the current user; a protected
// access list (nothing inherited from the folder) of full control to that user and to SYSTEM,
// nothing for anyone else, Administrators included.
[[nodiscard]] Result<std::string> privateFileAccess();
// That descriptor in its binary form; the error is the system's.
[[nodiscard]] Result<LocalMemory> privateFileDescriptor();

// Creates the file at `path` (CREATE_NEW: anything standing there, a link included, makes it
// fail with ERROR_FILE_EXISTS) with that descriptor, writes `bytes` and flushes them.
[[nodiscard]] Status createPrivateFile(std::string_view path, std::string_view bytes);

} // namespace updater::platform
