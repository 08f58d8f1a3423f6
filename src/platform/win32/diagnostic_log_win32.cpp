#include "platform/win32/diagnostic_log_win32.h"

#include <string>

#include "platform/win32/clock_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace updater {

namespace {

// FILE_APPEND_DATA alone: every write lands at the end, even beside another writer. Full sharing,
// so a reader (or the application deleting an old log) is never refused. Not inheritable: the new
// version never gets the handle. OPEN_REPARSE_POINT: a link or junction at the path is opened as
// itself, never followed.
platform::FileHandle openForAppending(std::string_view path, DWORD disposition) {
    return platform::FileHandle(
        ::CreateFileW(platform::extendedPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Whether an existing file opened at the log's path is one to append to: a plain file with no
// other name. A link, a junction or a hard link that a user who can write the folder put there
// would have an elevated helper append to a file elsewhere.
bool isPlainFileOfItsOwn(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    return ::GetFileInformationByHandle(file, &information) &&
           (information.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
           information.nNumberOfLinks == 1;
}

// The log file: the one at `path` appended to (the recovery's lines follow the interrupted
// run's), or a new one. Nothing when what stands there is no plain file of its own, or neither
// can be opened.
platform::FileHandle openLogFile(std::string_view path) {
    // Twice at most: something may appear at the path between the two opens.
    for (int attempt = 0; attempt < 2; ++attempt) {
        platform::FileHandle existing = openForAppending(path, OPEN_EXISTING);
        if (existing.valid())
            return isPlainFileOfItsOwn(existing.get()) ? std::move(existing)
                                                       : platform::FileHandle();
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            return {};
        platform::FileHandle made = openForAppending(path, CREATE_NEW);
        if (made.valid() || ::GetLastError() != ERROR_FILE_EXISTS)
            return made;
    }
    return {};
}

} // namespace

Win32DiagnosticLog::Win32DiagnosticLog(std::string_view path,
                                       std::chrono::steady_clock::time_point start)
    : file_(openLogFile(path)), start_(start) {}

void Win32DiagnosticLog::write(std::string_view line) noexcept {
    if (!file_.valid())
        return;
    try {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            platform::monotonicNow() - start_);
        // Right-aligned in eight places, so the lines of a run line up.
        const std::string milliseconds = std::to_string(elapsed.count());
        std::string text(milliseconds.size() < 8 ? 8 - milliseconds.size() : 0, ' ');
        text += milliseconds;
        text += " ms  ";
        text += line;
        text += "\r\n";
        const std::lock_guard lock(mutex_);
        DWORD written = 0;
        (void)::WriteFile(file_.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                          nullptr);
    } catch (...) {
        // A line that cannot be formed is dropped, like one that cannot be written.
    }
}

void Win32DiagnosticLog::failure(std::string_view what, const Error& error) noexcept {
    if (!file_.valid())
        return;
    try {
        std::string line(what);
        line += ": ";
        line += describeError(error);
        write(line);
    } catch (...) {
    }
}

std::string systemMessageOf(std::uint32_t code) {
    std::string text;
    wchar_t* message = nullptr;
    // Language 0: the thread's, then the user's, then the system's language, then US English.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length != 0 && message != nullptr) {
        std::wstring_view view(message, length);
        while (!view.empty() &&
               (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
            view.remove_suffix(1);
        text = platform::narrow(view);
    }
    if (message != nullptr)
        ::LocalFree(message);
    return text;
}

std::string describeError(const Error& error) {
    if (!error.isWin32())
        return std::string(error.text());
    std::string text = "win32 error " + std::to_string(error.win32Code());
    if (const std::string message = systemMessageOf(error.win32Code()); !message.empty()) {
        text += ": ";
        text += message;
    }
    return text;
}

} // namespace updater
