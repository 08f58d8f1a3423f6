#pragma once
// The record behind the status file that tells the main application how the update went.

#include <string>

namespace updater {

struct marker {
    std::string Status;  // "ready" or "failed"
    std::string Version; // the version text from the command line, written even when empty
    std::string Reason;  // the failing stage; empty in the ready marker, and then not written
};

} // namespace updater
