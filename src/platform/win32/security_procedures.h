#pragma once
// The token and access-list procedures the platform layer calls, bound by name on first use
// (procedure.h) from the API sets Windows documents them in, never imported: on Windows 10 and 11
// and under Wine the loader maps the token and access-list sets to kernelbase, which every
// process has loaded, and the SDDL set to sechost, so that no run loads advapi32 (which under Wine
// brings sechost and ucrtbase, 2.3 MiB and 2.7 ms) for them. Each takes and answers what the
// procedure of the same name does; one that cannot be bound answers FALSE with the binding's
// error as the last error, as a failed call would.

#include "platform/win32/win32.h"

namespace updater::platform::security {

BOOL openProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL getTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information, void* buffer,
                         DWORD size, DWORD* returned);
BOOL duplicateTokenEx(HANDLE token, DWORD access, SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* duplicate);
BOOL adjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* privileges, DWORD size,
                           TOKEN_PRIVILEGES* previous, DWORD* returned);
BOOL lookupPrivilegeValueW(const wchar_t* system, const wchar_t* name, LUID* value);
BOOL convertStringSecurityDescriptorToSecurityDescriptorW(const wchar_t* text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size);
BOOL convertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor,
                                                          DWORD revision,
                                                          SECURITY_INFORMATION information,
                                                          wchar_t** text, ULONG* length);
BOOL convertSidToStringSidW(PSID sid, wchar_t** text);

} // namespace updater::platform::security
