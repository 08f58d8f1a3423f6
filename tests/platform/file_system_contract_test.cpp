// The file-system contract (platform/file_system_contract.h) over the in-memory fake.

#include "platform/file_system_contract.h"

#include "support/fake_scratch.h"

namespace updater::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(fileSystem, fileSystemContract, FakeScratch);

} // namespace updater::testing
