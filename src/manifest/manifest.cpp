/*
 * Reads, checks and writes a signed manifest of two JSON lines, the body and its signature.
 * parseSignedManifest splits the lines, lets ManifestReader read the first, then passes the result
 * to encodeManifestBody, which runs checkManifest and writes the body again for a comparison with
 * the received bytes. Reading and writing therefore enforce the same rules. The signature line is
 * read and compared in the same way, but the signature is not verified against the body here.
 * ManifestIndex then finds entries by path in a manifest it borrows.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "marker/json.h"
#include "marker/json_cursor.h"
#include "plan/unicode_case.h"
#include "plan/utf.h"
#include "plan/version.h"
#include "plan/windows_path.h"
#include "update/staged_entry.h"

namespace updater {

namespace {

// Empty elements are kept: "a//b" gives "a", "" and "b", and an empty path gives one empty
// element. The result is thus never empty, which WalkOrder::admits relies on when it subtracts 1
// from the size. The views point into `path`.
std::vector<std::string_view> pathElements(std::string_view path) {
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        elements.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return elements;
        start = end + 1;
    }
}

bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The walk order's bookkeeping: the chain of directories the walk is inside and, for each level
// (the root's first), the last name met there. An entry must sit directly in one of the chain's
// directories and come after the last name of its level; once it does, the deeper levels are done.
class WalkOrder {
  public:
    // After directory "a", the chain is {a} and the last names are {a, none}. "a/x" is then
    // admitted at depth 1. "b" cuts the chain to {} and the names to {a}, and passes because a <
    // b. A later "a/y" is refused, since the walk has left "a".
    bool admits(const std::vector<std::string_view>& elements, bool directory) {
        const std::size_t depth = elements.size() - 1;
        // The size test comes first so that std::equal doesn't read past the end of the chain.
        if (chain_.size() < depth ||
            !std::equal(elements.begin(), elements.end() - 1, chain_.begin()))
            return false;
        chain_.resize(depth);
        lastNames_.resize(depth + 1);
        std::optional<std::string_view>& last = lastNames_[depth];
        // Strictly less, so a repeated name is refused as well. The deeper levels are already cut
        // by now, so the walk can't go on after a refusal; checkManifest stops at the first one.
        if (last && !(*last < elements.back()))
            return false;
        last = elements.back();
        if (directory) {
            chain_.push_back(elements.back());
            lastNames_.emplace_back();
        }
        return true;
    }

  private:
    // Both lists hold views into the entries' paths, so the manifest must stay unchanged while the
    // order is in use. Between calls there is one more last name than there are directories in the
    // chain.
    std::vector<std::string_view> chain_;
    std::vector<std::optional<std::string_view>> lastNames_{1};
};

void appendStringMember(std::string& out, std::string_view key, std::string_view value) {
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonString(out, value);
}

// The order of members and the plain decimal size are part of the format: parseSignedManifest
// compares this output byte for byte. A directory's size and digest are not written.
void appendEntry(std::string& out, const ManifestEntry& entry) {
    out += "{";
    appendStringMember(out, "path", entry.path);
    if (entry.directory) {
        out += ",\"directory\":true}";
        return;
    }
    out += ",\"size\":" + std::to_string(entry.size) + ",";
    appendStringMember(out, "sha256", hexText(entry.sha256));
    out += "}";
}

// Reads the two lines as JSON, in their one order of members, with any escapes; what is read
// is then encoded again and compared, which refuses every other spelling.
class ManifestReader : public JsonCursor {
  public:
    using JsonCursor::JsonCursor;

    std::optional<Manifest> body() {
        Manifest manifest;
        std::optional<std::string> format;
        if (!take('{') || !(format = member("format")))
            return std::nullopt;
        // Another format's members need not be these.
        if (*format != manifestFormat) {
            unknownFormat = true;
            return std::nullopt;
        }
        if (!take(',') || !stringMember("product", manifest.product) || !take(',') ||
            !stringMember("version", manifest.version) || !take(',') ||
            !stringMember("executable", manifest.executable) || !take(',') || !key("entries") ||
            !take('['))
            return std::nullopt;
        // At least one entry is required, so an empty array is malformed.
        do {
            std::optional<ManifestEntry> read = entry();
            if (!read)
                return std::nullopt;
            manifest.entries.push_back(std::move(*read));
        } while (take(','));
        // The position test refuses anything after the closing brace.
        if (!take(']') || !take('}') || position_ != text_.size())
            return std::nullopt;
        return manifest;
    }

    std::optional<std::pair<KeyId, Signature>> signatureLine() {
        std::pair<KeyId, Signature> read{};
        std::optional<std::string> id;
        std::optional<std::string> signature;
        // parseHex fixes the lengths: 16 digits for the 8-byte key id, and twice the signature's
        // size for the signature.
        if (!take('{') || !(id = member("key")) || !parseHex(*id, read.first) || !take(',') ||
            !(signature = member("signature")) || !parseHex(*signature, read.second) ||
            !take('}') || position_ != text_.size())
            return std::nullopt;
        return read;
    }

    // Tells a body in another format from a malformed one, as body() returns nullopt for both.
    // Meaningful only after body() has run.
    bool unknownFormat = false;

  private:
    bool key(std::string_view name) {
        const std::optional<std::string> read = string();
        return read && *read == name && take(':');
    }
    std::optional<std::string> member(std::string_view name) {
        if (!key(name))
            return std::nullopt;
        return string();
    }
    bool stringMember(std::string_view name, std::string& out) {
        std::optional<std::string> read = member(name);
        if (!read)
            return false;
        out = std::move(*read);
        return true;
    }
    std::optional<std::uint64_t> number() {
        const std::size_t start = position_;
        if (!digits())
            return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = start; i < position_; ++i) {
            const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
            // Tests before multiplying, so nothing wraps. With value 1844674407370955161, digit 5
            // passes and gives UINT64_MAX, while digit 6 lowers the bound to 1844674407370955160
            // and is refused.
            if (value > (UINT64_MAX - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
        return value;
    }
    std::optional<ManifestEntry> entry() {
        ManifestEntry read;
        if (!take('{') || !stringMember("path", read.path) || !take(','))
            return std::nullopt;
        // The second member's name decides the kind of entry: "directory" must be followed by
        // true, "size" by a number and a digest, and any other name is refused.
        const std::optional<std::string> next = string();
        if (!next || !take(':'))
            return std::nullopt;
        if (*next == "directory") {
            read.directory = true;
            if (!word("true"))
                return std::nullopt;
        } else {
            std::optional<std::uint64_t> size;
            std::optional<std::string> digest;
            if (*next != "size" || !(size = number()) || !take(',') ||
                !(digest = member("sha256")) || !parseHex(*digest, read.sha256))
                return std::nullopt;
            read.size = *size;
        }
        if (!take('}'))
            return std::nullopt;
        return read;
    }
};

} // namespace

bool isManifestName(std::string_view element) {
    if (!isPlainEntryName(element) || !isWellFormedUtf8(element))
        return false;
    // The limit counts UTF-16 units, not bytes: "a" followed by U+1F600 takes five bytes but
    // counts as 3.
    std::size_t units = 0;
    for (std::size_t i = 0; i < element.size();) {
        const DecodedCodePoint decoded = decodeUtf8(element, i);
        if (isControl(decoded.value))
            return false;
        units += decoded.value >= 0x10000 ? 2 : 1;
        i += decoded.length;
    }
    return units <= manifestNameLimit;
}

// Compares element by element, the order WalkOrder admits. Comparing whole strings would put
// "a.txt" between "a" and "a/b", because '.' sorts before '/'; here "a/b" comes before "a.txt",
// since "a" is less than "a.txt".
std::strong_ordering compareManifestPaths(std::string_view a, std::string_view b) {
    for (;;) {
        const std::size_t aEnd = std::min(a.find('/'), a.size());
        const std::size_t bEnd = std::min(b.find('/'), b.size());
        if (const auto order = a.substr(0, aEnd) <=> b.substr(0, bEnd); order != 0)
            return order;
        const bool aDone = aEnd == a.size();
        const bool bDone = bEnd == b.size();
        // All elements so far are equal, so the path that ends first is the lesser: a directory
        // comes before its contents.
        if (aDone || bDone)
            return !aDone ? std::strong_ordering::greater
                          : (bDone ? std::strong_ordering::equal : std::strong_ordering::less);
        a.remove_prefix(aEnd + 1);
        b.remove_prefix(bEnd + 1);
    }
}

Status checkManifest(const Manifest& manifest) {
    if (manifest.product.empty() || !isWellFormedUtf8(manifest.product))
        return fail(manifestProductMessage);
    if (!matchesVersionPattern(manifest.version))
        return fail(manifestVersionMessage);
    if (!isManifestName(manifest.executable) ||
        !equalIgnoringCase(extension(manifest.executable), ".exe"))
        return fail(manifestExecutableMessage);

    WalkOrder order;
    // Each entry's folded path beside its index; a case twin is found once they are sorted, and
    // counts where the walk would have met it: before any later entry's fault.
    std::vector<std::pair<std::string, std::size_t>> folded;
    const char* fault = nullptr;
    bool executableListed = false;
    for (const ManifestEntry& entry : manifest.entries) {
        // Names are checked before the order, so `order` only takes in valid ones. The manifest's
        // own name is refused at the root alone; the same name inside a subfolder is accepted.
        const std::vector<std::string_view> elements = pathElements(entry.path);
        if (!std::ranges::all_of(elements, isManifestName))
            fault = manifestPathMessage;
        else if (elements.size() == 1 && equalIgnoringCase(entry.path, manifestFileName))
            fault = manifestNamesItselfMessage;
        else if (!order.admits(elements, entry.directory))
            fault = manifestOrderMessage;
        // The fault is held back rather than returned, so that twins among the earlier entries are
        // reported first: "A", "a" and then an invalid path gives the case twin message. The
        // faulty entry itself is not folded.
        if (fault)
            break;
        folded.emplace_back(toCaseFolded(entry.path), folded.size());
        // The name must match byte for byte, case included, and a directory of that name doesn't
        // count.
        executableListed =
            executableListed || (!entry.directory && entry.path == manifest.executable);
    }
    std::ranges::sort(folded);
    for (std::size_t i = 1; i < folded.size(); ++i)
        if (folded[i].first == folded[i - 1].first)
            return fail(manifestCaseTwinMessage);
    if (fault)
        return fail(fault);
    if (!executableListed)
        return fail(manifestExecutableMissingMessage);
    return {};
}

Result<std::string> encodeManifestBody(const Manifest& manifest) {
    // Checking here means no body is written for a manifest that breaks the rules, and
    // parseSignedManifest gets the same check through this call.
    if (Status checked = checkManifest(manifest); !checked)
        return std::unexpected(checked.error());
    std::string out = "{";
    appendStringMember(out, "format", manifestFormat);
    out += ",";
    appendStringMember(out, "product", manifest.product);
    out += ",";
    appendStringMember(out, "version", manifest.version);
    out += ",";
    appendStringMember(out, "executable", manifest.executable);
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        if (i != 0)
            out += ",";
        appendEntry(out, manifest.entries[i]);
    }
    out += "]}";
    return out;
}

std::string encodeSignatureLine(const KeyId& key, const Signature& signature) {
    std::string out = "{";
    appendStringMember(out, "key", hexText(key));
    out += ",";
    appendStringMember(out, "signature", hexText(signature));
    out += "}";
    return out;
}

// The body is taken as it is. It must hold no line feed of its own, or parseSignedManifest would
// find more than two lines.
std::string encodeManifestFile(std::string_view body, const KeyId& key,
                               const Signature& signature) {
    return std::string(body) + "\n" + encodeSignatureLine(key, signature) + "\n";
}

Result<SignedManifest> parseSignedManifest(std::string_view fileBytes) {
    if (fileBytes.size() > manifestFileLimit)
        return fail(manifestTooLargeMessage);
    const std::size_t firstEnd = fileBytes.find('\n');
    // Exactly two line feeds, the second being the last byte: "B\nS\n" has them at 1 and 3, and
    // the second line is then 4 - 1 - 2 = 1 byte long. An empty input stops at the npos test,
    // before back() is reached.
    if (firstEnd == std::string_view::npos || fileBytes.back() != '\n' ||
        fileBytes.find('\n', firstEnd + 1) != fileBytes.size() - 1)
        return fail(manifestNotTwoLinesMessage);
    const std::string_view body = fileBytes.substr(0, firstEnd);
    const std::string_view signatureLine =
        fileBytes.substr(firstEnd + 1, fileBytes.size() - firstEnd - 2);

    ManifestReader reader(body);
    std::optional<Manifest> manifest = reader.body();
    if (!manifest)
        return fail(reader.unknownFormat ? manifestFormatMessage : manifestMalformedMessage);
    const Result<std::string> encoded = encodeManifestBody(*manifest);
    if (!encoded)
        return std::unexpected(encoded.error());
    if (*encoded != body)
        return fail(manifestNotCanonicalMessage);

    const std::optional<std::pair<KeyId, Signature>> signature =
        ManifestReader(signatureLine).signatureLine();
    if (!signature || encodeSignatureLine(signature->first, signature->second) != signatureLine)
        return fail(manifestSignatureLineMessage);
    return SignedManifest{std::move(*manifest), std::string(body), signature->first,
                          signature->second};
}

// Only a pointer to the manifest is kept, so it must outlive the index, and its entries must not
// be changed or reordered meanwhile.
ManifestIndex::ManifestIndex(const Manifest& manifest) : manifest_(&manifest) {
    byPath_.reserve(manifest.entries.size());
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        std::string key = manifest.entries[i].path;
        // Lookups use backslashes. Replacing before the sort matters because the separator's rank
        // changes: "a/b" sorts before "aB", but "a\b" sorts after it, so the manifest's own order
        // wouldn't suit the binary search.
        std::ranges::replace(key, '/', '\\');
        byPath_.emplace_back(std::move(key), i);
    }
    // Equal keys keep their order: the first entry of a path is the one found.
    std::ranges::sort(byPath_);
}

const ManifestEntry* ManifestIndex::find(std::string_view relativePath) const {
    const auto found = std::ranges::lower_bound(
        byPath_, relativePath, {}, [](const auto& each) { return std::string_view(each.first); });
    // lower_bound gives the first key not less than the path, which may be a different one, hence
    // the equality test. The match is exact: another case or a forward slash finds nothing. The
    // pointer returned leads into the borrowed manifest.
    return found == byPath_.end() || found->first != relativePath
               ? nullptr
               : &manifest_->entries[found->second];
}

} // namespace updater
