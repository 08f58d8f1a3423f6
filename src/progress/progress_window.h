#pragma once
// The progress window: a borderless, always-on-top 440 x 190 window that can be dragged from any
// point and cannot be closed, painted from the display state below. Everything here runs on the
// one thread that created the window.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "progress/gui_procedures.h"
#include "update/status_texts.h"

namespace updater {

// What the painting shows: written by the progress loop, read by the painting, both on the
// window's thread, so nothing is locked.
struct displayState {
    std::string statusText{closingText}; // the first text of every run
    std::int32_t progressOffset = 0;     // pixels from the track's left end; 0, 5, ..., 355
};

// The program's one display state.
displayState& progressDisplay();

// Registers the class "BrivaxonUpdaterWindow", creates the window centred on the primary screen,
// gives it its rounded region, shows it and paints it once. The error carries the last-error code
// of a failed class registration or window creation (a zero result fails even when that code is
// 0). `procedures` becomes the table the window procedure calls and must outlive the window.
[[nodiscard]] Result<std::uintptr_t> createProgressWindow(const guiProcedures& procedures);

// The class's window procedure: dragging from anywhere (HTCAPTION), WM_CLOSE ignored, no
// background erase, a quit message when the window is destroyed.
std::intptr_t updaterWindowProc(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam);

// Paints the whole window from the display state, making and deleting every drawing object.
void paintUpdaterWindow(const guiProcedures& procedures, std::uintptr_t window);

// Fills `area` with a solid colour (COLORREF, 0x00BBGGRR).
void fill(const guiProcedures& procedures, std::uintptr_t dc, rect area, std::uint32_t colour);

// Draws UTF-8 `text` (no NUL inside) in `area` with a font of `size` pixels character height and
// `weight`, on a transparent background; `format` goes to DrawTextW as it is.
void drawText(const guiProcedures& procedures, std::uintptr_t dc, std::string_view text, rect area,
              std::uint32_t colour, std::int32_t size, std::int32_t weight, std::uint32_t format);

} // namespace updater
