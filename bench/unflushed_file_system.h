#pragma once
// The real file system with every flush left out: what a copy costs when nothing is put onto
// stable storage, the like-for-like reference of the durable copy.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/forwarding_file_system.h"
#include "platform/win32/system.h"

namespace updater::bench {

class UnflushedFileSystem final : public ForwardingFileSystem {
  public:
    UnflushedFileSystem() : ForwardingFileSystem(systemFileSystem()) {}

    Result<std::unique_ptr<WritableFile>> createOrTruncate(std::string_view path) override {
        return unflushed(inner().createOrTruncate(path));
    }
    Result<std::unique_ptr<WritableFile>> createNew(std::string_view path, bool readOnly) override {
        return unflushed(inner().createNew(path, readOnly));
    }

  private:
    class Writer final : public WritableFile {
      public:
        // Takes sole ownership. The pointer must not be null, because write and close dereference
        // it unchecked.
        explicit Writer(std::unique_ptr<WritableFile> file) : file_(std::move(file)) {}
        Status write(std::span<const std::byte> bytes) override { return file_->write(bytes); }
        // Reports success without reaching file_, so the caller carries on as if the data had been
        // flushed.
        Status flush() override { return {}; }
        Status writeOutData() override { return {}; }
        // Still forwarded, so an error from closing the real file reaches the caller.
        Status close() override { return file_->close(); }

      private:
        std::unique_ptr<WritableFile> file_;
    };

    static Result<std::unique_ptr<WritableFile>>
    unflushed(Result<std::unique_ptr<WritableFile>> file) {
        // A failed open keeps its original error and gets no Writer; this check must come before
        // *file is read below.
        if (!file)
            return std::unexpected(file.error());
        return std::make_unique<Writer>(std::move(*file));
    }
};

} // namespace updater::bench
