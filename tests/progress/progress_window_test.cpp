#include "progress/progress_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "progress/recording_gui.h"

namespace updater::progress_window_cases {
namespace {

using testing::RecordingGui;

// Gives each test a fresh recorder and resets the shared display state on both sides of it, so
// that no text, offset or procedure from one test reaches the next.
class progressWindow : public ::testing::Test {
  protected:
    void SetUp() override { progressDisplay() = displayState{}; }
    void TearDown() override { progressDisplay() = displayState{}; }

    // Creates the window on the stand-in and forgets the calls that took.
    void createQuietly() {
        // A failed assertion here leaves only this helper; the calling test goes on after it.
        ASSERT_TRUE(createProgressWindow(gui.procedures()).has_value());
        // Creation has already painted once. Forgetting that also restarts the object numbers,
        // which is why a later paint can be compared with firstPaint and its brush#1 and font#1.
        gui.forgetCalls();
    }
    std::vector<std::string> paintOnce() {
        // Remembers where the record stands, so only the calls of this paint are returned.
        const std::size_t first = gui.calls.size();
        // 15 is the paint message; a handled paint answers 0.
        EXPECT_EQ(updaterWindowProc(RecordingGui::window, 15, 0, 0), 0);
        return gui.callsFrom(first);
    }

    RecordingGui gui;
};

// The whole picture at offset 0 with the initial status text, call by call.
const std::vector<std::string> firstPaint = {
    "BeginPaint(window) -> dc",
    "CreateSolidBrush(0x171717) -> brush#1",
    "FillRect(dc, {0, 0, 440, 190}, brush#1)",
    "DeleteObject(brush#1)",
    "CreateSolidBrush(0x2a89b8) -> brush#2",
    "FillRect(dc, {0, 0, 7, 190}, brush#2)",
    "DeleteObject(brush#2)",
    "CreateSolidBrush(0x2a89b8) -> brush#3",
    "FillRect(dc, {28, 26, 72, 70}, brush#3)",
    "DeleteObject(brush#3)",
    R"(CreateFontW(-26, 0, 0, 0, 700, 0, 0, 0, 1, 0, 0, 5, 0, "Microsoft YaHei UI") -> font#1)",
    "SelectObject(dc, font#1) -> stockFont",
    "SetTextColor(dc, 0xecf9ff)",
    "SetBkMode(dc, 1)",
    R"(DrawTextW(dc, "Z", 1, {28, 26, 72, 70}, 37) font=font#1)",
    "SelectObject(dc, stockFont) -> font#1",
    "DeleteObject(font#1)",
    R"(CreateFontW(-18, 0, 0, 0, 600, 0, 0, 0, 1, 0, 0, 5, 0, "Microsoft YaHei UI") -> font#2)",
    "SelectObject(dc, font#2) -> stockFont",
    "SetTextColor(dc, 0xeef5f8)",
    "SetBkMode(dc, 1)",
    R"(DrawTextW(dc, "渚匣", 2, {86, 24, 190, 48}, 36) font=font#2)",
    "SelectObject(dc, stockFont) -> font#2",
    "DeleteObject(font#2)",
    R"(CreateFontW(-10, 0, 0, 0, 400, 0, 0, 0, 1, 0, 0, 5, 0, "Microsoft YaHei UI") -> font#3)",
    "SelectObject(dc, font#3) -> stockFont",
    "SetTextColor(dc, 0x8f9da6)",
    "SetBkMode(dc, 1)",
    R"(DrawTextW(dc, "安全更新", 4, {86, 49, 190, 68}, 36) font=font#3)",
    "SelectObject(dc, stockFont) -> font#3",
    "DeleteObject(font#3)",
    R"(CreateFontW(-17, 0, 0, 0, 600, 0, 0, 0, 1, 0, 0, 5, 0, "Microsoft YaHei UI") -> font#4)",
    "SelectObject(dc, font#4) -> stockFont",
    "SetTextColor(dc, 0xeef5f8)",
    "SetBkMode(dc, 1)",
    R"(DrawTextW(dc, "正在更新文件", 6, {28, 88, 412, 116}, 36) font=font#4)",
    "SelectObject(dc, stockFont) -> font#4",
    "DeleteObject(font#4)",
    R"(CreateFontW(-11, 0, 0, 0, 400, 0, 0, 0, 1, 0, 0, 5, 0, "Microsoft YaHei UI") -> font#5)",
    "SelectObject(dc, font#5) -> stockFont",
    "SetTextColor(dc, 0x9ca9b1)",
    "SetBkMode(dc, 1)",
    R"(DrawTextW(dc, "正在关闭旧版本…", 8, {28, 119, 412, 142}, 36) font=font#5)",
    "SelectObject(dc, stockFont) -> font#5",
    "DeleteObject(font#5)",
    "CreateSolidBrush(0x2e3438) -> brush#4",
    "FillRect(dc, {28, 155, 412, 161}, brush#4)",
    "DeleteObject(brush#4)",
    "CreateSolidBrush(0x45a9da) -> brush#5",
    "FillRect(dc, {28, 155, 124, 161}, brush#5)",
    "DeleteObject(brush#5)",
    "CreateSolidBrush(0x28353d) -> brush#6",
    "FrameRect(dc, {0, 0, 440, 190}, brush#6)",
    "DeleteObject(brush#6)",
    "EndPaint(window, dc)",
};

// Fixes the full order of creation. The region is set before the window is shown, and the size
// comes from the screen: (1920 - 440) / 2 = 740 and (1080 - 190) / 2 = 445.
TEST_F(progressWindow, createRegistersCentresShapesShowsAndPaintsInOrder) {
    const Result<std::uintptr_t> created = createProgressWindow(gui.procedures());

    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(*created, RecordingGui::window);
    std::vector<std::string> expected = {
        "GetModuleHandleW(null) -> module",
        "RegisterClassExW(Size=80 Style=0 WndProc=updaterWindowProc ClsExtra=0 WndExtra=0 "
        "Instance=module Icon=0x0 Cursor=0x0 Background=0x0 MenuName=null "
        R"(ClassName="BrivaxonUpdaterWindow" IconSmall=0x0) -> atom)",
        "GetSystemMetrics(0) -> 1920",
        "GetSystemMetrics(1) -> 1080",
        R"(CreateWindowExW(0x8, "BrivaxonUpdaterWindow", "渚匣更新", 0x90000000, 740, 445, 440, )"
        "190, 0x0, 0x0, 0x0, 0x0) -> window",
        "CreateRoundRectRgn(0, 0, 441, 191, 24, 24) -> region#1",
        "SetWindowRgn(window, region#1, 1)",
        "ShowWindow(window, 5)",
        "UpdateWindow(window)",
    };
    // The first paint happens inside the creation, following UpdateWindow, so its calls belong to
    // the same record.
    expected.insert(expected.end(), firstPaint.begin(), firstPaint.end());
    EXPECT_EQ(gui.calls, expected);
}

// After a successful SetWindowRgn the system owns the region, and deleting it would pull it from
// under the window. Brushes and fonts stay the painter's own and have to be deleted in each paint.
TEST_F(progressWindow, regionIsLeftToTheSystemAndEveryPaintObjectIsDeleted) {
    ASSERT_TRUE(createProgressWindow(gui.procedures()).has_value());
    paintOnce();

    EXPECT_EQ(gui.undeletedObjects(), std::vector<std::string>{});
    EXPECT_EQ(std::count(gui.calls.begin(), gui.calls.end(), "DeleteObject(region#1)"), 0);
}

// On a screen smaller than the window the position turns negative and is rounded towards zero:
// (437 - 440) / 2 gives -1, where rounding down or an arithmetic shift would give -2. For 439 the
// result is 0.
TEST_F(progressWindow, windowIsCentredWithTruncatingDivision) {
    struct Case {
        std::int32_t width, height, x, y;
    };
    const Case cases[] = {
        {1920, 1080, 740, 445}, {1366, 768, 463, 289}, {440, 190, 0, 0},   {439, 189, 0, 0},
        {438, 188, -1, -1},     {437, 187, -1, -1},    {436, 186, -2, -2}, {0, 0, -220, -95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // Starts an empty record for each screen size, so the count of 1 below refers to this
        // case's window alone.
        gui.reset();
        gui.screenWidth = c.width;
        gui.screenHeight = c.height;
        ASSERT_TRUE(createProgressWindow(gui.procedures()).has_value());
        const std::string expected =
            R"(CreateWindowExW(0x8, "BrivaxonUpdaterWindow", "渚匣更新", 0x90000000, )" +
            std::to_string(c.x) + ", " + std::to_string(c.y) +
            ", 440, 190, 0x0, 0x0, 0x0, 0x0) -> window";
        EXPECT_EQ(std::count(gui.calls.begin(), gui.calls.end(), expected), 1);
    }
}

TEST_F(progressWindow, refusedRegistrationGivesItsLastErrorAndCreatesNothing) {
    // The code 0 shows that failure is recognised by the registration's result: a last error of 0
    // still gives an error and no window.
    for (const std::uint32_t code : {1410u, 8u, 0u}) {
        SCOPED_TRACE(code);
        gui.reset();
        gui.registrationFailsWith = code;

        const Result<std::uintptr_t> created = createProgressWindow(gui.procedures());

        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), Error::win32(code));
        // Module, registration, last error. The code has to be read straight after the refusal, as
        // another system call in between could replace it.
        ASSERT_EQ(gui.calls.size(), 3u);
        EXPECT_EQ(gui.calls[2], "GetLastError() -> " + std::to_string(code));
        EXPECT_FALSE(gui.windowAlive);
    }
}

TEST_F(progressWindow, refusedCreationGivesItsLastErrorWithoutRegionShowOrPaint) {
    // As with the registration, a last error of 0 still counts as a failure.
    for (const std::uint32_t code : {1406u, 0u}) {
        SCOPED_TRACE(code);
        gui.reset();
        gui.creationFailsWith = code;

        const Result<std::uintptr_t> created = createProgressWindow(gui.procedures());

        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), Error::win32(code));
        // Module, registration, two screen metrics, creation and last error. That leaves no place
        // for a region, a show or a paint after the refusal.
        ASSERT_EQ(gui.calls.size(), 6u);
        EXPECT_TRUE(gui.calls[4].starts_with("CreateWindowExW("));
        EXPECT_EQ(gui.calls[5], "GetLastError() -> " + std::to_string(code));
    }
}

