#pragma once
// The reproducible trees the benchmarks copy: the same shape and the same bytes on every run, so
// that figures of different runs and programs (tree_copy_bench, helper_figures) are of one tree.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace updater::bench {

class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ = state_ * 6364136223846793005u + 1442695040888963407u;
        return state_ >> 17;
    }
    std::uint64_t between(std::uint64_t low, std::uint64_t high) {
        return low + next() % (high - low + 1);
    }

  private:
    std::uint64_t state_;
};

struct TreeFile {
    std::string relative;
    std::uint64_t size;
};

struct TreeShape {
    std::vector<std::string> directories; // relative, parents first
    std::vector<TreeFile> files;
    std::uint64_t bytes() const {
        std::uint64_t total = 0;
        for (const TreeFile& f : files)
            total += f.size;
        return total;
    }
};

// An application: nested directories, ~1,500 files of 0.5 to 60 KB and three large ones.
inline TreeShape applicationTree() {
    Random random(1);
    TreeShape tree;
    const char* top[] = {"bin", "lib", "plugins", "resources", "locales", "Qt", "themes", "data"};
    for (const char* name : top) {
        tree.directories.push_back(name);
        for (int sub = 0; sub < 6; ++sub) {
            const std::string middle = std::string(name) + "\\Sub" + std::to_string(sub);
            tree.directories.push_back(middle);
            if (sub % 2 == 0)
                tree.directories.push_back(middle + "\\deeper");
        }
    }
    for (int i = 0; i < 1500; ++i) {
        const std::string& directory = tree.directories[random.next() % tree.directories.size()];
        const char* extension[] = {".dll", ".png", ".json", ".qm", ".js", ".dat"};
        // Mostly small files with a tail: the shape of an installed desktop application.
        const std::uint64_t size =
            random.next() % 4 == 0 ? random.between(16'000, 60'000) : random.between(500, 16'000);
        tree.files.push_back({directory + "\\File" + std::to_string(i) + extension[i % 6], size});
    }
    tree.files.push_back({"App.exe", 17'000'000});
    tree.files.push_back({"bin\\core.dll", 9'000'000});
    tree.files.push_back({"resources\\resources.pak", 24'000'000});
    return tree;
}

// Few, big files: ~300 files of 1 to 4 MB and ten of ~12 MB, about 850 MB in all.
inline TreeShape largeTree() {
    Random random(2);
    TreeShape tree;
    for (int d = 0; d < 6; ++d)
        tree.directories.push_back("part" + std::to_string(d));
    for (int i = 0; i < 290; ++i)
        tree.files.push_back({tree.directories[i % 6] + "\\chunk" + std::to_string(i) + ".bin",
                              random.between(1'000'000, 4'000'000)});
    for (int i = 0; i < 10; ++i)
        tree.files.push_back({"media" + std::to_string(i) + ".pak", 12'500'000});
    return tree;
}

// The application tree with 1 GiB of resources beside it (16 files of 64 MiB): more than 1 GiB in
// all, the size at which a copy inside the application's downtime is felt most.
inline TreeShape largeApplicationTree() {
    TreeShape tree = applicationTree();
    tree.directories.push_back("media");
    for (int i = 0; i < 16; ++i)
        tree.files.push_back({"media\\pack" + std::to_string(i) + ".pak", 64ull << 20});
    return tree;
}

// The seeds of the trees' bytes.
constexpr std::uint64_t applicationTreeSeed = 11;
constexpr std::uint64_t largeTreeSeed = 12;

// Creates `root` (which must not exist) and the tree below it, its bytes drawn from `seed`.
inline bool writeTree(const std::string& root, const TreeShape& tree, std::uint64_t seed) {
    if (!::CreateDirectoryW(platform::extendedPath(root).c_str(), nullptr))
        return false;
    for (const std::string& directory : tree.directories) {
        if (!::CreateDirectoryW(platform::extendedPath(root + "\\" + directory).c_str(), nullptr))
            return false;
    }
    Random random(seed);
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    for (const TreeFile& file : tree.files) {
        platform::FileHandle handle(
            ::CreateFileW(platform::extendedPath(root + "\\" + file.relative).c_str(),
                          GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!handle.valid())
            return false;
        for (std::uint64_t left = file.size; left > 0;) {
            for (std::uint64_t& word : block)
                word = random.next();
            const auto chunk = static_cast<DWORD>(std::min<std::uint64_t>(left, block.size() * 8));
            DWORD written = 0;
            if (!::WriteFile(handle.get(), block.data(), chunk, &written, nullptr) ||
                written != chunk)
                return false;
            left -= chunk;
        }
    }
    return true;
}

// Files and bytes below a directory: every copy is checked against its source.
inline std::pair<std::uint64_t, std::uint64_t> census(const std::string& directory) {
    std::uint64_t files = 0, bytes = 0;
    WIN32_FIND_DATAW found;
    platform::FindHandle find(
        ::FindFirstFileW((platform::extendedPath(directory) + L"\\*").c_str(), &found));
    if (!find.valid())
        return {0, 0};
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            const auto [f, b] = census(directory + "\\" + platform::narrow(name));
            files += f;
            bytes += b;
        } else {
            ++files;
            bytes += (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
        }
    } while (::FindNextFileW(find.get(), &found));
    return {files, bytes};
}

} // namespace updater::bench
