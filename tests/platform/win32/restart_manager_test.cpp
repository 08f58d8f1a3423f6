// Naming the programs that hold a directory's files. Wine's Restart Manager knows of no holder
// (docs/wine.md), so the session's logic runs against stand-in procedures here; the real library
// is only called to see that the look-up goes through it without an error.
#include "platform/win32/restart_manager_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32/wide.h"
#include "support/win_test_support.h"

namespace updater::testing::restart_manager_cases {
namespace {

// What the stand-in session does and saw; one test at a time uses it.
struct FakeSession {
    DWORD startResult = ERROR_SUCCESS;
    DWORD registerResult = ERROR_SUCCESS;
    std::vector<DWORD> listResults; // one per RmGetList call; ERROR_SUCCESS once used up
    // Process id and application name of each holder. The size also drives the list call: it is
    // reported as the needed count and decides whether the caller's room is enough.
    std::vector<std::pair<DWORD, std::wstring>> holders;
    std::vector<std::string> calls;
    std::vector<std::wstring> registered;
    std::size_t listCalls = 0;
};
FakeSession* session = nullptr;

// Shows up in the recorded calls ("register 77", "end 77"), which proves that the handle from the
// start is the one passed on to the later steps.
constexpr DWORD sessionHandle = 77;

const platform::restartManagerProcedures fakeProcedures{
    .RmStartSession = [](DWORD* handle, DWORD flags, WCHAR* key) -> DWORD {
        session->calls.push_back("start " + std::to_string(flags));
        // Writes to the caller's key buffer, so the code under test has to pass a real one.
        key[0] = L'k';
        *handle = sessionHandle;
        return session->startResult;
    },
    .RmRegisterResources = [](DWORD handle, UINT fileCount, LPCWSTR* files, UINT applications,
                              RM_UNIQUE_PROCESS*, UINT services, LPCWSTR*) -> DWORD {
        session->calls.push_back("register " + std::to_string(handle) + " " +
                                 std::to_string(fileCount) + " " + std::to_string(applications) +
                                 " " + std::to_string(services));
        // Copies the strings, since the array and its pointers belong to the caller and need not
        // outlive the call.
        session->registered.assign(files, files + fileCount);
        return session->registerResult;
    },
    .RmGetList = [](DWORD handle, UINT* needed, UINT* count, RM_PROCESS_INFO* processes,
                    DWORD* reasons) -> DWORD {
        // Recorded before the count is overwritten below, so "room" is what the caller offered.
        session->calls.push_back("list " + std::to_string(handle) + " room " +
                                 std::to_string(*count));
        // Takes the scripted result for this call. After the script's end the answer depends on
        // the room alone.
        const DWORD result = session->listCalls < session->listResults.size()
                                 ? session->listResults[session->listCalls]
                                 : ERROR_SUCCESS;
        ++session->listCalls;
        *reasons = 0;
        *needed = static_cast<UINT>(session->holders.size());
        // A plain error leaves the count and the process array untouched.
        if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA)
            return result;
        // Either the script or a real shortage asks for more room. With two holders and room 0 the
        // caller learns that 2 are needed; called again with room 2, it gets both.
        if (result == ERROR_MORE_DATA || *count < session->holders.size())
            return ERROR_MORE_DATA;
        *count = static_cast<UINT>(session->holders.size());
        for (std::size_t i = 0; i < session->holders.size(); ++i) {
            // Zeroed first: the name array has one element more than the copy's limit, so the last
            // one stays zero and ends even a name cut at the limit.
            processes[i] = RM_PROCESS_INFO{};
            processes[i].Process.dwProcessId = session->holders[i].first;
            std::wcsncpy(processes[i].strAppName, session->holders[i].second.c_str(),
                         CCH_RM_MAX_APP_NAME);
        }
        return ERROR_SUCCESS;
    },
    .RmEndSession = [](DWORD handle) -> DWORD {
        session->calls.push_back("end " + std::to_string(handle));
        return ERROR_SUCCESS;
    },
};

class restartManager : public ::testing::Test {
  protected:
    void SetUp() override { session = &fake; }
    void TearDown() override { session = nullptr; }
    FakeSession fake;
    const std::vector<std::wstring> files{LR"(C:\Apps\Notes\Notes.exe)",
                                          LR"(C:\Apps\Notes\lib\core.dll)"};
};

TEST_F(restartManager, namesEveryHolderAndEndsTheSession) {
    // The second name is not ASCII, so the result also shows the wide name arriving as UTF-8.
    fake.holders = {{123, L"Notes.exe"}, {456, L"Обозреватель"}};

    const Result<std::vector<std::string>> named = platform::programsHolding(fakeProcedures, files);

    ASSERT_TRUE(named.has_value()) << named.error().win32Code();
    EXPECT_EQ(*named,
              (std::vector<std::string>{"process 123 (Notes.exe)", "process 456 (Обозреватель)"}));
    // Both paths reach the registration unchanged and in the order given.
    EXPECT_EQ(fake.registered, files);
    // Asked for the size first, then with room for both; detection only, nothing else is called.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"start 0", "register 77 2 0 0",
                                                    "list 77 room 0", "list 77 room 2", "end 77"}));
}

