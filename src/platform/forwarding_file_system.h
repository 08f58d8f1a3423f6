#pragma once
// A file system that hands every call to another: the base of decorators that change a few
// calls (a memo of the start's look-ups, a run's own process id, writes left unflushed) and
// must pass everything else on as it is, the calls added later included.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace updater {

class ForwardingFileSystem : public FileSystem {
  public:
    explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

    Result<std::string> fullPath(std::string_view path) override { return inner_.fullPath(path); }
    Result<std::string> longPath(std::string_view path) override { return inner_.longPath(path); }
    Result<std::string> longName(std::string_view path,
                                 std::optional<std::uint64_t>* index) override {
        return inner_.longName(path, index);
    }
    Result<FileIdentity> identityOf(std::string_view path) override {
        return inner_.identityOf(path);
    }
    Result<std::uint64_t> fileIndexOf(std::string_view path) override {
        return inner_.fileIndexOf(path);
    }
    Result<FileKind> statusFollowingLinks(std::string_view path) override {
        return inner_.statusFollowingLinks(path);
    }
    Result<EntryAttributes> attributesOf(std::string_view path) override {
        return inner_.attributesOf(path);
    }
    Result<std::vector<DirectoryEntry>> listDirectory(std::string_view path) override {
        return inner_.listDirectory(path);
    }
    Status createDirectories(std::string_view path) override {
        return inner_.createDirectories(path);
    }
    Status createDirectory(std::string_view path) override { return inner_.createDirectory(path); }
    Result<std::unique_ptr<WritableFile>> createOrTruncate(std::string_view path) override {
        return inner_.createOrTruncate(path);
    }
    Result<std::unique_ptr<WritableFile>> createNew(std::string_view path, bool readOnly) override {
        return inner_.createNew(path, readOnly);
    }
    Result<std::unique_ptr<ReadableFile>> openForReading(std::string_view path) override {
        return inner_.openForReading(path);
    }
    Result<std::unique_ptr<DirectoryHandle>> openDirectory(std::string_view path,
                                                           DirectoryAccess access) override {
        return inner_.openDirectory(path, access);
    }
    Result<std::unique_ptr<ReadableFile>> openFile(std::string_view path) override {
        return inner_.openFile(path);
    }
    Status removePath(std::string_view path) override { return inner_.removePath(path); }
    Status removeTree(std::string_view path) override { return inner_.removeTree(path); }
    Status rename(std::string_view from, std::string_view to, Replace replace) override {
        return inner_.rename(from, to, replace);
    }
    std::uint32_t currentProcessId() override { return inner_.currentProcessId(); }
    FlushMethod flushMethodFor(std::string_view path) override {
        return inner_.flushMethodFor(path);
    }

  protected:
    FileSystem& inner() { return inner_; }

  private:
    FileSystem& inner_;
};

} // namespace updater
