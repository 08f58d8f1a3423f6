// The progress window on the real platform: Wine with an X display, the real user32 and gdi32
// bound by name. The picture is read back from the screen itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/gui_win32.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "progress/progress_window.h"
#include "progress/run_with_progress.h"
#include "support/win_screen.h"

namespace updater::progress_window_win_cases {
namespace {

using testing::closeTo;
using testing::Rgb;
using testing::ScreenCapture;
using testing::ScreenLock;

constexpr Rgb background = testing::windowColours::background;
constexpr Rgb accent = testing::windowColours::accent;
constexpr Rgb frame = testing::windowColours::frame;
constexpr Rgb track = testing::windowColours::track;
constexpr Rgb segment = testing::windowColours::segment;
constexpr Rgb title = testing::windowColours::title;
constexpr Rgb subtitle = testing::windowColours::subtitle;
constexpr Rgb statusColour = testing::windowColours::status;

// Dispatches everything pending for about `milliseconds`, as the progress loop would.
void pump(int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        ::Sleep(10);
    }
}

RECT windowRect(std::uintptr_t window) {
    RECT area{};
    ::GetWindowRect(reinterpret_cast<HWND>(window), &area);
    return area;
}

ScreenCapture captureWindow(std::uintptr_t window) {
    const RECT area = windowRect(window);
    return ScreenCapture(area.left, area.top, area.right - area.left, area.bottom - area.top);
}

// Moves a window to the screen's top-left area, away from the centre where other programs'
// progress windows (end-to-end runs) appear, so the screen there shows only this one.
void moveAside(std::uintptr_t window) {
    ::SetWindowPos(reinterpret_cast<HWND>(window), HWND_TOPMOST, 16, 16, 0, 0,
                   SWP_NOSIZE | SWP_NOACTIVATE);
}

class realProgressWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(screen.held());
        progressDisplay() = displayState{};
        const Result<std::uintptr_t> created = createProgressWindow(systemGuiProcedures());
        ASSERT_TRUE(created.has_value()) << created.error().win32Code();
        window = *created;
        pump(150); // let the display server map and show the window
    }
    void TearDown() override {
        if (window != 0)
            ::DestroyWindow(reinterpret_cast<HWND>(window));
    }

    ScreenLock screen;
    std::uintptr_t window = 0;
};

TEST_F(realProgressWindow, isCentredTopmostPopupOfTheFixedSize) {
    const RECT area = windowRect(window);
    const int screenWidth = ::GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = ::GetSystemMetrics(SM_CYSCREEN);
    EXPECT_EQ(area.left, (screenWidth - 440) / 2);
    EXPECT_EQ(area.top, (screenHeight - 190) / 2);
    EXPECT_EQ(area.right - area.left, 440);
    EXPECT_EQ(area.bottom - area.top, 190);
    const HWND handle = reinterpret_cast<HWND>(window);
    EXPECT_TRUE(::IsWindowVisible(handle));
    EXPECT_EQ(::GetWindowLongPtrW(handle, GWL_EXSTYLE) & WS_EX_TOPMOST, WS_EX_TOPMOST);
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongPtrW(handle, GWL_STYLE)) & (WS_POPUP | WS_CAPTION),
              static_cast<DWORD>(WS_POPUP));
    wchar_t caption[32] = {};
    ::GetWindowTextW(handle, caption, 32);
    EXPECT_EQ(std::wstring(caption), L"渚匣更新");
    wchar_t className[64] = {};
    ::GetClassNameW(handle, className, 64);
    EXPECT_EQ(std::wstring(className), L"BrivaxonUpdaterWindow");
}

