#pragma once
// The real file system with every flush left out: what a copy costs when nothing is put onto
// stable storage, the like-for-like reference of the durable copy.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/win32/system.h"

namespace updater::bench {

class UnflushedFileSystem final : public FileSystem {
  public:
    Result<std::string> fullPath(std::string_view path) override { return inner().fullPath(path); }
    Result<std::string> longPath(std::string_view path) override { return inner().longPath(path); }
    Result<FileIdentity> identityOf(std::string_view path) override {
        return inner().identityOf(path);
    }
    Result<FileKind> statusFollowingLinks(std::string_view path) override {
        return inner().statusFollowingLinks(path);
    }
    Result<EntryAttributes> attributesOf(std::string_view path) override {
        return inner().attributesOf(path);
    }
    Result<std::vector<DirectoryEntry>> listDirectory(std::string_view path) override {
        return inner().listDirectory(path);
    }
    Status createDirectories(std::string_view path) override {
        return inner().createDirectories(path);
    }
    Status createDirectory(std::string_view path) override { return inner().createDirectory(path); }
    Result<std::unique_ptr<WritableFile>> createOrTruncate(std::string_view path) override {
        return unflushed(inner().createOrTruncate(path));
    }
    Result<std::unique_ptr<WritableFile>> createNew(std::string_view path, bool readOnly) override {
        return unflushed(inner().createNew(path, readOnly));
    }
    Result<std::unique_ptr<ReadableFile>> openForReading(std::string_view path) override {
        return inner().openForReading(path);
    }
    Result<std::unique_ptr<DirectoryHandle>> openDirectory(std::string_view path,
                                                           DirectoryAccess access) override {
        return inner().openDirectory(path, access);
    }
    Result<std::unique_ptr<ReadableFile>> openFile(std::string_view path) override {
        return inner().openFile(path);
    }
    Status removePath(std::string_view path) override { return inner().removePath(path); }
    Status removeTree(std::string_view path) override { return inner().removeTree(path); }
    Status rename(std::string_view from, std::string_view to, Replace replace) override {
        return inner().rename(from, to, replace);
    }
    std::uint32_t currentProcessId() override { return inner().currentProcessId(); }

  private:
    static FileSystem& inner() { return systemFileSystem(); }

    class Writer final : public WritableFile {
      public:
        explicit Writer(std::unique_ptr<WritableFile> file) : file_(std::move(file)) {}
        Status write(std::span<const std::byte> bytes) override { return file_->write(bytes); }
        Status flush() override { return {}; }
        Status writeOutData() override { return {}; }
        Status close() override { return file_->close(); }

      private:
        std::unique_ptr<WritableFile> file_;
    };

    static Result<std::unique_ptr<WritableFile>>
    unflushed(Result<std::unique_ptr<WritableFile>> file) {
        if (!file)
            return std::unexpected(file.error());
        return std::make_unique<Writer>(std::move(*file));
    }
};

} // namespace updater::bench
