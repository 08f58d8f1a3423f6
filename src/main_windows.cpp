// Start-up of the update helper: the only code that ends the process. The entry's whole sequence
// is runHelper (update/run_helper.h), over the real systems composed here; what stays here is
// what comes before it (the DLL search hardening, the command line, the relocation of an elevated
// start) and the end of the process with runHelper's exit code.
//
// Exit codes with --relocate-for-process-id: the relocated copy's handle in the caller (a nonzero
// multiple of 4); 1 it could not relocate and started nothing; 2 the command line was malformed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plan/command_line.h"
#include "plan/options.h"
#include "plan/utf.h"
#include "platform/relocation.h"
#include "platform/win32/diagnostic_log_win32.h"
#include "platform/win32/mitigation_win32.h"
#include "platform/win32/procedure.h"
#include "platform/win32/relocate_win32.h"
#include "platform/win32/repair_win32.h"
#include "platform/win32/run_lock.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "update/run_helper.h"

namespace {

using namespace updater;

[[noreturn]] void endProcess(unsigned exitCode) {
    ::ExitProcess(exitCode);
}

// The process's command line as UTF-8, except that a lone UTF-16 surrogate keeps its own
// three-byte form instead of becoming U+FFFD: a path holding one then fails validation rather
// than naming another place.
std::string commandLineText() {
    const wchar_t* text = ::GetCommandLineW();
    return utf16ToWtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text),
                                           std::char_traits<wchar_t>::length(text)));
}

// The real systems, as the entry sees them.
class Win32HelperHost final : public HelperHost {
  public:
    FileSystem& files() override { return systemFileSystem(); }
    UpdateSystem& system() override { return systemUpdateSystem(); }
    Status holdLockFile(std::string_view path) override { return platform::holdLockFile(path); }
    void useLogFile(std::string_view path) override { useDiagnosticLogFile(path); }
    std::string systemMessage(std::uint32_t code) override { return systemMessageOf(code); }
    void keepApplicationRights(std::int64_t processId) override {
        updater::keepApplicationRights(processId);
    }
    const guiProcedures* windowProcedures() override { return &systemGuiProcedures(); }
    Result<std::string> repairRecord() override { return platform::repairRecordBesideThisHelper(); }
};

[[noreturn]] void start() {
    const std::vector<std::string> commandLine = splitCommandLine(commandLineText());
    // The first element is the program's own name; a command line of blanks alone has none.
    const std::vector<std::string> arguments(
        commandLine.empty() ? commandLine.end() : commandLine.begin() + 1, commandLine.end());
    // Started elevated from the install directory: before any other step, the helper moves out
    // into a folder only administrators can write, and ends with the copy's handle for its caller
    // as the exit code (platform/relocation.h).
    if (const Result<options> parsed = parseOptions(arguments);
        parsed && parsed->relocateForPID != 0) {
        // Only for the installation it ships in: nothing is made or started for another folder.
        const Result<std::string> self = platform::thisExecutablePath();
        if (!self || !relocationServesItsInstallation(*parsed, *self, systemFileSystem()))
            endProcess(relocationFailedExitCode);
        const Result<std::uint64_t> handle =
            platform::relocate(argumentsWithoutRelocation(arguments),
                               static_cast<std::uint32_t>(parsed->relocateForPID));
        endProcess(handle ? static_cast<unsigned>(*handle) : relocationFailedExitCode);
    }
    Win32HelperHost host;
    // The exit watcher of the new version may still be waiting; the process does not wait for
    // it.
    endProcess(runHelper(arguments, host));
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything else: no DLL is ever loaded from the executable's folder or the working
    // directory, which a user may be able to write to; only from System32.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // A junction a standard user made is never followed, wherever it stands in a path: the
    // elevated helper works below folders such users can write. Systems without the policy say
    // no, and the handle-relative opens of the staged tree and the checks of the status folder's
    // entries still hold there.
    (void)platform::requestRedirectionTrust();
    // Nothing thrown ends the process with a code of its own: the update sequence turns its own
    // failures into errors, and anything that still escapes is a failed run.
    try {
        start();
    } catch (...) {
        systemDiagnosticLog().write("exit code 1");
        endProcess(1);
    }
}
