#pragma once
// The relocation of a helper started elevated from the install directory (platform/relocation.h):
// the protected folder, the copy, its start, and the hand-over of its process to the caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/win32/handle.h"
#include "platform/win32/win32.h"

namespace updater::platform {

// Memory the system gave with LocalAlloc (a security descriptor, an SDDL text): NULL means none.
struct LocalMemoryTraits {
    using Value = void*;
    static Value invalid() { return nullptr; }
    static void close(Value memory) { ::LocalFree(memory); }
};
using LocalMemory = UniqueHandle<LocalMemoryTraits>;

// The relocation folder's security descriptor, made from relocationFolderAccess. The error is
// ConvertStringSecurityDescriptorToSecurityDescriptorW's.
[[nodiscard]] Result<LocalMemory> relocationFolderDescriptor();
// The access list of a security descriptor as SDDL text (what a test compares).
[[nodiscard]] Result<std::string> accessListText(PSECURITY_DESCRIPTOR descriptor);

// Where relocation folders are made: the Temp folder of the Windows directory. Its place comes
// from the system (GetSystemWindowsDirectoryW), not from the environment, which the user who
// started the helper sets: %TEMP%, %ProgramData% and %SystemRoot% would all be theirs to point
// elsewhere.
[[nodiscard]] Result<std::string> relocationParent();

// Makes a fresh folder under `parent` with the relocation folder's descriptor, never one that
// was there: its path. The error is CreateDirectoryW's, or "no fresh relocation folder".
[[nodiscard]] Result<std::string> makeRelocationFolder(std::string_view parent);

// Removes the relocation folders under `parent` that earlier relocations left and that no process
// runs from any more (a running program's file cannot be deleted), once the process that made
// each has ended: removeStaleRelocationFolders of platform/relocation.h over the Win32 file
// system, all through handles. Never enters a link, and deletes only what is no directory directly
// inside a folder named as relocationFolderName names them.
void removeStaleRelocationFolders(std::string_view parent);

// The first process's whole part: removes stale folders, makes a fresh one, copies this
// executable into it, starts the copy suspended with `arguments` (the command line without the
// relocation option) in the system directory with no inherited handle, duplicates the copy's
// process handle into process `callerId` (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION),
// resumes it. The copy and its folder stay for the next relocation's clean-up. Returns the
// handle's value in the caller. On an error nothing runs: a copy started is ended, and the
// folder goes.
[[nodiscard]] Result<std::uint64_t> relocate(const std::vector<std::string>& arguments,
                                             std::uint32_t callerId);

} // namespace updater::platform