TEST_F(realProgressWindow, screenShowsTheDesignAtKnownPoints) {
    moveAside(window);
    pump(50);
    const ScreenCapture shot = captureWindow(window);
    ASSERT_TRUE(shot.ok());
    shot.save(std::string(UPDATER_BUILD_DIR) + "/progress-window.bmp");

    struct Probe {
        const char* what;
        int x, y;
        Rgb colour;
    };
    const Probe probes[] = {
        {"background below the track", 220, 175, background},
        {"background right of the monogram", 80, 80, background},
        {"accent stripe", 3, 100, accent},
        {"monogram square corner", 30, 28, accent},
        {"monogram square corner opposite", 70, 68, accent},
        {"progress track", 300, 158, track},
        {"progress segment at offset 0", 76, 158, segment},
        {"segment's last column", 123, 157, segment},
        {"track right after the segment", 124, 157, track},
        {"frame, top edge", 220, 0, frame},
        {"frame, bottom edge", 220, 189, frame},
        {"frame, left edge over the stripe", 0, 100, frame},
        {"frame, right edge", 439, 100, frame},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.what);
        EXPECT_EQ(shot.at(probe.x, probe.y), probe.colour);
    }
    // The rounded region cuts the corners: the frame does not reach them.
    EXPECT_NE(shot.at(0, 0), frame);
    EXPECT_NE(shot.at(439, 189), frame);
}

TEST_F(realProgressWindow, textsAreDrawnAsGlyphsInTheirColours) {
    moveAside(window);
    pump(50);
    const ScreenCapture shot = captureWindow(window);
    ASSERT_TRUE(shot.ok());
    struct TextArea {
        const char* what;
        RECT area;
        Rgb colour;
        int minimumPixels;
    };
    const TextArea areas[] = {
        {"monogram", {28, 26, 72, 70}, {255, 249, 236}, 20},
        {"product name", {86, 24, 190, 48}, title, 20},
        {"subtitle", {86, 49, 190, 68}, subtitle, 8},
        {"heading", {28, 88, 412, 116}, title, 40},
        {"status line", {28, 119, 412, 142}, statusColour, 20},
    };
    for (const TextArea& text : areas) {
        SCOPED_TRACE(text.what);
        EXPECT_GE(shot.count(text.area, text.colour, 24), text.minimumPixels);
    }
    // The heading's six characters spread over about six times the font's size; a missing font
    // would draw boxes or nothing at all.
    const int headingEnd = shot.lastColumnDifferingFrom({28, 88, 412, 116}, background);
    EXPECT_GT(headingEnd, 28 + 5 * 17);
    EXPECT_LT(headingEnd, 28 + 7 * 17 + 8);
}

TEST_F(realProgressWindow, closeMessageLeavesItOpen) {
    const HWND handle = reinterpret_cast<HWND>(window);
    EXPECT_EQ(::SendMessageW(handle, WM_CLOSE, 0, 0), 0);
    pump(50);
    EXPECT_TRUE(::IsWindow(handle));
    EXPECT_TRUE(::IsWindowVisible(handle));
}

TEST_F(realProgressWindow, everyPointCountsAsCaption) {
    const RECT area = windowRect(window);
    const HWND handle = reinterpret_cast<HWND>(window);
    for (const POINT p : {POINT{100, 100}, POINT{3, 3}, POINT{50, 48}, POINT{300, 158}}) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        const LPARAM at = MAKELPARAM(area.left + p.x, area.top + p.y);
        EXPECT_EQ(::SendMessageW(handle, WM_NCHITTEST, 0, at), HTCAPTION);
    }
}

TEST_F(realProgressWindow, draggingTheHeadingMovesTheWindow) {
    moveAside(window);
    pump(50);
    const RECT before = windowRect(window);
    const int screenWidth = ::GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = ::GetSystemMetrics(SM_CYSCREEN);
    // Normalised absolute coordinates that map back to exactly this pixel.
    const auto absolute = [&](int x, int y) {
        INPUT input{};
        input.type = INPUT_MOUSE;
        input.mi.dx = static_cast<LONG>((x * 65536 + screenWidth - 1) / screenWidth);
        input.mi.dy = static_cast<LONG>((y * 65536 + screenHeight - 1) / screenHeight);
        input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
        return input;
    };
    const int startX = before.left + 100; // on the heading's text
    const int startY = before.top + 100;
    std::atomic<bool> done = false;
    std::thread mouse([&] {
        INPUT move = absolute(startX, startY);
        ::SendInput(1, &move, sizeof(INPUT));
        ::Sleep(50);
        INPUT press{};
        press.type = INPUT_MOUSE;
        press.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
        ::SendInput(1, &press, sizeof(INPUT));
        ::Sleep(50);
        for (int step = 1; step <= 6; ++step) {
            INPUT drag = absolute(startX + 10 * step, startY + 7 * step);
            ::SendInput(1, &drag, sizeof(INPUT));
            ::Sleep(30);
        }
        INPUT release{};
        release.type = INPUT_MOUSE;
        release.mi.dwFlags = MOUSEEVENTF_LEFTUP;
        ::SendInput(1, &release, sizeof(INPUT));
        ::Sleep(50);
        done = true;
    });
    // The move loop runs inside DispatchMessageW on this thread until the button is released.
    for (int waited = 0; waited < 3000 && !done; waited += 10)
        pump(10);
    mouse.join();
    pump(100);

    const RECT after = windowRect(window);
    EXPECT_EQ(after.left - before.left, 60);
    EXPECT_EQ(after.top - before.top, 42);
    EXPECT_EQ(after.right - after.left, 440);
}

