/*
 * Describes a directory tree as manifest entries, or compares a tree with the entries of a
 * manifest. Both use one walk, which sorts each directory's listing and hands the entries to a
 * visitor, whose answer makes it descend, go on or stop. The manifest's own file at the root is
 * left out. The comparison moves through the manifest in the same order as the walk, so one index
 * is enough to tell a missing entry from an extra one. Errors carry the relative path they
 * concern, which is empty for the root.
 */
#include "manifest/tree.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "function_ref.h"
#include "plan/unicode_case.h"
#include "plan/windows_path.h"
#include "update/staged_entry.h"

namespace updater {

namespace {

// Files are read through one buffer of this size; 64 KiB is what the copy measured fastest.
constexpr std::size_t readBufferSize = 64 * 1024;

// One entry as the visitor sees it. It lasts only for one step of the walk, so a visitor copies
// what it wants to keep.
struct WalkedEntry {
    std::string name;     // as the directory's listing gives it
    std::string relative; // elements joined by "/"
    std::string path;     // the full path
    StagedKind kind = StagedKind::other;
};

// descend has an effect only on a plain directory and otherwise acts like next. stop ends the walk
// as a success, whereas an error from the visitor ends it as a failure.
enum class Visit { descend, next, stop };
using Visitor = FunctionRef<TreeResult<Visit>(const WalkedEntry&)>;

// One level of the walk's own stack: a directory's whole listing and the index of the entry to
// visit next.
struct ListedDirectory {
    std::string path;
    std::string relative;
    std::vector<DirectoryEntry> entries;
    std::size_t next = 0;
};

TreeResult<std::vector<DirectoryEntry>> sortedListing(FileSystem& files, const std::string& path,
                                                      const std::string& relative) {
    Result<std::vector<DirectoryEntry>> listing = files.listDirectory(path);
    if (!listing)
        return std::unexpected(TreeError{listing.error(), relative});
    // Names are ordered as bytes, so "B" comes before "a". compareManifestPaths orders path
    // elements the same way, and TreeComparison relies on the two orders being equal.
    std::ranges::sort(*listing, {}, &DirectoryEntry::name);
    return std::move(*listing);
}

// The copy's walk, without recursion, so that a deep tree cannot exhaust the stack. Only plain
// directories are entered, and only when the visitor asks for it.
TreeResult<void> walkTree(FileSystem& files, std::string_view root, Visitor visit) {
    const Result<EntryAttributes> rootAttributes = files.attributesOf(root);
    if (!rootAttributes)
        return std::unexpected(TreeError{rootAttributes.error(), {}});
    // The root must itself be a plain directory: a link or a file is refused before anything is
    // listed.
    if (classifyStagedEntry(rootAttributes->attributes, rootAttributes->reparseTag) !=
        StagedKind::directory)
        return std::unexpected(TreeError{Error::message(rootNotDirectoryMessage), {}});

    std::vector<ListedDirectory> open;
    TreeResult<std::vector<DirectoryEntry>> rootListing =
        sortedListing(files, std::string(root), {});
    if (!rootListing)
        return std::unexpected(rootListing.error());
    open.push_back(ListedDirectory{std::string(root), {}, std::move(*rootListing), 0});
    // Depth first: what a directory holds comes right after it and before its next sibling. With a
    // directory a holding x beside a file a.txt, the order is a, a/x, a.txt; comparing whole paths
    // as strings would put a.txt before a/x, because "." sorts before "/".
    while (!open.empty()) {
        ListedDirectory& directory = open.back();
        if (directory.next == directory.entries.size()) {
            open.pop_back();
            continue;
        }
        // The index moves on before the visit, so once a subdirectory has been walked and popped,
        // the loop resumes at the next sibling.
        const DirectoryEntry& listed = directory.entries[directory.next++];
        WalkedEntry entry;
        entry.name = listed.name;
        entry.relative =
            directory.relative.empty() ? listed.name : directory.relative + "/" + listed.name;
        // Checked before the join below, so only a plain name becomes part of a path given to the
        // file system.
        if (!isPlainEntryName(listed.name))
            return std::unexpected(
                TreeError{Error::message(unsafeStagedPathMessage), std::move(entry.relative)});
        // The manifest does not name itself.
        if (directory.relative.empty() && equalIgnoringCase(listed.name, manifestFileName))
            continue;
        entry.path = joinPath(directory.path, listed.name);
        entry.kind =
            classifyStagedEntry(listed.attributes.attributes, listed.attributes.reparseTag);
        // `directory` may dangle once open grows.
        const TreeResult<Visit> visited = visit(entry);
        if (!visited)
            return std::unexpected(visited.error());
        if (*visited == Visit::stop)
            return {};
        if (*visited == Visit::descend && entry.kind == StagedKind::directory) {
            TreeResult<std::vector<DirectoryEntry>> listing =
                sortedListing(files, entry.path, entry.relative);
            if (!listing)
                return std::unexpected(listing.error());
            open.push_back(ListedDirectory{std::move(entry.path), std::move(entry.relative),
                                           std::move(*listing), 0});
        }
    }
    return {};
}

struct TreeFile {
    std::uint64_t length = 0; // what the file said when opened
    std::uint64_t read = 0;   // what came through; differs when the file changed meanwhile
    // Empty when no hasher was given or the length was not the required one.
    std::optional<Sha256Digest> sha256;
};

// Opens the file and takes its length; with a hasher, and unless the length is not
// `requiredLength`, also reads the bytes into it: no more than the length and one buffer, so a
// file that grows meanwhile is not chased.
Result<TreeFile> readTreeFile(FileSystem& files, const std::string& path, Sha256Hasher* hasher,
                              std::optional<std::uint64_t> requiredLength,
                              std::span<std::byte> buffer) {
    Result<std::unique_ptr<ReadableFile>> file = files.openForReading(path);
    if (!file)
        return std::unexpected(file.error());
    TreeFile result;
    // The lambda gathers the early returns of the reading, so that the close below runs after each
    // of them.
    const Status outcome = [&]() -> Status {
        const Result<std::uint64_t> length = (*file)->size();
        if (!length)
            return std::unexpected(length.error());
        result.length = *length;
        if (hasher == nullptr || (requiredLength && *requiredLength != *length))
            return {};
        // The comparison includes equality because it takes one more read after the last expected
        // byte to see either the end or extra bytes. With a length of 100, an unchanged file ends
        // on a read of 0, while one that has grown to 150 can bring read to 150, which ends the
        // loop.
        while (result.read <= result.length) {
            const Result<std::size_t> count = (*file)->read(buffer);
            if (!count)
                return std::unexpected(count.error());
            if (*count == 0)
                break;
            result.read += *count;
            if (Status fed = hasher->update(buffer.first(*count)); !fed)
                return fed;
        }
        // Also reached when the bytes read are more or fewer than the length; comparing the two
        // numbers is left to the callers.
        const Result<Sha256Digest> digest = hasher->finish();
        if (!digest)
            return std::unexpected(digest.error());
        result.sha256 = *digest;
        return {};
    }();
    const Status closed = (*file)->close();
    if (!outcome)
        return std::unexpected(outcome.error());
    if (!closed)
        return std::unexpected(closed.error());
    return result;
}

// Walks the tree beside the manifest's entries, both in walk order, until the first difference.
class TreeComparison {
  public:
    TreeComparison(FileSystem& files, const Manifest& manifest, Cryptography& crypto,
                   ContentCheck check)
        : files_(files), entries_(manifest.entries), crypto_(crypto), check_(check),
          buffer_(std::make_unique<std::byte[]>(readBufferSize)) {}

