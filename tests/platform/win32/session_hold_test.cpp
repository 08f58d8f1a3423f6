// Holding off the end of the session, for real: Wine's `wineboot --end-session` asks every
// top-level window of the session with WM_QUERYENDSESSION, gives up with exit code 1 when one
// answers FALSE, and exits 0 otherwise. It also ends every process whose windows all agreed,
// which would take other tests' windows with it: these cases run only in a Wine session of their
// own (tests/e2e/own_session.sh sets UPDATER_OWN_WINE_SESSION), and are skipped anywhere else.
#include "platform/win32/session_hold_win32.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/win32/win32.h"
#include "support/fake_update_system.h"
#include "support/win_test_support.h"

namespace updater::testing::session_hold_cases {
namespace {

TEST(sessionEndHold, holdsOffTheEndOfTheSessionUntilItIsReleased) {
    if (!inAWineSessionOfItsOwn())
        GTEST_SKIP() << "ends the processes of the session: runs in a session of its own";
    ASSERT_EQ(endTheWineSession(), 0u) << "nothing holds the session off yet";

    platform::SessionEndHold hold;
    RecordingLog log;
    ASSERT_TRUE(hold.hold("Updating Acme Notes", log));
    EXPECT_TRUE(hold.held());
    EXPECT_EQ(endTheWineSession(), 1u);
    // Wine has no ShutdownBlockReasonCreate (0, error 120): the hold stands without the reason,
    // which the log names.
    for (const std::string& line : log.lines)
        EXPECT_EQ(line, "telling the system why the end of the session is held off (ignored): "
                        "win32 error 120");

    // The window is hidden and top-level, titled with the reason; a WM_CLOSE another program
    // posts (taskkill without /f) does not end it, nor does a second hold.
    const HWND window = ::FindWindowW(L"UpdaterSessionEndHold", L"Updating Acme Notes");
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(::IsWindowVisible(window));
    EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow());
    ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
    ASSERT_TRUE(hold.hold("another reason", log));
    EXPECT_EQ(endTheWineSession(), 1u) << "still held";

    hold.release();
    EXPECT_FALSE(hold.held());
    EXPECT_EQ(::FindWindowW(L"UpdaterSessionEndHold", nullptr), nullptr);
    EXPECT_EQ(endTheWineSession(), 0u);
    hold.release(); // nothing held: nothing happens

    // Held again after a release, as a second run in one process would.
    ASSERT_TRUE(hold.hold("Updating Acme Notes", log));
    EXPECT_EQ(endTheWineSession(), 1u);
    hold.release();
    EXPECT_EQ(endTheWineSession(), 0u);
}

} // namespace
} // namespace updater::testing::session_hold_cases
