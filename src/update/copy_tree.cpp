#include "update/copy_tree.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plan/windows_path.h"
#include "update/staged_entry.h"
#include "update/steps.h"

namespace updater {

namespace {

// A directory held open whose listing is being worked through; the listing stays in memory, and
// the handle open, while the subtree of each of its entries is copied.
struct OpenDirectory {
    std::unique_ptr<DirectoryHandle> handle;
    std::string path; // its source path: the names that reached it, joined
    std::uint32_t volumeSerial = 0;
    std::vector<DirectoryEntry> entries;
    std::size_t next = 0;
};

// An observer that watches nothing, so that the copy never asks whether there is one.
CopyObserver unobserved;

class TreeCopy {
  public:
    TreeCopy(FileSystem& files, std::string_view sourceRoot, std::string_view destinationRoot,
             std::size_t bufferSize, std::size_t flushBatch, FlushMethod method,
             CopyObserver* observer)
        : files_(files), sourceRoot_(sourceRoot), destinationRoot_(destinationRoot),
          buffer_(std::make_unique<std::byte[]>(bufferSize)), bufferSize_(bufferSize),
          flushBatch_(flushBatch), method_(method),
          observer_(observer != nullptr ? *observer : unobserved) {}

    Status run() {
        Status walked = walk();
        if (walked)
            walked = observer_.walkDone();
        if (!walked) {
            // Closed so that the caller can remove them; flushing them would serve nothing.
            for (std::unique_ptr<WritableFile>& file : held_)
                static_cast<void>(file->close());
            held_.clear();
            return walked;
        }
        return method_ == FlushMethod::batch ? flushVolume() : flushHeld();
    }

  private:
    Status walk() {
        if (Status root = visitRoot(); !root)
            return root;
        // Depth first without recursion, so a deep tree cannot exhaust the thread's stack.
        while (!open_.empty()) {
            OpenDirectory& directory = open_.back();
            if (directory.next == directory.entries.size()) {
                open_.pop_back();
                continue;
            }
            // visitChild() may push onto open_, which would leave `directory` dangling.
            const DirectoryEntry entry = directory.entries[directory.next++];
            if (Status visited = visitChild(directory, entry); !visited)
                return visited;
        }
        return {};
    }

    // The root, opened as itself by path: a directory, else whatever else stands there.
    Status visitRoot() {
        Result<std::unique_ptr<DirectoryHandle>> directory =
            files_.openDirectory(sourceRoot_, DirectoryAccess::list);
        if (directory) {
            const Result<EntryInformation> opened = (*directory)->information();
            if (!opened)
                return std::unexpected(opened.error());
            if (Status kind = expectKind(opened->attributes, StagedKind::directory); !kind)
                return kind;
            return copyDirectory(std::move(*directory), sourceRoot_, ".", opened->identity);
        }
        if (directory.error() != Error::win32(errorDirectory))
            return std::unexpected(directory.error());
        Result<std::unique_ptr<ReadableFile>> file = files_.openFile(sourceRoot_);
        if (!file)
            return std::unexpected(file.error());
        return checkedFileCopy(std::move(*file), ".", nullptr);
    }

    Status visitChild(const OpenDirectory& parent, const DirectoryEntry& entry) {
        if (!isPlainEntryName(entry.name))
            return fail(unsafeStagedPathMessage);
        const std::string source = joinPath(parent.path, entry.name);
        const Result<std::string> relative = stagedRelativePath(sourceRoot_, source);
        if (!relative)
            return std::unexpected(relative.error());
        // What the listing says decides first, as it would have without handles; what is opened
        // must then be that very entry.
        const StagedKind listed =
            classifyStagedEntry(entry.attributes.attributes, entry.attributes.reparseTag);
        if (Status kind = refuseUnlessCopyable(listed); !kind)
            return kind;
        const FileIdentity expected{parent.volumeSerial, entry.fileIndex};
        if (listed == StagedKind::directory) {
            Result<std::unique_ptr<DirectoryHandle>> directory =
                parent.handle->openDirectory(entry.name, DirectoryAccess::list);
            if (!directory) {
                // Something else than a directory has taken its place.
                if (directory.error() == Error::win32(errorDirectory))
                    return fail(stagedTreeChangedMessage);
                return std::unexpected(directory.error());
            }
            const Result<EntryInformation> opened = (*directory)->information();
            if (!opened)
                return std::unexpected(opened.error());
            if (Status same = expectEntry(*opened, StagedKind::directory, expected); !same)
                return same;
            return copyDirectory(std::move(*directory), source, *relative, opened->identity);
        }
        Result<std::unique_ptr<ReadableFile>> file = parent.handle->openFile(entry.name);
        if (!file)
            return std::unexpected(file.error());
        return checkedFileCopy(std::move(*file), *relative, &expected);
    }

