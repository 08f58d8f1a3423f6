// Entry of updater-manifest.exe, the publisher's tool (docs/manifest.md): the command line, the
// real systems and the standard streams around runManifestTool.
//
// Exit codes: 0 the command did what it says; 1 it could not, and said why on standard error;
// 2 the command line is not one of the tool's (the usage text on standard error).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest_tool.h"
#include "plan/command_line.h"
#include "plan/utf.h"
#include "platform/win32/crypto_win32.h"
#include "platform/win32/diagnostic_log_win32.h"
#include "platform/win32/system.h"
#include "platform/win32/tool/private_file_win32.h"
#include "platform/win32/tool/signing_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace {

using namespace updater;

// UTF-16 to a console, which shows every character whatever its code page; the UTF-8 bytes to
// anything else (a file, a pipe), which the reader decodes.
void writeTo(DWORD which, std::string_view text) {
    const HANDLE stream = ::GetStdHandle(which);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE || text.empty())
        return;
    DWORD mode = 0;
    if (::GetConsoleMode(stream, &mode)) {
        const std::wstring wide = platform::widen(text);
        DWORD written = 0;
        (void)::WriteConsoleW(stream, wide.data(), static_cast<DWORD>(wide.size()), &written,
                              nullptr);
        return;
    }
    DWORD written = 0;
    (void)::WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

class WindowsToolHost final : public ManifestToolHost {
  public:
    FileSystem& files() override { return systemFileSystem(); }
    Cryptography& cryptography() override { return systemCryptography(); }
    Signing& signing() override { return systemSigning(); }
    Status createPrivateFile(std::string_view path, std::string_view bytes) override {
        return platform::createPrivateFile(path, bytes);
    }
    std::string describe(const Error& error) override {
        // CNG's errors are NTSTATUS values (severity bits set), which the system's message
        // table for Win32 codes does not hold.
        if (error.isWin32() && (error.win32Code() & 0xC0000000u) != 0) {
            constexpr std::string_view digits = "0123456789ABCDEF";
            std::string text = "status 0x";
            for (int shift = 28; shift >= 0; shift -= 4)
                text.push_back(digits[(error.win32Code() >> shift) & 0xFu]);
            return text;
        }
        return describeError(error);
    }
    void writeOutput(std::string_view text) override { writeTo(STD_OUTPUT_HANDLE, text); }
    void writeError(std::string_view text) override { writeTo(STD_ERROR_HANDLE, text); }
};

} // namespace

int wmain(int, wchar_t**) {
    // As the helper reads its own: a lone UTF-16 surrogate keeps its three-byte form, so a path
    // holding one names nothing rather than another place.
    const wchar_t* text = ::GetCommandLineW();
    std::vector<std::string> arguments = splitCommandLine(utf16ToWtf8(std::u16string_view(
        reinterpret_cast<const char16_t*>(text), std::char_traits<wchar_t>::length(text))));
    if (!arguments.empty())
        arguments.erase(arguments.begin()); // the program's own name
    WindowsToolHost host;
    return runManifestTool(arguments, host);
}
