#include "platform/extended_path.h"

#include <string>

#include <gtest/gtest.h>

namespace updater::extended_path_cases {
namespace {

TEST(extendedLengthPath, absolutePathsGetThePrefixAfterCleaningAndEverythingElsePasses) {
    const std::string longName(300, 'x');
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        // Drive paths: cleaned, with forward slashes, doubled separators and dots gone.
        {R"(C:/Apps//Tool/./x/../)", R"(\\?\C:\Apps\Tool)"},
        {R"(C:\)", R"(\\?\C:\)"},
        // ".." never climbs above the root: the prefix would take it as a name otherwise.
        {R"(C:\..\..\Apps)", R"(\\?\C:\Apps)"},
        // Trailing dots and blanks are part of the name once the prefix is there: kept, so a
        // name a listing reported is the name acted on.
        {R"(C:\a\name. )", R"(\\?\C:\a\name. )"},
        {R"(C:\a\dir.\f)", R"(\\?\C:\a\dir.\f)"},
        // Past the classic limit of 260 characters.
        {R"(C:\)" + longName + R"(\f)", R"(\\?\C:\)" + longName + R"(\f)"},
        // UNC paths.
        {R"(\\host\share\dir\..\f)", R"(\\?\UNC\host\share\f)"},
        {R"(//host/share/f)", R"(\\?\UNC\host\share\f)"},
        {R"(\\host\share)", R"(\\?\UNC\host\share)"},
        // A UNC name without a share names no file: nothing to prefix.
        {R"(\\host)", R"(\\host)"},
        {R"(\\host\)", R"(\\host\)"},
        // Already extended, or device paths: the kernel takes them as they are.
        {R"(\\?\C:\already\..\x)", R"(\\?\C:\already\..\x)"},
        {R"(\\?\UNC\host\share\x)", R"(\\?\UNC\host\share\x)"},
        {R"(\\.\C:\x)", R"(\\.\C:\x)"},
        {R"(\\.\pipe\name)", R"(\\.\pipe\name)"},
        {R"(\??\C:\x)", R"(\??\C:\x)"},
        // Not absolute: relative, drive-relative, rooted without a drive, empty.
        {R"(relative\path)", R"(relative\path)"},
        {R"(C:x\y)", R"(C:x\y)"},
        {R"(C:)", R"(C:)"},
        {R"(\Apps\Tool)", R"(\Apps\Tool)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(extendedLengthPath(c.path), c.expected);
    }
}

} // namespace
} // namespace updater::extended_path_cases