// The eleven steps are six filled or framed rectangles, each with a brush of its own, and five
// texts, each with a font of its own. Each object is deleted before the next is created, and the
// old font is selected back first because a selected font must not be deleted.
TEST_F(progressWindow, paintDrawsElevenStepsAndReleasesEverything) {
    createQuietly();
    EXPECT_EQ(paintOnce(), firstPaint);
    EXPECT_EQ(gui.undeletedObjects(), std::vector<std::string>{});
}

// The segment starts at 28 + offset and is 96 wide, but its right edge stops at the track's end,
// 412. Offset 288 is the last with full width (316 to 412); at 290 the end would be 414 and is cut
// to 412, and at 355 only 383 to 412 is left.
TEST_F(progressWindow, segmentFollowsTheOffsetAndStopsAtTheTrackEnd) {
    struct Case {
        std::int32_t offset, left, right;
    };
    const Case cases[] = {
        {0, 28, 124}, {5, 33, 129}, {288, 316, 412}, {290, 318, 412}, {355, 383, 412}};
    createQuietly();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Set directly in the shared state, so the paint is tested without a timer or any waiting.
        progressDisplay().progressOffset = c.offset;
        paintOnce();
        // Stops the test here when no segment was recorded, since the next line dereferences the
        // optional.
        ASSERT_TRUE(gui.paints.back().segment.has_value());
        const rect segment = *gui.paints.back().segment;
        EXPECT_EQ(segment.Left, c.left);
        EXPECT_EQ(segment.Right, c.right);
        EXPECT_EQ(segment.Top, 155);
        EXPECT_EQ(segment.Bottom, 161);
    }
}

