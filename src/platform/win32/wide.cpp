/*
 * Converts text between the program's UTF-8 and the wchar_t strings of W functions, leaving the
 * conversion rules to plan/utf.h.
 */
#include "platform/win32/wide.h"

#include "plan/utf.h"
#include "platform/extended_path.h"

namespace updater::platform {

// narrow's cast depends on this: it views the wchar_t units in place as char16_t.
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
    return widen(extendedLengthPath(path));
}

} // namespace updater::platform