    static Status refuseUnlessCopyable(StagedKind kind) {
        switch (kind) {
        case StagedKind::link:
            return fail(stagedLinksMessage);
        case StagedKind::other:
            return fail(unsupportedStagedFileMessage);
        case StagedKind::directory:
        case StagedKind::regularFile:
            break;
        }
        return {};
    }

    // The opened entry classified by its own handle: a link or another reparse point refuses the
    // copy as it would have in the listing, and a plain entry of another kind than expected means
    // the tree changed under the copy.
    static Status expectKind(const EntryAttributes& opened, StagedKind wanted) {
        const StagedKind kind = classifyStagedEntry(opened.attributes, opened.reparseTag);
        if (Status copyable = refuseUnlessCopyable(kind); !copyable)
            return copyable;
        if (kind != wanted)
            return fail(stagedTreeChangedMessage);
        return {};
    }

    // As expectKind, and the entry must be the one the listing named. A listing that gave no file
    // index (0: a file system without one) cannot say which entry it named.
    static Status expectEntry(const EntryInformation& opened, StagedKind wanted,
                              const FileIdentity& listed) {
        if (Status kind = expectKind(opened.attributes, wanted); !kind)
            return kind;
        if (listed.fileIndex != 0 && opened.identity != listed)
            return fail(stagedTreeChangedMessage);
        return {};
    }

    // A file opened as itself: checked on its handle (against the listing, when there was one),
    // then copied. The source is closed on every way out.
    Status checkedFileCopy(std::unique_ptr<ReadableFile> input, const std::string& relative,
                           const FileIdentity* listed) {
        const Result<EntryInformation> opened = input->information();
        Status checked = opened ? Status{} : Status{std::unexpected(opened.error())};
        if (checked)
            checked = listed ? expectEntry(*opened, StagedKind::regularFile, *listed)
                             : expectKind(opened->attributes, StagedKind::regularFile);
        if (!checked) {
            static_cast<void>(input->close());
            return checked;
        }
        const bool root = relative == ".";
        const std::string target = root ? destinationRoot_ : joinPath(destinationRoot_, relative);
        // Only a root that is a file has no directory made for it by the walk.
        if (root) {
            if (Status parents = files_.createDirectories(parentPath(target)); !parents) {
                static_cast<void>(input->close());
                return parents;
            }
        }
        Status copied = copyFile(*input, relative, target,
                                 (opened->attributes.attributes & fileAttributeReadOnly) != 0);
        if (copied)
            reachStep(Step::fileCopied, ++filesCopied_);
        return copied;
    }

    // Streams one file through the shared buffer. When all went well the target is held open
    // for its batch's flush; otherwise both are closed at once, and the copy's own error
    // outranks the target's close error, which outranks the source's.
    Status copyFile(ReadableFile& input, const std::string& relative, const std::string& target,
                    bool readOnly) {
        // Nobody can write the source while it is open (it shares reading alone), but its length
        // when opened still bounds the copy, and a file that ends before it or goes on past it
        // fails the copy: nothing is installed as far as it had got, nor chased while it grows.
        const Result<std::uint64_t> length = input.size();
        if (!length) {
            static_cast<void>(input.close());
            return std::unexpected(length.error());
        }
        if (Status told = observer_.entry(relative, StagedKind::regularFile, *length); !told) {
            static_cast<void>(input.close());
            return told;
        }
        Result<std::unique_ptr<WritableFile>> output = files_.createNew(target, readOnly);
        if (!output) {
            static_cast<void>(input.close());
            return std::unexpected(output.error());
        }

        const std::span<std::byte> buffer(buffer_.get(), bufferSize_);
        std::uint64_t remaining = *length;
        Status copied;
        for (;;) {
            const Result<std::size_t> count = input.read(buffer);
            if (!count) {
                copied = std::unexpected(count.error());
                break;
            }
            if (*count == 0) {
                copied = remaining != 0 ? fail(stagedFileChangedMessage) : observer_.fileRead();
                break;
            }
            if (*count > remaining) {
                copied = fail(stagedFileChangedMessage);
                break;
            }
            remaining -= *count;
            if (Status seen = observer_.bytes(buffer.first(*count)); !seen) {
                copied = std::move(seen);
                break;
            }
            if (Status written = (*output)->write(buffer.first(*count)); !written) {
                copied = std::move(written);
                break;
            }
        }
        const Status sourceClosed = input.close();
        if (copied && sourceClosed && method_ == FlushMethod::eachFile) {
            held_.push_back(std::move(*output));
            return held_.size() < flushBatch_ ? Status{} : flushHeld();
        }
        // The batch method writes the data out while the handle is open; the file is durable
        // once flushVolume has run.
        if (copied && sourceClosed)
            copied = (*output)->writeOutData();
        const Status targetClosed = (*output)->close();
        if (!copied)
            return copied;
        if (!targetClosed)
            return targetClosed;
        return sourceClosed;
    }

