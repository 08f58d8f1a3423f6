#include "platform/win32/tool/private_file_win32.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/procedure.h"
#include "platform/win32/wide.h"

#include <sddl.h>

namespace updater::platform {

namespace {

constexpr const wchar_t* advapi32 = L"advapi32.dll";
Procedure<decltype(::OpenProcessToken)> openProcessToken{advapi32, "OpenProcessToken"};
Procedure<decltype(::GetTokenInformation)> getTokenInformation{advapi32, "GetTokenInformation"};
Procedure<decltype(::ConvertSidToStringSidW)> convertSidToStringSid{advapi32,
                                                                    "ConvertSidToStringSidW"};
Procedure<decltype(::ConvertStringSecurityDescriptorToSecurityDescriptorW)> convertToDescriptor{
    advapi32, "ConvertStringSecurityDescriptorToSecurityDescriptorW"};

} // namespace

Result<std::string> currentUserSid() {
    const auto open = openProcessToken.get();
    const auto query = getTokenInformation.get();
    const auto convert = convertSidToStringSid.get();
    if (!open || !query || !convert)
        return std::unexpected(!open ? open.error() : (!query ? query.error() : convert.error()));
    HANDLE opened = nullptr;
    if (!(*open)(::GetCurrentProcess(), TOKEN_QUERY, &opened))
        return failWin32(::GetLastError());
    const KernelHandle token(opened);
    // The first call only asks for the size.
    DWORD size = 0;
    (void)(*query)(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return failWin32(::GetLastError());
    // TOKEN_USER holds a pointer into its own buffer: kept aligned for it.
    std::vector<std::uintptr_t> buffer((size + sizeof(std::uintptr_t) - 1) /
                                       sizeof(std::uintptr_t));
    if (!(*query)(token.get(), TokenUser, buffer.data(), size, &size))
        return failWin32(::GetLastError());
    wchar_t* text = nullptr;
    if (!(*convert)(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return failWin32(::GetLastError());
    const LocalMemory owned(text);
    return narrow(text);
}

Result<std::string> privateFileAccess() {
    const Result<std::string> user = currentUserSid();
    if (!user)
        return std::unexpected(user.error());
    // O: the owner is the user, not the default owner of an elevated token (Administrators),
    // so that the owner's implicit right to change the list stays with the user alone.
    // D:P: protected, nothing inherited from the folder. FA: full control.
    return "O:" + *user + "D:P(A;;FA;;;" + *user + ")(A;;FA;;;SY)";
}

Result<LocalMemory> privateFileDescriptor() {
    const Result<std::string> access = privateFileAccess();
    if (!access)
        return std::unexpected(access.error());
    const auto convert = convertToDescriptor.get();
    if (!convert)
        return std::unexpected(convert.error());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!(*convert)(widen(*access).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return failWin32(::GetLastError());
    return LocalMemory(descriptor);
}

Status createPrivateFile(std::string_view path, std::string_view bytes) {
    const Result<LocalMemory> descriptor = privateFileDescriptor();
    if (!descriptor)
        return std::unexpected(descriptor.error());
    // Given whole at creation, so there is no moment in which the file has the folder's list.
    // Not inheritable; no sharing while it is written.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
    const FileHandle file(
        ::CreateFileW(extendedPath(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid())
        return failWin32(::GetLastError());
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        return failWin32(::GetLastError());
    if (written != bytes.size())
        return failWin32(ERROR_WRITE_FAULT);
    if (!::FlushFileBuffers(file.get()))
        return failWin32(::GetLastError());
    return {};
}

} // namespace updater::platform
