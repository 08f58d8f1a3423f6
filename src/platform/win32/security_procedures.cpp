/*
 * Forwards token, privilege and security descriptor calls to Windows procedures that are looked up
 * by name at run time. Each public wrapper passes its arguments unchanged to callOrFalse, which
 * asks the matching Procedure object for the function and calls it. A procedure that cannot be
 * bound is reported as the API reports its own failures, FALSE with a code in GetLastError, so
 * callers need only one error path.
 */
#include "platform/win32/security_procedures.h"

#include <sddl.h>

#include "platform/win32/procedure.h"

namespace updater::platform::security {
namespace {

// The sets as the procedures' reference pages name them (all there since Windows 8.1).
constexpr const wchar_t* processThreads = L"api-ms-win-core-processthreads-l1-1-0.dll";
constexpr const wchar_t* securityBase = L"api-ms-win-security-base-l1-1-0.dll";
constexpr const wchar_t* sddl = L"api-ms-win-security-sddl-l1-1-0.dll";
// LookupPrivilegeValueW is in no set that maps below advapi32: it is asked only by an elevated
// start that moves out of its install directory.
constexpr const wchar_t* advapi32 = L"advapi32.dll";

// In each of these objects decltype supplies the signature and calling convention without calling
// the function, while the string selects the export. The compiler cannot check that the two agree,
// so change them together.
Procedure<decltype(::OpenProcessToken)> openProcessTokenProcedure{processThreads,
                                                                  "OpenProcessToken"};
Procedure<decltype(::GetTokenInformation)> getTokenInformationProcedure{securityBase,
                                                                        "GetTokenInformation"};
Procedure<decltype(::DuplicateTokenEx)> duplicateTokenExProcedure{securityBase, "DuplicateTokenEx"};
Procedure<decltype(::AdjustTokenPrivileges)> adjustTokenPrivilegesProcedure{
    securityBase, "AdjustTokenPrivileges"};
Procedure<decltype(::LookupPrivilegeValueW)> lookupPrivilegeValueWProcedure{
    advapi32, "LookupPrivilegeValueW"};
Procedure<decltype(::ConvertStringSecurityDescriptorToSecurityDescriptorW)> toDescriptorProcedure{
    sddl, "ConvertStringSecurityDescriptorToSecurityDescriptorW"};
Procedure<decltype(::ConvertSecurityDescriptorToStringSecurityDescriptorW)> toTextProcedure{
    sddl, "ConvertSecurityDescriptorToStringSecurityDescriptorW"};
Procedure<decltype(::ConvertSidToStringSidW)> sidToTextProcedure{sddl, "ConvertSidToStringSidW"};

// Arguments are deduced from the wrappers' typed parameters, so a null pointer keeps its pointer
// type. Output pointers are copied, and the procedure writes straight through them.
template <typename Function, typename... Arguments>
BOOL callOrFalse(Procedure<Function>& procedure, Arguments... arguments) {
    const Result<Function*> bound = procedure.get();
    // The procedure is not called here, so the caller's output variables keep whatever they held
    // before.
    if (!bound) {
        ::SetLastError(bound.error().win32Code());
        return FALSE;
    }
    return (*bound)(arguments...);
}

} // namespace

BOOL openProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    return callOrFalse(openProcessTokenProcedure, process, access, token);
}

// A call with too small a buffer also returns FALSE, with ERROR_INSUFFICIENT_BUFFER and the needed
// size in returned. Check the code before using that size: a failed binding does not write it.
BOOL getTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information, void* buffer,
                         DWORD size, DWORD* returned) {
    return callOrFalse(getTokenInformationProcedure, token, information, buffer, size, returned);
}

BOOL duplicateTokenEx(HANDLE token, DWORD access, SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* duplicate) {
    return callOrFalse(duplicateTokenExProcedure, token, access, attributes, level, type,
                       duplicate);
}

// TRUE does not prove that the privileges were enabled: GetLastError is then
// ERROR_NOT_ALL_ASSIGNED if the token lacks one of them. Read it before making another call.
BOOL adjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* privileges, DWORD size,
                           TOKEN_PRIVILEGES* previous, DWORD* returned) {
    return callOrFalse(adjustTokenPrivilegesProcedure, token, disableAll, privileges, size,
                       previous, returned);
}

BOOL lookupPrivilegeValueW(const wchar_t* system, const wchar_t* name, LUID* value) {
    return callOrFalse(lookupPrivilegeValueWProcedure, system, name, value);
}

// On success the descriptor is allocated by the system, and the caller releases it with LocalFree.
BOOL convertStringSecurityDescriptorToSecurityDescriptorW(const wchar_t* text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size) {
    return callOrFalse(toDescriptorProcedure, text, revision, descriptor, size);
}

BOOL convertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor,
                                                          DWORD revision,
                                                          SECURITY_INFORMATION information,
                                                          wchar_t** text, ULONG* length) {
    return callOrFalse(toTextProcedure, descriptor, revision, information, text, length);
}

// The text is likewise the caller's to release with LocalFree.
BOOL convertSidToStringSidW(PSID sid, wchar_t** text) {
    return callOrFalse(sidToTextProcedure, sid, text);
}

} // namespace updater::platform::security
