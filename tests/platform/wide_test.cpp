/*
 * Checks that extendedPath cleans absolute paths before prefixing them, turns \\host into
 * \\?\UNC\host, and leaves relative or already prefixed paths as they are.
 */
#include "platform/wide.h"

#include <gtest/gtest.h>

namespace updater::platform {
namespace {

TEST(extendedPath, absolutePathsGetTheLongPathPrefixAfterCleaning) {
    EXPECT_EQ(extendedPath(R"(C:/Apps//Tool/./x/../)"), LR"(\\?\C:\Apps\Tool)");
    EXPECT_EQ(extendedPath(R"(\\host\share\dir\..\f)"), LR"(\\?\UNC\host\share\f)");
    EXPECT_EQ(extendedPath(R"(\\?\C:\already)"), LR"(\\?\C:\already)");
    EXPECT_EQ(extendedPath(R"(relative\path)"), LR"(relative\path)");
}

} // namespace
} // namespace updater::platform
