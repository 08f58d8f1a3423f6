#pragma once
// The new version's word that it started well (--confirmable-start): an event the helper makes
// before it starts the new version and the new version sets (the client library's
// confirmStarted). Set within the watch, it ends the watch early, and the new version's exit no
// longer counts as a failed start.

#include <cstdint>
#include <string>

namespace updater {

// "Local\updater-started-" and the helper's process id in decimal: the new version runs in the
// helper's session, and finds the helper's id in the outcome record beside the status file.
inline std::string startConfirmationEventName(std::uint32_t helperProcessId) {
    return "Local\\updater-started-" + std::to_string(helperProcessId);
}

} // namespace updater