    TreeResult<Visit> visit(const WalkedEntry& entry) {
        // next_ is the first manifest entry not yet matched. If it sorts before the walked entry,
        // the walk has already passed its place, so it is missing. With a, b, d in the manifest
        // and a, c, d on disk, c arrives while next_ is at b, and b is reported. Were b not in the
        // manifest, next_ would be at d, and c would be reported as not in the manifest.
        if (next_ < entries_.size() &&
            compareManifestPaths(entries_[next_].path, entry.relative) < 0)
            return stop(TreeDifferenceKind::missing, entries_[next_].path);
        // Links and special entries are refused before the names are compared, so one is reported
        // as what it is even where the manifest names its path.
        if (entry.kind == StagedKind::link)
            return stop(TreeDifferenceKind::link, entry.relative);
        if (entry.kind == StagedKind::other)
            return stop(TreeDifferenceKind::special, entry.relative);
        if (next_ == entries_.size() || entries_[next_].path != entry.relative)
            return stop(TreeDifferenceKind::notInManifest, entry.relative);
        // Advances only once the path has matched. After a directory, the next manifest entry is
        // the first one inside it, which is also what the walk visits next.
        const ManifestEntry& named = entries_[next_++];
        if (entry.kind == StagedKind::directory)
            return named.directory ? Visit::descend
                                   : stop(TreeDifferenceKind::directoryForFile, entry.relative);
        if (named.directory)
            return stop(TreeDifferenceKind::fileForDirectory, entry.relative);
        return compareFile(entry, named);
    }

