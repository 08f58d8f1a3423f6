#include "progress/progress_window.h"

#include <algorithm>
#include <utility>

#include "plan/utf.h"
#include "platform/win32_numbers.h"

namespace updater {
namespace {

constexpr std::string_view windowClassName = "BrivaxonUpdaterWindow";
constexpr std::string_view fontFace = "Microsoft YaHei UI";

constexpr std::int32_t windowWidth = 440;
constexpr std::int32_t windowHeight = 190;

constexpr std::uint32_t wsPopupVisible = wsPopup | wsVisible;
// One centred line, and one left-aligned line, each centred vertically in its rectangle.
constexpr std::uint32_t centred = drawTextCenter | drawTextVCenter | drawTextSingleLine;
constexpr std::uint32_t leftAligned = drawTextVCenter | drawTextSingleLine;

// COLORREF values, 0x00BBGGRR.
constexpr std::uint32_t backgroundColour = 0x171717;
constexpr std::uint32_t accentColour = 0x2A89B8;
constexpr std::uint32_t monogramColour = 0xECF9FF;
constexpr std::uint32_t titleColour = 0xEEF5F8;
constexpr std::uint32_t subtitleColour = 0x8F9DA6;
constexpr std::uint32_t statusColour = 0x9CA9B1;
constexpr std::uint32_t trackColour = 0x2E3438;
constexpr std::uint32_t segmentColour = 0x45A9DA;
constexpr std::uint32_t frameColour = 0x28353D;

constexpr std::int32_t trackLeft = 28;
constexpr std::int32_t trackRight = 412;
constexpr std::int32_t segmentWidth = 96;

// The table the window procedure calls: it has no parameter to carry one, and windows of the
// class exist only once createProgressWindow has set it.
const guiProcedures* windowProcedures = nullptr;
// The texts the window procedure paints, set with the table; never changed while a window lives.
const displayTexts* paintedTexts = nullptr;

// The built-in texts, for a window made without texts of its own.
const displayTexts& builtInTexts() {
    static const displayTexts texts;
    return texts;
}

// `text` with each control character as a blank. The text is valid UTF-8 (the options are), so
// the C1 controls are the two bytes C2 80 to C2 9F.
std::string onOneLine(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            shown += ' ';
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            shown += ' ';
            ++i;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

// Each option's text and the window's text it replaces.
struct textField {
    std::string windowTexts::*given;
    std::string displayTexts::*shown;
};
constexpr textField textFields[] = {
    {&windowTexts::title, &displayTexts::title},
    {&windowTexts::monogram, &displayTexts::monogram},
    {&windowTexts::productName, &displayTexts::productName},
    {&windowTexts::subtitle, &displayTexts::subtitle},
    {&windowTexts::heading, &displayTexts::heading},
    {&windowTexts::closing, &displayTexts::closing},
    {&windowTexts::updating, &displayTexts::updating},
    {&windowTexts::starting, &displayTexts::starting},
    {&windowTexts::rollback, &displayTexts::rollback},
};

// Runs `release` when the scope is left, however it is left.
template <typename Release> class ScopeExit {
  public:
    explicit ScopeExit(Release release) : release_(std::move(release)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { release_(); }

  private:
    Release release_;
};

} // namespace

displayState& progressDisplay() {
    static displayState state;
    return state;
}

displayTexts displayTextsFor(const windowTexts& given) {
    displayTexts texts;
    for (const textField& field : textFields)
        if (!(given.*field.given).empty())
            texts.*field.shown = onOneLine(given.*field.given);
    return texts;
}

std::string_view shownStatusText(const displayTexts& texts, std::string_view sent) {
    if (sent == closingText)
        return texts.closing;
    if (sent == updatingText)
        return texts.updating;
    if (sent == startingText)
        return texts.starting;
    if (sent == rollbackText)
        return texts.rollback;
    return sent;
}

Result<std::uintptr_t> createProgressWindow(const guiProcedures& procedures) {
    return createProgressWindow(procedures, builtInTexts());
}

Result<std::uintptr_t> createProgressWindow(const guiProcedures& procedures,
                                            const displayTexts& texts) {
    windowProcedures = &procedures;
    paintedTexts = &texts;
    const std::u16string className = utf8ToUtf16(windowClassName);
    const std::uintptr_t module = procedures.GetModuleHandleW(nullptr);

    windowClassEx windowClass{};
    windowClass.Size = sizeof(windowClassEx);
    windowClass.WndProc = &updaterWindowProc;
    windowClass.Instance = module;
    windowClass.ClassName = className.c_str();
    const std::uint16_t atom = procedures.RegisterClassExW(&windowClass);
    if (atom == 0)
        return failWin32(procedures.GetLastError());

    const std::int32_t screenWidth = procedures.GetSystemMetrics(smCxScreen);
    const std::int32_t screenHeight = procedures.GetSystemMetrics(smCyScreen);
    // Integer division truncates toward zero, so a screen one pixel narrower than the window
    // still gives 0 and only two pixels narrower gives -1.
    const std::int32_t x = (screenWidth - windowWidth) / 2;
    const std::int32_t y = (screenHeight - windowHeight) / 2;

    const std::u16string title = utf8ToUtf16(texts.title);
    const std::uintptr_t window =
        procedures.CreateWindowExW(wsExTopmost, className.c_str(), title.c_str(), wsPopupVisible, x,
                                   y, windowWidth, windowHeight, 0, 0, 0, 0);
    if (window == 0)
        return failWin32(procedures.GetLastError());

    // One pixel wider and higher than the window so the right and bottom edges are not cut; the
    // system owns the region once it is set, so it is never deleted here.
    const std::uintptr_t region =
        procedures.CreateRoundRectRgn(0, 0, windowWidth + 1, windowHeight + 1, 24, 24);
    procedures.SetWindowRgn(window, region, 1);
    procedures.ShowWindow(window, swShow);
    procedures.UpdateWindow(window);
    return window;
}

std::intptr_t updaterWindowProc(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam) {
    const guiProcedures& procedures = *windowProcedures;
    switch (message) {
    case wmDestroy:
        procedures.PostQuitMessage(0);
        return 0;
    case wmPaint:
        paintUpdaterWindow(procedures, window, *paintedTexts);
        return 0;
    case wmClose: // the user cannot close the window; it ends with the update
        return 0;
    case wmEraseBackground: // the first fill covers everything, so erasing would only flicker
        return 1;
    case wmNcHitTest: // every point is caption: a press anywhere drags the window
        return htCaption;
    default:
        return procedures.DefWindowProcW(window, message, wParam, lParam);
    }
}

void paintUpdaterWindow(const guiProcedures& procedures, std::uintptr_t window,
                        const displayTexts& texts) {
    paintStruct paint{};
    const std::uintptr_t dc = procedures.BeginPaint(window, &paint);
    if (dc == 0)
        return;
    const ScopeExit endPaint([&] { procedures.EndPaint(window, &paint); });

    const displayState& display = progressDisplay();
    fill(procedures, dc, {0, 0, windowWidth, windowHeight}, backgroundColour);
    fill(procedures, dc, {0, 0, 7, windowHeight}, accentColour);
    fill(procedures, dc, {28, 26, 72, 70}, accentColour);
    drawText(procedures, dc, texts.monogram, {28, 26, 72, 70}, monogramColour, 26, fontWeightBold,
             centred);
    drawText(procedures, dc, texts.productName, {86, 24, 190, 48}, titleColour, 18,
             fontWeightSemiBold, leftAligned);
    drawText(procedures, dc, texts.subtitle, {86, 49, 190, 68}, subtitleColour, 10,
             fontWeightNormal, leftAligned);
    drawText(procedures, dc, texts.heading, {28, 88, 412, 116}, titleColour, 17, fontWeightSemiBold,
             leftAligned);
    drawText(procedures, dc, display.statusText, {28, 119, 412, 142}, statusColour, 11,
             fontWeightNormal, leftAligned);
    fill(procedures, dc, {trackLeft, 155, trackRight, 161}, trackColour);
    const std::int32_t segmentLeft = trackLeft + display.progressOffset;
    const std::int32_t segmentRight = std::min(segmentLeft + segmentWidth, trackRight);
    fill(procedures, dc, {segmentLeft, 155, segmentRight, 161}, segmentColour);

    const std::uintptr_t frameBrush = procedures.CreateSolidBrush(frameColour);
    const rect frame{0, 0, windowWidth, windowHeight};
    procedures.FrameRect(dc, &frame, frameBrush);
    procedures.DeleteObject(frameBrush);
}

void fill(const guiProcedures& procedures, std::uintptr_t dc, rect area, std::uint32_t colour) {
    const std::uintptr_t brush = procedures.CreateSolidBrush(colour);
    procedures.FillRect(dc, &area, brush);
    procedures.DeleteObject(brush);
}

void drawText(const guiProcedures& procedures, std::uintptr_t dc, std::string_view text, rect area,
              std::uint32_t colour, std::int32_t size, std::int32_t weight, std::uint32_t format) {
    const std::u16string face = utf8ToUtf16(fontFace);
    // A negative height asks for the character height, without the internal leading.
    const std::uintptr_t font = procedures.CreateFontW(
        -size, 0, 0, 0, weight, 0, 0, 0, defaultCharset, 0, 0, cleartypeQuality, 0, face.c_str());
    const ScopeExit deleteFont([&] { procedures.DeleteObject(font); });
    const std::uintptr_t previousFont = procedures.SelectObject(dc, font);
    // Declared after deleteFont, so the previous font is back in the DC before the font goes.
    const ScopeExit restoreFont([&] { procedures.SelectObject(dc, previousFont); });

    procedures.SetTextColor(dc, colour);
    procedures.SetBkMode(dc, transparentBackground);
    const std::u16string wide = utf8ToUtf16(text);
    procedures.DrawTextW(dc, wide.c_str(), static_cast<std::int32_t>(wide.size()), &area, format);
}

} // namespace updater
