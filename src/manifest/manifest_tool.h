#pragma once
// The publisher's tool, updater-manifest.exe: makes a key pair, signs a version's tree, verifies
// a tree against its manifest. The whole command runs here over a small host seam; the entry
// (manifest_tool_windows.cpp) gives it the real systems and the command line.

#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/crypto.h"
#include "platform/file_system.h"
#include "platform/signing.h"

namespace updater {

inline constexpr int toolSucceeded = 0;
inline constexpr int toolFailed = 1;        // the command ran and said what is wrong
inline constexpr int toolMalformedLine = 2; // the command line is not one of the tool's

inline constexpr std::string_view manifestToolUsage =
    "usage:\n"
    "  updater-manifest keygen <private-key-file> <public-key-file>\n"
    "  updater-manifest sign <private-key-file> <tree> <version> <executable-name>"
    " [--product NAME]\n"
    "  updater-manifest verify <trusted-keys-file> <tree>\n";

class ManifestToolHost {
  public:
    virtual ~ManifestToolHost() = default;
    virtual FileSystem& files() = 0;
    virtual Cryptography& cryptography() = 0;
    virtual Signing& signing() = 0;
    // Creates a new file at `path` that only its owner and SYSTEM may open, never over anything
    // that stands there, and writes `bytes` to stable storage in it.
    [[nodiscard]] virtual Status createPrivateFile(std::string_view path,
                                                   std::string_view bytes) = 0;
    // The error for a person: the fixed message, or the system's number and text.
    virtual std::string describe(const Error& error) = 0;
    // Text for standard output and standard error, UTF-8, lines ending in "\n".
    virtual void writeOutput(std::string_view text) = 0;
    virtual void writeError(std::string_view text) = 0;
};

// Runs the command the arguments (the program's name left out) give; the exit code.
int runManifestTool(std::span<const std::string> arguments, ManifestToolHost& host);

} // namespace updater
