/*
 * Turns a command line into a key pair, a signed manifest or a verdict on a tree, and ends in an
 * exit code with a message. Each path argument is resolved to a full path first, and the first
 * failure ends the command. Signing describes the tree, encodes the body, signs its SHA-256 and
 * checks that signature with the key file's own public half before anything is written to the
 * tree. Verifying reads the keys, then the manifest, then checks the signature, and only then
 * walks the tree. The commands share nothing but the host and its file system.
 */
#include "manifest/manifest_tool.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "manifest/keys.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "manifest/tree.h"
#include "plan/unicode_case.h"
#include "plan/version.h"
#include "plan/windows_path.h"

namespace updater {

namespace {

// A private key file is one line of 212 bytes.
constexpr std::size_t privateKeyFileLimit = 4096;

// Up to `limit` + 1 bytes of the file: enough for its parser to tell that it is too large.
Result<std::string> readAtMost(FileSystem& files, const std::string& path, std::size_t limit) {
    Result<std::unique_ptr<ReadableFile>> file = files.openForReading(path);
    if (!file)
        return std::unexpected(file.error());
    std::string text;
    std::array<std::byte, 64 * 1024> buffer{};
    Status read;
    // The limit is tested before each read, so the text can pass it by as much as one buffer. With
    // a limit of 4096, a first read of 5000 bytes is kept whole and ends the loop, and the parser
    // then sees a length above the limit.
    while (text.size() <= limit) {
        const Result<std::size_t> count = (*file)->read(buffer);
        if (!count) {
            read = std::unexpected(count.error());
            break;
        }
        if (*count == 0)
            break;
        text.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
    // The file is closed after a failed read too. A read error takes precedence over an error from
    // the close.
    const Status closed = (*file)->close();
    if (!read)
        return std::unexpected(read.error());
    if (!closed)
        return std::unexpected(closed.error());
    return text;
}

// Both codes count as missing: the file itself may be absent, or a directory on the way to it.
// verify uses this to tell an absent manifest from one that could not be read.
bool isMissing(const Error& error) {
    return error.isWin32() &&
           (error.win32Code() == errorFileNotFound || error.win32Code() == errorPathNotFound);
}

// A path inside the tree, from the "/"-joined form the manifest and the walk use.
std::string pathInTree(std::string_view root, std::string_view relative) {
    // The walk reports an error about the root itself with an empty path, which joinPath should
    // not see.
    if (relative.empty())
        return std::string(root);
    std::string native(relative);
    // For example "bin/a.dll" becomes "bin\a.dll" before it is joined to the root.
    std::ranges::replace(native, '/', '\\');
    return joinPath(root, native);
}

// Holds references only, so the host must outlive it. Each command returns the exit code, and
// usage and failed write their text and return the matching code, so that a refusal is a single
// return statement.
class Tool {
  public:
    explicit Tool(ManifestToolHost& host) : host_(host), files_(host.files()) {}

    int run(std::span<const std::string> arguments) {
        if (arguments.empty())
            return usage();
        const std::string& command = arguments[0];
        const std::span<const std::string> rest = arguments.subspan(1);
        // A known command with the wrong number of arguments falls through to the usage text. sign
        // takes an option, so it counts its arguments itself.
        if (command == "keygen" && rest.size() == 2)
            return keygen(rest[0], rest[1]);
        if (command == "sign")
            return sign(rest);
        if (command == "verify" && rest.size() == 2)
            return verify(rest[0], rest[1]);
        return usage();
    }

  private:
    int usage() {
        host_.writeError(manifestToolUsage);
        return toolMalformedLine;
    }

    int failed(std::string_view what) {
        host_.writeError("updater-manifest: " + std::string(what) + "\n");
        return toolFailed;
    }
    int failed(std::string_view what, const Error& error) {
        return failed(std::string(what) + ": " + host_.describe(error));
    }

    // The full, cleaned form of a path from the command line.
    std::optional<std::string> resolve(const std::string& path) {
        // The error is written here, so a caller that gets nullopt returns toolFailed without a
        // second message. idOf works the same way.
        const Result<std::string> full = files_.fullPath(path);
        if (!full) {
            failed(path, full.error());
            return std::nullopt;
        }
        return cleanPath(*full);
    }

    std::optional<KeyId> idOf(const PublicKey& key) {
        const Result<KeyId> id = keyIdOf(key, host_.cryptography());
        if (!id) {
            failed("SHA-256", id.error());
            return std::nullopt;
        }
        return *id;
    }

    int keygen(const std::string& privateArgument, const std::string& publicArgument) {
        const std::optional<std::string> privatePath = resolve(privateArgument);
        // The second path is resolved only if the first was, so that one run reports one error.
        // sign and verify do the same.
        const std::optional<std::string> publicPath =
            privatePath ? resolve(publicArgument) : std::nullopt;
        if (!privatePath || !publicPath)
            return toolFailed;
        // Case is ignored because Windows file names usually ignore it: Key.txt and key.txt would
        // name one file, and the public key would then collide with the private key just written.
        if (equalIgnoringCase(*privatePath, *publicPath))
            return failed("the private and the public key file must be two files");
        // Neither is ever overwritten; the private file's own creation refuses anything there
        // too, this only keeps a key from being made for nothing.
        for (const std::string& path : {*privatePath, *publicPath}) {
            // A successful lookup means something stands there, be it a file or a directory. An
            // error of any kind, not only a missing file, lets the run go on to the creation
            // calls.
            if (files_.attributesOf(path))
                return failed(path + ": already exists");
        }

        const Result<PrivateKey> key = host_.signing().generateKeyPair();
        if (!key)
            return failed("key generation", key.error());
        const std::optional<KeyId> id = idOf(key->publicKey);
        if (!id)
            return toolFailed;
        // The order decides the cleanup: a failure here returns before a public file is made,
        // while a failure of the public file below takes the private one back.
        if (Status written = host_.createPrivateFile(*privatePath, encodePrivateKey(*key));
            !written)
            return failed(*privatePath, written.error());
        if (Status written = writeNewFile(*publicPath, encodePublicKey(key->publicKey) + "\n");
            !written) {
            // A private key whose public half went nowhere serves nobody.
            (void)files_.removePath(*privatePath);
            return failed(*publicPath, written.error());
        }
        host_.writeOutput("key " + hexText(*id) + ": the private key in " + *privatePath +
                          ", the public key in " + *publicPath + "\n");
        return toolSucceeded;
    }

    // Write, flush and close run in this order and the first error is the one returned. The close
    // happens even after a failed write, but its own error counts only if everything before it
    // went well. A failure does not remove the file from here; replaceFile does that for its
    // temporary file.
    Status writeNewFile(const std::string& path, std::string_view bytes) {
        Result<std::unique_ptr<WritableFile>> file = files_.createNew(path, false);
        if (!file)
            return std::unexpected(file.error());
        Status result = (*file)->write(std::as_bytes(std::span(bytes.data(), bytes.size())));
        if (result)
            result = (*file)->flush();
        if (Status closed = (*file)->close(); result && !closed)
            result = closed;
        return result;
    }

    int sign(std::span<const std::string> arguments) {
        std::vector<std::string> positional;
        std::optional<std::string> product;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            // The option may stand anywhere among the other arguments and takes the next one,
            // whatever it looks like. A second --product, or one at the end of the line, falls
            // into the "--" branch and gives the usage text.
            if (arguments[i] == "--product" && !product && i + 1 < arguments.size())
                product = arguments[++i];
            else if (arguments[i].starts_with("--"))
                return usage();
            else
                positional.push_back(arguments[i]);
        }
        if (positional.size() != 4)
            return usage();
        const std::string& version = positional[2];
        const std::string& executable = positional[3];
        // Version and executable are checked before any file is opened, so a typing mistake does
        // not cost the hashing of a whole tree. The extension check also makes the cut of four
        // characters below valid.
        if (!matchesVersionPattern(version))
            return failed("invalid version: " + version);
        if (!isManifestName(executable) || !equalIgnoringCase(extension(executable), ".exe"))
            return failed("invalid executable name: " + executable);
        // The product is the executable's name without ".exe" unless it is given.
        if (!product)
            product = executable.substr(0, executable.size() - 4);
        // --product may carry an empty argument, which the manifest's rules would refuse only
        // after the walk.
        if (product->empty())
            return failed("the product name is empty: give one with --product");

        const std::optional<std::string> keyPath = resolve(positional[0]);
        const std::optional<std::string> root = keyPath ? resolve(positional[1]) : std::nullopt;
        if (!keyPath || !root)
            return toolFailed;
        const Result<std::string> keyText = readAtMost(files_, *keyPath, privateKeyFileLimit);
        if (!keyText)
            return failed(*keyPath, keyText.error());
        const Result<PrivateKey> key = parsePrivateKey(*keyText);
        if (!key)
            return failed(*keyPath, key.error());

        // Reads and hashes every file of the tree. The walk skips an earlier manifest at the root,
        // so a tree can be signed again without its old manifest becoming an entry.
        TreeResult<std::vector<ManifestEntry>> entries =
            describeTree(files_, *root, host_.cryptography());
        if (!entries)
            return failed(pathInTree(*root, entries.error().path), entries.error().error);
        // Taken before the entries are moved into the manifest, because the message at the end
        // still needs the number.
        const std::size_t count = entries->size();
        const Manifest manifest{*product, version, executable, std::move(*entries)};
        // The encoder runs checkManifest, so this is where a tree without the named executable at
        // its root is refused.
        const Result<std::string> body = encodeManifestBody(manifest);
        if (!body)
            return failed(*root, body.error());

        // The body is hashed without its line break: verifyManifestSignature hashes the same bytes
        // as signedBytes.
        const Result<Sha256Digest> digest = sha256Of(host_.cryptography(), *body);
        if (!digest)
            return failed("SHA-256", digest.error());
        const Result<Signature> signature = host_.signing().sign(*key, *digest);
        if (!signature)
            return failed("signing", signature.error());
        // A key file whose two halves do not belong together would sign what nobody verifies.
        const Result<bool> verified =
            host_.cryptography().verifySignature(key->publicKey, *digest, *signature);
        if (!verified)
            return failed("verification", verified.error());
        if (!*verified)
            return failed(*keyPath + ": the public key does not verify what the private key signs");
        const std::optional<KeyId> id = idOf(key->publicKey);
        if (!id)
            return toolFailed;

        const std::string target = joinPath(*root, manifestFileName);
        // The first write to the tree, so each earlier failure leaves it as it was.
        if (Status written = replaceFile(*root, target, encodeManifestFile(*body, *id, *signature));
            !written)
            return failed(target, written.error());
        host_.writeOutput("signed " + std::to_string(count) + " entries of " + *root + " as " +
                          *product + " " + version + " with key " + hexText(*id) + "\n");
        return toolSucceeded;
    }

    // Written whole to a new file beside the target, flushed, then renamed over it: the target
    // is the earlier manifest or the new one, never part of one.
    Status replaceFile(const std::string& root, const std::string& target, std::string_view bytes) {
        // The process id keeps two runs at the same time from using one temporary file. The walk
        // skips only the manifest's exact name, so a leftover such as
        // updater-manifest.json.tmp-1234 would count as an entry of the tree; hence the removal
        // after a failure.
        const std::string temporary = joinPath(root, std::string(manifestFileName) + ".tmp-" +
                                                         std::to_string(files_.currentProcessId()));
        Status result = writeNewFile(temporary, bytes);
        if (result)
            result = files_.rename(temporary, target, Replace::existingFile);
        // The result of the removal is dropped so that the first error is the one reported.
        if (!result)
            (void)files_.removePath(temporary);
        return result;
    }

    int verify(const std::string& keysArgument, const std::string& treeArgument) {
        const std::optional<std::string> keysPath = resolve(keysArgument);
        const std::optional<std::string> root = keysPath ? resolve(treeArgument) : std::nullopt;
        if (!keysPath || !root)
            return toolFailed;
        const Result<std::string> keysText = readAtMost(files_, *keysPath, trustedKeysFileLimit);
        if (!keysText)
            return failed(*keysPath, keysText.error());
        const Result<std::vector<PublicKey>> keys = parseTrustedKeys(*keysText);
        if (!keys)
            return failed(*keysPath, keys.error());

        const std::string manifestPath = joinPath(*root, manifestFileName);
        const Result<std::string> manifestText =
            readAtMost(files_, manifestPath, manifestFileLimit);
        if (!manifestText && isMissing(manifestText.error()))
            return failed("no manifest: " + manifestPath + " does not exist");
        if (!manifestText)
            return failed(manifestPath, manifestText.error());
        const Result<SignedManifest> manifest = parseSignedManifest(*manifestText);
        if (!manifest)
            return failed(manifestPath, manifest.error());
        // Comes before the walk, so the manifest's entries are compared with the tree only after
        // one of the given keys has verified them.
        if (Status trusted = verifyManifestSignature(*manifest, *keys, host_.cryptography());
            !trusted)
            return failed(manifestPath + " (key " + hexText(manifest->key) + ")", trusted.error());

        const TreeResult<std::optional<TreeDifference>> difference =
            checkTree(files_, *root, manifest->manifest, host_.cryptography());
        // Two layers: an error means that the tree could not be compared, while a value holds the
        // first difference, or nothing when the tree matches.
        if (!difference)
            return failed(pathInTree(*root, difference.error().path), difference.error().error);
        if (*difference)
            return failed(pathInTree(*root, (*difference)->path) + ": " +
                          describeTreeDifference(**difference));
        host_.writeOutput(*root + " matches the manifest of " + manifest->manifest.product + " " +
                          manifest->manifest.version + ", signed by key " + hexText(manifest->key) +
                          "\n");
        return toolSucceeded;
    }

    ManifestToolHost& host_;
    FileSystem& files_;
};

} // namespace

int runManifestTool(std::span<const std::string> arguments, ManifestToolHost& host) {
    return Tool(host).run(arguments);
}

} // namespace updater
