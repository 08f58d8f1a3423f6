#include "plan/run_lock.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(runLockName, everySpellingOfOneDirectoryGivesOneNameAndOthersAnother) {
    const std::string name = runLockName(R"(C:\Apps\Tool)");
    EXPECT_TRUE(name.starts_with("Global\\updater-run-"));
    EXPECT_EQ(name.size(), std::string("Global\\updater-run-").size() + 16);
    for (const char* same :
         {R"(c:\apps\TOOL)", R"(\\?\C:\Apps\Tool)", R"(C:/Apps//Tool/)", R"(\\?\c:\APPS\tool)"}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(runLockName(same), name);
    }
    EXPECT_EQ(runLockName(R"(\\?\UNC\host\share\Tool)"), runLockName(R"(\\HOST\share\tool)"));
    // Folding, not only ASCII: Σ and σ are one letter to the file system.
    EXPECT_EQ(runLockName("C:\\\xCE\xA3"), runLockName("C:\\\xCF\x83"));
    for (const char* other : {R"(C:\Apps\Tool2)", R"(C:\Apps)", R"(D:\Apps\Tool)",
                              R"(C:\Apps\Tool.update-backup-1.2.3)"}) {
        SCOPED_TRACE(other);
        EXPECT_NE(runLockName(other), name);
    }
}

} // namespace
} // namespace updater
