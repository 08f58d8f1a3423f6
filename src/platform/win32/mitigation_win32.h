#pragma once
// Process-wide protections the helper asks the system for at start-up.

#include "error.h"
#include "platform/win32/win32.h"

namespace updater::platform {

// SetProcessMitigationPolicy's shape, so that a test can see what is asked for: Wine accepts
// every policy and enforces none (docs/wine.md).
using MitigationPolicySetter = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY policy, PVOID buffer,
                                             SIZE_T length);

// Turns on the redirection trust policy for this process (ProcessRedirectionTrustPolicy, Windows
// 10 version 2004 and later): the system then refuses to follow, for this process, a junction a
// user without administrator rights made, wherever it stands in a path. An elevated helper opens
// paths below folders such users can write (the staged directory, the status folder), and this
// closes what the handle-relative opens cannot: a junction in a folder above the one it checked.
// Where the system has no such policy the call fails (ERROR_INVALID_PARAMETER) and the run goes on
// as before. `setter`: the procedure to use instead of the system's (a test's).
[[nodiscard]] Status requestRedirectionTrust(MitigationPolicySetter setter = nullptr);

} // namespace updater::platform
