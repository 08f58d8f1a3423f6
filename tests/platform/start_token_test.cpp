/*
 * Checks which tokens an elevated or plain helper may start the application with, and in what
 * order. Two tests loop over combinations of StartRights, for the first start and for the
 * relaunch, and a table covers the case where one token falls back to the next. Another table
 * sorts Win32 codes into those that end such a chain and those that let the next token try. The
 * startInOrder tests then run chains against Attempts, which scripts a code for each token and
 * records the tokens tried.
 */
#include "platform/start_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_update_system.h"

namespace updater::start_token_cases {
namespace {

// Spells out the rights for SCOPED_TRACE, so a failure inside the nested loops names its
// combination. The optional is tested before it is dereferenced, which keeps unknown rights apart
// from "not elevated".
std::string describe(const StartRights& rights) {
    const auto application = !rights.applicationElevated   ? std::string("unknown")
                             : *rights.applicationElevated ? std::string("elevated")
                                                           : std::string("not elevated");
    return std::string("helper ") + (rights.helperElevated ? "elevated" : "not elevated") +
           ", application " + application + ", application token " +
           (rights.applicationTokenKept ? "kept" : "not kept") + ", linked token " +
           (rights.linkedTokenKept ? "kept" : "not kept");
}

using Order = std::vector<StartToken>;

// Every combination where nothing differs, or where the application's rights are unknown:
// whatever tokens happen to be held, the start is the plain one.
TEST(startTokenOrder, withoutAKnownDifferenceInRightsTheStartStaysUnchanged) {
    for (const bool helperElevated : {false, true})
        for (const std::optional<bool> applicationElevated :
             {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)})
            for (const bool applicationTokenKept : {false, true})
                for (const bool linkedTokenKept : {false, true}) {
                    const StartRights rights{helperElevated, applicationElevated,
                                             applicationTokenKept, linkedTokenKept};
                    // An empty optional does not equal false, so unknown rights stay in the test.
                    // The skip takes out 4 of the 2 * 3 * 2 * 2 = 24 combinations and leaves 20.
                    if (helperElevated && applicationElevated == false)
                        continue; // the one difference, below
                    SCOPED_TRACE(describe(rights));
                    EXPECT_EQ(startTokenOrder(rights), Order{StartToken::unchanged});
                }
}

// The helper's own token closes the order in each row, so there is something to try even when
// neither other token is held.
TEST(startTokenOrder, anElevatedHelperTriesTheApplicationsTokenThenTheLinkedThenItsOwn) {
    struct Case {
        bool applicationTokenKept;
        bool linkedTokenKept;
        Order expected;
    };
    const Case cases[] = {
        {true, true, {StartToken::application, StartToken::linked, StartToken::helper}},
        {true, false, {StartToken::application, StartToken::helper}},
        {false, true, {StartToken::linked, StartToken::helper}},
        {false, false, {StartToken::helper}},
    };
    for (const Case& c : cases) {
        // The leading true, false stands for an elevated helper and an application known not to be
        // elevated, the case the loop above skips.
        const StartRights rights{true, false, c.applicationTokenKept, c.linkedTokenKept};
        SCOPED_TRACE(describe(rights));
        EXPECT_EQ(startTokenOrder(rights), c.expected);
    }
}

// The relaunch after a rollback never starts the application with more rights than it ran
// with: an elevated helper drops its own token, and starts nothing when it does not know the
// application's rights (a recovery without the application's process).
TEST(relaunchTokenOrder, anElevatedHelperNeverStartsTheApplicationWithItsOwnRights) {
    for (const bool helperElevated : {false, true})
        for (const std::optional<bool> applicationElevated :
             {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)})
            for (const bool applicationTokenKept : {false, true})
                for (const bool linkedTokenKept : {false, true}) {
                    const StartRights rights{helperElevated, applicationElevated,
                                             applicationTokenKept, linkedTokenKept};
                    SCOPED_TRACE(describe(rights));
                    // Stays empty when an elevated helper does not know the application's rights,
                    // since an empty optional equals neither true nor false below. It is also
                    // empty for a known, unelevated application with no token held, where
                    // startTokenOrder gives the helper's token.
                    Order expected;
                    // In both cases the plain start adds no elevation: the helper has none to pass
                    // on, or the application already ran with it.
                    if (!helperElevated || applicationElevated == true) {
                        expected = {StartToken::unchanged};
                    } else if (applicationElevated == false) {
                        if (applicationTokenKept)
                            expected.push_back(StartToken::application);
                        if (linkedTokenKept)
                            expected.push_back(StartToken::linked);
                    }
                    EXPECT_EQ(relaunchTokenOrder(rights), expected);
                }
}

