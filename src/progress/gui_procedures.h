#pragma once
// The window and drawing procedures the progress display calls, as a table of plain function
// pointers with portable types: the Win32 build fills it with the real user32/gdi32/kernel32
// procedures, tests with a recording stand-in. Handles travel as pointer-sized integers, texts as
// zero-terminated UTF-16, and the records below mirror the Windows records byte for byte.

#include <cstddef>
#include <cstdint>

namespace updater {

// RECT: right and bottom are exclusive.
struct rect {
    std::int32_t Left;
    std::int32_t Top;
    std::int32_t Right;
    std::int32_t Bottom;
};

// POINT.
struct point {
    std::int32_t X;
    std::int32_t Y;
};

// The window procedure's shape (WNDPROC on x64, where there is only one calling convention).
using windowProcedure = std::intptr_t(std::uintptr_t window, std::uint32_t message,
                                      std::uintptr_t wParam, std::intptr_t lParam);

// WNDCLASSEXW.
struct windowClassEx {
    std::uint32_t Size;
    std::uint32_t Style;
    windowProcedure* WndProc;
    std::int32_t ClsExtra;
    std::int32_t WndExtra;
    std::uintptr_t Instance;
    std::uintptr_t Icon;
    std::uintptr_t Cursor;
    std::uintptr_t Background;
    const char16_t* MenuName;
    const char16_t* ClassName;
    std::uintptr_t IconSmall;
};

// PAINTSTRUCT: the buffer BeginPaint fills and EndPaint takes back.
struct paintStruct {
    std::uintptr_t DC;
    std::int32_t Erase;
    rect Paint;
    std::int32_t Restore;
    std::int32_t IncUpdate;
    std::uint8_t Reserved[32];
};

// MSG.
struct message {
    std::uintptr_t HWnd;
    std::uint32_t Message;
    std::uintptr_t WParam;
    std::intptr_t LParam;
    std::uint32_t Time;
    point Pt;
    std::uint32_t Private;
};

static_assert(sizeof(rect) == 16 && sizeof(point) == 8);
static_assert(sizeof(void*) != 8 || sizeof(windowClassEx) == 80);
static_assert(sizeof(void*) != 8 ||
              (offsetof(windowClassEx, WndProc) == 8 && offsetof(windowClassEx, Instance) == 24 &&
               offsetof(windowClassEx, ClassName) == 64 &&
               offsetof(windowClassEx, IconSmall) == 72));
static_assert(sizeof(void*) != 8 ||
              (sizeof(paintStruct) == 72 && offsetof(paintStruct, Paint) == 12 &&
               offsetof(paintStruct, Reserved) == 36));
static_assert(sizeof(void*) != 8 ||
              (sizeof(message) == 48 && offsetof(message, Time) == 32 &&
               offsetof(message, Pt) == 36 && offsetof(message, Private) == 44));

// One entry per procedure, named as in Windows and taking the same arguments in the same order.
// A procedure whose library or export cannot be bound behaves as if it had failed: it returns
// zero and leaves the binding's error for GetLastError.
struct guiProcedures {
    // user32
    std::uint16_t (*RegisterClassExW)(const windowClassEx* windowClass);
    std::int32_t (*GetSystemMetrics)(std::int32_t index);
    std::uintptr_t (*CreateWindowExW)(std::uint32_t exStyle, const char16_t* className,
                                      const char16_t* windowName, std::uint32_t style,
                                      std::int32_t x, std::int32_t y, std::int32_t width,
                                      std::int32_t height, std::uintptr_t parent,
                                      std::uintptr_t menu, std::uintptr_t instance,
                                      std::uintptr_t parameter);
    std::int32_t (*SetWindowRgn)(std::uintptr_t window, std::uintptr_t region, std::int32_t redraw);
    std::int32_t (*ShowWindow)(std::uintptr_t window, std::int32_t command);
    std::int32_t (*UpdateWindow)(std::uintptr_t window);
    std::intptr_t (*DefWindowProcW)(std::uintptr_t window, std::uint32_t message,
                                    std::uintptr_t wParam, std::intptr_t lParam);
    void (*PostQuitMessage)(std::int32_t exitCode);
    std::uintptr_t (*BeginPaint)(std::uintptr_t window, paintStruct* paint);
    std::int32_t (*EndPaint)(std::uintptr_t window, const paintStruct* paint);
    std::int32_t (*FillRect)(std::uintptr_t dc, const rect* area, std::uintptr_t brush);
    std::int32_t (*FrameRect)(std::uintptr_t dc, const rect* area, std::uintptr_t brush);
    std::int32_t (*DrawTextW)(std::uintptr_t dc, const char16_t* text, std::int32_t count,
                              rect* area, std::uint32_t format);
    std::int32_t (*InvalidateRect)(std::uintptr_t window, const rect* area, std::int32_t erase);
    std::int32_t (*PeekMessageW)(message* record, std::uintptr_t window, std::uint32_t filterMin,
                                 std::uint32_t filterMax, std::uint32_t remove);
    std::int32_t (*TranslateMessage)(const message* record);
    std::intptr_t (*DispatchMessageW)(const message* record);
    std::int32_t (*DestroyWindow)(std::uintptr_t window);

    // gdi32
    std::uintptr_t (*CreateRoundRectRgn)(std::int32_t left, std::int32_t top, std::int32_t right,
                                         std::int32_t bottom, std::int32_t ellipseWidth,
                                         std::int32_t ellipseHeight);
    std::uintptr_t (*CreateSolidBrush)(std::uint32_t colour);
    std::uintptr_t (*CreateFontW)(std::int32_t height, std::int32_t width, std::int32_t escapement,
                                  std::int32_t orientation, std::int32_t weight,
                                  std::uint32_t italic, std::uint32_t underline,
                                  std::uint32_t strikeOut, std::uint32_t charSet,
                                  std::uint32_t outPrecision, std::uint32_t clipPrecision,
                                  std::uint32_t quality, std::uint32_t pitchAndFamily,
                                  const char16_t* faceName);
    std::uintptr_t (*SelectObject)(std::uintptr_t dc, std::uintptr_t object);
    std::uint32_t (*SetTextColor)(std::uintptr_t dc, std::uint32_t colour);
    std::int32_t (*SetBkMode)(std::uintptr_t dc, std::int32_t mode);
    std::int32_t (*DeleteObject)(std::uintptr_t object);

    // kernel32
    std::uintptr_t (*GetModuleHandleW)(const char16_t* moduleName);
    // The calling thread's last-error code, read right after a failed RegisterClassExW or
    // CreateWindowExW.
    std::uint32_t (*GetLastError)();
};

} // namespace updater