    // After the walk: what the manifest still names is missing.
    std::optional<TreeDifference> result() {
        // A stopped walk usually leaves entries behind, so they count as missing only when no
        // difference was found. The result is moved out, so this is to be called once.
        if (!found_ && next_ < entries_.size())
            found_ = TreeDifference{TreeDifferenceKind::missing, entries_[next_].path, 0, 0};
        return std::move(found_);
    }

  private:
    Visit stop(TreeDifferenceKind kind, const std::string& path, std::uint64_t expected = 0,
               std::uint64_t actual = 0) {
        found_ = TreeDifference{kind, path, expected, actual};
        return Visit::stop;
    }

    TreeResult<Visit> compareFile(const WalkedEntry& entry, const ManifestEntry& named) {
        std::unique_ptr<Sha256Hasher> hasher;
        // Without a hasher readTreeFile only opens the file and takes its length, so the sizes are
        // all that is compared.
        if (check_ == ContentCheck::sha256) {
            Result<std::unique_ptr<Sha256Hasher>> made = crypto_.sha256();
            if (!made)
                return std::unexpected(TreeError{made.error(), entry.relative});
            hasher = std::move(*made);
        }
        // A file of another length is not read at all.
        const Result<TreeFile> read = readTreeFile(files_, entry.path, hasher.get(), named.size,
                                                   std::span(buffer_.get(), readBufferSize));
        if (!read)
            return std::unexpected(TreeError{read.error(), entry.relative});
        if (read->length != named.size)
            return stop(TreeDifferenceKind::size, entry.relative, named.size, read->length);
        if (!hasher)
            return Visit::next;
        // The file gave the right length when opened but then another number of bytes, so the
        // difference reports the number that came through.
        if (read->read != named.size)
            return stop(TreeDifferenceKind::size, entry.relative, named.size, read->read);
        // The digest is present here, as there was a hasher and the length matched.
        if (read->sha256 != named.sha256)
            return stop(TreeDifferenceKind::contents, entry.relative);
        return Visit::next;
    }

