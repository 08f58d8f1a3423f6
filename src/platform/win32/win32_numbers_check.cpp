// Every Win32 number the portable core repeats by hand, compared with <windows.h>. This file has
// no code: a wrong value fails the build.

#include "platform/win32/ntdll.h"
#include "platform/win32/win32.h"
#include "platform/win32_numbers.h"

#include <winternl.h>

#include <cstddef>

namespace updater {

// Only values are compared, not types. File-not-found (2) means the last element is missing,
// path-not-found (3) a folder on the way to it.
static_assert(errorFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(errorPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(errorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(errorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);
static_assert(errorSharingViolation == ERROR_SHARING_VIOLATION);
static_assert(errorBadNetPath == ERROR_BAD_NETPATH);
// Not the same as ERROR_ALREADY_EXISTS below: CreateFileW with CREATE_NEW reports this one (80),
// CreateDirectoryW and the named kernel objects the other (183).
static_assert(errorFileExists == ERROR_FILE_EXISTS);
static_assert(errorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(errorDirNotEmpty == ERROR_DIR_NOT_EMPTY);
static_assert(errorAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(errorFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE);
static_assert(errorDirectory == ERROR_DIRECTORY);
static_assert(errorInvalidName == ERROR_INVALID_NAME);
static_assert(errorBadExeFormat == ERROR_BAD_EXE_FORMAT);
static_assert(errorExeMachineMismatch == ERROR_EXE_MACHINE_TYPE_MISMATCH);

static_assert(fileAttributeReadOnly == FILE_ATTRIBUTE_READONLY);
static_assert(fileAttributeHidden == FILE_ATTRIBUTE_HIDDEN);
static_assert(fileAttributeSystem == FILE_ATTRIBUTE_SYSTEM);
static_assert(fileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);
static_assert(fileAttributeArchive == FILE_ATTRIBUTE_ARCHIVE);
// Valid only alone: it stands for a file with no other attribute set, unlike the bits around it,
// which combine.
static_assert(fileAttributeNormal == FILE_ATTRIBUTE_NORMAL);
static_assert(fileAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);

static_assert(reparseTagMountPoint == IO_REPARSE_TAG_MOUNT_POINT);
static_assert(reparseTagSymlink == IO_REPARSE_TAG_SYMLINK);
static_assert(reparseTagDedup == IO_REPARSE_TAG_DEDUP);
static_assert(reparseTagAfUnix == IO_REPARSE_TAG_AF_UNIX);
// Windows gives this bit no name, only the macro that tests it, so the macro is asked in both
// directions. The bit marks tags that stand for another path: a symbolic link's 0xA000000C has it,
// a deduplicated file's 0x80000013 does not.
static_assert(IsReparseTagNameSurrogate(reparseTagNameSurrogateBit) &&
              !IsReparseTagNameSurrogate(~reparseTagNameSurrogateBit));

// The access right a handle needs before it can be waited on; the two after it are results of such
// a wait.
static_assert(synchronizeAccess == SYNCHRONIZE);
static_assert(waitObject0 == WAIT_OBJECT_0);
static_assert(waitTimeout == WAIT_TIMEOUT);

static_assert(smCxScreen == SM_CXSCREEN);
static_assert(smCyScreen == SM_CYSCREEN);
static_assert(wsExTopmost == WS_EX_TOPMOST);
static_assert(wsPopup == WS_POPUP);
static_assert(wsVisible == WS_VISIBLE);
static_assert(swShow == SW_SHOW);

static_assert(wmDestroy == WM_DESTROY);
static_assert(wmPaint == WM_PAINT);
static_assert(wmClose == WM_CLOSE);
// Comes out of the message queue and is never dispatched to a window procedure, so the message
// loop has to look for it.
static_assert(wmQuit == WM_QUIT);
static_assert(wmEraseBackground == WM_ERASEBKGND);
// Answering this message with HTCAPTION makes Windows treat the point as title bar, so a window
// without one can be dragged.
static_assert(wmNcHitTest == WM_NCHITTEST);
static_assert(htCaption == HTCAPTION);
static_assert(pmRemove == PM_REMOVE);

static_assert(defaultCharset == DEFAULT_CHARSET);
static_assert(cleartypeQuality == CLEARTYPE_QUALITY);
static_assert(transparentBackground == TRANSPARENT);
static_assert(fontWeightNormal == FW_NORMAL);
static_assert(fontWeightSemiBold == FW_SEMIBOLD);
static_assert(fontWeightBold == FW_BOLD);
static_assert(drawTextCenter == DT_CENTER);
// Takes effect only together with DT_SINGLELINE.
static_assert(drawTextVCenter == DT_VCENTER);
static_assert(drawTextSingleLine == DT_SINGLELINE);

// ntdll's numbers and records, which the platform layer spells out itself (platform/win32/ntdll.h).
static_assert(platform::objectCaseInsensitive == OBJ_CASE_INSENSITIVE);
// The native dispositions are numbered apart from CreateFileW's: FILE_OPEN is 1, OPEN_EXISTING is
// 3.
static_assert(platform::createDispositionOpen == FILE_OPEN);
static_assert(platform::createDirectoryFile == FILE_DIRECTORY_FILE);
static_assert(platform::createSynchronousIoNonAlert == FILE_SYNCHRONOUS_IO_NONALERT);
static_assert(platform::createOpenReparsePoint == FILE_OPEN_REPARSE_POINT);
// The information class decides which record the system writes, so a wrong number would have the
// buffer read as a different structure.
static_assert(platform::fileInternalInformation == FileInternalInformation);
static_assert(platform::fileIdFullDirectoryInformation == FileIdFullDirectoryInformation);
// Offsets rather than the size, because the name runs on past the end of the structure. They also
// catch padding: EaSize ends at 68, but the 8-byte FileId starts at 72 and the name at 80.
static_assert(offsetof(platform::IdFullDirectoryInformation, fileAttributes) ==
                  offsetof(FILE_ID_FULL_DIR_INFORMATION, FileAttributes) &&
              offsetof(platform::IdFullDirectoryInformation, fileNameLength) ==
                  offsetof(FILE_ID_FULL_DIR_INFORMATION, FileNameLength) &&
              offsetof(platform::IdFullDirectoryInformation, fileId) ==
                  offsetof(FILE_ID_FULL_DIR_INFORMATION, FileId) &&
              offsetof(platform::IdFullDirectoryInformation, fileName) ==
                  offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName));
// The system writes this block through a pointer, so one that is too small would let it overwrite
// whatever lies behind.
static_assert(sizeof(platform::IoStatusBlock) == sizeof(IO_STATUS_BLOCK));

} // namespace updater
