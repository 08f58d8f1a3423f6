// The built updater.exe, read back the way Windows reads it: the PE header, the embedded manifest
// (as text, and as the system's activation context understands it) and the version resource,
// whose numbers and strings must be the build's version (project() in CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::testing::executable_cases {
namespace {

using namespace std::string_view_literals;
using platform::UniqueHandle;
using platform::widen;

// The long-path setting lives in this namespace: the same element in any other is ignored.
constexpr std::string_view windowsSettings2016 =
    "http://schemas.microsoft.com/SMI/2016/WindowsSettings";
// supportedOS for Windows 10 and Windows 11.
constexpr std::string_view windows10And11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}";
constexpr GUID windows10And11Guid = {
    0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};

struct ModuleTraits {
    using Value = HMODULE;
    static Value invalid() { return nullptr; }
    static void close(Value module) { ::FreeLibrary(module); }
};
struct ActivationContextTraits {
    using Value = HANDLE;
    static Value invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Value context) { ::ReleaseActCtx(context); }
};

// A copy of the header structure at `offset` of the file, or nothing when the file is too short.
template <typename Header>
std::optional<Header> headerAt(const std::string& file, std::size_t offset) {
    if (offset > file.size() || file.size() - offset < sizeof(Header))
        return std::nullopt;
    Header header;
    std::memcpy(&header, file.data() + offset, sizeof header);
    return header;
}