// The split follows whether another token could change the outcome. A missing file stays missing
// under the next token, so 2 ends the chain, while 1314 depends on rights and lets the chain go
// on. Code 0 is no error and must not count against the program.
TEST(startErrorConcernsProgram, onlyErrorsOfTheProgramOrItsDirectoryEndTheFallbacks) {
    struct Case {
        std::uint32_t code;
        bool concernsProgram;
    };
    const Case cases[] = {
        {2, true},     // file not found
        {3, true},     // path not found
        {193, true},   // not a program
        {206, true},   // name too long
        {216, true},   // not for this machine
        {267, true},   // working directory missing
        {5, false},    // access denied: the token may lack a right the next one has
        {740, false},  // elevation required: the helper's own token may start it
        {1314, false}, // privilege not held
        {1346, false}, // bad impersonation level
        {1349, false}, // bad token type
        {0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(startErrorConcernsProgram(c.code), c.concernsProgram);
    }
}

// The starts of a fallback chain, each failing with the code given (0: it starts).
struct Attempts {
    // A token without an entry starts, as does one listed with 0, so a case names only the
    // failures it needs.
    std::vector<std::pair<StartToken, std::uint32_t>> outcomes;
    std::vector<StartToken> tried;
    Status operator()(StartToken token) {
        tried.push_back(token);
        for (const auto& [which, code] : outcomes)
            if (which == token && code != 0)
                return failWin32(code);
        return {};
    }
};

TEST(startInOrder, aTokenThatCannotBeUsedGivesWayToTheNextAndTheLogSaysWhichStarted) {
    const Order order{StartToken::application, StartToken::linked, StartToken::helper};
    struct Case {
        const char* name;
        std::vector<std::pair<StartToken, std::uint32_t>> outcomes;
        StartToken started;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"the application's token starts",
         {},
         StartToken::application,
         {R"(started C:\App\App.exe with the application's token)"}},
        {"privilege not held, then the linked token starts",
         {{StartToken::application, 1314}},
         StartToken::linked,
         {R"(starting C:\App\App.exe with the application's token: win32 error 1314)",
          R"(started C:\App\App.exe with the linked token)"}},
        {"both fail, the helper's own token starts",
         {{StartToken::application, 5}, {StartToken::linked, 1346}},
         StartToken::helper,
         {R"(starting C:\App\App.exe with the application's token: win32 error 5)",
          R"(starting C:\App\App.exe with the linked token: win32 error 1346)",
          R"(started C:\App\App.exe with the helper's own token)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Attempts attempts{c.outcomes, {}};
        testing::RecordingLog log;
        // std::ref makes the calls land in this attempts object, so a test can read tried after
        // the chain has run.
        const Result<StartToken> started =
            startInOrder(order, std::ref(attempts), R"(C:\App\App.exe)", log);
        ASSERT_TRUE(started);
        EXPECT_EQ(*started, c.started);
        EXPECT_EQ(log.lines, c.lines);
    }
}

TEST(startInOrder, aFailureOfTheProgramItselfEndsTheChainWithItsCode) {
    for (const std::uint32_t code : {2u, 193u, 267u}) {
        SCOPED_TRACE(code);
        // Only the first token has a code. Had the chain gone on, the linked token would have
        // started and the result would be a success, so ASSERT_FALSE catches that as well as the
        // check of tried.
        Attempts attempts{{{StartToken::application, code}}, {}};
        testing::RecordingLog log;
        const Result<StartToken> started =
            startInOrder({StartToken::application, StartToken::linked, StartToken::helper},
                         std::ref(attempts), "App.exe", log);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), Error::win32(code));
        EXPECT_EQ(attempts.tried, Order{StartToken::application});
    }
}

TEST(startInOrder, theLastTokensFailureIsReturnedAsItCame) {
    // 1346 moves the chain on from the linked token. 5 does not concern the program either, but no
    // token follows the helper's, so 5 is returned and not the earlier 1346.
    Attempts attempts{{{StartToken::linked, 1346}, {StartToken::helper, 5}}, {}};
    testing::RecordingLog log;
    const Result<StartToken> started =
        startInOrder({StartToken::linked, StartToken::helper}, std::ref(attempts), "App.exe", log);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), Error::win32(5));
    EXPECT_EQ(attempts.tried, (Order{StartToken::linked, StartToken::helper}));
}

// The plain start is today's: one attempt, nothing in the log, its error as it came.
TEST(startInOrder, theUnchangedStartLogsNothing) {
    // 0 starts and 5 fails. Neither may leave a line in the log, unlike the chains above, where
    // failed attempts and the final start are both logged.
    for (const std::uint32_t code : {0u, 5u}) {
        SCOPED_TRACE(code);
        Attempts attempts{{{StartToken::unchanged, code}}, {}};
        testing::RecordingLog log;
        const Result<StartToken> started =
            startInOrder({StartToken::unchanged}, std::ref(attempts), "App.exe", log);
        EXPECT_EQ(started.has_value(), code == 0);
        EXPECT_EQ(attempts.tried, Order{StartToken::unchanged});
        EXPECT_TRUE(log.lines.empty());
    }
}

} // namespace
} // namespace updater::start_token_cases
