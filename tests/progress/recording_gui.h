/*
 * Hands tests a table of GUI procedures that report to the live recorder and keep a small model of
 * one window: alive or not, in need of a paint or not, with a queue of posted messages.
 * Registering a class stores the window procedure; UpdateWindow, DispatchMessageW and
 * DestroyWindow then call it, and its drawing calls come back through the same table. BeginPaint
 * opens an entry in `paints` that later FillRect and DrawTextW calls fill in. A test configures
 * the recorder, calls endPass from its sleep and reads `calls` and `paints`. There is no lock, so
 * one thread at a time may use it.
 */
#pragma once
// A stand-in for the window and drawing procedures: it records every call with its arguments as
// one line of text, plays one window with a message queue just far enough for the progress
// window and loop to run (invalidation makes a WM_PAINT, UpdateWindow paints at once, destroying
// the window posts through its window procedure), and keeps each paint's status line and
// progress segment. Procedures are plain function pointers, so one recorder at a time is current.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plan/utf.h"
#include "progress/gui_procedures.h"
#include "progress/progress_window.h"

namespace updater::testing {

inline constexpr std::uint32_t wmPaintMessage = 15;
inline constexpr std::uint32_t wmQuitMessage = 18;

// What one paint put on the status line and where it put the progress segment.
struct RecordedPaint {
    int pass = 0; // loop passes completed before it (0: the paint during creation)
    // Stays empty unless DrawTextW is given exactly the statusLine rectangle during this paint, so
    // a missing status line differs from an empty text.
    std::optional<std::string> statusText;
    // Set by FillRect when the brush has segmentColour; if a paint fills with that colour twice,
    // the last area stays.
    std::optional<rect> segment;
};

class RecordingGui {
  public:
    // The fixed handles must not meet those that create() counts up from 0x1001: dc and stockFont
    // lie below that, window lies 61455 handles above it.
    static constexpr std::uintptr_t module = 0x400000;
    static constexpr std::uintptr_t window = 0x10010;
    static constexpr std::uintptr_t dc = 0xdc0;
    static constexpr std::uintptr_t stockFont = 0xf0; // the DC's font before any paint
    static constexpr std::uint32_t segmentColour = 0x45A9DA;
    // Left, top, right, bottom. DrawTextW compares all four edges with this, so moving the status
    // line in the window's layout by one pixel leaves every statusText empty until this is changed
    // too.
    static constexpr rect statusLine{28, 119, 412, 142};

    // Configuration, set by a test before the code under test runs.
    std::int32_t screenWidth = 1920;
    std::int32_t screenHeight = 1080;
    // When set, RegisterClassExW returns 0 and stores no window procedure.
    std::optional<std::uint32_t> registrationFailsWith; // the last-error code left behind
    std::optional<std::uint32_t> creationFailsWith;
    // When false, BeginPaint returns 0 and adds nothing to `paints`, yet still clears the need for
    // a paint.
    bool beginPaintGivesDc = true;
    std::size_t peekLimit = 100000; // a runaway pump ends the test instead of hanging it

    // What happened.
    std::vector<std::string> calls;
    std::vector<RecordedPaint> paints;
    int passes = 0;
    // True from a successful CreateWindowExW until DestroyWindow has run the window procedure;
    // outside that span no paint is produced and no message reaches the procedure.
    bool windowAlive = false;

    // A constructor cannot use the ASSERT macros, which return a value-less failure, so a second
    // recorder is reported with EXPECT and then takes over as the current one.
    RecordingGui() {
        EXPECT_EQ(current(), nullptr) << "one recorder at a time";
        current() = this;
    }
    // From here on current() is null, so neither the table nor a copy of it may be called once the
    // recorder is gone.
    ~RecordingGui() { current() = nullptr; }
    RecordingGui(const RecordingGui&) = delete;
    RecordingGui& operator=(const RecordingGui&) = delete;

    // The reference lives as long as the recorder. A test may copy the table and replace single
    // entries; the copied ones still report to the current recorder.
    const guiProcedures& procedures() const { return table; }

