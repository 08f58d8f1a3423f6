#pragma once
// Trees of the in-memory file system signed as a publisher signs them with updater-manifest, with
// the deterministic stand-in for the cryptography (support/fake_cryptography.h): the manifest of
// the tree as it stands, and the trust file an installation ships.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/keys.h"
#include "manifest/manifest.h"
#include "manifest/tree.h"
#include "plan/windows_path.h"
#include "support/fake_cryptography.h"
#include "support/fake_file_system.h"

namespace updater::testing {

// Writes `root`\updater-manifest.json for the tree at `root` as it stands, signed by key number
// `key` of FakeSigning.
inline void signTree(FakeFileSystem& files, std::string_view root, std::string_view version,
                     std::string_view executable, std::uint8_t key = 1,
                     std::string_view product = "Tool") {
    FakeCryptography crypto;
    const TreeResult<std::vector<ManifestEntry>> entries = describeTree(files, root, crypto);
    ASSERT_TRUE(entries) << entries.error().path;
    const Manifest manifest{std::string(product), std::string(version), std::string(executable),
                            *entries};
    const Result<std::string> body = encodeManifestBody(manifest);
    ASSERT_TRUE(body) << body.error().text();
    const PrivateKey signer = FakeSigning::keyNumber(key);
    const Result<KeyId> id = keyIdOf(signer.publicKey, crypto);
    ASSERT_TRUE(id);
    const Signature signature =
        FakeCryptography::signatureFor(signer.publicKey, FakeCryptography::digestOf(*body));
    files.addFile(joinPath(root, manifestFileName), encodeManifestFile(*body, *id, signature));
}

// Writes `directory`\updater-trusted-keys.txt listing the keys of these numbers.
inline void trustKeys(FakeFileSystem& files, std::string_view directory,
                      const std::vector<std::uint8_t>& keys) {
    std::vector<PublicKey> listed;
    for (const std::uint8_t key : keys)
        listed.push_back(FakeSigning::keyNumber(key).publicKey);
    files.addFile(joinPath(directory, trustedKeysFileName), encodeTrustedKeys(listed));
}

} // namespace updater::testing