// DrawTextW takes its length in UTF-16 units, so neither UTF-8 bytes nor characters will do. An
// empty text is still drawn, with length 0.
TEST_F(progressWindow, statusLineCountsUtf16CodeUnits) {
    struct Case {
        std::string text;
        int count;
    };
    // In the last text "a" and "b" take one unit each and the character between them two, which
    // makes 4. The literal is split because "b" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"正在关闭旧版本…", 8},
        {"更新未完成，正在恢复旧版本…", 14},
        {"", 0},
        {"a\xF0\x9D\x84\x9E"
         "b",
         4}, // U+1D11E takes a surrogate pair
    };
    createQuietly();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        progressDisplay().statusText = c.text;
        const std::vector<std::string> calls = paintOnce();
        // Ends before the font's name, so the match rests on text, count, rectangle and flags
        // alone.
        const std::string expected = "DrawTextW(dc, \"" + c.text + "\", " +
                                     std::to_string(c.count) + ", {28, 119, 412, 142}, 36)";
        EXPECT_EQ(
            std::count_if(calls.begin(), calls.end(),
                          [&](const std::string& call) { return call.starts_with(expected); }),
            1);
    }
}

TEST_F(progressWindow, statusTextWiderThanItsLineIsPassedWhole) {
    createQuietly();
    const std::string longText(300, 'x');
    progressDisplay().statusText = longText;
    paintOnce();
    // One line, no ellipsis, no word break: the system clips at the rectangle's right edge.
    EXPECT_EQ(gui.paints.back().statusText, longText);
}

