// Linked only into updater_stepped, the test build of the helper (the same entry and sources as
// updater.exe, plus this file). Before the entry runs it reads UPDATER_STOP_AT, the name of one
// step of the run ("moved-aside", "file-copied:3"; tests/support/step_names.h), and sets the hook
// that ends the process there as a power cut would: TerminateProcess runs no clean-up of the
// process's own, so the disk holds exactly what the run had done. Without the variable the
// build runs like the shipped helper.

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/step_names.h"
#include "update/steps.h"

namespace {

using namespace updater;
using namespace updater::testing;

[[noreturn]] void endNow(std::uint32_t exitCode) {
    ::TerminateProcess(::GetCurrentProcess(), exitCode);
    // Not reached: a process that terminates itself does not come back from the call.
    ::ExitProcess(exitCode);
}

std::optional<std::string> stopAtName() {
    const std::wstring name = platform::widen(stopAtVariable);
    const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::vector<wchar_t> value(size);
    const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), size);
    return platform::narrow(std::wstring_view(value.data(), length));
}

// Written once, before wWinMain, and only read afterwards.
StepPoint target{};

void stopAtTarget(Step step, std::size_t count) {
    if (StepPoint{step, count} == target)
        endNow(stoppedAtStepExitCode);
}

[[maybe_unused]] const bool hookSet = [] {
    const std::optional<std::string> name = stopAtName();
    if (!name)
        return false;
    const std::optional<StepPoint> point = parseStepLabel(*name);
    if (!point)
        endNow(unknownStepExitCode);
    target = *point;
    setStepHook(stopAtTarget);
    return true;
}();

} // namespace
