#pragma once
// The disk side of the contract suites: a fresh scratch directory under the build tree, the real
// file system, and the same setup and read-back helpers as support/fake_scratch.h. Setup and
// read-back call Win32 directly, never the FileSystem under test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/win32/handle.h"
#include "support/tree.h"
#include "support/win_test_support.h"

namespace updater::testing {

class DiskScratch {
  public:
    static constexpr bool inMemory = false;

    // Named after the running test, so a directory left behind says where it came from.
    DiskScratch();

    FileSystem& files();
    const std::string& path() const { return directory_.path(); }
    std::string operator/(std::string_view relative) const { return directory_ / relative; }
    // The process's working directory (GetCurrentDirectoryW).
    std::string workingDirectory() const;

    void makeDirectories(std::string_view path);
    void makeFile(std::string_view path, std::string_view content);
    void setAttributes(std::string_view path, std::uint32_t attributes);
    // Opened for reading with read and write sharing but not delete sharing, as a scanner
    // opens a file; directories too.
    using Held = platform::FileHandle;
    [[nodiscard]] Held holdOpen(std::string_view path);

    bool exists(std::string_view path) const;
    std::optional<std::string> contentOf(std::string_view path) const;
    std::optional<std::uint32_t> attributesOf(std::string_view path) const;
    Tree treeOf(std::string_view directory) const;

  private:
    ScratchDirectory directory_;
};

} // namespace updater::testing