    FileSystem& files_;
    const std::vector<ManifestEntry>& entries_;
    Cryptography& crypto_;
    ContentCheck check_;
    std::unique_ptr<std::byte[]> buffer_;
    std::size_t next_ = 0;
    std::optional<TreeDifference> found_;
};

} // namespace

// The tool puts the path and a colon before this text, so it does not name the entry. A file of 10
// bytes listed with 12 gives "10 bytes, where the manifest names 12".
std::string describeTreeDifference(const TreeDifference& difference) {
    switch (difference.kind) {
    case TreeDifferenceKind::missing:
        return "missing";
    case TreeDifferenceKind::notInManifest:
        return "not in the manifest";
    case TreeDifferenceKind::directoryForFile:
        return "a directory, where the manifest names a file";
    case TreeDifferenceKind::fileForDirectory:
        return "a file, where the manifest names a directory";
    case TreeDifferenceKind::link:
        return "a symbolic link, which no manifest names";
    case TreeDifferenceKind::special:
        return "neither a plain file nor a plain directory";
    case TreeDifferenceKind::size:
        return std::to_string(difference.actualSize) + " bytes, where the manifest names " +
               std::to_string(difference.expectedSize);
    case TreeDifferenceKind::contents:
        return "other bytes than the manifest names (SHA-256 differs)";
    }
    return "?";
}

TreeResult<std::optional<TreeDifference>> checkTree(FileSystem& files, std::string_view root,
                                                    const Manifest& manifest, Cryptography& crypto,
                                                    ContentCheck check) {
    TreeComparison comparison(files, manifest, crypto, check);
    // A difference stops the walk without an error, so an error here means that the comparison
    // could not be carried out.
    const TreeResult<void> walked =
        walkTree(files, root, [&](const WalkedEntry& entry) { return comparison.visit(entry); });
    if (!walked)
        return std::unexpected(walked.error());
    return comparison.result();
}

TreeResult<std::vector<ManifestEntry>> describeTree(FileSystem& files, std::string_view root,
                                                    Cryptography& crypto) {
    std::vector<ManifestEntry> entries;
    // Each entry's folded path beside its place in the walk (the index its entry takes, or
    // entries.size() for one that fails after this check). Twins are found once the walk is done,
    // among them sorted, and the first one met counts before any later entry's refusal.
    std::vector<std::pair<std::string, std::size_t>> folded;
    // The path of the last entry that passed the name check. It is needed for an entry that is
    // recorded in folded but fails while being hashed, since entries then has no path for it.
    std::string current;
    const auto buffer = std::make_unique<std::byte[]>(readBufferSize);
    const auto refuse = [](const char* message, const WalkedEntry& entry) {
        return std::unexpected(TreeError{Error::message(message), entry.relative});
    };
    const TreeResult<void> walked =
        walkTree(files, root, [&](const WalkedEntry& entry) -> TreeResult<Visit> {
            if (entry.kind == StagedKind::link)
                return refuse(stagedLinksMessage, entry);
            if (entry.kind == StagedKind::other)
                return refuse(unsupportedStagedFileMessage, entry);
            if (!isManifestName(entry.name))
                return refuse(unsignableNameMessage, entry);
            folded.emplace_back(toCaseFolded(entry.relative), entries.size());
            current = entry.relative;
            if (entry.kind == StagedKind::directory) {
                entries.push_back(ManifestEntry{entry.relative, true, 0, {}});
                return Visit::descend;
            }
            Result<std::unique_ptr<Sha256Hasher>> hasher = crypto.sha256();
            if (!hasher)
                return std::unexpected(TreeError{hasher.error(), entry.relative});
            const Result<TreeFile> read =
                readTreeFile(files, entry.path, hasher->get(), std::nullopt,
                             std::span(buffer.get(), readBufferSize));
            if (!read)
                return std::unexpected(TreeError{read.error(), entry.relative});
            // Size and digest in an entry must describe the same bytes, so a file that grew or
            // shrank while it was read is refused.
            if (read->read != read->length)
                return refuse(fileChangedMessage, entry);
            entries.push_back(ManifestEntry{entry.relative, false, read->read, *read->sha256});
            return Visit::next;
        });
    // Pairs sort by folded path and then by index, so twins become neighbours with the later one
    // second. Walking Bin, README, bin, readme as 0 to 3 gives (bin, 0), (bin, 2), (readme, 1),
    // (readme, 3); the second members are 2 and 3, and the smaller, bin at 2, is reported.
    std::ranges::sort(folded);
    std::size_t twin = SIZE_MAX;
    for (std::size_t i = 1; i < folded.size(); ++i)
        if (folded[i].first == folded[i - 1].first)
            twin = std::min(twin, folded[i].second);
    // Comes before the walk's own error is looked at, so twins found up to a failure are reported
    // in its place. An index equal to entries.size() belongs to the entry that failed.
    if (twin != SIZE_MAX)
        return std::unexpected(TreeError{Error::message(caseTwinNameMessage),
                                         twin < entries.size() ? entries[twin].path : current});
    if (!walked)
        return std::unexpected(walked.error());
    return entries;
}

} // namespace updater