// One window made with `texts`, pictured away from the centre, then destroyed with its class, so
// the next one can be made in the same process.
ScreenCapture pictureOf(const displayTexts& texts, const char* savedAs = nullptr) {
    progressDisplay() = displayState{};
    progressDisplay().statusText = texts.closing;
    const Result<std::uintptr_t> created = createProgressWindow(systemGuiProcedures(), texts);
    EXPECT_TRUE(created.has_value()) << created.error().win32Code();
    if (!created)
        return ScreenCapture(0, 0, 0, 0);
    moveAside(*created);
    pump(200);
    ScreenCapture shot = captureWindow(*created);
    if (savedAs != nullptr)
        shot.save(std::string(UPDATER_BUILD_DIR) + "/" + savedAs);
    ::DestroyWindow(reinterpret_cast<HWND>(*created));
    pump(50);
    ::UnregisterClassW(L"BrivaxonUpdaterWindow", ::GetModuleHandleW(nullptr));
    return shot;
}

// Pixels of `area` that differ between the two pictures.
int differingPixels(const ScreenCapture& a, const ScreenCapture& b, RECT area) {
    int differing = 0;
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x)
            differing += a.at(x, y) == b.at(x, y) ? 0 : 1;
    return differing;
}

constexpr RECT monogramArea{28, 26, 72, 70};
constexpr RECT productNameArea{86, 24, 190, 48};
constexpr RECT subtitleArea{86, 49, 190, 68};
constexpr RECT headingArea{28, 88, 412, 116};
constexpr RECT statusArea{28, 119, 412, 142};

bool inside(RECT area, int x, int y) {
    return x >= area.left && x < area.right && y >= area.top && y < area.bottom;
}

