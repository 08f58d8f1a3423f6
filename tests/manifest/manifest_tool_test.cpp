// The publisher's tool over the in-memory file system and the stand-in cryptography: what it
// takes as a command line, that it never overwrites a key, what it writes where, and that its
// own manifest is never one of the entries. The real program runs end to end under Wine
// (tests/e2e/manifest_tool_e2e_test.cpp), where each of verify's messages is checked.

#include "manifest/manifest_tool.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/keys.h"
#include "manifest/manifest.h"
#include "support/fake_cryptography.h"
#include "support/fake_file_system.h"

namespace updater::manifest_tool_cases {
namespace {

using testing::FakeCryptography;
using testing::FakeFileSystem;
using testing::FakeSigning;
using testing::FsOp;
using Arguments = std::vector<std::string>;

// Everything the tool reaches goes through this host, so a test can prepare files, inject errors
// and read back the results without a disk or real keys. The members are public for that reason,
// and they live as long as the host, which lets one test make a key, sign with it and then verify.
class FakeToolHost final : public ManifestToolHost {
  public:
    FakeFileSystem fs;
    FakeCryptography crypto;
    FakeSigning signer;
    std::vector<std::string> privateFiles; // the paths createPrivateFile made
    std::string output;
    std::string errors;

    FileSystem& files() override { return fs; }
    Cryptography& cryptography() override { return crypto; }
    Signing& signing() override { return signer; }
    // Creates only: a path already in use fails with the Windows error for an existing file and
    // keeps its content. The path is recorded after success, so a test can tell a key written
    // through this call from one written as an ordinary file.
    Status createPrivateFile(std::string_view path, std::string_view bytes) override {
        if (fs.exists(path))
            return failWin32(errorFileExists);
        fs.addFile(path, bytes);
        privateFiles.emplace_back(path);
        return {};
    }
    // Error codes get a fixed wording here, so the expected messages do not depend on the system's
    // texts or language. An error that carries its own text is shown as it is.
    std::string describe(const Error& error) override {
        return error.isWin32() ? "win32 error " + std::to_string(error.win32Code())
                               : std::string(error.text());
    }
    void writeOutput(std::string_view text) override { output += text; }
    void writeError(std::string_view text) override { errors += text; }

