// The signed manifest and the key files: whatever the bytes, the manifest's parser refuses them
// or they are exactly the encoding of what it read, with entries in walk order, each directory
// listed before what it holds; the trusted keys file is taken exactly when a reading of its own
// here, line by line, says so, with the keys in the order of their lines; a private key file
// read is its own encoding but for the line end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/keys.h"
#include "manifest/manifest.h"
#include "oracle.h"

namespace {

bool isLowerHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The trusted keys file by its documented rules: the key lines' hex, or nothing when refused.
std::optional<std::vector<std::string>> keyLinesOf(std::string_view text) {
    if (text.size() > updater::trustedKeysFileLimit)
        return std::nullopt;
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Only a CR before the LF ends a line with it; any other CR is part of the line.
        if (!last && line.ends_with('\r'))
            line.remove_suffix(1);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        constexpr std::string_view prefix = "ecdsa-p256 ";
        if (!line.starts_with(prefix) || line.size() != prefix.size() + 128 ||
            !isLowerHex(line.substr(prefix.size())))
            return std::nullopt;
        keys.emplace_back(line.substr(prefix.size()));
    }
    if (keys.empty())
        return std::nullopt;
    return keys;
}

void checkManifest(std::string_view input) {
    const updater::Result<updater::SignedManifest> parsed = updater::parseSignedManifest(input);
    if (!parsed)
        return;
    const updater::Manifest& manifest = parsed->manifest;
    CHECK(input.size() <= updater::manifestFileLimit, input);
    CHECK(updater::encodeManifestFile(parsed->signedBytes, parsed->key, parsed->signature) == input,
          input);
    const updater::Result<std::string> body = updater::encodeManifestBody(manifest);
    CHECK(body && *body == parsed->signedBytes, input, parsed->signedBytes);

    std::set<std::string> directories;
    bool executableAtRoot = false;
    const updater::ManifestIndex index(manifest);
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        const updater::ManifestEntry& entry = manifest.entries[i];
        CHECK(!entry.path.empty() && !entry.path.starts_with('/') && !entry.path.ends_with('/') &&
                  entry.path.find("//") == std::string::npos &&
                  entry.path.find('\\') == std::string::npos,
              input, entry.path);
        if (i > 0)
            CHECK(updater::compareManifestPaths(manifest.entries[i - 1].path, entry.path) < 0,
                  input, manifest.entries[i - 1].path, entry.path);
        const std::size_t slash = entry.path.rfind('/');
        if (slash != std::string::npos)
            CHECK(directories.contains(entry.path.substr(0, slash)), input, entry.path);
        if (entry.directory)
            directories.insert(entry.path);
        executableAtRoot =
            executableAtRoot || (!entry.directory && entry.path == manifest.executable);
        std::string relative = entry.path;
        for (char& c : relative)
            c = c == '/' ? '\\' : c;
        CHECK(index.find(relative) == &entry, input, entry.path);
    }
    CHECK(executableAtRoot, input, manifest.executable);
}

void checkTrustedKeys(std::string_view input) {
    const updater::Result<std::vector<updater::PublicKey>> keys = updater::parseTrustedKeys(input);
    const std::optional<std::vector<std::string>> expected = keyLinesOf(input);
    CHECK(keys.has_value() == expected.has_value(), input);
    if (!keys)
        return;
    CHECK(keys->size() == expected->size(), input);
    for (std::size_t i = 0; i < keys->size(); ++i)
        CHECK(updater::hexText((*keys)[i]) == (*expected)[i], input, (*expected)[i]);
    const updater::Result<std::vector<updater::PublicKey>> again =
        updater::parseTrustedKeys(updater::encodeTrustedKeys(*keys));
    CHECK(again && *again == *keys, input);
}

void checkPrivateKey(std::string_view input) {
    const updater::Result<updater::PrivateKey> key = updater::parsePrivateKey(input);
    if (!key)
        return;
    std::string line(input);
    if (line.ends_with("\r\n"))
        line.erase(line.size() - 2);
    else if (line.ends_with('\n'))
        line.pop_back();
    CHECK(updater::encodePrivateKey(*key) == line + "\n", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkManifest(input);
    checkTrustedKeys(input);
    checkPrivateKey(input);
    return 0;
}
