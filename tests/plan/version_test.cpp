/*
 * Pins down matchesVersionPattern from both sides: one table of strings it must accept, one of
 * near misses it must refuse, each entry checked on its own.
 */
#include "plan/version.h"

#include <gtest/gtest.h>

#include <string_view>

namespace updater::version_cases {
namespace {

TEST(versionPattern, acceptsThreeRunsOfAsciiDigits) {
    // Leading zeros pass, and the 30-digit run would overflow a 64-bit integer, so length alone
    // must not refuse a version.
    const std::string_view accepted[] = {"1.2.3", "10.0.0", "01.002.0003", "0.0.0",
                                         "123456789012345678901234567890.1.2"};
    for (std::string_view version : accepted) {
        SCOPED_TRACE(version);
        EXPECT_TRUE(matchesVersionPattern(version));
    }
}

TEST(versionPattern, refusesEverythingElse) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the trailing NUL in the view's length; without it the entry would shrink
    // to "1.2.3", which is accepted.
    const std::string_view refused[] = {
        "",
        "1.2",
        "1.2.3.4",
        "v1.2.3",
        "1.2.3-beta",
        "1..3",
        "1.2.3\n",
        "1.2.3\r\n",
        " 1.2.3",
        "1.2.3 ",
        ".1.2.3",
        "1.2.3.",
        "1.2.",
        "...",
        "1,2,3",
        "+1.2.3",
        "1.2.3\0"sv,
        "1.\xD9\xA2.3",     // ARABIC-INDIC DIGIT TWO
        "1.2.\xEF\xBC\x93", // FULLWIDTH DIGIT THREE
        "\xC2\xB9.2.3",     // SUPERSCRIPT ONE
    };
    for (std::string_view version : refused) {
        SCOPED_TRACE(version);
        EXPECT_FALSE(matchesVersionPattern(version));
    }
}

} // namespace
} // namespace updater::version_cases
