/*
 * Feeds two classifiers plain numbers, an attribute word and a reparse tag, so entries that are
 * hard to create can be covered without a real file. One test pins the kind an already opened
 * entry gets, the other whether a directory may be entered. Both walk a table whose rows carry the
 * inputs and the expected answer, so a further tag is covered by adding a row.
 */
#include "platform/entry_kind.h"

#include <gtest/gtest.h>

#include "platform/win32_numbers.h"

namespace updater::entry_kind_cases {
namespace {

// The surrogate bit is 0x20000000. A leading 9 (1001) or 8 (1000) leaves it clear and a leading A
// (1010) sets it, so of these three tags only the last marks an entry that stands for another
// name.
constexpr std::uint32_t reparseTagCloud1 = 0x9000101A;  // IO_REPARSE_TAG_CLOUD_1: no surrogate
constexpr std::uint32_t reparseTagWci = 0x80000018;     // IO_REPARSE_TAG_WCI: no surrogate
constexpr std::uint32_t reparseTagWciLink = 0xA0000027; // IO_REPARSE_TAG_WCI_LINK_1: surrogate

TEST(kindOfOpenedEntry, remainingReparsePointsDecideTheKind) {
    // What a handle opened with links followed can still carry; Wine never reports a tag.
    struct Case {
        std::uint32_t attributes;
        std::uint32_t tag;
        FileKind kind;
    } cases[] = {
        {fileAttributeNormal, 0, FileKind::regular},
        {fileAttributeArchive | fileAttributeReadOnly, 0, FileKind::regular},
        {fileAttributeDirectory, 0, FileKind::directory},
        {fileAttributeDirectory | fileAttributeReparsePoint, reparseTagCloud1, FileKind::directory},
        {fileAttributeReparsePoint, reparseTagDedup, FileKind::regular},
        {fileAttributeReparsePoint, reparseTagAfUnix, FileKind::socket},
        {fileAttributeReparsePoint, reparseTagWci, FileKind::irregular},
        {fileAttributeReparsePoint, reparseTagSymlink, FileKind::irregular},
        // A tag without the reparse-point attribute is noise and does not count.
        {fileAttributeNormal, reparseTagSymlink, FileKind::regular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.attributes << " " << c.tag);
        EXPECT_EQ(kindOfOpenedEntry(c.attributes, c.tag), c.kind);
    }
}

// Two conditions must both hold: the directory attribute is set, and a reparse point's tag has no
// surrogate bit. The bit alone is enough to refuse, and a cloud tag without the directory
// attribute is refused too.
TEST(isWalkableDirectory, entersPlainDirectoriesAndPlaceholdersButNoLinkLikeEntry) {
    constexpr std::uint32_t reparseDirectory = fileAttributeDirectory | fileAttributeReparsePoint;
    struct Case {
        std::uint32_t attributes;
        std::uint32_t tag;
        bool walkable;
    } cases[] = {
        {fileAttributeDirectory, 0, true},
        {fileAttributeDirectory | fileAttributeReadOnly | fileAttributeHidden, 0, true},
        {reparseDirectory, reparseTagCloud1, true}, // a cloud-files placeholder
        {reparseDirectory, reparseTagWci, true},
        {reparseDirectory, reparseTagMountPoint, false}, // a junction or mount point
        {reparseDirectory, reparseTagSymlink, false},    // a directory link
        {reparseDirectory, reparseTagWciLink, false},
        {reparseDirectory, reparseTagNameSurrogateBit, false},
        {fileAttributeNormal, 0, false},
        {fileAttributeReparsePoint, reparseTagCloud1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.attributes << " " << c.tag);
        EXPECT_EQ(isWalkableDirectory(c.attributes, c.tag), c.walkable);
    }
}

} // namespace
} // namespace updater::entry_kind_cases
