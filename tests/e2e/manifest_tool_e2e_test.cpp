// The real updater-manifest.exe under Wine: a key pair made, a tree signed and verified, and for
// each way a tree or its manifest can be wrong, exit code 1 and the one line that says what.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/publisher_tool.h"
#include "manifest/keys.h"
#include "manifest/manifest.h"
#include "platform/win32/crypto_win32.h"
#include "support/win_test_support.h"

namespace updater::testing::manifest_tool_e2e_cases {
namespace {

// Works out the id from the public key file itself, so the tool's messages are checked against a
// value that was not taken from its output. Only the first key of the file counts.
std::string keyIdOfFile(const std::string& publicKeyFile) {
    const std::string text = readWholeFile(publicKeyFile).value_or("");
    const Result<std::vector<PublicKey>> keys = parseTrustedKeys(text);
    EXPECT_TRUE(keys) << text;
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // above and this return keeps front() from being reached without keys.
    if (!keys)
        return {};
    const Result<KeyId> id = keyIdOf(keys->front(), systemCryptography());
    return id ? hexText(*id) : std::string();
}

// The steps build on each other: the keys sign the pristine tree, and its signed content is the
// starting point for each spoiled copy and for the tree signed by the other key.
TEST(manifestToolE2e, signsATreeThatThenVerifiesAndSaysWhatIsWrongWithEveryOtherOne) {
    ScratchDirectory scratch("manifest-tool");
    const std::string key = scratch / "publisher.key";
    const std::string publicKey = scratch / "publisher.pub";
    const std::string otherKey = scratch / "other.key";
    const std::string otherPublicKey = scratch / "other.pub";
    const std::string pristine = scratch / "pristine";
    // Five entries, directories included. The empty directory and the name outside ASCII are there
    // to show that both survive signing and verifying.
    writeTree(pristine, Tree{{"Tool.exe", "MZ the program"},
                             {"bin", directoryInTree},
                             {"bin\\a.dll", "a library"},
                             {"bin\\empty", directoryInTree},
                             {"\xE8\xAF\xB4\xE6\x98\x8E.txt", "notes"}});

    const ToolRun made = runTool(scratch, " keygen " + inQuotes(key) + " " + inQuotes(publicKey));
    ASSERT_EQ(made.exitCode, 0u) << made.errors;
    const std::string keyId = keyIdOfFile(publicKey);
    EXPECT_EQ(made.output, "key " + keyId + ": the private key in " + key + ", the public key in " +
                               publicKey + "\n");
    ASSERT_EQ(
        runTool(scratch, " keygen " + inQuotes(otherKey) + " " + inQuotes(otherPublicKey)).exitCode,
        0u);
    // Never over a key there is.
    const std::string keyBefore = readWholeFile(key).value_or("");
    // The public key path is new, so only the existing private key can cause the refusal. The
    // checks below show that the old key keeps its bytes and that no half of a new pair is left.
    const ToolRun again =
        runTool(scratch, " keygen " + inQuotes(key) + " " + inQuotes(scratch / "new.pub"));
    EXPECT_EQ(again.exitCode, 1u);
    EXPECT_EQ(again.errors, "updater-manifest: " + key + ": already exists\n");
    EXPECT_EQ(readWholeFile(key), keyBefore);
    EXPECT_FALSE(pathExists(scratch / "new.pub"));

    const ToolRun signedRun =
        runTool(scratch, " sign " + inQuotes(key) + " " + inQuotes(pristine) + " 1.2.3 Tool.exe");
    ASSERT_EQ(signedRun.exitCode, 0u) << signedRun.errors;
    // The five are Tool.exe, bin, bin\a.dll, bin\empty and the .txt file; the manifest the tool
    // adds is not counted.
    EXPECT_EQ(signedRun.output,
              "signed 5 entries of " + pristine + " as Tool 1.2.3 with key " + keyId + "\n");
    // Read after signing, so this tree includes the manifest.
    const Tree signedTree = treeOf(pristine);
    ASSERT_EQ(signedTree.count("updater-manifest.json"), 1u);
    const std::string manifestText = signedTree.at("updater-manifest.json");
    ASSERT_TRUE(parseSignedManifest(manifestText));

    const ToolRun verified =
        runTool(scratch, " verify " + inQuotes(publicKey) + " " + inQuotes(pristine));
    EXPECT_EQ(verified.exitCode, 0u) << verified.errors;
    EXPECT_EQ(verified.output,
              pristine + " matches the manifest of Tool 1.2.3, signed by key " + keyId + "\n");
    EXPECT_EQ(verified.errors, "");

    const std::string otherId = keyIdOfFile(otherPublicKey);
    struct Case {
        std::string label;
        std::function<void(Tree&)> change;
        std::string error; // what follows the tree's path
    };
    // The search text is 7 characters with its quotes and the new one is just as long. The
    // manifest stays well formed, so the failure expected is that of the signature and not of the
    // parser.
    std::string altered = manifestText;
    altered.replace(altered.find("\"1.2.3\""), 7, "\"1.2.4\"");
    // An extra blank between JSON tokens would not matter to JSON itself, yet the manifest is
    // expected to be refused as malformed: its exact form counts.
    std::string damaged = manifestText;
    damaged.insert(damaged.find("\"product\""), " ");
    // Each case spoils one thing. "a librarz" has the length of "a library", so the size cannot
    // give the change away, only the hash. The added file is empty and lies in a directory the
    // manifest does name.
    const Case cases[] = {
        {"one byte changed", [](Tree& t) { t["bin\\a.dll"] = "a librarz"; },
         "\\bin\\a.dll: other bytes than the manifest names (SHA-256 differs)"},
        {"one file added", [](Tree& t) { t["bin\\empty\\new.dll"] = ""; },
         "\\bin\\empty\\new.dll: not in the manifest"},
        {"one file missing", [](Tree& t) { t.erase("Tool.exe"); }, "\\Tool.exe: missing"},
        {"no manifest", [](Tree& t) { t.erase("updater-manifest.json"); },
         "\\updater-manifest.json does not exist"},
        {"a damaged manifest", [&](Tree& t) { t["updater-manifest.json"] = damaged; },
         "\\updater-manifest.json: manifest is malformed"},
        {"a manifest altered after signing", [&](Tree& t) { t["updater-manifest.json"] = altered; },
         "\\updater-manifest.json (key " + keyId + "): manifest signature does not verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The label doubles as the directory name, so labels have to be distinct and valid as
        // Windows file names.
        const std::string tree = scratch / c.label;
        // A copy, because later cases and the foreign tree need the signed content unspoiled.
        Tree content = signedTree;
        c.change(content);
        writeTree(tree, content);
        const ToolRun run =
            runTool(scratch, " verify " + inQuotes(publicKey) + " " + inQuotes(tree));
        EXPECT_EQ(run.exitCode, 1u);
        // Without a manifest the message has these words before the path; in the other cases it
        // starts with the path.
        const std::string prefix = c.label == "no manifest" ? "no manifest: " : "";
        // Compared whole, so a single fault must give exactly one line.
        EXPECT_EQ(run.errors, "updater-manifest: " + prefix + tree + c.error + "\n");
        EXPECT_EQ(run.output, "");
    }

    // Signed by a key the installation does not list.
    const std::string foreign = scratch / "foreign";
    // This tree already carries the first key's manifest. Signing it again has to replace that
    // one, as the error below shows by naming the other key's id.
    writeTree(foreign, signedTree);
    ASSERT_EQ(runTool(scratch,
                      " sign " + inQuotes(otherKey) + " " + inQuotes(foreign) + " 1.2.3 Tool.exe")
                  .exitCode,
              0u);
    const ToolRun untrusted =
        runTool(scratch, " verify " + inQuotes(publicKey) + " " + inQuotes(foreign));
    EXPECT_EQ(untrusted.exitCode, 1u);
    EXPECT_EQ(untrusted.errors, "updater-manifest: " + foreign + "\\updater-manifest.json (key " +
                                    otherId + "): manifest not signed by a trusted key\n");
    // Both keys listed: either may have signed.
    const std::string bothKeys = scratch / "both.txt";
    // A key file may hold a comment line and more than one key; the same tree that was just
    // refused now verifies.
    ASSERT_TRUE(writeWholeFile(bothKeys, "# two publishers\r\n" +
                                             readWholeFile(publicKey).value_or("") +
                                             readWholeFile(otherPublicKey).value_or("")));
    EXPECT_EQ(runTool(scratch, " verify " + inQuotes(bothKeys) + " " + inQuotes(foreign)).exitCode,
              0u);

    // The tree argument is left out. A wrong command line gives exit code 2 and the usage text,
    // apart from the 1 of a failed check.
    const ToolRun malformed = runTool(scratch, " verify " + inQuotes(publicKey));
    EXPECT_EQ(malformed.exitCode, 2u);
    EXPECT_TRUE(malformed.errors.starts_with("usage:\n")) << malformed.errors;
}

} // namespace
} // namespace updater::testing::manifest_tool_e2e_cases
