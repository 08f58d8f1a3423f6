#include "platform/win32/mitigation_win32.h"

#include "platform/win32/procedure.h"

namespace updater::platform {
namespace {

// Bound by name: it came with Windows 8, and a system without it must still run the helper.
Procedure<decltype(::SetProcessMitigationPolicy)> setProcessMitigationPolicy{
    L"kernel32.dll", "SetProcessMitigationPolicy"};

} // namespace

Status requestRedirectionTrust(MitigationPolicySetter setter) {
    if (!setter) {
        const auto bound = setProcessMitigationPolicy.get();
        if (!bound)
            return std::unexpected(bound.error());
        setter = *bound;
    }
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
    // Enforced, not only audited: a junction a standard user made is not followed at all.
    policy.EnforceRedirectionTrust = 1;
    if (!setter(ProcessRedirectionTrustPolicy, &policy, sizeof policy))
        return failWin32(::GetLastError());
    return {};
}

} // namespace updater::platform
