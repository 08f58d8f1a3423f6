// The protections the helper asks for at start-up. Wine accepts every mitigation policy, even an
// unknown one, and reads none back (docs/wine.md): what is asked for is seen through the setter.

#include <gtest/gtest.h>

#include <optional>

#include "platform/win32/mitigation_win32.h"

namespace updater::platform {
namespace {

struct Asked {
    PROCESS_MITIGATION_POLICY policy;
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY flags;
    SIZE_T length;
};
std::optional<Asked> asked;
BOOL answer = TRUE;

BOOL WINAPI recordingSetter(PROCESS_MITIGATION_POLICY policy, PVOID buffer, SIZE_T length) {
    asked =
        Asked{policy, *static_cast<PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY*>(buffer), length};
    if (!answer)
        ::SetLastError(ERROR_INVALID_PARAMETER);
    return answer;
}

TEST(redirectionTrust, isAskedForEnforcedNotOnlyAudited) {
    asked.reset();
    answer = TRUE;
    ASSERT_TRUE(requestRedirectionTrust(recordingSetter));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->policy, ProcessRedirectionTrustPolicy);
    EXPECT_EQ(asked->length, sizeof(PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY));
    EXPECT_EQ(asked->flags.EnforceRedirectionTrust, 1u);
    EXPECT_EQ(asked->flags.AuditRedirectionTrust, 0u);
}

TEST(redirectionTrust, aSystemWithoutThePolicyGivesItsErrorAndNothingElse) {
    answer = FALSE;
    EXPECT_EQ(requestRedirectionTrust(recordingSetter), failWin32(ERROR_INVALID_PARAMETER));
    answer = TRUE;
    // The system's own procedure exists under Wine too, which accepts the call.
    EXPECT_TRUE(requestRedirectionTrust());
}

} // namespace
} // namespace updater::platform
