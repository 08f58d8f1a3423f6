#pragma once
// The names the writers beside the status file give what a run cut short may leave there (the
// temporary file of the status file or of the outcome record, an entry set aside for a marker),
// apart from the writers, so that whoever clears such leftovers knows them without the writers.

#include <string_view>

namespace updater {

// Whether `name` is one a writer gives a temporary file of `fileName`: the file's name, ".tmp-",
// a process id in decimal, and for a file made beside one that stood in the way, "-" and another
// number; with `setAside`, also an entry the status file's writer set aside: the name, ".old-"
// and a process id.
bool isWritersLeftoverName(std::string_view name, std::string_view fileName, bool setAside = true);

} // namespace updater
