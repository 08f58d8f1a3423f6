#pragma once
// A file system that answers the checks of one moment from what it was told a moment before: the
// start's locks, the plan's checks and the log's rules ask for the long forms and identities of
// the same few places again and again, and each answer opens a path or lists a directory (under
// Wine a long form costs about 0.2 ms an element, an identity 0.7 ms). Answers are kept by the
// exact text asked, so every spelling of a place is still asked for and compared as the system
// says; a long form is put together from its parent's and the last element's listed name, so
// paths that share their folders read each folder once. What changes the disk through it makes
// it forget: a creation every failure it keeps (something may stand there now), a removal or a
// rename everything. Changes made elsewhere are not seen: one lives no longer than one set of
// checks.

#include <string>
#include <string_view>

#include "plan/flat_map.h"
#include "platform/file_system.h"

namespace updater {

class MemoisedFileSystem final : public FileSystem {
  public:
    explicit MemoisedFileSystem(FileSystem& files) : files_(files) {}

    // Something was made on disk beside it (a lock file): every failure it keeps goes.
    void forgetFailures();

    Result<std::string> fullPath(std::string_view path) override { return files_.fullPath(path); }
    // The parent's long form (kept) and the last element's longName, whose index it keeps as
    // the path's where the listing gives one; the volume alone as the underlying longPath gives
    // it.
    Result<std::string> longPath(std::string_view path) override;
    Result<std::string> longName(std::string_view path,
                                 std::optional<std::uint64_t>* index) override {
        return files_.longName(path, index);
    }
    Result<FileIdentity> identityOf(std::string_view path) override;
    // From the identity when that was read.
    Result<std::uint64_t> fileIndexOf(std::string_view path) override;
    Result<FileKind> statusFollowingLinks(std::string_view path) override {
        return files_.statusFollowingLinks(path);
    }
    Result<EntryAttributes> attributesOf(std::string_view path) override {
        return files_.attributesOf(path);
    }
    Result<std::vector<DirectoryEntry>> listDirectory(std::string_view path) override {
        return files_.listDirectory(path);
    }
    // Forgets nothing where the path was seen to stand.
    Status createDirectories(std::string_view path) override;
    Status createDirectory(std::string_view path) override;
    Result<std::unique_ptr<WritableFile>> createOrTruncate(std::string_view path) override;
    Result<std::unique_ptr<WritableFile>> createNew(std::string_view path, bool readOnly) override;
    Result<std::unique_ptr<ReadableFile>> openForReading(std::string_view path) override {
        return files_.openForReading(path);
    }
    // The handle is the underlying system's: what is removed through it is not seen here.
    Result<std::unique_ptr<DirectoryHandle>> openDirectory(std::string_view path,
                                                           DirectoryAccess access) override {
        return files_.openDirectory(path, access);
    }
    Result<std::unique_ptr<ReadableFile>> openFile(std::string_view path) override {
        return files_.openFile(path);
    }
    Status removePath(std::string_view path) override;
    Status removeTree(std::string_view path) override;
    Status rename(std::string_view from, std::string_view to, Replace replace) override;
    std::uint32_t currentProcessId() override { return files_.currentProcessId(); }
    FlushMethod flushMethodFor(std::string_view path) override {
        return files_.flushMethodFor(path);
    }

  private:
    void forgetEverything();

    FileSystem& files_;
    FlatMap<std::string, Result<std::string>> longPaths_;
    FlatMap<std::string, Result<FileIdentity>> identities_;
    FlatMap<std::string, Result<std::uint64_t>> indexes_;
};

} // namespace updater
