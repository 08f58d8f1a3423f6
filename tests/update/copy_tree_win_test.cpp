// copyTree against real trees on disk under Wine, through the Win32 file system: the shared cases
// of copy_tree_contract.h.
//
// Links, junctions, deduplicated files and other reparse points cannot be made under Wine
// (CreateSymbolicLinkW does nothing, FSCTL_SET_REPARSE_POINT fails, and a Linux symbolic link is
// shown as its target without a tag); copy_tree_test.cpp covers them through the fake file
// system. DANGER: never put a Linux symbolic link into a tree a test lets anything remove. Under
// Wine, deleting or renaming a Linux link acts on its target, so removing the scratch tree would
// reach outside it.

#include "update/copy_tree_contract.h"

#include "support/disk_scratch.h"

namespace updater::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(copyTree, copyTreeContract, DiskScratch);

} // namespace updater::testing
