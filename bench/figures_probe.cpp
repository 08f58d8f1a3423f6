// The small GUI program bench/helper-figures measures the helper against, and the one that plays
// the main application and the new version around it. Built like updater.exe (GUI subsystem,
// static runtime, the Release size options), so that what its start costs is what any such
// program's start costs. It uses plain Win32 calls only, and no library that the helper does not
// load as well.
//
//   figures_probe.exe touch PATH [EVENT]
//       The do-nothing reference: creates PATH and writes a few bytes into it, then exits; with
//       EVENT (the name of an event) it first waits for that event, for at most 60 s, so that its
//       memory can be read while it still runs.
//   figures_probe.exe durable PATH [EVENT]
//       The same, but the file is written as the helper writes its status file: a temporary file
//       beside it, flushed to stable storage, then renamed into place.
//   figures_probe.exe application EVENT
//       The main application: waits for EVENT (at most 120 s), reads QueryPerformanceCounter and
//       ends at once with the counter's low 32 bits as its exit code, so that the instant it ends
//       needs no file written after it (the launcher restores the high bits from its own clock).
//   figures_probe.exe   (no arguments: the new version, as the helper starts it)
//       Reads QueryPerformanceCounter first, then writes "COUNTER PID" to the file named by the
//       environment variable HELPER_FIGURES_REPORT (a temporary file renamed into place) and waits
//       for the event named by HELPER_FIGURES_STOP (at most 120 s) before it exits.
//
// Exit codes: 0 done (application: the counter's bits), 2 bad arguments, 3 the file could not be
// written.

#include <windows.h>

namespace {

constexpr DWORD holdLimit = 60'000;
constexpr DWORD stopLimit = 120'000;

// The command line's arguments after the program's name: blank-separated, a double-quoted
// argument may hold blanks. The launcher never puts a quote inside an argument.
int splitArguments(wchar_t* text, wchar_t** arguments, int most) {
    int count = -1; // the program's own name comes first
    wchar_t* at = text;
    while (*at != L'\0') {
        while (*at == L' ' || *at == L'\t')
            ++at;
        if (*at == L'\0')
            break;
        wchar_t* start = at;
        if (*at == L'"') {
            start = ++at;
            while (*at != L'\0' && *at != L'"')
                ++at;
        } else {
            while (*at != L'\0' && *at != L' ' && *at != L'\t')
                ++at;
        }
        const bool last = *at == L'\0';
        *at = L'\0';
        if (count >= 0 && count < most)
            arguments[count] = start;
        ++count;
        if (last)
            break;
        ++at;
    }
    return count < 0 ? 0 : count;
}

bool same(const wchar_t* a, const wchar_t* b) {
    return lstrcmpW(a, b) == 0;
}

bool writeFile(const wchar_t* path, const char* text, DWORD size, bool flush) {
    const HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = WriteFile(file, text, size, &written, nullptr) && written == size;
    if (flush)
        ok = FlushFileBuffers(file) && ok;
    return CloseHandle(file) && ok;
}

// PATH plus ".tmp", written and renamed into place: a reader never sees half of it.
bool writeThenRename(const wchar_t* path, const char* text, DWORD size, bool flush) {
    wchar_t temporary[MAX_PATH + 8];
    const int length = lstrlenW(path);
    if (length >= MAX_PATH)
        return false;
    lstrcpyW(temporary, path);
    lstrcpyW(temporary + length, L".tmp");
    return writeFile(temporary, text, size, flush) &&
           MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING);
}

void waitForEvent(const wchar_t* name, DWORD limit) {
    const HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (event == nullptr)
        return;
    WaitForSingleObject(event, limit);
    CloseHandle(event);
}

// Decimal digits of `value` at `out`; returns the position after them.
char* appendNumber(char* out, unsigned long long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

// The variable's value, when it is set and fits.
bool variable(const wchar_t* name, wchar_t (&value)[MAX_PATH]) {
    const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
    return length != 0 && length < MAX_PATH;
}

int newVersion(LONGLONG started) {
    wchar_t report[MAX_PATH];
    wchar_t stop[MAX_PATH];
    if (!variable(L"HELPER_FIGURES_REPORT", report) || !variable(L"HELPER_FIGURES_STOP", stop))
        return 2;
    char text[64];
    char* end = appendNumber(text, static_cast<unsigned long long>(started));
    *end++ = ' ';
    end = appendNumber(end, GetCurrentProcessId());
    if (!writeThenRename(report, text, static_cast<DWORD>(end - text), false))
        return 3;
    waitForEvent(stop, stopLimit);
    return 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // First, before anything else: when the new version's own code began to run.
    LARGE_INTEGER started;
    QueryPerformanceCounter(&started);

    wchar_t* arguments[3] = {};
    const int count = splitArguments(GetCommandLineW(), arguments, 3);
    if (count == 0)
        ExitProcess(static_cast<UINT>(newVersion(started.QuadPart)));

    if (count == 2 && same(arguments[0], L"application")) {
        waitForEvent(arguments[1], stopLimit);
        LARGE_INTEGER ended;
        QueryPerformanceCounter(&ended);
        ExitProcess(static_cast<UINT>(ended.QuadPart & 0xFFFFFFFF));
    }

    const bool plain = same(arguments[0], L"touch");
    if ((count != 2 && count != 3) || (!plain && !same(arguments[0], L"durable")))
        ExitProcess(2);
    static const char text[] = "ready\r\n";
    const bool written = plain ? writeFile(arguments[1], text, sizeof text - 1, false)
                               : writeThenRename(arguments[1], text, sizeof text - 1, true);
    if (!written)
        ExitProcess(3);
    if (count == 3)
        waitForEvent(arguments[2], holdLimit);
    ExitProcess(0);
}
