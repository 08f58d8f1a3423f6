// The helper's own outcome writer for the C API's test (win_outcome_record.h).

#include "support/win_outcome_record.h"

#include "marker/outcome.h"
#include "marker/outcome_writer.h"
#include "platform/win32/file_system_win32.h"

namespace updater::testing {

// Copies the test's plain fields into the helper's own record type one by one, so a field added to
// either struct must be added here too, or the written record silently lacks it. The status path
// is used twice, as a field of the record and as the argument that tells the writer where to work.
std::uint32_t writeOutcomeForTest(const OutcomeForTest& outcome) {
    outcomeRecord record;
    record.run = outcome.run;
    record.state = outcome.state;
    record.helperExitCode = outcome.helperExitCode;
    record.status = outcome.status;
    record.reason = outcome.reason;
    record.failedStep = outcome.failedStep;
    record.systemError = outcome.systemError;
    record.message = outcome.message;
    record.newVersionExitCode = outcome.newVersionExitCode;
    record.relaunched = outcome.relaunched;
    record.installDirectory = outcome.installDirectory;
    record.stagedDirectory = outcome.stagedDirectory;
    record.backupDirectory = outcome.backupDirectory;
    record.executableName = outcome.executableName;
    record.version = outcome.version;
    record.statusPath = outcome.statusPath;
    record.silent = outcome.silent;
    Win32FileSystem files;
    const Status written = writeOutcome(files, outcome.statusPath, record);
    // An error that carries no Win32 code becomes 0xFFFFFFFF, so it cannot be mistaken for
    // success.
    return written ? 0 : (written.error().isWin32() ? written.error().win32Code() : 0xFFFFFFFFu);
}

} // namespace updater::testing
