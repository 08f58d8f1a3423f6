/*
 * Checks that text converts between UTF-8 and UTF-16 without loss and that the absolute path,
 * unlike the relative one, gets the extended prefix.
 */
#include "platform/win32/wide.h"

#include <gtest/gtest.h>

namespace updater::platform::wide_cases {
namespace {

TEST(wide, convertsBothWaysAndGivesFileFunctionsTheExtendedForm) {
    const std::string text = "C:\\\xE6\x96\xB0\\\xF0\x9F\x98\x80"; // C:\新\😀
    const std::wstring wide = widen(text);
    // The emoji's four UTF-8 bytes become a surrogate pair.
    EXPECT_EQ(wide, L"C:\\\x65B0\\\xD83D\xDE00");
    EXPECT_EQ(narrow(wide), text);
    EXPECT_EQ(extendedPath(text), L"\\\\?\\" + wide);
    EXPECT_EQ(extendedPath(R"(relative\path)"), LR"(relative\path)");
}

} // namespace
} // namespace updater::platform::wide_cases
