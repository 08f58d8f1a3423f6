#pragma once
// Places as the system knows them. A text names a place; two texts name the same place when the
// file system gives them one identity (platform/file_system.h), whatever their spelling: a second
// drive letter, an 8.3 short name, \\localhost\C$ or a junction above the folder. The lexical
// rules of plan/windows_path.h stay the first filter; these have the last word.

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plan/flat_map.h"
#include "platform/file_system.h"

namespace updater {

// The path with the 8.3 short name of every existing element spelled out (longPath of its
// longest existing ancestor, the elements past it as given), in the same form as given: a
// \\?\ prefix stays, and so does the volume. The error is the platform's when an element that
// exists cannot be expanded.
[[nodiscard]] Result<std::string> longForm(std::string_view normalForm, FileSystem& files);

// A place as the identity of its deepest existing ancestor (itself when it exists) and the
// case-folded elements below that ancestor, outermost first. The error is the platform's when an
// ancestor exists but cannot be opened, or when nothing of the path, not even its volume, can be.
struct PlaceKey {
    FileIdentity anchor;
    std::vector<std::string> below;
};
[[nodiscard]] Result<PlaceKey> placeKeyOf(std::string_view path, FileSystem& files);

// Whether `path` names the directory `directory` or a place inside it, by identity: each
// existing ancestor of `path` is compared with the directory's place key, the elements past it
// case-folded. Identities are compared by file index first, and by volume too only where the
// indexes agree (FileSystem::fileIndexOf): most ancestors differ from the key's anchor, and then
// neither volume is asked. The error is the platform's when what a comparison needs cannot be
// read.
[[nodiscard]] Result<bool> isSameOrInside(std::string_view directory, std::string_view path,
                                          FileSystem& files);

// Identities read once each, for many places compared in one moment (a plan's folders with each
// other, every running program's image with the install directory): their ancestors repeat
// (C:\Windows\System32), and each read opens the path. Keyed by the exact text; what changes on
// disk meanwhile is not seen, so a memo lives no longer than one such set of comparisons.
class IdentityMemo {
  public:
    explicit IdentityMemo(FileSystem& files) : files_(files) {}
    Result<FileIdentity> identityOf(const std::string& path);
    // The file index alone, from the identity when that was read.
    Result<std::uint64_t> fileIndexOf(const std::string& path);

  private:
    FileSystem& files_;
    FlatMap<std::string, Result<FileIdentity>> known_;
    FlatMap<std::string, Result<std::uint64_t>> indexes_;
};

// The same as above, with the identities read through `identities`.
[[nodiscard]] Result<bool> isSameOrInside(std::string_view directory, std::string_view path,
                                          IdentityMemo& identities);
// With the directory's place key already read.
[[nodiscard]] Result<bool> isSameOrInside(const PlaceKey& place, std::string_view path,
                                          IdentityMemo& identities);

// Whether a failed query means nothing stands at the path (file or path not found, a file where
// a directory was expected, a name no entry can have, a network path that does not answer).
bool meansNoSuchPlace(const Error& error);

} // namespace updater