    // Forgets what was recorded so far, numbering new objects from 1 again; the window stays.
    void forgetCalls() {
        calls.clear();
        paints.clear();
        created_.clear();
        // Live objects stay, since the code under test still holds their handles, and they keep
        // their old names. Handles are not restarted, so a new brush#1 remains a different object
        // from a surviving brush#1.
        std::erase_if(objects_, [](const auto& entry) { return entry.second.deleted; });
    }

    // Back to a fresh recorder with the default configuration, for the next case of a table.
    void reset() {
        screenWidth = 1920;
        screenHeight = 1080;
        registrationFailsWith.reset();
        creationFailsWith.reset();
        beginPaintGivesDc = true;
        calls.clear();
        paints.clear();
        passes = 0;
        windowAlive = false;
        // Messages, the pending paint and the peek count belong to the previous case; a leftover
        // WM_QUIT, for instance, would turn up in the next case's first pump.
        posted_.clear();
        invalid_ = false;
        peeks_ = 0;
        procedure_ = nullptr;
        objects_.clear();
        created_.clear();
        nextHandle_ = 0x1001;
        selectedFont_ = stockFont;
        lastError_ = 0;
    }

    // The progress loop's sleep: marks the end of a pass.
    void endPass() {
        ++passes;
        calls.push_back("Sleep(20)");
    }
    // Without a target the message counts as a thread message: PeekMessageW delivers it, but
    // DispatchMessageW does not pass it to the window procedure.
    void post(std::uint32_t number, std::uintptr_t target = 0) {
        message posted{};
        posted.HWnd = target;
        posted.Message = number;
        posted_.push_back(posted);
    }
    // The calls recorded from `first` on, each as one line.
    std::vector<std::string> callsFrom(std::size_t first) const {
        return {calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end()};
    }
    // Every GDI object created and not deleted, the window's region excepted (the system owns it).
    std::vector<std::string> undeletedObjects() const {
        std::vector<std::string> left;
        for (const auto& [handle, object] : objects_)
            if (!object.deleted && object.name.rfind("region", 0) != 0)
                left.push_back(object.name);
        return left;
    }

  private:
    struct GdiObject {
        std::string name;
        std::uint32_t colour = 0;
        bool deleted = false;
    };

    // Returned by reference so that the constructor and destructor can assign it. The table's
    // entries are plain function pointers without captures, which makes this static their way to
    // the recorder.
    static RecordingGui*& current() {
        static RecordingGui* recorder = nullptr;
        return recorder;
    }
    // Needs a live recorder, as the pointer is not checked.
    static RecordingGui& self() { return *current(); }

    static std::string hex(std::uintptr_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
        return text;
    }
    // A null pointer is written as null without quotes, which keeps it apart from an empty string,
    // written as a pair of quotes.
    static std::string quoted(const char16_t* text) {
        if (text == nullptr)
            return "null";
        return "\"" + utf16ToUtf8(text) + "\"";
    }
    static std::string describe(const rect& area) {
        return "{" + std::to_string(area.Left) + ", " + std::to_string(area.Top) + ", " +
               std::to_string(area.Right) + ", " + std::to_string(area.Bottom) + "}";
    }
    // Names make the expected lines independent of handle values. A deleted object keeps its name
    // until forgetCalls or reset, so a late use of it is still readable; an unknown handle is
    // written in hex.
    std::string nameOf(std::uintptr_t handle) const {
        if (handle == 0)
            return "0";
        if (handle == window)
            return "window";
        if (handle == dc)
            return "dc";
        if (handle == stockFont)
            return "stockFont";
        if (handle == module)
            return "module";
        const auto found = objects_.find(handle);
        return found == objects_.end() ? hex(handle) : found->second.name;
    }
    // Numbers run per kind while handles run across kinds: after a reset, a brush, a font and a
    // brush become brush#1 at 0x1001, font#1 at 0x1002 and brush#2 at 0x1003.
    std::uintptr_t create(const std::string& kind, std::uint32_t colour = 0) {
        const std::uintptr_t handle = nextHandle_++;
        objects_[handle] = {kind + "#" + std::to_string(++created_[kind]), colour, false};
        return handle;
    }
    void record(std::string line) { calls.push_back(std::move(line)); }
    // Calls the procedure directly, past the queue, so its calls are recorded before this returns.
    // It needs a registered class, because procedure_ is not checked here.
    std::intptr_t sendToWindow(std::uint32_t number) { return procedure_(window, number, 0, 0); }

