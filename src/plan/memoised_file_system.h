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
#include "platform/forwarding_file_system.h"

namespace updater {

class MemoisedFileSystem final : public ForwardingFileSystem {
  public:
    explicit MemoisedFileSystem(FileSystem& files) : ForwardingFileSystem(files) {}

    // Something was made on disk beside it (a lock file): every failure it keeps goes.
    void forgetFailures();

    // The parent's long form (kept) and the last element's longName, whose index it keeps as
    // the path's where the listing gives one; the volume alone as the underlying longPath gives
    // it.
    Result<std::string> longPath(std::string_view path) override;
    Result<FileIdentity> identityOf(std::string_view path) override;
    // From the identity when that was read.
    Result<std::uint64_t> fileIndexOf(std::string_view path) override;
    // Forgets nothing where the path was seen to stand.
    Status createDirectories(std::string_view path) override;
    Status createDirectory(std::string_view path) override;
    Result<std::unique_ptr<WritableFile>> createOrTruncate(std::string_view path) override;
    Result<std::unique_ptr<WritableFile>> createNew(std::string_view path, bool readOnly) override;
    // A handle from openDirectory is the underlying system's: what is removed through it is not
    // seen here.
    Status removePath(std::string_view path) override;
    Status removeTree(std::string_view path) override;
    Status rename(std::string_view from, std::string_view to, Replace replace) override;

  private:
    void forgetEverything();

    FlatMap<std::string, Result<std::string>> longPaths_;
    FlatMap<std::string, Result<FileIdentity>> identities_;
    FlatMap<std::string, Result<std::uint64_t>> indexes_;
};

} // namespace updater
