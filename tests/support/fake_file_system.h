#pragma once
// An in-memory FileSystem with Windows semantics where the core relies on them (paths compared
// ignoring case, the Win32 codes the real calls give, the attributes new files get, handles held
// open by other programs), and with failure injection: any call of any operation can be made to
// fail with a chosen Win32 code, the Nth one or a run of them. Every call is recorded in
// `journal`, so tests can check the order of operations, and `beforeCall` runs a test's action
// just before a chosen call, as another program acting between any two calls would. The
// file-system contract suite (tests/platform/file_system_contract.h) runs the same cases over this
// fake and over the real file system under Wine.
//
// Links and junctions (addLink) are followed wherever a path passes through one, as Windows
// follows a junction in the middle of a path, and by the operations that follow the last element
// too; a handle (openDirectory, DirectoryHandle) is bound to the entry it opened, not to its path,
// and opens children as themselves: a rename, or a link swapped in at a path once the handle is
// open, changes nothing it reaches. Wine makes no junctions and shows Linux links as their
// targets, so this is where the walks' conduct around them is shown.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plan/unicode_case.h"
#include "plan/windows_path.h"
#include "platform/file_system.h"
#include "platform/tree_removal.h"

namespace updater::testing {

// ERROR_INVALID_HANDLE, which the core never tells apart: the fake's answer to a second close, as
// the real files give it (checked against <windows.h> by the Windows contract test).
inline constexpr std::uint32_t errorInvalidHandle = 6;
// ERROR_INVALID_FUNCTION: what ReadFile gives on a directory's handle.
inline constexpr std::uint32_t errorInvalidFunction = 1;

enum class FsOp {
    fullPath,
    longPath,
    identityOf,
    fileIndexOf,
    statusFollowingLinks,
    attributesOf,
    listDirectory,
    createDirectories,
    createDirectory,
    createOrTruncate,
    createNew,
    openForReading,
    read,
    size,
    write,
    flush,
    writeOutData,
    closeReader,
    closeWriter,
    removePath,
    removeTree,
    rename,
    // The handles' operations. Their journal lines name the handle's path as it was opened,
    // joined with the child's name where there is one.
    openDirectory,
    openFile,
    information,
    list,
    openChildDirectory,
    openChildFile,
    removeChild,
    removeSelf,
};

inline const char* fsOpName(FsOp op) {
    switch (op) {
    case FsOp::fullPath:
        return "fullPath";
    case FsOp::longPath:
        return "longPath";
    case FsOp::identityOf:
        return "identityOf";
    case FsOp::fileIndexOf:
        return "fileIndexOf";
    case FsOp::statusFollowingLinks:
        return "statusFollowingLinks";
    case FsOp::attributesOf:
        return "attributesOf";
    case FsOp::listDirectory:
        return "listDirectory";
    case FsOp::createDirectories:
        return "createDirectories";
    case FsOp::createDirectory:
        return "createDirectory";
    case FsOp::createOrTruncate:
        return "createOrTruncate";
    case FsOp::createNew:
        return "createNew";
    case FsOp::openForReading:
        return "openForReading";
    case FsOp::read:
        return "read";
    case FsOp::size:
        return "size";
    case FsOp::write:
        return "write";
    case FsOp::flush:
        return "flush";
    case FsOp::writeOutData:
        return "writeOutData";
    case FsOp::closeReader:
        return "closeReader";
    case FsOp::closeWriter:
        return "closeWriter";
    case FsOp::removePath:
        return "removePath";
    case FsOp::removeTree:
        return "removeTree";
    case FsOp::rename:
        return "rename";
    case FsOp::openDirectory:
        return "openDirectory";
    case FsOp::openFile:
        return "openFile";
    case FsOp::information:
        return "information";
    case FsOp::list:
        return "list";
    case FsOp::openChildDirectory:
        return "openChildDirectory";
    case FsOp::openChildFile:
        return "openChildFile";
    case FsOp::removeChild:
        return "removeChild";
    case FsOp::removeSelf:
        return "removeSelf";
    }
    return "?";
}

class FakeFileSystem : public FileSystem {
  public:
    struct Node {
        std::string path; // as created, cleaned
        EntryAttributes attributes;
        std::string content;
        FileKind followedKind = FileKind::regular; // what a status query that follows links sees
        std::uint64_t order = 0;                   // creation order: listings come back in it
        std::size_t flushed = 0;     // bytes on stable storage: those of the last flush
        std::size_t writtenOut = 0;  // bytes in the disk's cache: those of the last write-out
        std::string linkTarget = {}; // a link's or junction's target (addLink), cleaned
        std::size_t timesRead = 0;   // opened for reading, read or listed: what a test can ask of
                                     // a place the code must never read
    };

    // The links and junctions addLink makes, with the attributes and tag Windows gives them.
    enum class LinkKind { fileSymlink, directorySymlink, junction };

