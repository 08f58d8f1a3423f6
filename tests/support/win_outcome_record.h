#pragma once
// For the C API's test, which is compiled as C++20 against the public headers: a real outcome
// record written beside a status file by the helper's own writer (marker/outcome.h, C++23), the
// way the helper leaves it.

#include <cstdint>
#include <optional>
#include <string>

namespace updater::testing {

struct OutcomeForTest {
    std::string run = "update";
    std::string state = "ended";
    std::optional<std::uint32_t> helperExitCode;
    std::string status;
    std::string reason;
    std::string failedStep;
    std::optional<std::uint32_t> systemError;
    std::string message;
    std::optional<std::uint32_t> newVersionExitCode;
    bool relaunched = false;
    std::string installDirectory;
    std::string stagedDirectory;
    std::string backupDirectory;
    std::string executableName;
    std::string version;
    std::string statusPath;
    bool silent = false;
};

// Writes the record with writeOutcome over the real file system: the Win32 error, or 0.
std::uint32_t writeOutcomeForTest(const OutcomeForTest& outcome);

} // namespace updater::testing
