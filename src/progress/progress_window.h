#pragma once
// The progress window: a borderless, always-on-top 440 x 190 window that can be dragged from any
// point and cannot be closed, painted from the display state below. Everything here runs on the
// one thread that created the window.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "plan/options.h"
#include "progress/gui_procedures.h"
#include "update/status_texts.h"

namespace updater {

// Every text the window shows: the built-in ones, or the application's given with --window-*.
struct displayTexts {
    std::string title = "渚匣更新"; // the caption, never drawn
    std::string monogram = "Z";
    std::string productName = "渚匣";
    std::string subtitle = "安全更新";
    std::string heading = "正在更新文件";
    // The status line's texts, in place of the four the update sequence sends.
    std::string closing{closingText};
    std::string updating{updatingText};
    std::string starting{startingText};
    std::string rollback{rollbackText};
};

// The built-in texts with each non-empty text of `given` in place of its own. Every text is
// shown on one line, so each control character in a given text (U+0000 to U+001F, U+007F to
// U+009F: CR, LF, TAB...) becomes one blank.
displayTexts displayTextsFor(const windowTexts& given);

// What the status line shows for a text the update sequence sent: the window's own text for each
// of the four in update/status_texts.h, any other text as it came.
std::string_view shownStatusText(const displayTexts& texts, std::string_view sent);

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
// The window shows the built-in texts.
[[nodiscard]] Result<std::uintptr_t> createProgressWindow(const guiProcedures& procedures);
// The same window with `texts`: its title is the caption, the others are painted; `texts` must
// outlive the window, as `procedures` must.
[[nodiscard]] Result<std::uintptr_t> createProgressWindow(const guiProcedures& procedures,
                                                          const displayTexts& texts);

// The class's window procedure: dragging from anywhere (HTCAPTION), WM_CLOSE ignored, no
// background erase, a quit message when the window is destroyed.
std::intptr_t updaterWindowProc(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam);

// Paints the whole window from `texts` and the display state, making and deleting every drawing
// object.
void paintUpdaterWindow(const guiProcedures& procedures, std::uintptr_t window,
                        const displayTexts& texts);

// Fills `area` with a solid colour (COLORREF, 0x00BBGGRR).
void fill(const guiProcedures& procedures, std::uintptr_t dc, rect area, std::uint32_t colour);

// Draws UTF-8 `text` (no NUL inside) in `area` with a font of `size` pixels character height and
// `weight`, on a transparent background; `format` goes to DrawTextW as it is.
void drawText(const guiProcedures& procedures, std::uintptr_t dc, std::string_view text, rect area,
              std::uint32_t colour, std::int32_t size, std::int32_t weight, std::uint32_t format);

} // namespace updater
