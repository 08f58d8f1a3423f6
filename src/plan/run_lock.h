#pragma once
// The name of the lock every run of the helper holds for its install directory, from validation
// until it exits: two helpers for the same installation never work on it at once. The lock is a
// named kernel object, so the system releases it when a helper dies, however it dies.

#include <string>
#include <string_view>

namespace updater {

// "Global\updater-run-" and 16 hexadecimal digits of a hash of the install directory's place:
// without a \\?\ prefix and case-folded, so every spelling of one directory gives one name.
// Kernel object names are limited in length, hence the hash; two directories that shared a name
// would only have their updates run one after the other. `installDirectory` is in normal form.
std::string runLockName(std::string_view installDirectory);

} // namespace updater
