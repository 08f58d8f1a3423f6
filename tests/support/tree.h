#pragma once
// A whole tree as tests compare it: every path below a directory, relative to it, mapped to the
// file's bytes or "<dir>" for a directory.

#include <map>
#include <string>

namespace updater::testing {

using Tree = std::map<std::string, std::string>;
inline constexpr const char* directoryInTree = "<dir>";

} // namespace updater::testing
