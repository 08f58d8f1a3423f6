/*
 * Runs isSameOrInside over the same image paths twice on a fake file system: first with a PlaceKey
 * and one shared IdentityMemo, then with the plain directory path and no memo. Both runs must give
 * the same expected answers. The journal is cleared after placeKeyOf and read before the second
 * run, so that it holds the memo run's calls alone.
 */
#include "plan/places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_file_system.h"

namespace updater::places_cases {
namespace {

using testing::FakeFileSystem;

// A scan compares many paths with one place through one memo: it must answer as the comparison
// without it does, and read each path's identity once however many paths share it.
TEST(identityMemo, answersAsEachComparisonAloneAndReadsEachPathOnce) {
    FakeFileSystem files;
    files.addFile(R"(C:\Apps\Tool\Tool.exe)", "");
    files.addFile(R"(C:\Apps\Tool\bin\helper.exe)", "");
    files.addFile(R"(C:\Apps\Other\Other.exe)", "");
    files.addFile(R"(C:\Windows\System32\svc.exe)", "");
    files.addFile(R"(C:\Windows\System32\host.exe)", "");
    // Y:\Tool is thus C:\Apps\Tool, which comparing the texts would not show.
    files.aliases[R"(Y:\)"] = R"(C:\Apps)";
    const std::string directory = R"(C:\Apps\Tool)";
    // gone.exe was never added, yet counts as inside through its folder; Toolbox merely begins
    // with the same letters as Tool.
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
    std::vector<std::string> reads;
    for (const std::string& call : files.journal) {
        if (call.starts_with("identityOf("))
            reads.push_back(call);
    }
    // Sorting brings equal calls together for adjacent_find, and binary_search needs it.
    std::ranges::sort(reads);
    EXPECT_EQ(std::ranges::adjacent_find(reads), reads.end()) << "a path read twice";
    // Keeps the check above from passing on an empty list: both System32 images share this
    // ancestor.
    EXPECT_TRUE(std::ranges::binary_search(reads, std::string(R"(identityOf(C:\Windows))")));

    for (const auto& image : images) {
        SCOPED_TRACE(image.image);
        EXPECT_EQ(isSameOrInside(directory, image.image, files), image.inside) << "without a memo";
    }
}

} // namespace
} // namespace updater::places_cases
