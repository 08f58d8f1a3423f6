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

// A directory whose listing is being worked through; the listing stays in memory while the
// subtree of each of its entries is copied.
struct OpenDirectory {
    std::string path;
    std::vector<DirectoryEntry> entries;
    std::size_t next = 0;
};

class TreeCopy {
  public:
    TreeCopy(FileSystem& files, std::string_view sourceRoot, std::string_view destinationRoot,
             std::size_t bufferSize, std::size_t flushBatch, FlushMethod method)
        : files_(files), sourceRoot_(sourceRoot), destinationRoot_(destinationRoot),
          buffer_(std::make_unique<std::byte[]>(bufferSize)), bufferSize_(bufferSize),
          flushBatch_(flushBatch), method_(method) {}

    Status run() {
        Status walked = walk();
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
        const Result<EntryAttributes> root = files_.attributesOf(sourceRoot_);
        if (!root)
            return std::unexpected(root.error());
        if (Status visited = visit(sourceRoot_, *root); !visited)
            return visited;

        // Depth first without recursion, so a deep tree cannot exhaust the thread's stack.
        while (!open_.empty()) {
            OpenDirectory& directory = open_.back();
            if (directory.next == directory.entries.size()) {
                open_.pop_back();
                continue;
            }
            const DirectoryEntry& entry = directory.entries[directory.next++];
            if (!isPlainEntryName(entry.name))
                return fail(unsafeStagedPathMessage);
            // visit() may push onto open_, which would leave `directory` dangling.
            const std::string path = joinPath(directory.path, entry.name);
            const EntryAttributes attributes = entry.attributes;
            if (Status visited = visit(path, attributes); !visited)
                return visited;
        }
        return {};
    }

    Status visit(const std::string& source, EntryAttributes attributes) {
        const Result<std::string> relative = stagedRelativePath(sourceRoot_, source);
        if (!relative)
            return std::unexpected(relative.error());
        const std::string target =
            *relative == "." ? destinationRoot_ : joinPath(destinationRoot_, *relative);

        switch (classifyStagedEntry(attributes.attributes, attributes.reparseTag)) {
        case StagedKind::link:
            return fail(stagedLinksMessage);
        case StagedKind::directory:
            return copyDirectory(source, target);
        case StagedKind::regularFile: {
            Status copied =
                copyFile(source, target, (attributes.attributes & fileAttributeReadOnly) != 0);
            if (copied)
                reachStep(Step::fileCopied, ++filesCopied_);
            return copied;
        }
        case StagedKind::other:
            break;
        }
        return fail(unsupportedStagedFileMessage);
    }

    // Streams one file through the shared buffer. When all went well the target is held open
    // for its batch's flush; otherwise both are closed at once, and the copy's own error
    // outranks the target's close error, which outranks the source's.
    Status copyFile(const std::string& source, const std::string& target, bool readOnly) {
        if (Status parents = files_.createDirectories(parentPath(target)); !parents)
            return parents;
        Result<std::unique_ptr<ReadableFile>> input = files_.openForReading(source);
        if (!input)
            return std::unexpected(input.error());
        // The staged tree is not locked, and the source is open to writers: a file that some
        // program still writes would otherwise be installed as far as it had got, or chased for
        // as long as it grows. Its length when opened bounds the copy, and a file that ends
        // before it or goes on past it fails the copy.
        const Result<std::uint64_t> length = (*input)->size();
        if (!length) {
            static_cast<void>((*input)->close());
            return std::unexpected(length.error());
        }
        Result<std::unique_ptr<WritableFile>> output = files_.createNew(target, readOnly);
        if (!output) {
            static_cast<void>((*input)->close());
            return std::unexpected(output.error());
        }

        const std::span<std::byte> buffer(buffer_.get(), bufferSize_);
        std::uint64_t remaining = *length;
        Status copied;
        for (;;) {
            const Result<std::size_t> count = (*input)->read(buffer);
            if (!count) {
                copied = std::unexpected(count.error());
                break;
            }
            if (*count == 0) {
                if (remaining != 0)
                    copied = fail(stagedFileChangedMessage);
                break;
            }
            if (*count > remaining) {
                copied = fail(stagedFileChangedMessage);
                break;
            }
            remaining -= *count;
            if (Status written = (*output)->write(buffer.first(*count)); !written) {
                copied = std::move(written);
                break;
            }
        }
        const Status sourceClosed = (*input)->close();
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

    Status copyDirectory(const std::string& source, const std::string& target) {
        // A read-only staged directory still becomes an ordinary one: directories are created
        // with default attributes, whatever the source had.
        if (Status created = files_.createDirectories(target); !created)
            return created;
        Result<std::vector<DirectoryEntry>> listing = files_.listDirectory(source);
        if (!listing)
            return std::unexpected(listing.error());
        // std::string compares as unsigned bytes: an ordinal order of the UTF-8 names.
        std::ranges::sort(*listing, {}, &DirectoryEntry::name);
        open_.push_back(OpenDirectory{source, std::move(*listing), 0});
        return {};
    }

    FileSystem& files_;
    std::string sourceRoot_;
    std::string destinationRoot_;
    std::unique_ptr<std::byte[]> buffer_;
    std::size_t bufferSize_;
    std::size_t flushBatch_;
    FlushMethod method_;
    std::vector<OpenDirectory> open_;
    std::vector<std::unique_ptr<WritableFile>> held_; // written whole, not yet flushed
    std::size_t filesCopied_ = 0;
};

} // namespace

Status copyTree(FileSystem& files, std::string_view sourceRoot, std::string_view destinationRoot) {
    return copyTree(files, sourceRoot, destinationRoot, files.flushMethodFor(destinationRoot));
}

Status copyTree(FileSystem& files, std::string_view sourceRoot, std::string_view destinationRoot,
                FlushMethod method) {
    return copyTree(files, sourceRoot, destinationRoot, copyBufferSize, flushBatchSize, method);
}

Status copyTree(FileSystem& files, std::string_view sourceRoot, std::string_view destinationRoot,
                std::size_t bufferSize, std::size_t flushBatch, FlushMethod method) {
    return TreeCopy(files, sourceRoot, destinationRoot, bufferSize, flushBatch, method).run();
}

} // namespace updater