// The application's texts change the picture inside their rectangles and nowhere else, in Latin
// and in other scripts the font covers (Cyrillic, Greek); the Latin one is the documentation's
// picture of a branded window.
TEST(realBrandedWindow, differsFromTheBuiltInOneOnlyInsideTheTextRectangles) {
    const ScreenLock screen;
    ASSERT_TRUE(screen.held());
    const displayTexts builtIn;
    const ScreenCapture plain = pictureOf(builtIn);
    ASSERT_TRUE(plain.ok());

    struct Case {
        const char* what;
        windowTexts given;
        const char* savedAs;
    };
    windowTexts latin;
    latin.title = "Acme Notes Update";
    latin.monogram = "AN";
    latin.productName = "Acme Notes";
    latin.subtitle = "Safe update";
    latin.heading = "Updating your files";
    latin.closing = "Closing Acme Notes…";
    windowTexts cyrillicAndGreek;
    cyrillicAndGreek.monogram = "ΑΣ";
    cyrillicAndGreek.productName = "Заметки";
    cyrillicAndGreek.subtitle = "Ασφαλής ενημέρωση";
    cyrillicAndGreek.heading = "Обновление файлов";
    cyrillicAndGreek.closing = "Закрываем Заметки…";
    const Case cases[] = {
        {"Latin", latin, "progress-window-branded.bmp"},
        {"Cyrillic and Greek", cyrillicAndGreek, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScreenCapture branded = pictureOf(displayTextsFor(c.given), c.savedAs);
        ASSERT_TRUE(branded.ok());

        const RECT texts[] = {monogramArea, productNameArea, subtitleArea, headingArea, statusArea};
        for (const RECT& area : texts) {
            SCOPED_TRACE(::testing::Message() << area.left << "," << area.top);
            EXPECT_GT(differingPixels(plain, branded, area), 10);
        }
        int differingOutside = 0;
        for (int y = 0; y < 190; ++y)
            for (int x = 0; x < 440; ++x)
                if (std::none_of(std::begin(texts), std::end(texts),
                                 [&](const RECT& area) { return inside(area, x, y); }))
                    differingOutside += plain.at(x, y) == branded.at(x, y) ? 0 : 1;
        EXPECT_EQ(differingOutside, 0);
        // Drawn as glyphs in the texts' own colours, not as boxes or nothing.
        EXPECT_GE(branded.count(headingArea, title, 24), 40);
        EXPECT_GE(branded.count(productNameArea, title, 24), 20);
        EXPECT_GE(branded.count(subtitleArea, subtitle, 24), 8);
        EXPECT_GE(branded.count(statusArea, statusColour, 24), 20);
    }
}

// A text wider than its rectangle is cut at the rectangle's edge: not a pixel beyond it, however
// long the text, and the line is drawn up to that edge.
TEST(realBrandedWindow, anOverLongTextIsCutAtItsRectangle) {
    const ScreenLock screen;
    ASSERT_TRUE(screen.held());
    const std::string longText(200, 'W');
    windowTexts overLong;
    overLong.monogram = "WWWWWW";
    overLong.productName = longText;
    overLong.heading = longText;
    overLong.closing = longText;
    const ScreenCapture shot = pictureOf(displayTextsFor(overLong));
    ASSERT_TRUE(shot.ok());

    struct Band {
        const char* what;
        RECT drawn;  // where the text may show
        RECT beyond; // where it must not: from the rectangle's edge to the frame
    };
    const Band bands[] = {
        {"product name", productNameArea, {190, 24, 439, 48}},
        {"heading", headingArea, {412, 88, 439, 116}},
        {"status line", statusArea, {412, 119, 439, 142}},
        {"monogram, right", monogramArea, {72, 26, 86, 70}},
        {"monogram, left", monogramArea, {7, 26, 28, 70}},
    };
    for (const Band& band : bands) {
        SCOPED_TRACE(band.what);
        EXPECT_EQ(shot.lastColumnDifferingFrom(band.beyond, background), -1);
        // The text runs to the edge of its rectangle.
        EXPECT_GE(
            shot.lastColumnDifferingFrom(band.drawn, band.what[0] == 'm' ? accent : background),
            band.drawn.right - 12);
    }
}

// The caption is the application's title, for tools that find the window by it.
TEST(realBrandedWindow, theCaptionIsTheGivenTitle) {
    const ScreenLock screen;
    ASSERT_TRUE(screen.held());
    windowTexts given;
    given.title = "Acme Notes\tUpdate"; // the tab is shown as a blank
    const displayTexts texts = displayTextsFor(given);
    const Result<std::uintptr_t> created = createProgressWindow(systemGuiProcedures(), texts);
    ASSERT_TRUE(created.has_value()) << created.error().win32Code();
    const HWND handle = reinterpret_cast<HWND>(*created);
    EXPECT_EQ(::FindWindowW(nullptr, L"Acme Notes Update"), handle);
    wchar_t caption[64] = {};
    ::GetWindowTextW(handle, caption, 64);
    EXPECT_EQ(std::wstring(caption), L"Acme Notes Update");
    ::DestroyWindow(handle);
    ::UnregisterClassW(L"BrivaxonUpdaterWindow", ::GetModuleHandleW(nullptr));
}

TEST(realProgressLoop, showsTheTextsAndKeepsAnimatingUntilTheResultThenDestroysTheWindow) {
    const ScreenLock screen;
    ASSERT_TRUE(screen.held());
    progressDisplay() = displayState{};
    std::uintptr_t seenWindow = 0;
    std::vector<int> statusEnds;
    std::vector<int> segmentStarts;
    const auto look = [&] {
        const ScreenCapture shot = captureWindow(seenWindow);
        ASSERT_TRUE(shot.ok());
        statusEnds.push_back(shot.lastColumnDifferingFrom({28, 119, 412, 142}, background));
        int firstSegmentColumn = -1;
        for (int x = 28; x < 412 && firstSegmentColumn < 0; ++x)
            if (shot.at(x, 158) == segment)
                firstSegmentColumn = x;
        segmentStarts.push_back(firstSegmentColumn);
    };
    const UpdateRunner update = [&](options, const ProgressCallback& progress) -> Status {
        // The worker starts before the window is made (its wait for the application must not
        // wait for the window): the window comes within a few seconds at most.
        for (int attempt = 0; attempt < 250 && seenWindow == 0; ++attempt) {
            seenWindow =
                reinterpret_cast<std::uintptr_t>(::FindWindowW(L"BrivaxonUpdaterWindow", nullptr));
            if (seenWindow == 0)
                ::Sleep(20);
        }
        if (seenWindow == 0)
            return fail("no window");
        moveAside(seenWindow); // handled by the loop's thread, which keeps pumping
        ::Sleep(200);
        look();
        progress("更新未完成，正在恢复旧版本…");
        ::Sleep(200);
        look();
        return fail("copy failed");
    };

    const Status result = runWithProgress(
        options{}, update, systemGuiProcedures(),
        [](std::chrono::milliseconds pause) { ::Sleep(static_cast<DWORD>(pause.count())); });

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::message("copy failed"));
    ASSERT_NE(seenWindow, 0u);
    EXPECT_FALSE(::IsWindow(reinterpret_cast<HWND>(seenWindow)));
    ASSERT_EQ(statusEnds.size(), 2u);
    // Eight characters of the first text, fourteen of the rollback text at 11 pixels each.
    EXPECT_GT(statusEnds[0], 28 + 6 * 11);
    EXPECT_GT(statusEnds[1], statusEnds[0] + 4 * 11);
    // The segment moved between the two looks: some ten passes apart.
    ASSERT_EQ(segmentStarts.size(), 2u);
    EXPECT_GT(segmentStarts[0], 28);
    EXPECT_NE(segmentStarts[1], segmentStarts[0]);
}

