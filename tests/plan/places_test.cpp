#include "plan/places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_file_system.h"

namespace updater::places_cases {
namespace {

using testing::FakeFileSystem;
using testing::FsOp;

// A scan compares many paths with one place through one memo: it must answer as the comparison
// without it does, and read each path once however many paths share it: its file index, and its
// whole identity only where that index is the place's.
TEST(identityMemo, answersAsEachComparisonAloneAndReadsEachPathOnce) {
    FakeFileSystem files;
    files.addFile(R"(C:\Apps\Tool\Tool.exe)", "");
    files.addFile(R"(C:\Apps\Tool\bin\helper.exe)", "");
    files.addFile(R"(C:\Apps\Other\Other.exe)", "");
    files.addFile(R"(C:\Windows\System32\svc.exe)", "");
    files.addFile(R"(C:\Windows\System32\host.exe)", "");
    files.aliases[R"(Y:\)"] = R"(C:\Apps)";
    const std::string directory = R"(C:\Apps\Tool)";
    const struct {
        std::string image;
        bool inside;
    } images[] = {
        {R"(C:\Windows\System32\svc.exe)", false},
        {R"(C:\Windows\System32\host.exe)", false},
        {R"(Y:\Tool\Tool.exe)", true},
        {R"(Y:\TOOL\bin\helper.exe)", true},
        {R"(Y:\Other\Other.exe)", false},
        {R"(C:\Apps\Tool\gone.exe)", true},
        {R"(C:\Apps\Toolbox\x.exe)", false},
    };
    const Result<PlaceKey> place = placeKeyOf(directory, files);
    ASSERT_TRUE(place);
    files.journal.clear();
    IdentityMemo identities(files);
    for (const auto& image : images) {
        SCOPED_TRACE(image.image);
        EXPECT_EQ(isSameOrInside(*place, image.image, identities), image.inside);
    }
    std::vector<std::string> reads, wholeReads;
    for (const std::string& call : files.journal) {
        if (call.starts_with("identityOf(") || call.starts_with("fileIndexOf("))
            reads.push_back(call);
        if (call.starts_with("identityOf("))
            wholeReads.push_back(call);
    }
    std::ranges::sort(reads);
    EXPECT_EQ(std::ranges::adjacent_find(reads), reads.end()) << "a path read twice";
    EXPECT_TRUE(std::ranges::binary_search(reads, std::string(R"(fileIndexOf(C:\Windows))")));
    std::ranges::sort(wholeReads);
    EXPECT_EQ(wholeReads,
              (std::vector<std::string>{R"(identityOf(C:\Apps\Tool))", R"(identityOf(Y:\TOOL))",
                                        R"(identityOf(Y:\Tool))"}))
        << "whole identities only where an index is the place's";

    for (const auto& image : images) {
        SCOPED_TRACE(image.image);
        EXPECT_EQ(isSameOrInside(directory, image.image, files), image.inside) << "without a memo";
    }
}

// File indexes are unique on one volume only: an entry of another volume with the same index (each
// drive's root has index 5) is no match, and one that cannot be read is no answer.
TEST(isSameOrInside, anEqualFileIndexOnAnotherVolumeIsAnotherPlace) {
    FakeFileSystem files;
    files.addDirectory(R"(C:\Apps)");
    files.addDirectory(R"(D:\Apps)");
    EXPECT_EQ(isSameOrInside(R"(C:\)", R"(D:\Apps)", files), false);
    EXPECT_EQ(isSameOrInside(R"(C:\)", R"(C:\Apps)", files), true);
    files.journal.clear();
    EXPECT_EQ(isSameOrInside(R"(C:\Apps)", R"(D:\Apps)", files), false);
    EXPECT_EQ(
        std::ranges::count_if(
            files.journal, [](const std::string& call) { return call.starts_with("identityOf("); }),
        0)
        << "no index is the anchor's: no volume asked";

    files.failOn(FsOp::identityOf, 21, 1, -1, R"(D:\)"); // a drive that is not ready
    const Result<bool> unreadable = isSameOrInside(R"(C:\)", R"(D:\Apps)", files);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), Error::win32(21));
}

} // namespace
} // namespace updater::places_cases