    // --- building the tree -------------------------------------------------------------
    // Drive roots ("C:\") and UNC share roots always exist as directories.
    void addDirectory(std::string_view path, std::uint32_t attributes = fileAttributeDirectory) {
        const std::string cleaned = cleanPath(path);
        const std::string parent = parentPath(cleaned);
        if (parent != cleaned && !isRoot(parent) && !exists(parent))
            addDirectory(parent);
        put(cleaned,
            Node{cleaned, {attributes | fileAttributeDirectory, 0}, {}, FileKind::directory, 0});
    }
    // A file written the ordinary way carries FILE_ATTRIBUTE_ARCHIVE, as on Windows. Its bytes are
    // on stable storage: it stood on the disk before the code under test came.
    void addFile(std::string_view path, std::string_view content,
                 std::uint32_t attributes = fileAttributeArchive) {
        const std::string cleaned = cleanPath(path);
        ensureParent(cleaned);
        Node node{cleaned, {attributes, 0}, std::string(content), FileKind::regular, 0};
        node.flushed = node.writtenOut = node.content.size();
        put(cleaned, std::move(node));
    }
    // Any entry: a link, a junction, a socket... `followedKind` is what a following query reports.
    void addEntry(std::string_view path, EntryAttributes attributes, FileKind followedKind) {
        const std::string cleaned = cleanPath(path);
        ensureParent(cleaned);
        put(cleaned, Node{cleaned, attributes, {}, followedKind, 0});
    }
    // A link or junction to `target` (absolute; it need not exist). Every path through it reaches
    // the target; so does an operation that follows the last element (identityOf,
    // statusFollowingLinks, listDirectory, openForReading), while the others, and a handle's
    // opens, take it as itself. False when something stands at the path already.
    bool addLink(std::string_view path, std::string_view target, LinkKind kind) {
        const std::string cleaned = cleanPath(path);
        if (exists(cleaned))
            return false;
        ensureParent(cleaned);
        const EntryAttributes attributes =
            kind == LinkKind::fileSymlink
                ? EntryAttributes{fileAttributeArchive | fileAttributeReparsePoint,
                                  reparseTagSymlink}
                : EntryAttributes{fileAttributeDirectory | fileAttributeReparsePoint,
                                  kind == LinkKind::junction ? reparseTagMountPoint
                                                             : reparseTagSymlink};
        Node node{cleaned, attributes, {}, FileKind::link, 0};
        node.linkTarget = cleanPath(target);
        hasLinks_ = true;
        put(cleaned, std::move(node));
        return true;
    }
    // Another program's rename, outside the journal: refused, as MoveFileExW refuses it, while
    // the entry is held open without delete sharing (by a HeldOpen or by a file handle this file
    // system gave) or something stands at `to`. The entry is moved as itself.
    [[nodiscard]] Status moveEntry(std::string_view from, std::string_view to) {
        return renameEntry(from, to, Replace::nothing);
    }
    // The bytes of an existing file, changed in place: the same entry, with its identity.
    void setContent(std::string_view path, std::string_view content) {
        if (Node* n = findMutable(path)) {
            n->content = std::string(content);
            n->flushed = n->writtenOut = n->content.size();
        }
    }
    // A power cut: every file keeps only the bytes a flush put on stable storage, what was merely
    // written or written out to the disk's cache is gone. Directory operations (creations,
    // renames, removals) stay as they were made.
    void cutPower() {
        for (auto& [k, n] : nodes_) {
            if (n.attributes.attributes & fileAttributeDirectory)
                continue;
            n.content.resize(std::min(n.content.size(), n.flushed));
            n.flushed = n.writtenOut = n.content.size();
        }
    }

    // SetFileAttributesW: the bits as given; a directory stays one, and a file left with none
    // reads FILE_ATTRIBUTE_NORMAL.
    void setAttributes(std::string_view path, std::uint32_t attributes) {
        if (Node* n = findMutable(path)) {
            const std::uint32_t directory = n->attributes.attributes & fileAttributeDirectory;
            attributes = (attributes & ~fileAttributeNormal) | directory;
            n->attributes.attributes = attributes == 0 ? fileAttributeNormal : attributes;
        }
    }

    // Another program's handle to the entry, opened for reading with read and write sharing but
    // without delete sharing (a scanner, a reader of the file), until the returned object goes.
    // While it is held, removing or renaming the entry fails with ERROR_SHARING_VIOLATION and
    // renaming onto it with ERROR_ACCESS_DENIED; opening it for reading or cutting it stays
    // possible. Only the entry itself is held: renaming a directory above it is not refused
    // (Windows refuses, Wine does not).
    class HeldOpen {
      public:
        HeldOpen(FakeFileSystem& fs, std::string key) : fs_(&fs), key_(std::move(key)) {
            ++fs_->held_[key_];
        }
        HeldOpen(HeldOpen&& other) noexcept
            : fs_(std::exchange(other.fs_, nullptr)), key_(std::move(other.key_)) {}
        HeldOpen& operator=(HeldOpen&&) = delete;
        ~HeldOpen() { reset(); }
        bool valid() const { return fs_ != nullptr; }
        void reset() {
            if (fs_ && --fs_->held_[key_] == 0)
                fs_->held_.erase(key_);
            fs_ = nullptr;
        }

      private:
        FakeFileSystem* fs_;
        std::string key_;
    };
    [[nodiscard]] HeldOpen holdOpen(std::string_view path) { return HeldOpen(*this, key(path)); }