TEST(executable, isA64BitGuiProgramThatKeepsAddressRandomisationAndDataExecutionPrevention) {
    const std::optional<std::string> file = readWholeFile(updaterExecutable());
    ASSERT_TRUE(file) << updaterExecutable();
    const std::optional<IMAGE_DOS_HEADER> dos = headerAt<IMAGE_DOS_HEADER>(*file, 0);
    ASSERT_TRUE(dos);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const std::optional<IMAGE_NT_HEADERS64> nt =
        headerAt<IMAGE_NT_HEADERS64>(*file, static_cast<std::size_t>(dos->e_lfanew));
    ASSERT_TRUE(nt);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    // What a smaller file could be bought with and must not be: the relocations that let Windows
    // load the image at a random address, and the flags that ask for that and for
    // non-executable data.
    const WORD dllCharacteristics = nt->OptionalHeader.DllCharacteristics;
    EXPECT_TRUE(dllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE);
    EXPECT_TRUE(dllCharacteristics & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA);
    EXPECT_TRUE(dllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
    EXPECT_FALSE(nt->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
    EXPECT_GT(nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 0u);
}

constexpr std::string_view blanks = " \t\r\n";

// The start tag of the first `name` element ("<name ...>"), or nothing.
std::optional<std::string_view> startTag(std::string_view xml, std::string_view name) {
    const std::string opening = "<" + std::string(name);
    for (std::size_t at = xml.find(opening); at != std::string_view::npos;
         at = xml.find(opening, at + 1)) {
        const std::size_t after = at + opening.size();
        if (after < xml.size() &&
            (blanks.contains(xml[after]) || xml[after] == '/' || xml[after] == '>')) {
            const std::size_t end = xml.find('>', after);
            if (end == std::string_view::npos)
                return std::nullopt;
            return xml.substr(at, end + 1 - at);
        }
    }
    return std::nullopt;
}

// The value of attribute `name` in a start tag, in either kind of quotes, or nothing.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
    const std::string key = std::string(name) + "=";
    for (std::size_t at = tag.find(key); at != std::string_view::npos; at = tag.find(key, at + 1)) {
        const std::size_t begin = at + key.size() + 1;
        if (at == 0 || !blanks.contains(tag[at - 1]) || begin > tag.size())
            continue;
        const char quote = tag[begin - 1];
        const std::size_t end = tag.find(quote, begin);
        if ((quote != '"' && quote != '\'') || end == std::string_view::npos)
            return std::nullopt;
        return tag.substr(begin, end - begin);
    }
    return std::nullopt;
}

// The text between the first `name` element's start tag and its end tag, blanks around it
// removed, or nothing.
std::optional<std::string_view> content(std::string_view xml, std::string_view name) {
    const std::optional<std::string_view> tag = startTag(xml, name);
    if (!tag)
        return std::nullopt;
    const std::size_t begin = static_cast<std::size_t>(tag->data() - xml.data()) + tag->size();
    const std::size_t end = xml.find("</" + std::string(name), begin);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view text = xml.substr(begin, end - begin);
    while (!text.empty() && blanks.contains(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blanks.contains(text.back()))
        text.remove_suffix(1);
    return text;
}

TEST(executable, manifestResourceAsksForInvokerRightsWindows10And11AndLongPaths) {
    const UniqueHandle<ModuleTraits> module(
        ::LoadLibraryExW(widen(updaterExecutable()).c_str(), nullptr,
                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(module.valid()) << ::GetLastError();
    // Resource 1 is the one Windows reads when it creates the process.
    const HRSRC resource =
        ::FindResourceW(module.get(), CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST);
    ASSERT_NE(resource, nullptr) << ::GetLastError();
    const HGLOBAL loaded = ::LoadResource(module.get(), resource);
    ASSERT_NE(loaded, nullptr);
    const std::string_view xml(static_cast<const char*>(::LockResource(loaded)),
                               ::SizeofResource(module.get(), resource));
    SCOPED_TRACE(xml);

    const std::optional<std::string_view> level = startTag(xml, "requestedExecutionLevel");
    ASSERT_TRUE(level);
    EXPECT_EQ(attribute(*level, "level"), "asInvoker"sv);
    EXPECT_EQ(attribute(*level, "uiAccess"), "false"sv);

    const std::optional<std::string_view> supported = startTag(xml, "supportedOS");
    ASSERT_TRUE(supported);
    EXPECT_EQ(attribute(*supported, "Id"), windows10And11);

    const std::optional<std::string_view> longPaths = startTag(xml, "longPathAware");
    ASSERT_TRUE(longPaths);
    EXPECT_EQ(attribute(*longPaths, "xmlns"), windowsSettings2016);
    EXPECT_EQ(content(xml, "longPathAware"), "true"sv);
}

// What the system makes of the same manifest: a malformed document, an element in the wrong
// namespace or a misspelt value fails here even where the text above looks right. Wine parses
// manifests with its own activation-context code and answers these queries as Windows does.
TEST(executable, systemReadsTheManifestAsInvokerWindows10And11AndLongPathAware) {
    const std::wstring path = widen(updaterExecutable());
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = path.c_str();
    request.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
    const UniqueHandle<ActivationContextTraits> context(::CreateActCtxW(&request));
    ASSERT_TRUE(context.valid()) << ::GetLastError();

    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION runLevel{};
    SIZE_T written = 0;
    ASSERT_TRUE(::QueryActCtxW(0, context.get(), nullptr, RunlevelInformationInActivationContext,
                               &runLevel, sizeof runLevel, &written))
        << ::GetLastError();
    EXPECT_EQ(runLevel.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
    EXPECT_EQ(runLevel.UiAccess, 0u);

    // The element layout of this answer grew in later Windows versions (Wine uses the larger
    // one), so the identifier is looked for in the bytes rather than at a fixed place.
    std::vector<std::byte> compatibility(1024);
    ASSERT_TRUE(::QueryActCtxW(0, context.get(), nullptr,
                               CompatibilityInformationInActivationContext, compatibility.data(),
                               compatibility.size(), &written))
        << ::GetLastError();
    DWORD elementCount = 0;
    std::memcpy(&elementCount, compatibility.data(), sizeof elementCount);
    EXPECT_EQ(elementCount, 1u);
    const std::string_view answer(reinterpret_cast<const char*>(compatibility.data()), written);
    const std::string_view guid(reinterpret_cast<const char*>(&windows10And11Guid),
                                sizeof windows10And11Guid);
    EXPECT_NE(answer.find(guid), std::string_view::npos);

    wchar_t value[16] = {};
    ASSERT_TRUE(::QueryActCtxSettingsW(0, context.get(), widen(windowsSettings2016).c_str(),
                                       L"longPathAware", value, std::size(value), &written))
        << ::GetLastError();
    EXPECT_EQ(std::wstring_view(value), L"true"sv);
}

// Four lower-case hexadecimal digits, as a version block names its language and code page.
std::wstring hex4(WORD value) {
    std::wstring digits;
    for (int shift = 12; shift >= 0; shift -= 4)
        digits += L"0123456789abcdef"[(value >> shift) & 0xF];
    return digits;
}

TEST(executable, versionResourceCarriesTheBuildsVersionAndNames) {
    const std::wstring path = widen(updaterExecutable());
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << ::GetLastError();
    std::vector<std::byte> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) << ::GetLastError();

    void* found = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &found, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(found);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    const DWORD high = (UPDATER_VERSION_MAJOR << 16) | UPDATER_VERSION_MINOR;
    const DWORD low = UPDATER_VERSION_PATCH << 16;
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));

    // The strings are looked up under the language and code page the resource declares, as any
    // reader of version information does: U.S. English, UTF-16.
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &found, &length));
    ASSERT_GE(length, 2 * sizeof(WORD));
    WORD translation[2];
    std::memcpy(translation, found, sizeof translation);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);
    const std::wstring prefix =
        L"\\StringFileInfo\\" + hex4(translation[0]) + hex4(translation[1]) + L"\\";

    struct Case {
        const wchar_t* name;
        std::string expected;
    };
    const Case cases[] = {
        {L"FileVersion", UPDATER_VERSION},    {L"ProductVersion", UPDATER_VERSION},
        {L"ProductName", "updater"},          {L"InternalName", "updater"},
        {L"OriginalFilename", "updater.exe"}, {L"FileDescription", "Application update helper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::narrow(c.name));
        const std::wstring query = prefix + std::wstring(c.name);
        ASSERT_TRUE(::VerQueryValueW(block.data(), query.c_str(), &found, &length));
        EXPECT_EQ(platform::narrow(static_cast<const wchar_t*>(found)), c.expected);
    }
}

} // namespace
} // namespace updater::testing::executable_cases
