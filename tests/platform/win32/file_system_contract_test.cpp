// The file-system contract (platform/file_system_contract.h) over the Win32 file system, on disk
// in a scratch directory of the build tree, under Wine.

#include "platform/file_system_contract.h"

#include "platform/win32/win32.h"
#include "support/disk_scratch.h"

namespace updater::testing {

// The fake repeats this code by hand for a second close.
static_assert(errorInvalidHandle == ERROR_INVALID_HANDLE);

INSTANTIATE_TYPED_TEST_SUITE_P(fileSystem, fileSystemContract, DiskScratch);

} // namespace updater::testing