    // --- looking at the tree -----------------------------------------------------------
    bool exists(std::string_view path) const { return find(path) != nullptr; }
    bool isDirectory(std::string_view path) const {
        const Node* n = find(path);
        return n && (n->attributes.attributes & fileAttributeDirectory);
    }
    const Node* find(std::string_view path) const {
        const auto it = nodes_.find(key(path));
        return it == nodes_.end() ? nullptr : &it->second;
    }
    std::string contentOf(std::string_view path) const {
        const Node* n = find(path);
        return n ? n->content : std::string();
    }
    // Paths of everything below `path` (not `path` itself), relative to it, sorted; directories
    // end in '\'. Handy for comparing whole trees.
    std::vector<std::string> treeBelow(std::string_view path) const {
        std::vector<std::string> out;
        std::string prefix = key(path);
        if (!prefix.ends_with('\\'))
            prefix += '\\';
        for (const auto& [k, node] : nodes_)
            if (k.starts_with(prefix))
                out.push_back(node.path.substr(prefix.size()) +
                              ((node.attributes.attributes & fileAttributeDirectory) ? "\\" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    // --- failure injection -------------------------------------------------------------
    // Makes calls of `op` fail with `code`: from the `nth` matching call (1-based) on, `count`
    // calls in a row (-1: every call from then on). With `pathContains`, only calls whose first
    // path contains that text (compared ignoring case) match and are counted.
    void failOn(FsOp op, std::uint32_t code, int nth = 1, int count = 1,
                std::string pathContains = {}) {
        rules_.push_back(Rule{op, code, nth, count, toLowerCase(pathContains), 0});
    }
    // Consulted before the rules; returns a code to fail the call with.
    std::function<std::optional<std::uint32_t>(FsOp, std::string_view path)> hook;
    // Changes what each listing gives (of a path, or of a handle: its path as opened), after the
    // tree's own entries are in it: entries and names no real listing holds.
    std::function<void(std::string_view path, std::vector<DirectoryEntry>& entries)> listed;
    // Runs `action` once, just before the `nth` call from now on (1-based, counting every call
    // the journal records): another program's doing between two calls. The action should change
    // the tree through the building functions (addLink, moveEntry...), which record nothing.
    void beforeCall(std::size_t nth, std::function<void()> action) {
        pendingActions_.push_back({callsMade_ + nth, std::move(action)});
    }

    // Every call, in order: "op(path)" or "rename(from, to)"; none when `keepJournal` is false
    // (the simulation, whose runs make many thousands).
    std::vector<std::string> journal;
    bool keepJournal = true;
    std::uint32_t processId = 812;
    // What flushMethodFor answers for every path (it is not journaled).
    FlushMethod flushMethod = FlushMethod::eachFile;
    // Full-path resolution: by default the cleaned path for absolute paths, and relative paths
    // taken against `workingDirectory`.
    std::string workingDirectory = R"(C:\work)";

    // --- FileSystem --------------------------------------------------------------------
    Result<std::string> fullPath(std::string_view path) override {
        if (auto f = injected(FsOp::fullPath, path))
            return std::unexpected(*f);
        if (path.empty())
            return failWin32(0);
        if (isAbsolute(path))
            return cleanPath(path);
        return joinPath(workingDirectory, path);
    }

    // 8.3 short names: short path -> long path, each a directory or file given whole
    // (C:\PROGRA~1 -> C:\Program Files). Every operation reaches the entry through either; only
    // the long-path query spells the long one out.
    std::map<std::string, std::string> shortNames;
    // Other names of one place, as a subst drive, a drive link of Wine's prefix, \\localhost\C$
    // or a junction above a folder give them: the alias prefix -> the place it reaches
    // (Y:\ -> C:\Apps). Every operation follows them; none spells them out, as on Windows.
    std::map<std::string, std::string> aliases;

    Result<std::string> longPath(std::string_view path) override {
        if (auto f = injected(FsOp::longPath, path))
            return std::unexpected(*f);
        // Element by element, each as its directory names it, as the Win32 file system does: a
        // short name or an element in another case comes back as the entry was made; the volume
        // stays as given, an alias included.
        const std::string plain = cleanPath(path);
        const std::size_t volume = volumeNameLength(plain);
        std::string expanded = plain.substr(0, volume);
        for (std::size_t position = volume; position < plain.size();) {
            std::size_t end = plain.find('\\', position);
            if (end == std::string::npos)
                end = plain.size();
            if (end > position) {
                const std::string candidate =
                    expanded + "\\" + plain.substr(position, end - position);
                const Node* n = find(candidate);
                if (!n)
                    return failWin32(missingCode(candidate));
                // A junction is listed under its own name, not its target's.
                const bool aliasItself =
                    std::any_of(aliases.begin(), aliases.end(), [&](const auto& alias) {
                        return equalIgnoringCase(cleanPath(alias.first), cleanPath(candidate));
                    });
                expanded += "\\" + (aliasItself ? lastElement(candidate) : lastElement(n->path));
            }
            position = end + 1;
        }
        return expanded.size() == volume ? plain : expanded;
    }

    // longPath's last element, with the index a listing gives: the entry's own, which is what
    // fileIndexOf reads except for a link or a junction, which fileIndexOf follows.
    Result<std::string> longName(std::string_view path,
                                 std::optional<std::uint64_t>* index) override {
        Result<std::string> expanded = longPath(path);
        if (!expanded)
            return expanded;
        if (const Node* n = find(resolved(path, false));
            index && n && (n->attributes.attributes & fileAttributeReparsePoint) == 0)
            *index = identityOfNode(*n).fileIndex;
        return lastElement(*expanded);
    }

    // The identity of what the path reaches: a drive's root has its volume's serial and index 5
    // (as NTFS gives it), any other entry its volume's serial and its creation number, which a
    // rename keeps.
    Result<FileIdentity> identityOf(std::string_view path) override {
        if (auto f = injected(FsOp::identityOf, path))
            return std::unexpected(*f);
        const std::string place = resolved(path, true);
        if (isRoot(place))
            return FileIdentity{volumeSerialOf(place), 5};
        const Node* n = find(place);
        if (!n)
            return failWin32(missingCode(place));
        return identityOfNode(*n);
    }

    // The index alone, journaled apart; what fails an identity (failOn(FsOp::identityOf)) fails
    // it too.
    Result<std::uint64_t> fileIndexOf(std::string_view path) override {
        if (auto f = injected(FsOp::fileIndexOf, path))
            return std::unexpected(*f);
        const std::string place = resolved(path, true);
        if (isRoot(place))
            return std::uint64_t{5};
        const Node* n = find(place);
        if (!n)
            return failWin32(missingCode(place));
        return identityOfNode(*n).fileIndex;
    }

    Result<FileKind> statusFollowingLinks(std::string_view path) override {
        if (auto f = injected(FsOp::statusFollowingLinks, path))
            return std::unexpected(*f);
        const std::string place = resolved(path, true);
        const Node* n = find(place);
        if (!n)
            return failWin32(missingCode(place));
        return n->followedKind;
    }

    Result<EntryAttributes> attributesOf(std::string_view path) override {
        if (auto f = injected(FsOp::attributesOf, path))
            return std::unexpected(*f);
        const Node* n = find(path);
        if (!n)
            return failWin32(missingCode(path));
        return n->attributes;
    }

    Result<std::vector<DirectoryEntry>> listDirectory(std::string_view path) override {
        if (auto f = injected(FsOp::listDirectory, path))
            return std::unexpected(*f);
        Result<std::vector<DirectoryEntry>> entries = listing(resolved(path, true));
        // FindFirstFileExW gives no file index.
        if (entries)
            for (DirectoryEntry& entry : *entries)
                entry.fileIndex = 0;
        if (entries && listed)
            listed(path, *entries);
        return entries;
    }

    Status createDirectories(std::string_view path) override {
        if (auto f = injected(FsOp::createDirectories, path))
            return std::unexpected(*f);
        std::vector<std::string> levels; // the path and its ancestors below the root
        for (std::string p = cleanPath(path); !isRoot(p); p = parentPath(p))
            levels.push_back(p);
        for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
            if (const Node* n = find(*level)) {
                if (!(n->attributes.attributes & fileAttributeDirectory))
                    return failWin32(errorAlreadyExists);
                continue;
            }
            put(*level, Node{*level, {fileAttributeDirectory, 0}, {}, FileKind::directory, 0});
        }
        return {};
    }

    Status createDirectory(std::string_view path) override {
        if (auto f = injected(FsOp::createDirectory, path))
            return std::unexpected(*f);
        if (exists(path))
            return failWin32(errorAlreadyExists);
        if (auto code = parentProblem(path))
            return failWin32(*code);
        const std::string cleaned = cleanPath(path);
        put(cleaned, Node{cleaned, {fileAttributeDirectory, 0}, {}, FileKind::directory, 0});
        return {};
    }

    Result<std::unique_ptr<WritableFile>> createOrTruncate(std::string_view path) override {
        if (auto f = injected(FsOp::createOrTruncate, path))
            return std::unexpected(*f);
        if (auto code = parentProblem(path))
            return failWin32(*code);
        if (Node* n = findMutable(path)) {
            if ((n->attributes.attributes & (fileAttributeDirectory | fileAttributeReadOnly)) ||
                (n->attributes.attributes & fileAttributeReparsePoint))
                return failWin32(errorAccessDenied);
            if (deniesWriters(*n))
                return failWin32(errorSharingViolation);
            n->content.clear();
            n->flushed = n->writtenOut = 0;
            n->attributes.attributes |= fileAttributeArchive;
        } else {
            addFile(path, "");
        }
        return std::unique_ptr<WritableFile>(new Writer(*this, cleanPath(path)));
    }

    Result<std::unique_ptr<WritableFile>> createNew(std::string_view path, bool readOnly) override {
        if (auto f = injected(FsOp::createNew, path))
            return std::unexpected(*f);
        if (auto code = parentProblem(path))
            return failWin32(*code);
        if (exists(path))
            return failWin32(errorFileExists);
        addFile(path, "", fileAttributeArchive | (readOnly ? fileAttributeReadOnly : 0));
        return std::unique_ptr<WritableFile>(new Writer(*this, cleanPath(path)));
    }

    Result<std::unique_ptr<ReadableFile>> openForReading(std::string_view path) override {
        if (auto f = injected(FsOp::openForReading, path))
            return std::unexpected(*f);
        const std::string place = resolved(path, true);
        Node* n = findMutable(place);
        if (!n)
            return failWin32(missingCode(place));
        if (n->attributes.attributes & fileAttributeDirectory)
            return failWin32(errorAccessDenied);
        ++n->timesRead;
        return std::unique_ptr<ReadableFile>(new Reader(*this, n->path, n->content));
    }

    // As itself; ERROR_DIRECTORY for anything but a directory. A drive's root is one too.
    Result<std::unique_ptr<DirectoryHandle>> openDirectory(std::string_view path,
                                                           DirectoryAccess access) override {
        if (auto f = injected(FsOp::openDirectory, path))
            return std::unexpected(*f);
        const std::string place = resolved(path, false);
        if (isRoot(place))
            return std::unique_ptr<DirectoryHandle>(
                new Directory(*this, 0, key(place), std::string(path), access));
        const Node* n = find(place);
        if (!n)
            return failWin32(missingCode(place));
        if (!(n->attributes.attributes & fileAttributeDirectory))
            return failWin32(errorDirectory);
        return std::unique_ptr<DirectoryHandle>(
            new Directory(*this, n->order, key(place), std::string(path), access));
    }

    Result<std::unique_ptr<ReadableFile>> openFile(std::string_view path) override {
        if (auto f = injected(FsOp::openFile, path))
            return std::unexpected(*f);
        const std::string place = resolved(path, false);
        const Node* n = find(place);
        if (!n)
            return failWin32(missingCode(place));
        return openHeld(*n, std::string(path));
    }

    Status removePath(std::string_view path) override {
        if (auto f = injected(FsOp::removePath, path))
            return std::unexpected(*f);
        const Node* n = find(path);
        if (!n)
            return failWin32(missingCode(path));
        if ((n->attributes.attributes & fileAttributeDirectory) && !childNodes(path).empty())
            return failWin32(errorDirNotEmpty);
        if (isHeld(path))
            return failWin32(errorSharingViolation);
        nodes_.erase(key(path));
        return {};
    }

    // As the Win32 file system does it: the root opened as itself, a directory walked through
    // handles (removeTreeWalk, whose calls go into the journal and may fail like any), anything
    // else removed as itself.
    Status removeTree(std::string_view path) override {
        if (auto f = injected(FsOp::removeTree, path))
            return std::unexpected(*f);
        const std::string place = resolved(path, false);
        const Node* root = find(place);
        if (!root)
            return {};
        if (!(root->attributes.attributes & fileAttributeDirectory))
            return removeNode(key(place));
        return removeTreeWalk(std::unique_ptr<DirectoryHandle>(new Directory(
            *this, root->order, key(place), std::string(path), DirectoryAccess::remove)));
    }

    Status rename(std::string_view from, std::string_view to, Replace replace) override {
        if (auto f = injected(FsOp::rename, from, to))
            return std::unexpected(*f);
        return renameEntry(from, to, replace);
    }

    std::uint32_t currentProcessId() override { return processId; }

    FlushMethod flushMethodFor(std::string_view path) override {
        static_cast<void>(path);
        return flushMethod;
    }

  private:
    Status renameEntry(std::string_view from, std::string_view to, Replace replace) {
        const Node* source = find(from);
        if (!source)
            return failWin32(missingCode(from));
        // MoveFileExW opens the source for delete access first.
        if (isHeld(from))
            return failWin32(errorSharingViolation);
        if (auto code = parentProblem(to))
            return failWin32(*code);
        const std::string fromKey = key(from), toKey = key(to);
        if (toKey.starts_with(fromKey + "\\"))
            return failWin32(errorInvalidParameter);
        const bool sourceIsDirectory = source->attributes.attributes & fileAttributeDirectory;
        if (const Node* target = find(to); target && toKey != fromKey) {
            // Without MOVEFILE_REPLACE_EXISTING nothing is replaced. With it, files only, and
            // neither a read-only one (Wine replaces it anyway) nor one held open.
            if (replace == Replace::nothing)
                return failWin32(errorAlreadyExists);
            if (sourceIsDirectory ||
                (target->attributes.attributes &
                 (fileAttributeDirectory | fileAttributeReadOnly)) ||
                isHeld(to))
                return failWin32(errorAccessDenied);
            nodes_.erase(toKey);
        }
        const std::string toCleaned = resolved(to, false);
        const std::string fromCleaned = resolved(from, false);
        std::map<std::string, Node> moved;
        const auto move = [&](auto it) {
            Node node = std::move(it->second);
            node.path = toCleaned + node.path.substr(fromCleaned.size());
            moved.emplace(key(node.path), std::move(node));
            return nodes_.erase(it);
        };
        if (const auto it = nodes_.find(fromKey); it != nodes_.end())
            move(it);
        // What lies below is one run of keys in the map's order.
        const std::string below = fromKey + "\\";
        for (auto it = nodes_.lower_bound(below);
             it != nodes_.end() && it->first.starts_with(below);)
            it = move(it);
        nodes_.merge(moved);
        return {};
    }

    struct Rule {
        FsOp op;
        std::uint32_t code;
        int nth;
        int count;
        std::string pathContains; // lower case
        int seen;
    };

    // One handle counted against an entry (by its creation number) for as long as it is open.
    class Counted {
      public:
        Counted(std::map<std::uint64_t, int>& counts, std::uint64_t order)
            : counts_(&counts), order_(order) {
            ++counts[order];
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        ~Counted() { release(); }
        void release() {
            if (counts_ != nullptr && --(*counts_)[order_] == 0)
                counts_->erase(order_);
            counts_ = nullptr;
        }

      private:
        std::map<std::uint64_t, int>* counts_;
        std::uint64_t order_;
    };

    // A file open for writing: while it is, no handle that denies writers can be opened on it.
    class Writer : public WritableFile {
      public:
        Writer(FakeFileSystem& fs, std::string path)
            : fs_(fs), path_(std::move(path)),
              open_(fs.openWriters_, fs.find(path_) ? fs.find(path_)->order : 0) {}
        Status write(std::span<const std::byte> bytes) override {
            if (auto f = fs_.injected(FsOp::write, path_))
                return std::unexpected(*f);
            if (Node* n = fs_.findMutable(path_))
                n->content.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return {};
        }
        // A full flush also flushes the disk's cache: every file's data written out before it
        // reaches stable storage too.
        Status flush() override {
            if (auto f = fs_.injected(FsOp::flush, path_))
                return std::unexpected(*f);
            if (Node* n = fs_.findMutable(path_))
                n->flushed = n->content.size();
            for (auto& [key, node] : fs_.nodes_)
                node.flushed = std::max(node.flushed, node.writtenOut);
            return {};
        }
        Status writeOutData() override {
            if (auto f = fs_.injected(FsOp::writeOutData, path_))
                return std::unexpected(*f);
            if (Node* n = fs_.findMutable(path_))
                n->writtenOut = n->content.size();
            return {};
        }
        Status close() override {
            if (auto f = fs_.injected(FsOp::closeWriter, path_))
                return std::unexpected(*f);
            if (std::exchange(closed_, true))
                return failWin32(errorInvalidHandle);
            open_.release();
            return {};
        }

      private:
        FakeFileSystem& fs_;
        std::string path_;
        Counted open_;
        bool closed_ = false;
    };

    class Reader : public ReadableFile {
      public:
        Reader(FakeFileSystem& fs, std::string path, std::string content)
            : fs_(fs), path_(std::move(path)), content_(std::move(content)) {}
        Result<std::size_t> read(std::span<std::byte> buffer) override {
            if (auto f = fs_.injected(FsOp::read, path_))
                return std::unexpected(*f);
            const std::size_t n = std::min(buffer.size(), content_.size() - position_);
            std::copy_n(reinterpret_cast<const std::byte*>(content_.data()) + position_, n,
                        buffer.data());
            position_ += n;
            return n;
        }
        Result<std::uint64_t> size() override {
            if (auto f = fs_.injected(FsOp::size, path_))
                return std::unexpected(*f);
            return content_.size();
        }
        // What stands at the path now: this reader keeps only the bytes it opened.
        Result<EntryInformation> information() override {
            if (auto f = fs_.injected(FsOp::information, path_))
                return std::unexpected(*f);
            const Node* n = fs_.find(path_);
            if (!n)
                return failWin32(errorAccessDenied);
            return fs_.informationOfNode(*n);
        }
        Status close() override {
            if (auto f = fs_.injected(FsOp::closeReader, path_))
                return std::unexpected(*f);
            if (std::exchange(closed_, true))
                return failWin32(errorInvalidHandle);
            return {};
        }

      private:
        FakeFileSystem& fs_;
        std::string path_;
        std::string content_;
        std::size_t position_ = 0;
        bool closed_ = false;
    };

    // A reader bound to the entry it opened: it reads the entry's bytes as they are, wherever the
    // entry now stands, and while it is open nobody may write, cut, rename or delete the entry
    // (sharing read alone). An entry gone from under it reads as ERROR_ACCESS_DENIED, as a
    // handle to a deleted file does.
    class HeldReader : public ReadableFile {
      public:
        HeldReader(FakeFileSystem& fs, const Node& node, std::string path)
            : fs_(fs), order_(node.order), key_(fs.key(node.path)), path_(std::move(path)),
              denying_(fs.deniedWriters_, node.order) {}
        Result<std::size_t> read(std::span<std::byte> buffer) override {
            if (auto f = fs_.injected(FsOp::read, path_))
                return std::unexpected(*f);
            Node* n = fs_.nodeOf(order_, key_);
            if (!n)
                return failWin32(errorAccessDenied);
            if (n->attributes.attributes & fileAttributeDirectory)
                return failWin32(errorInvalidFunction);
            ++n->timesRead;
            const std::size_t start = std::min(position_, n->content.size());
            const std::size_t count = std::min(buffer.size(), n->content.size() - start);
            std::copy_n(reinterpret_cast<const std::byte*>(n->content.data()) + start, count,
                        buffer.data());
            position_ = start + count;
            return count;
        }
        Result<std::uint64_t> size() override {
            if (auto f = fs_.injected(FsOp::size, path_))
                return std::unexpected(*f);
            const Node* n = fs_.nodeOf(order_, key_);
            if (!n)
                return failWin32(errorAccessDenied);
            return n->content.size();
        }
        Result<EntryInformation> information() override {
            if (auto f = fs_.injected(FsOp::information, path_))
                return std::unexpected(*f);
            const Node* n = fs_.nodeOf(order_, key_);
            if (!n)
                return failWin32(errorAccessDenied);
            return fs_.informationOfNode(*n);
        }
        Status close() override {
            if (auto f = fs_.injected(FsOp::closeReader, path_))
                return std::unexpected(*f);
            if (std::exchange(closed_, true))
                return failWin32(errorInvalidHandle);
            denying_.release();
            return {};
        }

      private:
        FakeFileSystem& fs_;
        std::uint64_t order_;
        std::string key_; // where the entry was last found
        std::string path_;
        Counted denying_;
        std::size_t position_ = 0;
        bool closed_ = false;
    };

    // A directory handle bound to the entry it opened (order 0: a drive's root, by its key),
    // whose children are looked up under wherever that entry now stands, each as itself.
    class Directory : public DirectoryHandle {
      public:
        Directory(FakeFileSystem& fs, std::uint64_t order, std::string key, std::string path,
                  DirectoryAccess access)
            : fs_(fs), order_(order), key_(std::move(key)), path_(std::move(path)),
              access_(access) {}

        Result<EntryInformation> information() override {
            if (auto f = fs_.injected(FsOp::information, path_))
                return std::unexpected(*f);
            if (order_ == 0)
                return EntryInformation{{fileAttributeDirectory, 0},
                                        FileIdentity{volumeSerialOf(key_), 5}};
            const Node* n = fs_.nodeOf(order_, key_);
            if (!n)
                return failWin32(errorAccessDenied);
            return fs_.informationOfNode(*n);
        }
        Result<std::vector<DirectoryEntry>> list() override {
            if (auto f = fs_.injected(FsOp::list, path_))
                return std::unexpected(*f);
            const std::optional<std::string> at = here();
            if (!at)
                return failWin32(errorAccessDenied);
            Result<std::vector<DirectoryEntry>> entries = fs_.listingAt(*at, path_);
            if (entries && fs_.listed)
                fs_.listed(path_, *entries);
            return entries;
        }
        Result<std::unique_ptr<DirectoryHandle>> openDirectory(std::string_view name,
                                                               DirectoryAccess access) override {
            const std::string childPath = joinPath(path_, name);
            if (auto f = fs_.injected(FsOp::openChildDirectory, childPath))
                return std::unexpected(*f);
            Result<const Node*> child = childNamed(name);
            if (!child)
                return std::unexpected(child.error());
            if (!((*child)->attributes.attributes & fileAttributeDirectory))
                return failWin32(errorDirectory);
            return std::unique_ptr<DirectoryHandle>(
                new Directory(fs_, (*child)->order, fs_.key((*child)->path), childPath, access));
        }
        Result<std::unique_ptr<ReadableFile>> openFile(std::string_view name) override {
            const std::string childPath = joinPath(path_, name);
            if (auto f = fs_.injected(FsOp::openChildFile, childPath))
                return std::unexpected(*f);
            Result<const Node*> child = childNamed(name);
            if (!child)
                return std::unexpected(child.error());
            return fs_.openHeld(**child, childPath);
        }
        Status remove(std::string_view name) override {
            if (auto f = fs_.injected(FsOp::removeChild, joinPath(path_, name)))
                return std::unexpected(*f);
            Result<const Node*> child = childNamed(name);
            if (!child)
                return std::unexpected(child.error());
            return fs_.removeNode(fs_.key((*child)->path));
        }
        Status removeSelf() override {
            if (auto f = fs_.injected(FsOp::removeSelf, path_))
                return std::unexpected(*f);
            if (access_ != DirectoryAccess::remove || order_ == 0)
                return failWin32(errorAccessDenied);
            const Node* n = fs_.nodeOf(order_, key_);
            if (!n)
                return failWin32(errorFileNotFound);
            return fs_.removeNode(fs_.key(n->path));
        }

      private:
        // The key the directory stands at now; nothing once it is gone.
        std::optional<std::string> here() {
            if (order_ == 0)
                return key_;
            const Node* n = fs_.nodeOf(order_, key_);
            if (!n)
                return std::nullopt;
            return key_;
        }
        // The child as itself: looked up under the directory's own key, never through a link.
        Result<const Node*> childNamed(std::string_view name) {
            if (!isEntryName(name))
                return failWin32(errorInvalidName);
            const std::optional<std::string> at = here();
            if (!at)
                return failWin32(errorAccessDenied);
            const std::string separator = at->ends_with('\\') ? "" : "\\";
            const auto it = fs_.nodes_.find(*at + separator + toCaseFolded(name));
            if (it == fs_.nodes_.end())
                return failWin32(errorFileNotFound);
            return &it->second;
        }
        FakeFileSystem& fs_;
        std::uint64_t order_;
        std::string key_;
        std::string path_;
        DirectoryAccess access_;
    };

    // --- handles' helpers -------------------------------------------------------------------
    FileIdentity identityOfNode(const Node& n) const {
        return FileIdentity{volumeSerialOf(n.path), n.order + 0x100};
    }
    EntryInformation informationOfNode(const Node& n) const {
        return EntryInformation{n.attributes, identityOfNode(n)};
    }
    // The entry created as number `order`, wherever it stands now; `key` is where it was last
    // found and is kept up to date.
    Node* nodeOf(std::uint64_t order, std::string& key) {
        if (const auto it = nodes_.find(key); it != nodes_.end() && it->second.order == order)
            return &it->second;
        for (auto& [k, n] : nodes_) {
            if (n.order == order) {
                key = k;
                return &n;
            }
        }
        return nullptr;
    }
    bool deniesWriters(const Node& n) const { return deniedWriters_.contains(n.order); }
    Result<std::unique_ptr<ReadableFile>> openHeld(const Node& n, std::string path) {
        if (openWriters_.contains(n.order))
            return failWin32(errorSharingViolation);
        Node& node = *findMutable(n.path);
        ++node.timesRead;
        return std::unique_ptr<ReadableFile>(new HeldReader(*this, node, std::move(path)));
    }
    // Removes the entry at `key` as itself: never what a link names.
    Status removeNode(const std::string& nodeKey) {
        const auto it = nodes_.find(nodeKey);
        if (it == nodes_.end())
            return failWin32(errorFileNotFound);
        if ((it->second.attributes.attributes & fileAttributeDirectory) &&
            !childNodes(it->second.path).empty())
            return failWin32(errorDirNotEmpty);
        if (isHeld(it->second.path))
            return failWin32(errorSharingViolation);
        nodes_.erase(it);
        return {};
    }

    // The path as the place it reaches: cleaned, with aliases and short names followed (each
    // the longest that matches whole elements first, over again until none matches).
    std::string canonical(std::string_view path) const {
        if (aliases.empty() && shortNames.empty())
            return cleanPath(path);
        refreshMemos();
        if (const auto found = canonicalMemo_.find(path); found != canonicalMemo_.end())
            return found->second;
        std::string place = following(path);
        canonicalMemo_.emplace(std::string(path), place);
        return place;
    }
    std::string following(std::string_view path) const {
        std::string place = cleanPath(path);
        for (int round = 0; round < 8; ++round) {
            const std::string lower = toCaseFolded(place);
            bool moved = false;
            for (const Redirect& r : redirects_) {
                const bool atBoundary =
                    lower == r.foldedFrom ||
                    (lower.starts_with(r.foldedFrom) &&
                     (r.foldedFrom.ends_with('\\') || lower[r.foldedFrom.size()] == '\\'));
                if (!atBoundary)
                    continue;
                std::string next = cleanPath(r.to + "\\" + place.substr(r.from.size()));
                if (next != place) {
                    place = std::move(next);
                    moved = true;
                    break;
                }
            }
            if (!moved)
                break;
        }
        return place;
    }
    // Folding a path costs more than the rest of a lookup, and the same texts come back again and
    // again: each text's key is kept for as long as the other names it may follow stay as they
    // were. The names themselves are cleaned and folded once, in the order they are tried: the
    // aliases, then the short names, each the longest first. A short name also stands under its
    // parent's long name.
    void refreshMemos() const {
        if (aliases != keyedAliases_ || shortNames != keyedShortNames_) {
            keyMemo_.clear();
            canonicalMemo_.clear();
            keyedAliases_ = aliases;
            keyedShortNames_ = shortNames;
            redirects_.clear();
            const auto add = [this](std::string from, std::string to) {
                std::string folded = toCaseFolded(from);
                redirects_.push_back({std::move(from), std::move(folded), std::move(to)});
            };
            for (auto it = aliases.rbegin(); it != aliases.rend(); ++it)
                add(cleanPath(it->first), cleanPath(it->second));
            for (auto it = shortNames.rbegin(); it != shortNames.rend(); ++it) {
                const std::string to = cleanPath(it->second);
                const std::string from = cleanPath(it->first);
                add(from, to);
                add(joinPath(parentPath(to), lastElement(from)), to);
            }
        }
    }
    // The place a path reaches, with every link or junction it passes through followed, the
    // last element too when `followLast` is set (an operation that opens what a link names).
    std::string resolved(std::string_view path, bool followLast) const {
        std::string place = canonical(path);
        if (!hasLinks_)
            return place;
        for (int round = 0; round < 32; ++round) {
            bool moved = false;
            const std::size_t volume = volumeNameLength(place);
            for (std::size_t position = volume; position < place.size() && !moved;) {
                std::size_t end = place.find('\\', position);
                if (end == std::string::npos)
                    end = place.size();
                if (end > position && (end < place.size() || followLast)) {
                    const auto it = nodes_.find(toCaseFolded(place.substr(0, end)));
                    if (it != nodes_.end() && !it->second.linkTarget.empty()) {
                        place = canonical(it->second.linkTarget + place.substr(end));
                        moved = true;
                    }
                }
                position = end + 1;
            }
            if (!moved)
                break;
        }
        return place;
    }
    // An entry's key: the place its path reaches, the last element taken as itself.
    std::string key(std::string_view path) const {
        if (hasLinks_)
            return toCaseFolded(resolved(path, false));
        refreshMemos();
        if (const auto found = keyMemo_.find(path); found != keyMemo_.end())
            return found->second;
        std::string folded = toCaseFolded(canonical(path));
        keyMemo_.emplace(std::string(path), folded);
        return folded;
    }
    static bool isRoot(std::string_view cleaned) { return parentPath(cleaned) == cleaned; }
    static std::uint32_t volumeSerialOf(std::string_view place) {
        std::uint32_t hash = 0x811c9dc5u;
        for (const char c : toCaseFolded(place.substr(0, volumeNameLength(place))))
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x01000193u;
        return hash;
    }

    void put(const std::string& cleaned, Node node) {
        node.path = resolved(cleaned, false);
        node.order = ++order_;
        nodes_[key(cleaned)] = std::move(node);
    }
    void ensureParent(const std::string& cleaned) {
        const std::string parent = parentPath(cleaned);
        if (!isRoot(parent) && !exists(parent))
            addDirectory(parent);
    }
    Node* findMutable(std::string_view path) {
        const auto it = nodes_.find(key(path));
        return it == nodes_.end() ? nullptr : &it->second;
    }
    // Held open without delete sharing: by another program (holdOpen) or by a reader this file
    // system handed out.
    bool isHeld(std::string_view path) const {
        if (held_.contains(key(path)))
            return true;
        const Node* n = find(path);
        return n && deniedWriters_.contains(n->order);
    }
    // A listing in creation order, each entry with its file index; not recorded in the journal.
    Result<std::vector<DirectoryEntry>> listing(std::string_view path) {
        return listingAt(key(path), path);
    }
    // The same of the directory at `at`, a key; `path` names it in an error's code.
    Result<std::vector<DirectoryEntry>> listingAt(const std::string& at, std::string_view path) {
        const bool root = isRoot(at);
        const auto dir = nodes_.find(at);
        if (!root && dir == nodes_.end())
            return failWin32(missingCode(path));
        if (!root && !(dir->second.attributes.attributes & fileAttributeDirectory))
            return failWin32(errorDirectory);
        if (!root)
            ++dir->second.timesRead;
        std::vector<const Node*> children = childNodesAt(at);
        std::sort(children.begin(), children.end(),
                  [](const Node* a, const Node* b) { return a->order < b->order; });
        std::vector<DirectoryEntry> out;
        for (const Node* c : children)
            out.push_back(
                DirectoryEntry{lastElement(c->path), c->attributes, identityOfNode(*c).fileIndex});
        return out;
    }
    std::vector<const Node*> childNodes(std::string_view path) const {
        return childNodesAt(key(path));
    }
    // The keys below a directory's key sort together, right after it and its separator: only
    // that range is looked at, and a child is an entry with no further separator.
    std::vector<const Node*> childNodesAt(std::string prefix) const {
        std::vector<const Node*> out;
        if (!prefix.ends_with('\\'))
            prefix += '\\';
        for (auto it = nodes_.lower_bound(prefix);
             it != nodes_.end() && it->first.starts_with(prefix); ++it)
            if (it->first.find('\\', prefix.size()) == std::string::npos)
                out.push_back(&it->second);
        return out;
    }
    // Windows says "file not found" when the parent exists and "path not found" when it does not.
    std::uint32_t missingCode(std::string_view path) const {
        const std::string parent = parentPath(cleanPath(path));
        return isRoot(parent) || isDirectory(parent) ? errorFileNotFound : errorPathNotFound;
    }
    std::optional<std::uint32_t> parentProblem(std::string_view path) const {
        const std::string parent = parentPath(cleanPath(path));
        if (isRoot(parent) || isDirectory(parent))
            return std::nullopt;
        return errorPathNotFound;
    }

    std::optional<Error> injected(FsOp op, std::string_view path, std::string_view to = {}) {
        ++callsMade_;
        for (std::size_t i = 0; i < pendingActions_.size();) {
            if (pendingActions_[i].first == callsMade_) {
                const std::function<void()> action = std::move(pendingActions_[i].second);
                pendingActions_.erase(pendingActions_.begin() + static_cast<std::ptrdiff_t>(i));
                action();
            } else {
                ++i;
            }
        }
        if (keepJournal)
            journal.push_back(std::string(fsOpName(op)) + "(" + std::string(path) +
                              (to.empty() ? "" : ", " + std::string(to)) + ")");
        if (hook)
            if (auto code = hook(op, path))
                return Error::win32(*code);
        for (Rule& r : rules_) {
            if (r.op != op && !(r.op == FsOp::identityOf && op == FsOp::fileIndexOf))
                continue;
            if (!r.pathContains.empty() &&
                toLowerCase(path).find(r.pathContains) == std::string::npos)
                continue;
            ++r.seen;
            if (r.seen >= r.nth && (r.count < 0 || r.seen < r.nth + r.count))
                return Error::win32(r.code);
        }
        return std::nullopt;
    }

    std::map<std::string, Node> nodes_;
    std::map<std::string, int> held_;            // key -> handles held open on it
    std::map<std::uint64_t, int> deniedWriters_; // order -> readers sharing read alone
    std::map<std::uint64_t, int> openWriters_;   // order -> writers open on it
    bool hasLinks_ = false;
    std::size_t callsMade_ = 0;
    std::vector<std::pair<std::size_t, std::function<void()>>> pendingActions_;
    std::vector<Rule> rules_;
    std::uint64_t order_ = 0;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    mutable std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> keyMemo_,
        canonicalMemo_;
    mutable std::map<std::string, std::string> keyedAliases_, keyedShortNames_;
    struct Redirect {
        std::string from, foldedFrom, to;
    };
    mutable std::vector<Redirect> redirects_;
};

} // namespace updater::testing
