#pragma once
// The outcome record (marker/outcome.h) as a run fills it in: the record it starts with, what a
// failure adds, and the record a recovery leaves after the update's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "function_ref.h"
#include "marker/outcome.h"
#include "plan/options.h"
#include "platform/file_system.h"

namespace updater {

// The system's text for a Win32 error code (FormatMessageW on Windows).
using SystemMessage = FunctionRef<std::string(std::uint32_t code)>;

// State "running", run "update" or "recovery", the helper's process id and the whole plan.
outcomeRecord runningOutcome(const options& plan, std::uint32_t helperProcessId);

// Status "failed", the marker's reason, the step as named in the record, and the step's error:
// a Win32 code as it came with the system's text for it, or the fixed message alone.
void noteFailure(outcomeRecord& record, std::string_view reason, std::string_view step,
                 const Error& error, SystemMessage systemMessage);

// The record a recovery writes: the one it found when that names the same install directory (by
// identity, as the plan's places are compared), with its own run, process id and the recovery's
// members; else a record of its own plan. State "ended" either way, with `exitCode` as the
// helper's exit code.
outcomeRecord recoveredOutcome(const std::optional<outcomeRecord>& found, const options& plan,
                               std::uint32_t helperProcessId, unsigned exitCode, FileSystem& files);

} // namespace updater
