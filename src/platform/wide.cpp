#include "platform/wide.h"

#include "plan/utf.h"
#include "plan/windows_path.h"

namespace updater::platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wchar_t is UTF-16");

std::wstring widen(std::string_view text) {
    const std::u16string wide = utf8ToUtf16(text);
    return std::wstring(wide.begin(), wide.end());
}

std::string narrow(std::wstring_view text) {
    return utf16ToUtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::wstring extendedPath(std::string_view path) {
    if (path.starts_with("\\??\\") || !isAbsolute(path))
        return widen(path);
    const bool startsWithTwoSeparators =
        path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1]);
    // Windows does not resolve dots or forward slashes after \\?\, so the path is cleaned before
    // the prefix goes on.
    if (!startsWithTwoSeparators)
        return L"\\\\?\\" + widen(cleanPath(path)); // C:\...
    // \\?\..., \\.\..., and \??\... are already in the form the kernel takes.
    if (path.size() >= 3 && (path[2] == '?' || path[2] == '.'))
        return widen(path);
    const std::string cleaned = cleanPath(path); // \\host\share\...
    // Drops the two leading separators: \\host\share\a becomes \\?\UNC\host\share\a.
    return L"\\\\?\\UNC\\" + widen(std::string_view(cleaned).substr(2));
}

} // namespace updater::platform