    // The batch method's one full flush. It goes to a file made after everything else the copy
    // made, so that the journal's write-out up to that file's creation covers every file and
    // directory before it, and the disk's cache flush that comes with a full flush covers the
    // data written out before. An empty file, as Git's batch mode flushes, rather than the last
    // copied file: an empty directory may come after the last file in the walk. The name holds
    // the process id, so no earlier run's leftover stands in the way; a staged file of that very
    // name fails the copy (ERROR_FILE_EXISTS).
    Status flushVolume() {
        const std::string path =
            joinPath(destinationRoot_,
                     std::string(volumeFlushFileName) + std::to_string(files_.currentProcessId()));
        Result<std::unique_ptr<WritableFile>> file = files_.createNew(path, false);
        if (!file)
            return std::unexpected(file.error());
        Status result = (*file)->flush();
        if (Status closed = (*file)->close(); !closed && result)
            result = std::move(closed);
        if (Status removed = files_.removePath(path); !removed && result)
            result = std::move(removed);
        return result;
    }

    // The backup, the only other copy of the old version, is removed once the new version has
    // run: by then every byte of the new one must survive a power cut. Each held file is
    // flushed, then all are closed; after a failed flush the rest are closed unflushed. The
    // first flush error, else the first close error.
    Status flushHeld() {
        Status result;
        for (std::unique_ptr<WritableFile>& file : held_) {
            result = file->flush();
            if (!result)
                break;
        }
        for (std::unique_ptr<WritableFile>& file : held_) {
            if (Status closed = file->close(); !closed && result)
                result = std::move(closed);
        }
        held_.clear();
        return result;
    }

    // The target is made where its parent already stands (the walk made it first), with one
    // call: a chain of parents made again for each directory would cost a deep tree time that
    // grows with the square of its depth. The destination root is the caller's to have made, or
    // is made with its parents.
    Status makeTargetDirectory(const std::string& relative, const std::string& target) {
        if (relative == ".")
            return files_.createDirectories(target);
        Status made = files_.createDirectory(target);
        if (made || made.error() != Error::win32(errorAlreadyExists))
            return made;
        // A plain directory already there counts as made; a file, a link or a junction does not.
        const Result<EntryAttributes> there = files_.attributesOf(target);
        if (there && (there->attributes & fileAttributeDirectory) &&
            !(there->attributes & fileAttributeReparsePoint))
            return {};
        return made;
    }

    Status copyDirectory(std::unique_ptr<DirectoryHandle> directory, const std::string& source,
                         const std::string& relative, const FileIdentity& identity) {
        if (Status told = observer_.entry(relative, StagedKind::directory, 0); !told)
            return told;
        const std::string target =
            relative == "." ? destinationRoot_ : joinPath(destinationRoot_, relative);
        // A read-only staged directory still becomes an ordinary one: directories are created
        // with default attributes, whatever the source had.
        if (Status created = makeTargetDirectory(relative, target); !created)
            return created;
        Result<std::vector<DirectoryEntry>> listing = directory->list();
        if (!listing)
            return std::unexpected(listing.error());
        // std::string compares as unsigned bytes: an ordinal order of the UTF-8 names.
        std::ranges::sort(*listing, {}, &DirectoryEntry::name);
        open_.push_back(OpenDirectory{std::move(directory), source, identity.volumeSerial,
                                      std::move(*listing), 0});
        return {};
    }

    FileSystem& files_;
    std::string sourceRoot_;
    std::string destinationRoot_;
    std::unique_ptr<std::byte[]> buffer_;
    std::size_t bufferSize_;
    std::size_t flushBatch_;
    FlushMethod method_;
    CopyObserver& observer_;
    std::vector<OpenDirectory> open_;
    std::vector<std::unique_ptr<WritableFile>> held_; // written whole, not yet flushed
    std::size_t filesCopied_ = 0;
};

} // namespace

Status copyTree(FileSystem& files, std::string_view sourceRoot, std::string_view destinationRoot) {
    return copyTree(files, sourceRoot, destinationRoot, files.flushMethodFor(destinationRoot));
}

Status copyTree(FileSystem& files, std::string_view sourceRoot, std::string_view destinationRoot,
                FlushMethod method, CopyObserver* observer) {
    return copyTree(files, sourceRoot, destinationRoot, copyBufferSize, flushBatchSize, method,
                    observer);
}

Status copyTree(FileSystem& files, std::string_view sourceRoot, std::string_view destinationRoot,
                std::size_t bufferSize, std::size_t flushBatch, FlushMethod method,
                CopyObserver* observer) {
    return TreeCopy(files, sourceRoot, destinationRoot, bufferSize, flushBatch, method, observer)
        .run();
}

} // namespace updater