// Each of the application's texts reaches its own call, in place of the built-in text and
// nowhere else: every other call of the creation and its first paint stays as it was.
TEST_F(progressWindow, eachApplicationTextReplacesItsBuiltInTextInItsOwnCall) {
    struct Case {
        // A pointer to the member under test, so that one loop can set a different field in each
        // case.
        std::string windowTexts::*field;
        std::string text;
        std::string builtInCall; // the call the built-in window makes
        std::string call;        // the call with the application's text
    };
    // The title is an argument in the middle of the creation call, so the unchanged parts before
    // and after it are kept apart and joined around each title.
    const std::string create = R"(CreateWindowExW(0x8, "BrivaxonUpdaterWindow", )";
    const std::string createRest =
        ", 0x90000000, 740, 445, 440, 190, 0x0, 0x0, 0x0, 0x0) -> window";
    const Case cases[] = {
        {&windowTexts::title, "Acme Notes Updater", create + R"("渚匣更新")" + createRest,
         create + R"("Acme Notes Updater")" + createRest},
        {&windowTexts::monogram, "AN", R"(DrawTextW(dc, "Z", 1, {28, 26, 72, 70}, 37) font=font#1)",
         R"(DrawTextW(dc, "AN", 2, {28, 26, 72, 70}, 37) font=font#1)"},
        {&windowTexts::productName, "Acme Notes",
         R"(DrawTextW(dc, "渚匣", 2, {86, 24, 190, 48}, 36) font=font#2)",
         R"(DrawTextW(dc, "Acme Notes", 10, {86, 24, 190, 48}, 36) font=font#2)"},
        {&windowTexts::subtitle, "Σύνοψη",
         R"(DrawTextW(dc, "安全更新", 4, {86, 49, 190, 68}, 36) font=font#3)",
         R"(DrawTextW(dc, "Σύνοψη", 6, {86, 49, 190, 68}, 36) font=font#3)"},
        {&windowTexts::heading, "Обновление файлов",
         R"(DrawTextW(dc, "正在更新文件", 6, {28, 88, 412, 116}, 36) font=font#4)",
         R"(DrawTextW(dc, "Обновление файлов", 17, {28, 88, 412, 116}, 36) font=font#4)"},
        // The first status text the window shows is the closing text.
        {&windowTexts::closing, "Closing Acme Notes…",
         R"(DrawTextW(dc, "正在关闭旧版本…", 8, {28, 119, 412, 142}, 36) font=font#5)",
         R"(DrawTextW(dc, "Closing Acme Notes…", 19, {28, 119, 412, 142}, 36) font=font#5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        gui.reset();
        // Only the field under test is set. The others stay empty and keep their built-in texts.
        windowTexts given;
        given.*c.field = c.text;
        const displayTexts texts = displayTextsFor(given);
        // The status line is painted from the shared state, so the closing text has to be there
        // before the creation does its first paint.
        progressDisplay().statusText = texts.closing;

        ASSERT_TRUE(createProgressWindow(gui.procedures(), texts).has_value());
        const std::vector<std::string> branded = gui.calls;
        // Restarts the record and the object numbers, without which the two runs could not be
        // compared call by call.
        gui.reset();
        // Puts the built-in closing text back, as the shared state still holds the one from the
        // first run.
        progressDisplay().statusText = displayTexts{}.closing;
        ASSERT_TRUE(createProgressWindow(gui.procedures()).has_value());
        const std::vector<std::string> builtIn = gui.calls;

        ASSERT_EQ(branded.size(), builtIn.size());
        std::vector<std::string> expected = builtIn;
        const auto replaced = std::find(expected.begin(), expected.end(), c.builtInCall);
        // Guards the assignment below, and also catches a table entry whose built-in call no
        // longer matches what the window does.
        ASSERT_NE(replaced, expected.end());
        *replaced = c.call;
        // Compares the whole record, so a text that also turned up in a second call would fail
        // here.
        EXPECT_EQ(branded, expected);
    }
}

TEST_F(progressWindow, givenTextsTakeThePlaceOfEachBuiltInTextAndEmptyOnesKeepIt) {
    const displayTexts builtIn;
    const displayTexts none = displayTextsFor(windowTexts{});
    const std::string displayTexts::*fields[] = {
        &displayTexts::title,    &displayTexts::monogram, &displayTexts::productName,
        &displayTexts::subtitle, &displayTexts::heading,  &displayTexts::closing,
        &displayTexts::updating, &displayTexts::starting, &displayTexts::rollback,
    };
    for (const auto field : fields)
        EXPECT_EQ(none.*field, builtIn.*field);
    EXPECT_EQ(builtIn.closing, closingText);
    EXPECT_EQ(builtIn.rollback, rollbackText);

    const displayTexts all = displayTextsFor(windowTexts{
        .title = "t",
        .monogram = "m",
        .productName = "p",
        .subtitle = "s",
        .heading = "h",
        .closing = "c",
        .updating = "u",
        .starting = "b",
        .rollback = "r",
        .sessionEnd = "e",
    });
    const std::string expected[] = {"t", "m", "p", "s", "h", "c", "u", "b", "r"};
    for (std::size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ(all.*fields[i], expected[i]) << i;
}

// Replacement goes by code point, one blank for each control character, and runs are not merged: a
// carriage return and a line feed give two blanks.
TEST_F(progressWindow, controlCharactersInAGivenTextBecomeOneBlankEach) {
    struct Case {
        std::string given, shown;
    };
    // The bytes C2 85 are one control character and become one blank. In C3 85, the letter Å, the
    // same second byte stays, so a replacement working byte by byte would damage it.
    const Case cases[] = {
        {"Acme\r\nNotes", "Acme  Notes"},
        {"a\tb", "a b"},
        {"\x01\x1f\x7f", "   "},
        {"x\xC2\x85y\xC2\x9F", "x y "},                           // NEL and APC: C1 controls
        {"\xC2\xA0\xC2\xA9\xC3\x85", "\xC2\xA0\xC2\xA9\xC3\x85"}, // NBSP, ©, Å stay
        {"Обновление…", "Обновление…"},
        {" ", " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        windowTexts given;
        // Two fields get the same text, to show that the cleaning is not limited to the title.
        given.title = c.given;
        given.rollback = c.given;
        const displayTexts texts = displayTextsFor(given);
        EXPECT_EQ(texts.title, c.shown);
        EXPECT_EQ(texts.rollback, c.shown);
    }
}

// The sender uses the built-in constants and knows nothing of the application's texts; the
// exchange happens when the text is shown. A text that matches no constant, the empty one
// included, passes through unchanged.
TEST_F(progressWindow, theUpdatesStatusTextsAreShownAsTheWindowsOwn) {
    windowTexts given;
    given.closing = "Closing";
    given.updating = "Updating";
    given.starting = "Starting";
    given.rollback = "Restoring";
    const displayTexts texts = displayTextsFor(given);
    struct Case {
        std::string_view sent, shown;
    };
    const Case cases[] = {
        {closingText, "Closing"},    {updatingText, "Updating"},         {startingText, "Starting"},
        {rollbackText, "Restoring"}, {"anything else", "anything else"}, {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(shownStatusText(texts, c.sent), c.shown);
        // With the default texts the exchange changes nothing, whatever is sent.
        EXPECT_EQ(shownStatusText(displayTexts{}, c.sent), c.sent);
    }
}

// Without a device context there is nothing to draw on and no paint to close, so the failed
// BeginPaint must be the only call.
TEST_F(progressWindow, paintWithoutDeviceContextDrawsNothingAndDoesNotEndPaint) {
    createQuietly();
    gui.beginPaintGivesDc = false;
    EXPECT_EQ(paintOnce(), std::vector<std::string>{"BeginPaint(window) -> 0"});
}

TEST_F(progressWindow, windowProcedureAnswersByTheMessageTable) {
    createQuietly();
    struct Case {
        std::uint32_t message;
        std::intptr_t result;
        std::vector<std::string> calls;
    };
    // Message 2 posts the quit message. 16, 20 and 132 get fixed answers without any call, so the
    // system's default handling does not see them. The rest, among them 133 right beside 132, are
    // handed on.
    const Case cases[] = {
        {2, 0, {"PostQuitMessage(0)"}},
        {16, 0, {}},
        {20, 1, {}},
        {132, 2, {}},
        {1, 7001, {"DefWindowProcW(window, 1, 11, -12) -> 7001"}},
        {0x84 + 1, 7133, {"DefWindowProcW(window, 133, 11, -12) -> 7133"}},
        {0xA1, 7161, {"DefWindowProcW(window, 161, 11, -12) -> 7161"}},
        {0x112, 7274, {"DefWindowProcW(window, 274, 11, -12) -> 7274"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::size_t first = gui.calls.size();
        // The parameters 11 and -12 must arrive unchanged in the default procedure, and its
        // answer, here 7000 plus the message number, must come back as the result.
        EXPECT_EQ(updaterWindowProc(RecordingGui::window, c.message, 11, -12), c.result);
        EXPECT_EQ(gui.callsFrom(first), c.calls);
    }
}

TEST_F(progressWindow, paintMessagePaintsAndAnswersZero) {
    createQuietly();
    progressDisplay().statusText = "正在启动新版本…";
    progressDisplay().progressOffset = 100;
    const std::vector<std::string> calls = paintOnce();
    // front() and back() may not be called on an empty vector, so the test stops here if nothing
    // was drawn.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "BeginPaint(window) -> dc");
    EXPECT_EQ(calls.back(), "EndPaint(window, dc)");
    // Just this paint is counted, as the one made during creation was forgotten by createQuietly.
    ASSERT_EQ(gui.paints.size(), 1u);
    EXPECT_EQ(gui.paints[0].statusText, "正在启动新版本…");
    // Track start 28 plus offset 100.
    EXPECT_EQ(gui.paints[0].segment->Left, 128);
}

} // namespace
} // namespace updater::progress_window_cases