    // Only the two texts are cleared, so they belong to the latest run. Files, signer, injected
    // errors and the recorded private files carry over to the next one.
    int run(Arguments arguments) {
        output.clear();
        errors.clear();
        return runManifestTool(arguments, *this);
    }
};

// Adding bin\a.dll also brings the directory bin into being, so the tree has three entries from
// two calls.
void stage(FakeFileSystem& files) {
    files.addFile(R"(C:\tree\Tool.exe)", "hello");
    files.addFile(R"(C:\tree\bin\a.dll)", "x");
}

TEST(manifestTool, aCommandLineThatIsNoneOfItsCommandsGivesTheUsageAndTwo) {
    // The accepted forms follow from what is refused: keygen and verify take exactly two
    // arguments, sign takes four and at most one --product with its value. Unknown options are
    // refused, and command names are matched by case.
    const Arguments malformed[] = {
        {},
        {"help"},
        {"keygen", "a.key"},
        {"keygen", "a.key", "a.pub", "more"},
        {"sign", "a.key", "tree", "1.2.3"},
        {"sign", "a.key", "tree", "1.2.3", "Tool.exe", "more"},
        {"sign", "a.key", "tree", "1.2.3", "Tool.exe", "--product"},
        {"sign", "a.key", "tree", "1.2.3", "Tool.exe", "--product", "A", "--product", "B"},
        {"sign", "a.key", "tree", "1.2.3", "Tool.exe", "--silent"},
        {"verify", "keys.txt"},
        {"verify", "keys.txt", "tree", "tree"},
        {"VERIFY", "keys.txt", "tree"},
    };
    for (const Arguments& arguments : malformed) {
        SCOPED_TRACE(arguments.empty() ? "(none)" : arguments[0] + " ... " + arguments.back());
        FakeToolHost host;
        EXPECT_EQ(host.run(arguments), toolMalformedLine);
        EXPECT_EQ(host.errors, manifestToolUsage);
        EXPECT_EQ(host.output, "");
        // A malformed line must be refused before any file is touched. The streamed front() is
        // evaluated only when the check fails, which means the journal is not empty then.
        EXPECT_TRUE(host.fs.journal.empty()) << host.fs.journal.front();
    }
}

TEST(manifestTool, keygenWritesBothHalvesAndNeverOverwritesAnything) {
    FakeToolHost host;
    ASSERT_EQ(host.run({"keygen", "a.key", "a.pub"}), toolSucceeded) << host.errors;
    // The signer of a new host hands out its key number 1 first.
    const PrivateKey made = FakeSigning::keyNumber(1);
    // The relative name is resolved against C:\work, and only the private half goes through the
    // call for private files; the public half is not in the list.
    EXPECT_EQ(host.privateFiles, std::vector<std::string>{R"(C:\work\a.key)"});
    EXPECT_EQ(host.fs.contentOf(R"(C:\work\a.key)"), encodePrivateKey(made));
    EXPECT_EQ(host.fs.contentOf(R"(C:\work\a.pub)"), encodePublicKey(made.publicKey) + "\n");
    // The private key is in no output.
    EXPECT_EQ(host.output.find(hexText(made.secret)), std::string::npos);
    // The key's id is printed, which shows that the output is not empty and that the check above
    // has something to look through.
    EXPECT_NE(host.output.find(hexText(*keyIdOf(made.publicKey, host.crypto))), std::string::npos);

    // Either file there already: nothing made, nothing touched.
    for (const Arguments& arguments :
         {Arguments{"keygen", "a.key", "b.pub"}, Arguments{"keygen", "b.key", "a.pub"},
          Arguments{"keygen", "b.key", "B.KEY"}}) {
        SCOPED_TRACE(arguments[1] + " " + arguments[2]);
        EXPECT_EQ(host.run(arguments), toolFailed);
        // Holds for all three lines. When a.pub exists, no new b.key may stay behind, and b.key
        // with B.KEY names the same file twice, so the public half would fall on the private one.
        EXPECT_FALSE(host.fs.exists(R"(C:\work\b.key)"));
        EXPECT_FALSE(host.fs.exists(R"(C:\work\b.pub)"));
    }
    // After three refusals the first pair must still be the bytes it was made with: a lost private
    // key cannot be made again.
    EXPECT_EQ(host.fs.contentOf(R"(C:\work\a.key)"), encodePrivateKey(made));
    EXPECT_EQ(host.fs.contentOf(R"(C:\work\a.pub)"), encodePublicKey(made.publicKey) + "\n");

    // A public half that cannot be written takes the private half with it.
    host.fs.failOn(FsOp::createNew, errorAccessDenied);
    // The injected error meets only the public half, because this host makes the private file
    // without that operation. A private key left behind would have no public half and, as existing
    // files are refused, would block a second try under the same name.
    EXPECT_EQ(host.run({"keygen", "c.key", "c.pub"}), toolFailed);
    EXPECT_FALSE(host.fs.exists(R"(C:\work\c.key)"));
    EXPECT_EQ(host.errors, "updater-manifest: C:\\work\\c.pub: win32 error 5\n");
}

TEST(manifestTool, signWritesTheManifestBesideTheTreeItNamesAndReplacesAnEarlierOne) {
    FakeToolHost host;
    stage(host.fs);
    ASSERT_EQ(host.run({"keygen", "a.key", "a.pub"}), toolSucceeded);
    // This file lies inside the tree to be signed. It must neither stop the signing nor be listed
    // as an entry.
    host.fs.addFile(R"(C:\tree\updater-manifest.json)", "an earlier one");
    ASSERT_EQ(host.run({"sign", "a.key", R"(C:\tree)", "1.2.3", "Tool.exe"}), toolSucceeded)
        << host.errors;
    const Result<SignedManifest> written =
        parseSignedManifest(host.fs.contentOf(R"(C:\tree\updater-manifest.json)"));
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(written->manifest.product, "Tool"); // the executable's name without ".exe"
    EXPECT_EQ(written->manifest.version, "1.2.3");
    EXPECT_EQ(written->manifest.executable, "Tool.exe");
    // The three are Tool.exe, bin and bin/a.dll; a fourth would be the earlier manifest.
    ASSERT_EQ(written->manifest.entries.size(), 3u);
    EXPECT_EQ(written->manifest.entries[0].path, "Tool.exe");
    EXPECT_EQ(written->key, *keyIdOf(FakeSigning::keyNumber(1).publicKey, host.crypto));
    // Written beside it under another name, then renamed over it.
    EXPECT_FALSE(host.fs.exists(R"(C:\tree\updater-manifest.json.tmp-812)"));
    // The final content alone could not show how it got there. The journal proves the rename,
    // which replaces the earlier manifest in one step instead of leaving a half-written one under
    // the real name.
    EXPECT_NE(std::ranges::find(host.fs.journal, R"(rename(C:\tree\updater-manifest.json.tmp-812, )"
                                                 R"(C:\tree\updater-manifest.json))"),
              host.fs.journal.end());
    // The public key file serves directly as a trusted keys file, since it is one key line with
    // its line end.
    EXPECT_EQ(host.run({"verify", "a.pub", R"(C:\tree)"}), toolSucceeded) << host.errors;

    // The option may also stand before the other arguments. The tree now holds the manifest of the
    // first run, so equal entries below show that signing again does not pick it up.
    ASSERT_EQ(
        host.run({"sign", "--product", "Tool Suite", "a.key", R"(C:\tree)", "1.2.4", "Tool.exe"}),
        toolSucceeded)
        << host.errors;
    const Result<SignedManifest> again =
        parseSignedManifest(host.fs.contentOf(R"(C:\tree\updater-manifest.json)"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->manifest.product, "Tool Suite");
    EXPECT_EQ(again->manifest.entries, written->manifest.entries);
}

TEST(manifestTool, signRefusesWhatItCannotSignAndWritesNothing) {
    struct Case {
        Arguments arguments;
        std::string error;
    };
    // A fault in an argument is reported with the argument, a fault in a file or folder with its
    // full path. ".exe" is a valid executable name, but nothing is left once the ending is
    // removed, so the product has to be given. "Other.exe" is well formed too and fails only
    // because the tree has no such file.
    const Case cases[] = {
        {{"sign", "a.key", R"(C:\tree)", "1.2", "Tool.exe"}, "invalid version: 1.2"},
        {{"sign", "a.key", R"(C:\tree)", "1.2.3", "Tool"}, "invalid executable name: Tool"},
        {{"sign", "a.key", R"(C:\tree)", "1.2.3", R"(bin\a.exe)"},
         R"(invalid executable name: bin\a.exe)"},
        {{"sign", "a.key", R"(C:\tree)", "1.2.3", ".exe"},
         "the product name is empty: give one with --product"},
        {{"sign", "a.key", R"(C:\tree)", "1.2.3", "Other.exe"},
         R"(C:\tree: manifest executable is not a file at the root)"},
        {{"sign", "a.pub", R"(C:\tree)", "1.2.3", "Tool.exe"},
         R"(C:\work\a.pub: malformed private key)"},
        {{"sign", "mismatched.key", R"(C:\tree)", "1.2.3", "Tool.exe"},
         R"(C:\work\mismatched.key: the public key does not verify what the private key signs)"},
        {{"sign", "a.key", R"(C:\missing)", "1.2.3", "Tool.exe"}, R"(C:\missing: win32 error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // A new host for each case, so files left by one refusal cannot hide or cause another.
        FakeToolHost host;
        stage(host.fs);
        ASSERT_EQ(host.run({"keygen", "a.key", "a.pub"}), toolSucceeded);
        // Joins the secret of one key with the public half of another. Both halves are well
        // formed, so the file parses, and only a trial signature can reveal the mismatch before a
        // manifest is written that the public key would not verify.
        PrivateKey mismatched = FakeSigning::keyNumber(2);
        mismatched.publicKey = FakeSigning::keyNumber(3).publicKey;
        host.fs.addFile(R"(C:\work\mismatched.key)", encodePrivateKey(mismatched));
        EXPECT_EQ(host.run(c.arguments), toolFailed);
        EXPECT_EQ(host.errors, "updater-manifest: " + c.error + "\n");
        // The list must be the staged tree and nothing more: no manifest and no temporary file.
        // The keys lie in C:\work, outside it.
        EXPECT_EQ(host.fs.treeBelow(R"(C:\tree)"),
                  (std::vector<std::string>{"Tool.exe", R"(bin\)", R"(bin\a.dll)"}));
    }
}

} // namespace
} // namespace updater::manifest_tool_cases
