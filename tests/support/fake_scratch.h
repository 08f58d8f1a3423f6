#pragma once
// The in-memory side of the contract suites (tests/platform/file_system_contract.h,
// tests/marker/marker_writer_contract.h, tests/update/copy_tree_contract.h): a fresh scratch
// directory in a FakeFileSystem, with the setup and read-back helpers the disk side
// (support/disk_scratch.h) has too, so that each case is written once and runs over both.
// Setup and read-back go around the FileSystem under test and leave no journal lines.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_file_system.h"
#include "support/tree.h"

namespace updater::testing {

class FakeScratch {
  public:
    // Lets a case add what only the fake can show, such as the journal.
    static constexpr bool inMemory = true;

    FakeScratch() { fake.addDirectory(root_); }

    FakeFileSystem fake;
    FileSystem& files() { return fake; }
    // The scratch directory, without a trailing separator.
    const std::string& path() const { return root_; }
    std::string operator/(std::string_view relative) const {
        return root_ + "\\" + std::string(relative);
    }
    // What a relative path is resolved against.
    std::string workingDirectory() const { return fake.workingDirectory; }

    // --- building a tree (parents are created as needed) ------------------------------------
    void makeDirectories(std::string_view path) { fake.addDirectory(path); }
    void makeFile(std::string_view path, std::string_view content) { fake.addFile(path, content); }
    // SetFileAttributesW.
    void setAttributes(std::string_view path, std::uint32_t attributes) {
        ASSERT_TRUE(fake.exists(path)) << path;
        fake.setAttributes(path, attributes);
    }
    // Another program's handle, without delete sharing, until the result goes or is reset.
    using Held = FakeFileSystem::HeldOpen;
    [[nodiscard]] Held holdOpen(std::string_view path) { return fake.holdOpen(path); }

    // --- reading it back --------------------------------------------------------------------
    bool exists(std::string_view path) const { return fake.exists(path); }
    // The file's bytes; nothing for a directory or a missing path.
    std::optional<std::string> contentOf(std::string_view path) const {
        const FakeFileSystem::Node* node = fake.find(path);
        if (!node || (node->attributes.attributes & fileAttributeDirectory))
            return std::nullopt;
        return node->content;
    }
    // GetFileAttributesW; nothing for a missing path.
    std::optional<std::uint32_t> attributesOf(std::string_view path) const {
        const FakeFileSystem::Node* node = fake.find(path);
        if (!node)
            return std::nullopt;
        return node->attributes.attributes;
    }
    Tree treeOf(std::string_view directory) const {
        Tree out;
        for (std::string relative : fake.treeBelow(directory)) {
            if (relative.ends_with('\\')) {
                relative.pop_back();
                out[relative] = directoryInTree;
            } else {
                out[relative] = fake.contentOf(std::string(directory) + "\\" + relative);
            }
        }
        return out;
    }
    // The journal lines of the given operations, in order.
    std::vector<std::string> callsTo(std::initializer_list<FsOp> ops) const {
        std::vector<std::string> out;
        for (const std::string& line : fake.journal) {
            for (const FsOp op : ops) {
                if (line.starts_with(std::string(fsOpName(op)) + "("))
                    out.push_back(line);
            }
        }
        return out;
    }

  private:
    std::string root_ = R"(C:\scratch)";
};

} // namespace updater::testing
