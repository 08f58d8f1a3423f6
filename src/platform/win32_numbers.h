#pragma once
// The Win32 numbers the portable core uses, copied by hand because the core never includes
// <windows.h>. Their values are fixed by Windows; platform/win32/win32_numbers_check.cpp compares
// every one of them with <windows.h> at build time, so a wrong number cannot build.

#include <cstdint>

namespace updater {

// Error codes (GetLastError) the core tells apart.
inline constexpr std::uint32_t errorFileNotFound = 2;         // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t errorPathNotFound = 3;         // ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t errorAccessDenied = 5;         // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t errorNotEnoughMemory = 8;      // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t errorSharingViolation = 32;    // ERROR_SHARING_VIOLATION
inline constexpr std::uint32_t errorBadNetPath = 53;          // ERROR_BAD_NETPATH
inline constexpr std::uint32_t errorFileExists = 80;          // ERROR_FILE_EXISTS
inline constexpr std::uint32_t errorInvalidParameter = 87;    // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t errorInvalidName = 123;        // ERROR_INVALID_NAME
inline constexpr std::uint32_t errorDirNotEmpty = 145;        // ERROR_DIR_NOT_EMPTY
inline constexpr std::uint32_t errorAlreadyExists = 183;      // ERROR_ALREADY_EXISTS
inline constexpr std::uint32_t errorBadExeFormat = 193;       // ERROR_BAD_EXE_FORMAT
inline constexpr std::uint32_t errorFilenameExcedRange = 206; // ERROR_FILENAME_EXCED_RANGE
inline constexpr std::uint32_t errorExeMachineMismatch = 216; // ERROR_EXE_MACHINE_TYPE_MISMATCH
inline constexpr std::uint32_t errorDirectory = 267;          // ERROR_DIRECTORY

// FILE_ATTRIBUTE_* bits.
inline constexpr std::uint32_t fileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t fileAttributeHidden = 0x2;
inline constexpr std::uint32_t fileAttributeSystem = 0x4;
inline constexpr std::uint32_t fileAttributeDirectory = 0x10;
inline constexpr std::uint32_t fileAttributeArchive = 0x20;
inline constexpr std::uint32_t fileAttributeNormal = 0x80;
inline constexpr std::uint32_t fileAttributeReparsePoint = 0x400;

// Reparse tags (IO_REPARSE_TAG_*).
inline constexpr std::uint32_t reparseTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t reparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t reparseTagDedup = 0x80000013;
inline constexpr std::uint32_t reparseTagAfUnix = 0x80000023;
// The bit IsReparseTagNameSurrogate tests: the reparse point stands for another named entity.
inline constexpr std::uint32_t reparseTagNameSurrogateBit = 0x20000000;

// Process access and wait results.
inline constexpr std::uint32_t synchronizeAccess = 0x00100000; // SYNCHRONIZE
inline constexpr std::uint32_t waitObject0 = 0;                // WAIT_OBJECT_0
inline constexpr std::uint32_t waitTimeout = 258;              // WAIT_TIMEOUT

// GetSystemMetrics indices.
inline constexpr std::int32_t smCxScreen = 0; // SM_CXSCREEN
inline constexpr std::int32_t smCyScreen = 1; // SM_CYSCREEN

// Window styles and ShowWindow commands.
inline constexpr std::uint32_t wsExTopmost = 0x00000008; // WS_EX_TOPMOST
inline constexpr std::uint32_t wsPopup = 0x80000000;     // WS_POPUP
inline constexpr std::uint32_t wsVisible = 0x10000000;   // WS_VISIBLE
inline constexpr std::int32_t swShow = 5;                // SW_SHOW

// Window messages, hit-test codes and PeekMessage flags.
inline constexpr std::uint32_t wmDestroy = 0x0002;         // WM_DESTROY
inline constexpr std::uint32_t wmPaint = 0x000F;           // WM_PAINT
inline constexpr std::uint32_t wmClose = 0x0010;           // WM_CLOSE
inline constexpr std::uint32_t wmQuit = 0x0012;            // WM_QUIT
inline constexpr std::uint32_t wmEraseBackground = 0x0014; // WM_ERASEBKGND
inline constexpr std::uint32_t wmNcHitTest = 0x0084;       // WM_NCHITTEST
inline constexpr std::intptr_t htCaption = 2;              // HTCAPTION
inline constexpr std::uint32_t pmRemove = 1;               // PM_REMOVE

// Fonts and text drawing.
inline constexpr std::uint32_t defaultCharset = 1;        // DEFAULT_CHARSET
inline constexpr std::uint32_t cleartypeQuality = 5;      // CLEARTYPE_QUALITY
inline constexpr std::int32_t transparentBackground = 1;  // TRANSPARENT (SetBkMode)
inline constexpr std::int32_t fontWeightNormal = 400;     // FW_NORMAL
inline constexpr std::int32_t fontWeightSemiBold = 600;   // FW_SEMIBOLD
inline constexpr std::int32_t fontWeightBold = 700;       // FW_BOLD
inline constexpr std::uint32_t drawTextCenter = 0x1;      // DT_CENTER
inline constexpr std::uint32_t drawTextVCenter = 0x4;     // DT_VCENTER
inline constexpr std::uint32_t drawTextSingleLine = 0x20; // DT_SINGLELINE

} // namespace updater
