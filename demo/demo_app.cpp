// The sample application of the demo. Its version is the text of version.txt beside it.
//   demo_app.exe --pid-file PATH --exit-after MS   the running old version: records its process
//                                                    id for the helper's command line, then exits
//                                                    after MS milliseconds, as a user closing it
//                                                    would
//   demo_app.exe                                   the new version, as the helper starts it: notes
//                                                    that it runs in ..\sample-app.log, then stays
//                                                    up for 15 seconds
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring directoryOfExecutable() {
    std::wstring path(32768, L'\0');
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path.substr(0, path.find_last_of(L'\\'));
}

std::string readSmallFile(const std::wstring& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "unknown";
    char buffer[256];
    DWORD got = 0;
    ::ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    ::CloseHandle(file);
    std::string text(buffer, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

void appendToFile(const std::wstring& path, const std::string& line) {
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
}

std::string narrow(const std::wstring& text) {
    std::string out(text.size() * 3 + 1, '\0');
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                        out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring here = directoryOfExecutable();
    const std::string version = readSmallFile(here + L"\\version.txt");
    if (argc == 5 && std::wcscmp(argv[1], L"--pid-file") == 0 &&
        std::wcscmp(argv[3], L"--exit-after") == 0) {
        appendToFile(argv[2], std::to_string(::GetCurrentProcessId()));
        ::Sleep(static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)));
        return 0;
    }
    std::wstring cwd(32768, L'\0');
    cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    const std::wstring log = here.substr(0, here.find_last_of(L'\\')) + L"\\sample-app.log";
    appendToFile(log, "version " + version + " started, working directory " + narrow(cwd) + "\n");
    ::Sleep(15000);
    return 0;
}