// Fails the start, the registration and the list in turn. In each case the failing call's own code
// must come back, and the session is ended exactly when the start succeeded.
TEST_F(restartManager, aFailingStepGivesItsCodeAndAStartedSessionIsAlwaysEnded) {
    struct Case {
        const char* what;
        DWORD start, registration;
        // Becomes the script of list results, one per call.
        std::vector<DWORD> lists;
        DWORD expected;
        bool ended;
    };
    // In "list refused" the first call asks for more room and the second is denied, so the code of
    // the second call is the one expected.
    const Case cases[] = {
        {"no session",
         ERROR_SESSION_CREDENTIAL_CONFLICT,
         0,
         {},
         ERROR_SESSION_CREDENTIAL_CONFLICT,
         false},
        {"registration refused", 0, ERROR_BAD_ARGUMENTS, {}, ERROR_BAD_ARGUMENTS, true},
        {"list refused", 0, 0, {ERROR_MORE_DATA, ERROR_ACCESS_DENIED}, ERROR_ACCESS_DENIED, true},
        // A list that keeps growing is given up after a few tries, not asked for forever.
        {"list keeps growing", 0, 0, std::vector<DWORD>(10, ERROR_MORE_DATA), ERROR_MORE_DATA,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the calls and counters of the case before. Assigning in place keeps the object's
        // address, so the session pointer stays valid.
        fake = FakeSession{};
        fake.startResult = c.start;
        fake.registerResult = c.registration;
        fake.listResults = c.lists;
        fake.holders = {{9, L"Tool.exe"}};

        const Result<std::vector<std::string>> named =
            platform::programsHolding(fakeProcedures, files);

        ASSERT_FALSE(named.has_value());
        EXPECT_EQ(named.error(), Error::win32(c.expected));
        EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "end 77"), c.ended ? 1 : 0);
        // The growing list has ten scripted refusals, more than this bound, so a loop that went on
        // until success would be caught here.
        EXPECT_LE(fake.listCalls, 4u);
    }
}

// An empty file list is a success with no names, and not even a session is started for it.
TEST_F(restartManager, noFileAsksNothing) {
    const Result<std::vector<std::string>> named = platform::programsHolding(fakeProcedures, {});
    ASSERT_TRUE(named.has_value());
    EXPECT_TRUE(named->empty());
    EXPECT_TRUE(fake.calls.empty());
}

// The limit of 100 lies far above the four files, so the first call has to give them all; the
// directories themselves are not listed.
TEST(filesUnder, listsRegularFilesTopLevelFirstUpToTheLimit) {
    const ScratchDirectory root("files-under");
    ASSERT_TRUE(makeDirectories(root / R"(sub\deeper)"));
    ASSERT_TRUE(writeWholeFile(root / "a.exe", "a"));
    ASSERT_TRUE(writeWholeFile(root / "b.dll", "b"));
    ASSERT_TRUE(writeWholeFile(root / R"(sub\c.txt)", "c"));
    ASSERT_TRUE(writeWholeFile(root / R"(sub\deeper\d.txt)", "d"));

    const Result<std::vector<std::wstring>> all = platform::filesUnder(root.path(), 100);
    ASSERT_TRUE(all.has_value());
    std::vector<std::string> names;
    for (const std::wstring& file : *all)
        names.push_back(platform::narrow(file));
    ASSERT_EQ(names.size(), 4u);
    // The order within one directory is left open, so only the two top-level files are sorted. The
    // deeper ones must already stand at index 2 and 3, by depth.
    std::sort(names.begin(), names.begin() + 2);
    EXPECT_EQ(names,
              (std::vector<std::string>{root / "a.exe", root / "b.dll", root / R"(sub\c.txt)",
                                        root / R"(sub\deeper\d.txt)"}));

    // Reaching the limit cuts the list short and is not an error.
    const Result<std::vector<std::wstring>> two = platform::filesUnder(root.path(), 2);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->size(), 2u);

    const Result<std::vector<std::wstring>> missing =
        platform::filesUnder(root / "no-such-directory", 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), Error::win32(ERROR_PATH_NOT_FOUND));
}

// Under Wine the real Restart Manager runs its session and names no holder even of a file this
// process holds open (docs/wine.md); on Windows this process would be named.
TEST(systemRestartManager, aHeldFileIsLookedUpWithoutError) {
    const ScratchDirectory root("holders");
    ASSERT_TRUE(writeWholeFile(root / "held.bin", "x"));
    // Opened with no sharing and kept open through the look-up. Being declared after the
    // directory, the handle is destroyed before it.
    const platform::FileHandle held(::CreateFileW(platform::widen(root / "held.bin").c_str(),
                                                  GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                                  nullptr));
    ASSERT_TRUE(held.valid());

    const Result<std::vector<std::string>> named = platform::programsHoldingFilesUnder(root.path());

    ASSERT_TRUE(named.has_value()) << named.error().win32Code();
    // The blank and bracket close the number, so process 12 is not mistaken for process 123.
    const std::string self = "process " + std::to_string(::GetCurrentProcessId()) + " (";
    for (const std::string& program : *named)
        std::printf("holder: %s\n", program.c_str());
    // An empty list is accepted. Once anything is named, this process has to be among the names.
    if (!named->empty()) {
        EXPECT_TRUE(std::any_of(named->begin(), named->end(),
                                [&](const std::string& p) { return p.starts_with(self); }));
    }
}

} // namespace
} // namespace updater::testing::restart_manager_cases
