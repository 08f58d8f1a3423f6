// The status file writer on real files under Wine, through the Win32 file system: the shared
// cases of marker_writer_contract.h.

#include "marker/marker_writer_contract.h"

#include "support/disk_scratch.h"

namespace updater::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(writeMarker, markerWriterContract, DiskScratch);

} // namespace updater::testing
