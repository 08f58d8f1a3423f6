#pragma once
// The repair an update arms for the next sign-in (UpdateSystem::armRepair): a copy of the helper
// and the plan's record in a folder of their own, and a RunOnce value that starts the copy with
// --repair.

#include <string>

#include "error.h"

namespace updater::platform {

// The repair record beside this helper's executable, when the helper runs from a repair's folder
// (its name as armRepair makes it): the record's text. The error is the platform's, or "not a
// repair's folder".
[[nodiscard]] Result<std::string> repairRecordBesideThisHelper();

} // namespace updater::platform
