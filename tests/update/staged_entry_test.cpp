/*
 * Checks the decisions made about entries of a staged tree: what kind an entry is, whether its
 * name stays within its directory, and which path it has below the root. The tests hand over plain
 * numbers and strings and create no files, so links, junctions and cloud placeholders need no real
 * counterpart on disk. Each test walks a table of cases and traces the current row, so a failure
 * names its input. The tests share no state and can run in any order.
 */
#include "update/staged_entry.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace updater::staged_entry_cases {
namespace {

// Turns a kind into a word so that a failed comparison prints names, not bare enum values. The
// switch has no default, which lets a compiler warn when a kind is added without a name here.
const char* kindName(StagedKind kind) {
    switch (kind) {
    case StagedKind::link:
        return "link";
    case StagedKind::directory:
        return "directory";
    case StagedKind::regularFile:
        return "regularFile";
    case StagedKind::other:
        return "other";
    }
    return "?";
}

// The table fixes the order of the decision. A tag counts only when the reparse attribute is set;
// then a symlink tag means link, on files and directories alike, and any other name surrogate
// means other. What remains is a directory if it has the directory attribute, while a file that is
// still a reparse point is regular only with the dedup tag.
TEST(classifyStagedEntry, sortsAttributesAndReparseTagsIntoTheFourKinds) {
    constexpr std::uint32_t file = fileAttributeArchive;
    constexpr std::uint32_t directory = fileAttributeDirectory;
    constexpr std::uint32_t reparse = fileAttributeReparsePoint;
    constexpr std::uint32_t readOnly = fileAttributeReadOnly;
    constexpr std::uint32_t hiddenSystem = fileAttributeHidden | fileAttributeSystem;
    constexpr std::uint32_t wciTag = 0x80000018;      // IO_REPARSE_TAG_WCI: no name surrogate
    constexpr std::uint32_t cloudTag = 0x9000001A;    // IO_REPARSE_TAG_CLOUD_1
    constexpr std::uint32_t appExecLink = 0x8000001B; // IO_REPARSE_TAG_APPEXECLINK
    constexpr std::uint32_t wciLinkTag = 0xA0000027;  // IO_REPARSE_TAG_WCI_LINK_1: surrogate
    constexpr std::uint32_t projFsTag = 0x9000001C;   // IO_REPARSE_TAG_PROJFS
    // The name-surrogate bit by itself. 0xA0000027 contains it and 0x9000001A does not, so of two
    // tagged directories the first is other and the second stays a directory.
    constexpr std::uint32_t surrogateOnly = 0x20000000;
    struct Case {
        const char* what;
        std::uint32_t attributes;
        std::uint32_t tag;
        StagedKind kind;
    };
    const Case cases[] = {
        {"file link", file | reparse, reparseTagSymlink, StagedKind::link},
        {"directory link", directory | reparse, reparseTagSymlink, StagedKind::link},
        {"read-only file link", readOnly | reparse, reparseTagSymlink, StagedKind::link},
        {"junction", directory | reparse, reparseTagMountPoint, StagedKind::other},
        {"mount point on a file", file | reparse, reparseTagMountPoint, StagedKind::other},
        {"other surrogate on a directory", directory | reparse, wciLinkTag, StagedKind::other},
        {"bare surrogate bit on a file", file | reparse, surrogateOnly, StagedKind::other},
        {"plain directory", directory, 0, StagedKind::directory},
        {"read-only hidden directory", directory | readOnly | hiddenSystem, 0,
         StagedKind::directory},
        {"directory with a cloud tag", directory | reparse, cloudTag, StagedKind::directory},
        {"directory with a projected tag", directory | reparse, projFsTag, StagedKind::directory},
        {"directory with dedup tag", directory | reparse, reparseTagDedup, StagedKind::directory},
        {"directory reparse point without a tag", directory | reparse, 0, StagedKind::directory},
        {"plain file", file, 0, StagedKind::regularFile},
        {"no attributes at all", 0, 0, StagedKind::regularFile},
        {"read-only hidden system file", readOnly | hiddenSystem, 0, StagedKind::regularFile},
        {"dedup file", file | reparse, reparseTagDedup, StagedKind::regularFile},
        {"tag without the reparse attribute", file, reparseTagSymlink, StagedKind::regularFile},
        {"AF_UNIX socket", file | reparse, reparseTagAfUnix, StagedKind::other},
        {"cloud placeholder file", file | reparse, cloudTag, StagedKind::other},
        {"app execution alias", file | reparse, appExecLink, StagedKind::other},
        {"file reparse point without a tag", file | reparse, 0, StagedKind::other},
        {"WCI file", file | reparse, wciTag, StagedKind::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(kindName(classifyStagedEntry(c.attributes, c.tag)), kindName(c.kind));
    }
}

// Only the exact names "." and ".." are refused for their dots, so "..." and "a.." pass. Either
// slash anywhere refuses the name, as does an empty one, which would stand for the directory
// itself.
TEST(isPlainEntryName, refusesNamesThatCouldLeaveTheirDirectory) {
    struct Case {
        std::string_view name;
        bool plain;
    };
    const Case cases[] = {
        {"a.dll", true},    {"...", true},      {"..a", true},   {"a..", true},
        {"名字.txt", true}, {"", false},        {".", false},    {"..", false},
        {R"(a\b)", false},  {"a/b", false},     {R"(\)", false}, {R"(..\x)", false},
        {"../x", false},    {R"(C:\x)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isPlainEntryName(c.name), c.plain);
    }
}

// Case is ignored when matching the root, but the result keeps the path's own spelling:
// C:\Staged\Sub\B.dll below C:\staged gives Sub\B.dll. The root itself gives "." and not an empty
// string.
TEST(stagedRelativePath, isTheEntryBelowTheRootIgnoringCase) {
    struct Case {
        std::string_view root;
        std::string_view path;
        std::string_view relative;
    };
    const Case cases[] = {
        {R"(C:\staged)", R"(C:\staged)", "."},
        {R"(C:\staged)", R"(c:\STAGED)", "."},
        {R"(C:\staged\)", R"(C:\staged)", "."},
        {R"(C:\staged)", R"(C:\staged\a.dll)", "a.dll"},
        {R"(C:\staged)", R"(C:\staged\sub\a.dll)", R"(sub\a.dll)"},
        {R"(C:\staged)", R"(C:\Staged\Sub\B.dll)", R"(Sub\B.dll)"},
        {R"(C:\staged)", R"(C:\staged\x\..\y)", "y"},
        {R"(C:\staged)", R"(C:\staged\...)", "..."},
        {R"(C:\staged)", R"(C:\staged\..a)", "..a"},
        {R"(C:\Ärger)", R"(C:\ärger\名字)", "名字"},
        {R"(\\host\share\staged)", R"(\\HOST\Share\staged\a)", "a"},
        {R"(C:\)", R"(C:\a)", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " | " + std::string(c.path));
        const Result<std::string> relative = stagedRelativePath(c.root, c.path);
        // Must be an ASSERT: the next line dereferences the result, which holds a value only on
        // success.
        ASSERT_TRUE(relative);
        EXPECT_EQ(*relative, c.relative);
    }
}

TEST(stagedRelativePath, refusesWhatLeavesTheRootOrCannotBeFormed) {
    struct Case {
        std::string_view root;
        std::string_view path;
    };
    // C:\stagedx begins with the root's characters but is a sibling, so whole components have to
    // be compared. C:staged\a has no slash after the drive and depends on that drive's current
    // directory. A root starting with ".." lies below a directory whose name the text does not
    // give, so no way from it to "a" can be worked out.
    const Case cases[] = {
        {R"(C:\staged)", R"(C:\)"},
        {R"(C:\staged)", R"(C:\staged\..)"},
        {R"(C:\staged)", R"(C:\staged\..\other)"},
        {R"(C:\staged)", R"(C:\stagedx)"},
        {R"(C:\staged)", R"(C:\other\staged)"},
        {R"(C:\staged)", R"(D:\staged\a)"},
        {R"(C:\staged)", R"(C:staged\a)"},
        {R"(\\host\share\staged)", R"(\\host\other\staged\a)"},
        {R"(..\staged)", R"(a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " | " + std::string(c.path));
        const Result<std::string> relative = stagedRelativePath(c.root, c.path);
        // The dereference after the stream operator runs only when the assertion fails, which is
        // just when there is a path to print.
        ASSERT_FALSE(relative) << *relative;
        EXPECT_EQ(relative.error(), Error::message("unsafe staged path"));
    }
}

} // namespace
} // namespace updater::staged_entry_cases
