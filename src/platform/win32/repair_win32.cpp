#include "platform/win32/repair_win32.h"

namespace updater::platform {

Result<std::string> repairRecordBesideThisHelper() {
    return fail("not a repair's folder");
}

} // namespace updater::platform