    std::deque<message> posted_;
    bool invalid_ = false;
    // Counts peeks over the whole run, not per pass; only reset() sets it back.
    std::size_t peeks_ = 0;
    windowProcedure* procedure_ = nullptr;
    std::map<std::uintptr_t, GdiObject> objects_;
    std::map<std::string, int> created_;
    std::uintptr_t nextHandle_ = 0x1001;
    // The one selection the model keeps. SelectObject replaces it, DrawTextW writes it into its
    // line and DeleteObject checks against it.
    std::uintptr_t selectedFont_ = stockFont;

    // The designated initialisers have to follow the order in which guiProcedures declares its
    // members, and a lambda here must not capture, or it would not convert to a function pointer.
    const guiProcedures table{
        .RegisterClassExW = [](const windowClassEx* c) -> std::uint16_t {
            RecordingGui& g = self();
            // The window procedure is written as a name found by comparing addresses, since the
            // address itself may differ from run to run.
            std::string line =
                "RegisterClassExW(Size=" + std::to_string(c->Size) +
                " Style=" + std::to_string(c->Style) +
                " WndProc=" + (c->WndProc == &updaterWindowProc ? "updaterWindowProc" : "other") +
                " ClsExtra=" + std::to_string(c->ClsExtra) +
                " WndExtra=" + std::to_string(c->WndExtra) + " Instance=" + g.nameOf(c->Instance) +
                " Icon=" + hex(c->Icon) + " Cursor=" + hex(c->Cursor) +
                " Background=" + hex(c->Background) + " MenuName=" + quoted(c->MenuName) +
                " ClassName=" + quoted(c->ClassName) + " IconSmall=" + hex(c->IconSmall) + ")";
            if (g.registrationFailsWith) {
                g.lastError_ = *g.registrationFailsWith;
                g.record(line + " -> 0");
                return 0;
            }
            // Stored only on success; it is what UpdateWindow, DispatchMessageW and DestroyWindow
            // call later.
            g.procedure_ = c->WndProc;
            g.record(line + " -> atom");
            return 0xC001;
        },
        .GetSystemMetrics = [](std::int32_t index) -> std::int32_t {
            RecordingGui& g = self();
            // Only indexes 0 and 1, the screen's width and height, are modelled. Any other gives
            // -1, which shows up in the recorded line.
            const std::int32_t value = index == 0   ? g.screenWidth
                                       : index == 1 ? g.screenHeight
                                                    : -1;
            g.record("GetSystemMetrics(" + std::to_string(index) + ") -> " + std::to_string(value));
            return value;
        },
        .CreateWindowExW = [](std::uint32_t exStyle, const char16_t* className,
                              const char16_t* windowName, std::uint32_t style, std::int32_t x,
                              std::int32_t y, std::int32_t width, std::int32_t height,
                              std::uintptr_t parent, std::uintptr_t menu, std::uintptr_t instance,
                              std::uintptr_t parameter) -> std::uintptr_t {
            RecordingGui& g = self();
            std::string line = "CreateWindowExW(" + hex(exStyle) + ", " + quoted(className) + ", " +
                               quoted(windowName) + ", " + hex(style) + ", " + std::to_string(x) +
                               ", " + std::to_string(y) + ", " + std::to_string(width) + ", " +
                               std::to_string(height) + ", " + hex(parent) + ", " + hex(menu) +
                               ", " + hex(instance) + ", " + hex(parameter) + ")";
            // On failure the window stays not alive and the error code waits for GetLastError. On
            // success no message is sent to the window procedure during creation.
            if (g.creationFailsWith) {
                g.lastError_ = *g.creationFailsWith;
                g.record(line + " -> 0");
                return 0;
            }
            g.record(line + " -> window");
            g.windowAlive = true;
            g.invalid_ = (style & 0x10000000) != 0; // a visible window starts out needing a paint
            return window;
        },
        .SetWindowRgn = [](std::uintptr_t w, std::uintptr_t region,
                           std::int32_t redraw) -> std::int32_t {
            RecordingGui& g = self();
            g.record("SetWindowRgn(" + g.nameOf(w) + ", " + g.nameOf(region) + ", " +
                     std::to_string(redraw) + ")");
            return 1;
        },
        .ShowWindow = [](std::uintptr_t w, std::int32_t command) -> std::int32_t {
            RecordingGui& g = self();
            g.record("ShowWindow(" + g.nameOf(w) + ", " + std::to_string(command) + ")");
            return 0;
        },
        .UpdateWindow = [](std::uintptr_t w) -> std::int32_t {
            RecordingGui& g = self();
            g.record("UpdateWindow(" + g.nameOf(w) + ")");
            // The paint runs inside this call, so its lines follow the UpdateWindow line.
            // BeginPaint clears the flag, so a second UpdateWindow without an InvalidateRect
            // between them paints nothing.
            if (g.invalid_ && g.windowAlive)
                g.sendToWindow(wmPaintMessage);
            return 1;
        },
        .DefWindowProcW = [](std::uintptr_t w, std::uint32_t number, std::uintptr_t wParam,
                             std::intptr_t lParam) -> std::intptr_t {
            RecordingGui& g = self();
            // A result that depends on the message, such as 7015 for message 15, lets a test see
            // that the window procedure returned this value and not one of its own.
            const std::intptr_t result = 7000 + static_cast<std::intptr_t>(number);
            g.record("DefWindowProcW(" + g.nameOf(w) + ", " + std::to_string(number) + ", " +
                     std::to_string(wParam) + ", " + std::to_string(lParam) + ") -> " +
                     std::to_string(result));
            return result;
        },
        .PostQuitMessage =
            [](std::int32_t exitCode) {
                RecordingGui& g = self();
                g.record("PostQuitMessage(" + std::to_string(exitCode) + ")");
                // The exit code is kept in the recorded line only; the queued message has no
                // target and a zero WParam.
                g.post(wmQuitMessage);
            },
        .BeginPaint = [](std::uintptr_t w, paintStruct* paint) -> std::uintptr_t {
            RecordingGui& g = self();
            g.invalid_ = false; // BeginPaint validates the window whatever it returns
            const std::uintptr_t result = g.beginPaintGivesDc ? dc : 0;
            paint->DC = result;
            g.record("BeginPaint(" + g.nameOf(w) + ") -> " + g.nameOf(result));
            if (result != 0)
                g.paints.push_back({g.passes, std::nullopt, std::nullopt});
            return result;
        },
        .EndPaint = [](std::uintptr_t w, const paintStruct* paint) -> std::int32_t {
            RecordingGui& g = self();
            g.record("EndPaint(" + g.nameOf(w) + ", " + g.nameOf(paint->DC) + ")");
            return 1;
        },
        .FillRect = [](std::uintptr_t d, const rect* area, std::uintptr_t brush) -> std::int32_t {
            RecordingGui& g = self();
            g.record("FillRect(" + g.nameOf(d) + ", " + describe(*area) + ", " + g.nameOf(brush) +
                     ")");
            // The brush's colour alone marks the progress segment. With beginPaintGivesDc off
            // there may be no entry to write to, hence the check for empty paints.
            const auto found = g.objects_.find(brush);
            if (found != g.objects_.end() && found->second.colour == segmentColour &&
                !g.paints.empty())
                g.paints.back().segment = *area;
            return 1;
        },
        .FrameRect = [](std::uintptr_t d, const rect* area, std::uintptr_t brush) -> std::int32_t {
            RecordingGui& g = self();
            g.record("FrameRect(" + g.nameOf(d) + ", " + describe(*area) + ", " + g.nameOf(brush) +
                     ")");
            return 1;
        },
        .DrawTextW = [](std::uintptr_t d, const char16_t* text, std::int32_t count, rect* area,
                        std::uint32_t format) -> std::int32_t {
            RecordingGui& g = self();
            // A negative count is taken as no text, unlike the real procedure, where -1 means a
            // null-terminated string; the code under test therefore has to pass the length for its
            // text to be recorded.
            const std::u16string drawn(text, static_cast<std::size_t>(count < 0 ? 0 : count));
            g.record("DrawTextW(" + g.nameOf(d) + ", \"" + utf16ToUtf8(drawn) + "\", " +
                     std::to_string(count) + ", " + describe(*area) + ", " +
                     std::to_string(format) + ") font=" + g.nameOf(g.selectedFont_));
            const rect line = statusLine;
            if (area->Left == line.Left && area->Top == line.Top && area->Right == line.Right &&
                area->Bottom == line.Bottom && !g.paints.empty())
                g.paints.back().statusText = utf16ToUtf8(drawn);
            return 1;
        },
        .InvalidateRect = [](std::uintptr_t w, const rect* area,
                             std::int32_t erase) -> std::int32_t {
            RecordingGui& g = self();
            g.record("InvalidateRect(" + g.nameOf(w) + ", " +
                     (area == nullptr ? std::string("null") : describe(*area)) + ", " +
                     std::to_string(erase) + ")");
            // Only a flag is set, so several invalidations before the next pump lead to one paint,
            // as they do in Windows.
            if (g.windowAlive)
                g.invalid_ = true;
            return 1;
        },
        .PeekMessageW = [](message* record, std::uintptr_t w, std::uint32_t filterMin,
                           std::uint32_t filterMax, std::uint32_t remove) -> std::int32_t {
            RecordingGui& g = self();
            const std::string line = "PeekMessageW(" + g.nameOf(w) + ", " +
                                     std::to_string(filterMin) + ", " + std::to_string(filterMax) +
                                     ", " + std::to_string(remove) + ")";
            // If the window procedure handled WM_PAINT without calling BeginPaint, the message
            // would come back for ever. Peek number 100001 with the default limit fails the test
            // and returns 0, which lets the pump leave its loop.
            if (++g.peeks_ > g.peekLimit) {
                ADD_FAILURE() << "the message pump does not stop";
                return 0;
            }
            // Posted messages come before the paint, as in Windows, where WM_PAINT waits for an
            // otherwise empty queue. The filters are recorded but do not select anything, and
            // posted messages are taken only with remove equal to 1.
            if (!g.posted_.empty() && remove == 1) {
                *record = g.posted_.front();
                g.posted_.pop_front();
            } else if (g.invalid_ && g.windowAlive) {
                *record = message{};
                record->HWnd = window;
                record->Message = wmPaintMessage; // stays until BeginPaint validates the window
            } else {
                g.record(line + " -> 0");
                return 0;
            }
            g.record(line + " -> " + std::to_string(record->Message));
            return 1;
        },
        .TranslateMessage = [](const message* record) -> std::int32_t {
            RecordingGui& g = self();
            g.record("TranslateMessage(" + std::to_string(record->Message) + ")");
            return 0;
        },
        .DispatchMessageW = [](const message* record) -> std::intptr_t {
            RecordingGui& g = self();
            g.record("DispatchMessageW(" + std::to_string(record->Message) + ")");
            if (record->HWnd != window || !g.windowAlive || g.procedure_ == nullptr)
                return 0; // thread messages, WM_QUIT among them, go to no window procedure
            return g.procedure_(record->HWnd, record->Message, record->WParam, record->LParam);
        },
        .DestroyWindow = [](std::uintptr_t w) -> std::int32_t {
            RecordingGui& g = self();
            g.record("DestroyWindow(" + g.nameOf(w) + ")");
            if (!g.windowAlive)
                return 0;
            // The procedure runs while the window still counts as alive, and after the
            // DestroyWindow line, so whatever it calls is recorded behind that line. A second
            // DestroyWindow is recorded but returns 0 without a message.
            g.sendToWindow(2); // WM_DESTROY
            g.windowAlive = false;
            g.invalid_ = false;
            return 1;
        },
        .CreateRoundRectRgn = [](std::int32_t left, std::int32_t top, std::int32_t right,
                                 std::int32_t bottom, std::int32_t ellipseWidth,
                                 std::int32_t ellipseHeight) -> std::uintptr_t {
            RecordingGui& g = self();
            const std::uintptr_t region = g.create("region");
            g.record("CreateRoundRectRgn(" + std::to_string(left) + ", " + std::to_string(top) +
                     ", " + std::to_string(right) + ", " + std::to_string(bottom) + ", " +
                     std::to_string(ellipseWidth) + ", " + std::to_string(ellipseHeight) + ") -> " +
                     g.nameOf(region));
            return region;
        },
        .CreateSolidBrush = [](std::uint32_t colour) -> std::uintptr_t {
            RecordingGui& g = self();
            // The colour is kept with the object because FillRect receives only a handle and has
            // to recognise the segment's brush by it.
            const std::uintptr_t brush = g.create("brush", colour);
            g.record("CreateSolidBrush(" + hex(colour) + ") -> " + g.nameOf(brush));
            return brush;
        },
        .CreateFontW = [](std::int32_t height, std::int32_t width, std::int32_t escapement,
                          std::int32_t orientation, std::int32_t weight, std::uint32_t italic,
                          std::uint32_t underline, std::uint32_t strikeOut, std::uint32_t charSet,
                          std::uint32_t outPrecision, std::uint32_t clipPrecision,
                          std::uint32_t quality, std::uint32_t pitchAndFamily,
                          const char16_t* faceName) -> std::uintptr_t {
            RecordingGui& g = self();
            const std::uintptr_t font = g.create("font");
            g.record("CreateFontW(" + std::to_string(height) + ", " + std::to_string(width) + ", " +
                     std::to_string(escapement) + ", " + std::to_string(orientation) + ", " +
                     std::to_string(weight) + ", " + std::to_string(italic) + ", " +
                     std::to_string(underline) + ", " + std::to_string(strikeOut) + ", " +
                     std::to_string(charSet) + ", " + std::to_string(outPrecision) + ", " +
                     std::to_string(clipPrecision) + ", " + std::to_string(quality) + ", " +
                     std::to_string(pitchAndFamily) + ", " + quoted(faceName) + ") -> " +
                     g.nameOf(font));
            return font;
        },
        .SelectObject = [](std::uintptr_t d, std::uintptr_t object) -> std::uintptr_t {
            RecordingGui& g = self();
            // Handing back the previous object lets the painting code restore it; the first
            // selection after a reset returns stockFont. Whatever is passed counts as the selected
            // font, as the model has no slot for brushes.
            const std::uintptr_t previous = g.selectedFont_;
            g.selectedFont_ = object;
            g.record("SelectObject(" + g.nameOf(d) + ", " + g.nameOf(object) + ") -> " +
                     g.nameOf(previous));
            return previous;
        },
        .SetTextColor = [](std::uintptr_t d, std::uint32_t colour) -> std::uint32_t {
            RecordingGui& g = self();
            g.record("SetTextColor(" + g.nameOf(d) + ", " + hex(colour) + ")");
            return 0;
        },
        .SetBkMode = [](std::uintptr_t d, std::int32_t mode) -> std::int32_t {
            RecordingGui& g = self();
            g.record("SetBkMode(" + g.nameOf(d) + ", " + std::to_string(mode) + ")");
            return 2;
        },
        .DeleteObject = [](std::uintptr_t object) -> std::int32_t {
            RecordingGui& g = self();
            g.record("DeleteObject(" + g.nameOf(object) + ")");
            // Deleted objects stay in the map with a mark, so a second delete returns 0. The stock
            // font was not made by create(), so deleting it also returns 0.
            const auto found = g.objects_.find(object);
            if (found == g.objects_.end() || found->second.deleted)
                return 0;
            // Windows requires an object to be selected out of its DC before it is deleted, so the
            // paint has to restore the earlier font first.
            EXPECT_NE(object, g.selectedFont_) << "deleting the font still selected";
            found->second.deleted = true;
            return 1;
        },
        .GetModuleHandleW = [](const char16_t* name) -> std::uintptr_t {
            RecordingGui& g = self();
            g.record("GetModuleHandleW(" + quoted(name) + ") -> module");
            return module;
        },
        .GetLastError = []() -> std::uint32_t {
            RecordingGui& g = self();
            g.record("GetLastError() -> " + std::to_string(g.lastError_));
            return g.lastError_;
        },
    };

    // Written only by a refused registration or creation and not cleared by later successes, so
    // GetLastError keeps returning the code until reset().
    std::uint32_t lastError_ = 0;
};

} // namespace updater::testing