TEST(realProgressLoop, goesOnWithoutAWindowWhenTheClassIsAlreadyRegistered) {
    const ScreenLock screen;
    ASSERT_TRUE(screen.held());
    // Registering the class a second time in one process is refused: a real way to make the
    // window unavailable.
    const Result<std::uintptr_t> first = createProgressWindow(systemGuiProcedures());
    ASSERT_TRUE(first.has_value());
    const Result<std::uintptr_t> second = createProgressWindow(systemGuiProcedures());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), Error::win32(ERROR_CLASS_ALREADY_EXISTS));

    std::thread::id ranOn;
    int texts = 0;
    const UpdateRunner update = [&](options plan, const ProgressCallback& progress) -> Status {
        ranOn = std::this_thread::get_id();
        EXPECT_EQ(plan.version, "3.0.1");
        progress("正在关闭旧版本…");
        ++texts;
        return {};
    };
    options plan;
    plan.version = "3.0.1";
    int sleeps = 0;

    const Status result = runWithProgress(plan, update, systemGuiProcedures(),
                                          [&](std::chrono::milliseconds) { ++sleeps; });

    EXPECT_TRUE(result.has_value());
    // On the worker, which had begun before the window was tried.
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(texts, 1);
    EXPECT_EQ(sleeps, 0);
    ::DestroyWindow(reinterpret_cast<HWND>(*first));
}

TEST(boundProcedure, missingExportOrLibraryFailsLikeTheProcedureWithItsError) {
    platform::Procedure<decltype(::RegisterClassExW)> missingExport{L"user32.dll",
                                                                    "RegisterClassExQ"};
    platform::Procedure<decltype(::PostQuitMessage)> missingLibrary{L"no-such-library.dll",
                                                                    "PostQuitMessage"};
    WNDCLASSEXW unused{};

    ::SetLastError(0);
    EXPECT_EQ(platform::callBound(missingExport, ATOM{0}, &unused), 0);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    ::SetLastError(0);
    platform::callBound(missingLibrary, 0);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

} // namespace
} // namespace updater::progress_window_win_cases
