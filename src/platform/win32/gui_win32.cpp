// The progress display's procedure table over the real user32, gdi32 and kernel32. Every
// procedure is looked up by name on its first call, from the system directory only; the records
// of the portable core are passed to Windows as they are, which the assertions below make safe.
#include <cstddef>
#include <cstdint>

#include "platform/win32/gui_win32.h"
#include "platform/win32/win32.h"
#include "progress/gui_procedures.h"

namespace updater {
namespace {

using platform::callBound;
using platform::Procedure;

// Size and offsets together pin the layout: four 32-bit edges at 0, 4, 8 and 12, 16 bytes in all.
// Equal size alone would still pass if two edges changed places, and a rectangle would then reach
// Windows with its sides swapped. Types are not compared, so a field changed to another type of
// the same width goes unnoticed.
static_assert(sizeof(rect) == sizeof(RECT) && offsetof(rect, Left) == offsetof(RECT, left) &&
              offsetof(rect, Top) == offsetof(RECT, top) &&
              offsetof(rect, Right) == offsetof(RECT, right) &&
              offsetof(rect, Bottom) == offsetof(RECT, bottom));
// X and Y have the same width, so only the offset checks catch them being swapped.
static_assert(sizeof(point) == sizeof(POINT) && offsetof(point, X) == offsetof(POINT, x) &&
              offsetof(point, Y) == offsetof(POINT, y));
// RegisterClassExW reads this record straight from the caller's memory, so a field added, dropped
// or moved on the portable side has to fail here at build time instead of handing Windows a wrong
// pointer.
static_assert(sizeof(windowClassEx) == sizeof(WNDCLASSEXW) &&
              offsetof(windowClassEx, Size) == offsetof(WNDCLASSEXW, cbSize) &&
              offsetof(windowClassEx, Style) == offsetof(WNDCLASSEXW, style) &&
              offsetof(windowClassEx, WndProc) == offsetof(WNDCLASSEXW, lpfnWndProc) &&
              offsetof(windowClassEx, ClsExtra) == offsetof(WNDCLASSEXW, cbClsExtra) &&
              offsetof(windowClassEx, WndExtra) == offsetof(WNDCLASSEXW, cbWndExtra) &&
              offsetof(windowClassEx, Instance) == offsetof(WNDCLASSEXW, hInstance) &&
              offsetof(windowClassEx, Icon) == offsetof(WNDCLASSEXW, hIcon) &&
              offsetof(windowClassEx, Cursor) == offsetof(WNDCLASSEXW, hCursor) &&
              offsetof(windowClassEx, Background) == offsetof(WNDCLASSEXW, hbrBackground) &&
              offsetof(windowClassEx, MenuName) == offsetof(WNDCLASSEXW, lpszMenuName) &&
              offsetof(windowClassEx, ClassName) == offsetof(WNDCLASSEXW, lpszClassName) &&
              offsetof(windowClassEx, IconSmall) == offsetof(WNDCLASSEXW, hIconSm));
// The number follows from the 64-bit layout: 4 + 4 for size and style, 8 for the procedure, 4 + 4
// for the extra byte counts, then seven 8-byte handles and pointers, 24 + 56 = 80. A 32-bit build
// would give 48 and stop here.
static_assert(sizeof(windowClassEx) == 80);
// BeginPaint writes into this record, so a portable one that is too short would let Windows write
// past its end. The fields take 8 + 4 + 16 + 4 + 4 + 32 = 68 bytes, which 8-byte alignment rounds
// up to 72.
static_assert(sizeof(paintStruct) == sizeof(PAINTSTRUCT) &&
              offsetof(paintStruct, DC) == offsetof(PAINTSTRUCT, hdc) &&
              offsetof(paintStruct, Erase) == offsetof(PAINTSTRUCT, fErase) &&
              offsetof(paintStruct, Paint) == offsetof(PAINTSTRUCT, rcPaint) &&
              offsetof(paintStruct, Restore) == offsetof(PAINTSTRUCT, fRestore) &&
              offsetof(paintStruct, IncUpdate) == offsetof(PAINTSTRUCT, fIncUpdate) &&
              offsetof(paintStruct, Reserved) == offsetof(PAINTSTRUCT, rgbReserved));
// MinGW's MSG has no lPrivate; the portable record keeps it in what is padding there.
static_assert(sizeof(message) == sizeof(MSG) && offsetof(message, HWnd) == offsetof(MSG, hwnd) &&
              offsetof(message, Message) == offsetof(MSG, message) &&
              offsetof(message, WParam) == offsetof(MSG, wParam) &&
              offsetof(message, LParam) == offsetof(MSG, lParam) &&
              offsetof(message, Time) == offsetof(MSG, time) &&
              offsetof(message, Pt) == offsetof(MSG, pt));
// The window procedure goes into WNDCLASSEXW as it is: on x64 there is one calling convention,
// and HWND, WPARAM, LPARAM and LRESULT are all passed as 64-bit integers.
static_assert(sizeof(windowProcedure*) == sizeof(WNDPROC));
// wide() depends on this: both types hold one 16-bit UTF-16 unit on Windows. They are still
// distinct types to the compiler, so the cast there is needed all the same.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The handle type has to be named at the call, since it appears only in the result and cannot be
// deduced. Zero becomes a null handle, which is how portable code says "no parent" or "no menu".
template <typename Handle> Handle as(std::uintptr_t value) {
    return reinterpret_cast<Handle>(value);
}
// The way back from as(): a null handle, the failure value given to callBound below, comes out as
// 0.
template <typename Handle> std::uintptr_t integer(Handle handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}
// Reinterprets the caller's text without copying it, so the text must live until the call returns.
// Null stays null.
const wchar_t* wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

// The library has to be the one that exports the procedure, which its subject does not always
// suggest: SetWindowRgn, FillRect and FrameRect are exported by user32, although they work on
// regions, brushes and device contexts.
constexpr const wchar_t* user32 = L"user32.dll";
constexpr const wchar_t* gdi32 = L"gdi32.dll";
constexpr const wchar_t* kernel32 = L"kernel32.dll";

// decltype only takes the signature from the Windows headers and does not use the function, so
// these lines create no link-time import. The compiler cannot check the quoted name against that
// signature: a misspelled one builds and then shows up at run time as a call that fails.
Procedure<decltype(::RegisterClassExW)> registerClassExW{user32, "RegisterClassExW"};
Procedure<decltype(::GetSystemMetrics)> getSystemMetrics{user32, "GetSystemMetrics"};
Procedure<decltype(::CreateWindowExW)> createWindowExW{user32, "CreateWindowExW"};
Procedure<decltype(::SetWindowRgn)> setWindowRgn{user32, "SetWindowRgn"};
Procedure<decltype(::ShowWindow)> showWindow{user32, "ShowWindow"};
Procedure<decltype(::UpdateWindow)> updateWindow{user32, "UpdateWindow"};
Procedure<decltype(::DefWindowProcW)> defWindowProcW{user32, "DefWindowProcW"};
// Returns void, so its entry selects the callBound overload that takes no failure value.
Procedure<decltype(::PostQuitMessage)> postQuitMessage{user32, "PostQuitMessage"};
Procedure<decltype(::BeginPaint)> beginPaint{user32, "BeginPaint"};
Procedure<decltype(::EndPaint)> endPaint{user32, "EndPaint"};
Procedure<decltype(::FillRect)> fillRect{user32, "FillRect"};
Procedure<decltype(::FrameRect)> frameRect{user32, "FrameRect"};
// The entry keeps its rectangle non-const because DrawTextW writes the measured size into it when
// DT_CALCRECT is given.
Procedure<decltype(::DrawTextW)> drawTextW{user32, "DrawTextW"};
Procedure<decltype(::InvalidateRect)> invalidateRect{user32, "InvalidateRect"};
Procedure<decltype(::PeekMessageW)> peekMessageW{user32, "PeekMessageW"};
Procedure<decltype(::TranslateMessage)> translateMessage{user32, "TranslateMessage"};
Procedure<decltype(::DispatchMessageW)> dispatchMessageW{user32, "DispatchMessageW"};
Procedure<decltype(::DestroyWindow)> destroyWindow{user32, "DestroyWindow"};
Procedure<decltype(::CreateRoundRectRgn)> createRoundRectRgn{gdi32, "CreateRoundRectRgn"};
Procedure<decltype(::CreateSolidBrush)> createSolidBrush{gdi32, "CreateSolidBrush"};
Procedure<decltype(::CreateFontW)> createFontW{gdi32, "CreateFontW"};
Procedure<decltype(::SelectObject)> selectObject{gdi32, "SelectObject"};
Procedure<decltype(::SetTextColor)> setTextColor{gdi32, "SetTextColor"};
Procedure<decltype(::SetBkMode)> setBkMode{gdi32, "SetBkMode"};
Procedure<decltype(::DeleteObject)> deleteObject{gdi32, "DeleteObject"};
// GetLastError has no binding here because its entry calls it directly. It also reports a failed
// binding, since callBound stores that code as the thread's last error; read it before making
// another call through the table.
Procedure<decltype(::GetModuleHandleW)> getModuleHandleW{kernel32, "GetModuleHandleW"};

// Each entry converts between the portable types and the Windows ones and nothing else. An entry
// that cannot be bound returns what the procedure itself returns on failure: CLR_INVALID for
// SetTextColor, 0 for the rest (for PeekMessageW, "no message", so the pump ends).
const guiProcedures systemProcedures{
    .RegisterClassExW = [](const windowClassEx* windowClass) -> std::uint16_t {
        // The type of the failure value comes from the procedure's signature, not from the
        // literal, so 0 becomes an ATOM here and nullptr a handle further down.
        return callBound(registerClassExW, 0, reinterpret_cast<const WNDCLASSEXW*>(windowClass));
    },
    .GetSystemMetrics = [](std::int32_t index) -> std::int32_t {
        // Braces are used for conversions throughout the table because they reject narrowing: a
        // portable type that no longer fitted the Windows one would be a compile error, not a
        // silent truncation.
        return callBound(getSystemMetrics, 0, int{index});
    },
    .CreateWindowExW = [](std::uint32_t exStyle, const char16_t* className,
                          const char16_t* windowName, std::uint32_t style, std::int32_t x,
                          std::int32_t y, std::int32_t width, std::int32_t height,
                          std::uintptr_t parent, std::uintptr_t menu, std::uintptr_t instance,
                          std::uintptr_t parameter) -> std::uintptr_t {
        // Windows calls the window procedure with WM_NCCREATE and WM_CREATE before this returns,
        // so that procedure must cope with a window whose handle the caller does not have yet.
        return integer(callBound(createWindowExW, nullptr, DWORD{exStyle}, wide(className),
                                 wide(windowName), DWORD{style}, int{x}, int{y}, int{width},
                                 int{height}, as<HWND>(parent), as<HMENU>(menu),
                                 as<HINSTANCE>(instance), as<LPVOID>(parameter)));
    },
    .SetWindowRgn = [](std::uintptr_t window, std::uintptr_t region,
                       std::int32_t redraw) -> std::int32_t {
        // On success the system owns the region and the caller must not delete or reuse it. On 0,
        // also when the binding failed, it still belongs to the caller.
        return callBound(setWindowRgn, 0, as<HWND>(window), as<HRGN>(region), BOOL{redraw});
    },
    .ShowWindow = [](std::uintptr_t window, std::int32_t command) -> std::int32_t {
        // Zero is also the normal answer for a window that was hidden before, so it does not by
        // itself mean failure.
        return callBound(showWindow, 0, as<HWND>(window), int{command});
    },
    .UpdateWindow = [](std::uintptr_t window) -> std::int32_t {
        // Sends WM_PAINT straight to the window procedure, past the queue, when something needs
        // repainting; painting therefore runs inside this call.
        return callBound(updateWindow, 0, as<HWND>(window));
    },
    .DefWindowProcW = [](std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                         std::intptr_t lParam) -> std::intptr_t {
        // Within this lambda `message` is the numeric parameter, which hides the record type of
        // the same name.
        return callBound(defWindowProcW, 0, as<HWND>(window), UINT{message}, WPARAM{wParam},
                         LPARAM{lParam});
    },
    .PostQuitMessage = [](std::int32_t exitCode) { callBound(postQuitMessage, int{exitCode}); },
    .BeginPaint = [](std::uintptr_t window, paintStruct* paint) -> std::uintptr_t {
        // Each successful call needs an EndPaint with the same window and record.
        return integer(callBound(beginPaint, nullptr, as<HWND>(window),
                                 reinterpret_cast<PAINTSTRUCT*>(paint)));
    },
    .EndPaint = [](std::uintptr_t window, const paintStruct* paint) -> std::int32_t {
        return callBound(endPaint, 0, as<HWND>(window),
                         reinterpret_cast<const PAINTSTRUCT*>(paint));
    },
    .FillRect = [](std::uintptr_t dc, const rect* area, std::uintptr_t brush) -> std::int32_t {
        // The right and bottom edges are left out: an area from 0 to 10 fills pixels 0 to 9.
        return callBound(fillRect, 0, as<HDC>(dc), reinterpret_cast<const RECT*>(area),
                         as<HBRUSH>(brush));
    },
    .FrameRect = [](std::uintptr_t dc, const rect* area, std::uintptr_t brush) -> std::int32_t {
        return callBound(frameRect, 0, as<HDC>(dc), reinterpret_cast<const RECT*>(area),
                         as<HBRUSH>(brush));
    },
    .DrawTextW = [](std::uintptr_t dc, const char16_t* text, std::int32_t count, rect* area,
                    std::uint32_t format) -> std::int32_t {
        // DrawTextW writes into the text only with DT_MODIFYSTRING, which is never passed.
        return callBound(drawTextW, 0, as<HDC>(dc), const_cast<LPWSTR>(wide(text)), int{count},
                         reinterpret_cast<RECT*>(area), UINT{format});
    },
    .InvalidateRect = [](std::uintptr_t window, const rect* area,
                         std::int32_t erase) -> std::int32_t {
        // A null area passes through as null and means the whole client area. This only marks it;
        // the painting comes later with WM_PAINT.
        return callBound(invalidateRect, 0, as<HWND>(window), reinterpret_cast<const RECT*>(area),
                         BOOL{erase});
    },
    .PeekMessageW = [](message* record, std::uintptr_t window, std::uint32_t filterMin,
                       std::uint32_t filterMax, std::uint32_t remove) -> std::int32_t {
        // Does not wait: with an empty queue it returns 0 at once. Window 0 takes messages for any
        // window of the calling thread.
        return callBound(peekMessageW, 0, reinterpret_cast<MSG*>(record), as<HWND>(window),
                         UINT{filterMin}, UINT{filterMax}, UINT{remove});
    },
    .TranslateMessage = [](const message* record) -> std::int32_t {
        return callBound(translateMessage, 0, reinterpret_cast<const MSG*>(record));
    },
    .DispatchMessageW = [](const message* record) -> std::intptr_t {
        // The result is whatever the window procedure returned, so 0 is an ordinary value here.
        return callBound(dispatchMessageW, 0, reinterpret_cast<const MSG*>(record));
    },
    .DestroyWindow = [](std::uintptr_t window) -> std::int32_t {
        return callBound(destroyWindow, 0, as<HWND>(window));
    },
    .CreateRoundRectRgn = [](std::int32_t left, std::int32_t top, std::int32_t right,
                             std::int32_t bottom, std::int32_t ellipseWidth,
                             std::int32_t ellipseHeight) -> std::uintptr_t {
        return integer(callBound(createRoundRectRgn, nullptr, int{left}, int{top}, int{right},
                                 int{bottom}, int{ellipseWidth}, int{ellipseHeight}));
    },
    .CreateSolidBrush = [](std::uint32_t colour) -> std::uintptr_t {
        // Red sits in the lowest byte: red 255, green 128, blue 0 is 0x000080FF.
        return integer(callBound(createSolidBrush, nullptr, COLORREF{colour}));
    },
    .CreateFontW = [](std::int32_t height, std::int32_t width, std::int32_t escapement,
                      std::int32_t orientation, std::int32_t weight, std::uint32_t italic,
                      std::uint32_t underline, std::uint32_t strikeOut, std::uint32_t charSet,
                      std::uint32_t outPrecision, std::uint32_t clipPrecision,
                      std::uint32_t quality, std::uint32_t pitchAndFamily,
                      const char16_t* faceName) -> std::uintptr_t {
        // Thirteen integers in a row convert freely into each other, so the compiler would not
        // notice two in the wrong order.
        return integer(callBound(createFontW, nullptr, int{height}, int{width}, int{escapement},
                                 int{orientation}, int{weight}, DWORD{italic}, DWORD{underline},
                                 DWORD{strikeOut}, DWORD{charSet}, DWORD{outPrecision},
                                 DWORD{clipPrecision}, DWORD{quality}, DWORD{pitchAndFamily},
                                 wide(faceName)));
    },
    .SelectObject = [](std::uintptr_t dc, std::uintptr_t object) -> std::uintptr_t {
        // Returns the object selected before; put it back before deleting the new one.
        return integer(callBound(selectObject, nullptr, as<HDC>(dc), as<HGDIOBJ>(object)));
    },
    .SetTextColor = [](std::uintptr_t dc, std::uint32_t colour) -> std::uint32_t {
        // Zero would not do as the failure value, because it is black, a valid previous colour.
        return callBound(setTextColor, CLR_INVALID, as<HDC>(dc), COLORREF{colour});
    },
    .SetBkMode = [](std::uintptr_t dc, std::int32_t mode) -> std::int32_t {
        return callBound(setBkMode, 0, as<HDC>(dc), int{mode});
    },
    .DeleteObject = [](std::uintptr_t object) -> std::int32_t {
        return callBound(deleteObject, 0, as<HGDIOBJ>(object));
    },
    .GetModuleHandleW = [](const char16_t* moduleName) -> std::uintptr_t {
        // Null gives the running executable's own module. No reference is added, so the handle
        // must not be freed.
        return integer(callBound(getModuleHandleW, nullptr, wide(moduleName)));
    },
    .GetLastError = []() -> std::uint32_t { return ::GetLastError(); },
};

} // namespace

// Binds nothing and so cannot fail; a missing export shows only when its entry is called. The
// table has static storage, so the reference may be kept.
const guiProcedures& win32GuiProcedures() {
    return systemProcedures;
}

} // namespace updater
