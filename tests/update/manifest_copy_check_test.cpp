// The copy's check of a signed version over the in-memory file system: a tree signed as the
// publisher's tool signs it, then changed the ways a user who may write the staged folder can
// change it, before the copy or during it. Only the manifest's tree, to the byte, is installed.

#include "update/manifest_copy_check.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_cryptography.h"
#include "support/fake_file_system.h"
#include "support/signed_tree.h"
#include "update/copy_tree.h"

namespace updater::testing {
namespace {

const std::string staged = R"(C:\staged)";
const std::string app = R"(C:\app)";

struct SignedScene {
    SignedScene() {
        files.addFile(staged + R"(\Tool.exe)", "new exe");
        files.addFile(staged + R"(\lib\a.dll)", "dll a");
        files.addDirectory(staged + R"(\empty)");
        signTree(files, staged, "2.0.0", "Tool.exe");
        const Result<SignedManifest> parsed =
            parseSignedManifest(files.contentOf(staged + R"(\updater-manifest.json)"));
        EXPECT_TRUE(parsed);
        manifest = *parsed;
    }
    // The copy with the check; the difference it names, if any.
    Status copy() {
        ManifestCopyCheck check(manifest, crypto);
        Status copied = copyTree(files, staged, app, FlushMethod::eachFile, &check);
        difference = check.difference();
        return copied;
    }
    FakeFileSystem files;
    FakeCryptography crypto;
    SignedManifest manifest;
    std::optional<TreeDifference> difference;
};

TEST(manifestCopyCheck, theSignedTreeIsCopiedWholeWithItsManifest) {
    SignedScene scene;
    ASSERT_TRUE(scene.copy());
    EXPECT_EQ(scene.files.contentOf(app + R"(\lib\a.dll)"), "dll a");
    EXPECT_EQ(scene.files.contentOf(app + R"(\updater-manifest.json)"),
              scene.files.contentOf(staged + R"(\updater-manifest.json)"));
    // Every byte was hashed once, as the copy read it: the tree is not read a second time.
    EXPECT_EQ(scene.crypto.bytesHashed,
              std::string("new exe").size() + std::string("dll a").size());
}

TEST(manifestCopyCheck, anyDifferenceFromTheManifestFailsTheCopyAndNamesIt) {
    struct Case {
        const char* what;
        std::function<void(FakeFileSystem&)> change;
        TreeDifferenceKind kind;
        const char* path;
    };
    const Case cases[] = {
        {"a byte changed, the length kept",
         [](FakeFileSystem& f) { f.setContent(staged + R"(\lib\a.dll)", "dll b"); },
         TreeDifferenceKind::contents, "lib/a.dll"},
        {"a file grown",
         [](FakeFileSystem& f) { f.setContent(staged + R"(\Tool.exe)", "new exe!"); },
         TreeDifferenceKind::size, "Tool.exe"},
        {"a file added", [](FakeFileSystem& f) { f.addFile(staged + R"(\lib\evil.dll)", "x"); },
         TreeDifferenceKind::notInManifest, "lib/evil.dll"},
        {"a directory added", [](FakeFileSystem& f) { f.addDirectory(staged + R"(\plugins)"); },
         TreeDifferenceKind::notInManifest, "plugins"},
        {"a file removed",
         [](FakeFileSystem& f) { ASSERT_TRUE(f.removePath(staged + R"(\lib\a.dll)")); },
         TreeDifferenceKind::missing, "lib/a.dll"},
        {"an empty directory removed",
         [](FakeFileSystem& f) { ASSERT_TRUE(f.removePath(staged + R"(\empty)")); },
         TreeDifferenceKind::missing, "empty"},
        {"a directory where a file was",
         [](FakeFileSystem& f) {
             ASSERT_TRUE(f.removePath(staged + R"(\lib\a.dll)"));
             f.addDirectory(staged + R"(\lib\a.dll)");
         },
         TreeDifferenceKind::directoryForFile, "lib/a.dll"},
        {"a file where a directory was",
         [](FakeFileSystem& f) {
             ASSERT_TRUE(f.removePath(staged + R"(\empty)"));
             f.addFile(staged + R"(\empty)", "");
         },
         TreeDifferenceKind::fileForDirectory, "empty"},
        {"the manifest file removed",
         [](FakeFileSystem& f) { ASSERT_TRUE(f.removePath(staged + R"(\updater-manifest.json)")); },
         TreeDifferenceKind::missing, "updater-manifest.json"},
        // Another manifest of the same length after its signature was verified: a later check
        // of the installed tree must find the manifest that was verified.
        {"the manifest file's bytes changed",
         [](FakeFileSystem& f) {
             std::string text = f.contentOf(staged + R"(\updater-manifest.json)");
             text[text.size() - 3] = text[text.size() - 3] == '0' ? '1' : '0';
             f.setContent(staged + R"(\updater-manifest.json)", text);
         },
         TreeDifferenceKind::contents, "updater-manifest.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignedScene scene;
        c.change(scene.files);
        const Status copied = scene.copy();
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), Error::message(stagedTreeNotSignedMessage));
        ASSERT_TRUE(scene.difference);
        EXPECT_EQ(scene.difference->kind, c.kind);
        EXPECT_EQ(scene.difference->path, c.path);
    }
}

// The staged folder is the user's: a file changed at any call of the copy, after the signature was
// verified, is either met (the copy fails, naming it) or came after the copy read it (the signed
// bytes are installed). A changed byte is never installed.
TEST(manifestCopyCheck, aFileChangedAtAnyCallOfTheCopyIsNeverInstalled) {
    for (std::size_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        SignedScene scene;
        bool changed = false;
        scene.files.beforeCall(nth, [&] {
            scene.files.setContent(staged + R"(\lib\a.dll)", "dll b");
            changed = true;
        });
        const Status copied = scene.copy();
        if (!changed)
            break; // the copy ended before that call
        if (copied) {
            EXPECT_EQ(scene.files.contentOf(app + R"(\lib\a.dll)"), "dll a");
            continue;
        }
        ASSERT_TRUE(scene.difference);
        EXPECT_EQ(scene.difference->path, "lib/a.dll");
    }
}

} // namespace
} // namespace updater::testing
