#include "platform/win32/system.h"

#include "platform/win32/clock_win32.h"
#include "platform/win32/diagnostic_log_win32.h"
#include "platform/win32/file_system_win32.h"
#include "platform/win32/gui_win32.h"
#include "platform/win32/update_system_win32.h"
#include "platform/win32/win32.h"

namespace updater {

FileSystem& systemFileSystem() {
    static Win32FileSystem files;
    return files;
}

namespace {

// When the process started, as near as the program can tell: the log counts from here.
const MonotonicTime processStart = platform::monotonicNow();

// The log in use; set once on the main thread before any other thread exists.
DiagnosticLog* diagnosticLog = &noDiagnosticLog();

// Forwards to whichever log is in use, so the system made before the log was chosen uses it.
class CurrentLog final : public DiagnosticLog {
  public:
    void write(std::string_view line) noexcept override { diagnosticLog->write(line); }
    void failure(std::string_view what, const Error& error) noexcept override {
        diagnosticLog->failure(what, error);
    }
};

} // namespace

void useDiagnosticLogFile(std::string_view path) {
    static Win32DiagnosticLog file(path, processStart);
    diagnosticLog = &file;
}

DiagnosticLog& systemDiagnosticLog() {
    static CurrentLog log;
    return log;
}

namespace {

Win32UpdateSystem& win32UpdateSystem() {
    static Win32UpdateSystem system(systemDiagnosticLog());
    return system;
}

} // namespace

UpdateSystem& systemUpdateSystem() {
    return win32UpdateSystem();
}

void keepApplicationRights(std::int64_t processId) {
    win32UpdateSystem().keepApplicationRights(processId);
}

const guiProcedures& systemGuiProcedures() {
    return win32GuiProcedures();
}

} // namespace updater
