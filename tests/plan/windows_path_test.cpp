#include "plan/windows_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace updater::windows_path_cases {
namespace {

struct PathCase {
    std::string_view input;
    std::string_view expected;
};

TEST(windowsPath, volumeNameCoversDrivesUncAndDevicePaths) {
    const PathCase cases[] = {
        {"", ""},
        {"Apps", ""},
        {R"(\Apps)", ""},
        {"/Apps", ""},
        {"C", ""},
        {"C:", "C:"},
        {R"(C:\Apps)", "C:"},
        {"C:Apps", "C:"},
        {R"(1:\x)", "1:"}, // any first byte makes a drive
        {R"(\\host\share)", R"(\\host\share)"},
        {R"(\\host\share\Tool\x)", R"(\\host\share)"},
        {"//host/share/Tool", "//host/share"},
        {R"(\/host\share\x)", R"(\/host\share)"},
        {R"(\\host)", R"(\\host)"},
        {R"(\\host\)", R"(\\host\)"},
        {R"(\\.x\share\y)", R"(\\.x\share)"}, // not a device prefix: a host named ".x"
        {R"(\\.\C:\x)", R"(\\.\C:)"},
        {R"(\\?\C:\x)", R"(\\?\C:)"},
        {R"(\??\C:\x)", R"(\??\C:)"},
        {"//./C:/x", "//./C:"},
        {R"(/??/C:\x)", R"(/??/C:)"},
        {R"(\\.)", R"(\\.)"},
        {R"(\\?)", R"(\\?)"},
        {R"(\??)", R"(\??)"},
        {R"(\\.\)", R"(\\.\)"},
        {R"(\\.\pipe)", R"(\\.\pipe)"},
        {R"(\\.\UNC\host\share\x)", R"(\\.\UNC\host\share)"},
        {R"(\\?\unc\host\share)", R"(\\?\unc\host\share)"},
        {R"(\??\Unc\host\share\x\y)", R"(\??\Unc\host\share)"},
        {R"(\\.\UNC)", ""}, // no host
        {R"(\\.\UNC\)", ""},
        {R"(\\.\UNC\host)", R"(\\.\UNC\host)"},
        {R"(\\.\UNCX\y)", R"(\\.\UNCX)"},
        // A ".." inside what would be the volume name cancels it.
        {R"(\\..\share\x)", ""},
        {R"(\\host\..\x)", ""},
        {R"(\\.\..\x)", ""},
        {R"(\??\..\C:\x)", ""},
        {R"(\\.\UNC\..\share\x)", ""},
        {R"(\\.\UNC\host\..\x)", ""},
        // A host or share named "." names nothing: resolution could drop it.
        {R"(\\host\.\x)", ""},
        {"//host/./x", ""},
        {R"(\\host\.)", ""},
        {R"(\\?\UNC\host\.\x)", ""},
        {R"(\\?\UNC\.\share\x)", ""},
        {R"(\\host\.x\y)", R"(\\host\.x)"},
        {R"(\\host\share\.)", R"(\\host\share)"},
        // Nor does an empty host or share with more after it.
        {R"(\\host\\update-result.json)", ""},
        {R"(\\host\\)", R"(\\host\)"}, // separators only: the host alone
        {R"(\\\share\x)", ""},
        {R"(\\)", ""},
        {R"(\\?\UNC\\share\x)", ""},
        {R"(\\host\share\..)", R"(\\host\share)"}, // outside the volume name: no matter
        {R"(\\..x\share)", R"(\\..x\share)"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.input.substr(0, volumeNameLength(c.input)), c.expected);
    }
}

TEST(windowsPath, absoluteNeedsVolumeAndRootOrTwoLeadingSeparators) {
    const struct {
        std::string_view path;
        bool absolute;
    } cases[] = {
        {R"(C:\Apps)", true},
        {"C:/Apps", true},
        {R"(C:\)", true},
        {"C:Apps", false},
        {"C:", false},
        {R"(\Apps)", false},
        {"Apps", false},
        {"", false},
        {R"(\\host\share)", true},
        {R"(\\host\share\x)", true},
        {R"(\\host)", true},
        {R"(\\?\C:\x)", true},
        {R"(\\.\C:)", true},
        {R"(\??\C:\x)", true},
        {R"(\??\C:)", false},
        {R"(\??\)", true},
        {R"(\??\UNC\host\)", true},
        {R"(\\..\share\x)", false},
        {R"(\\host\..\x)", false},
        {R"(\\.\UNC\host\share\x)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isAbsolute(c.path), c.absolute);
    }
}

TEST(windowsPath, cleaningRebuildsTheRestWithSingleBackslashes) {
    const PathCase cases[] = {
        {"C:/Apps//Tool/./x/../", R"(C:\Apps\Tool)"},
        {R"(C:\..\Apps)", R"(C:\Apps)"},
        {R"(C:\)", R"(C:\)"},
        {"C:/", R"(C:\)"},
        {R"(C:\..\..)", R"(C:\)"},
        {R"(C:\a\.\.\b\\\)", R"(C:\a\b)"},
        {R"(C:\a\b\..\..\..\c)", R"(C:\c)"},
        {R"(C:\Program Files\Tool)", R"(C:\Program Files\Tool)"},
        {R"(C:\a\...\b)", R"(C:\a\...\b)"}, // three dots is a name
        {R"(\\host\share)", R"(\\host\share)"},
        {"//host/share/", R"(\\host\share\)"},
        {"//", R"(\)"}, // no host, so no volume; never the device prefix \\.
        {R"(\\host\\/)", R"(\\host\)"},
        {"//.//.", R"(\\.\)"},
        {"//host/share/a/../..", R"(\\host\share\)"},
        {R"(\\host\share\Tool\.\bin\)", R"(\\host\share\Tool\bin)"},
        {R"(\\.\C:\a\..\b)", R"(\\.\C:\b)"},
        {R"(\\?\C:\..\x)", R"(\\?\C:\x)"},
        {R"(\\.\C:)", R"(\\.\C:)"},
        {"//?/UNC/host/share/../x", R"(\\?\UNC\host\share\x)"},
        {R"(\??\UNC\host//)", R"(\??\UNC\host\)"}, // as \\host\\ does: no second separator
        {R"(\??\//)", R"(\??\)"},
        // Outside the absolute paths that the plan uses: relative paths keep what they cannot
        // cancel, and never gain a volume name by cleaning.
        {"", "."},
        {"a/b/..", "a"},
        {"a/../..", ".."},
        {"C:", "C:."},
        {R"(C:a\..\..)", "C:.."},
        {R"(a\..\C:x)", R"(.\C:x)"},
        {R"(\a\..\??\C:\x)", R"(\.\??\C:\x)"},
        {R"(\\..\share\x)", R"(\share\x)"},
        {R"(\??\C:)", R"(\??\C:)"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(cleanPath(c.input), c.expected);
    }
}

TEST(windowsPath, cleaningTwiceChangesNothing) {
    const std::string_view inputs[] = {
        "C:/Apps//Tool/./x/../",
        R"(\\host\share\..\..)",
        R"(\\.\UNC\host\share\a\..)",
        R"(a\..\C:x)",
        R"(\a\..\??\C:\x)",
        "a/../..",
        R"(C:a\..\..)",
        R"(\\host)",
        R"(\??\C:)",
    };
    for (std::string_view input : inputs) {
        SCOPED_TRACE(input);
        const std::string once = cleanPath(input);
        EXPECT_EQ(cleanPath(once), once);
        EXPECT_EQ(isAbsolute(once), isAbsolute(input));
    }
}

TEST(windowsPath, lastElementIgnoresTrailingSeparatorsAndTheVolume) {
    const PathCase cases[] = {
        {"", "."},
        {R"(C:\Apps\Tool)", "Tool"},
        {R"(C:\Apps\Tool\\)", "Tool"},
        {"C:/Apps/Tool/", "Tool"},
        {R"(C:\)", R"(\)"},
        {"C:", R"(\)"},
        {R"(\)", R"(\)"},
        {R"(\\host\share)", R"(\)"},
        {R"(\\host\share\)", R"(\)"},
        {R"(\\host\share\update-result.json)", "update-result.json"},
        {"tool.exe", "tool.exe"},
        {".exe", ".exe"},
        {"C:tool.exe", "tool.exe"},
        {R"(bin\tool.exe)", "tool.exe"},
        {"bin/tool.exe", "tool.exe"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(lastElement(c.input), c.expected);
    }
}

TEST(windowsPath, parentKeepsTheRootSeparator) {
    const PathCase cases[] = {
        {R"(C:\Apps\Tool)", R"(C:\Apps)"},
        {R"(C:\Tool)", R"(C:\)"},
        {R"(C:\)", R"(C:\)"},
        {R"(C:\Apps.update-backup-2.4.10)", R"(C:\)"},
        {R"(C:\Apps\Tool\)", R"(C:\Apps\Tool)"},
        {R"(C:\a\..\b\c)", R"(C:\b)"},
        {R"(\\host\share)", R"(\\host\share)"},
        {R"(\\host\share\Tool)", R"(\\host\share\)"},
        {R"(\\host\share\Apps\Tool)", R"(\\host\share\Apps)"},
        {R"(\\)", R"(\)"}, // no host, so no volume; never the device prefix \\.
        {R"(\\?\C:\Apps\Tool)", R"(\\?\C:\Apps)"},
        // The rest is cleaned as the part after the volume, never read for a volume of its own.
        {R"(C:\\host\share\x)", R"(C:\host\share)"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parentPath(c.input), c.expected);
    }
}

TEST(windowsPath, extensionRunsFromTheLastDotOfTheLastElement) {
    const PathCase cases[] = {
        {"tool.exe", ".exe"},
        {"TOOL.EXE", ".EXE"},
        {".exe", ".exe"},
        {"tool", ""},
        {"", ""},
        {"tool.exe.bak", ".bak"},
        {"tool.exe ", ".exe "},
        {"tool.", "."},
        {R"(dir.d\tool)", ""},
        {"dir.d/tool", ""},
        {R"(C:\a\b.c)", ".c"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(extension(c.input), c.expected);
    }
}

TEST(windowsPath, joiningAddsOneBackslashAndCleans) {
    const struct {
        std::string_view directory;
        std::string_view name;
        std::string_view expected;
    } cases[] = {
        {R"(C:\Apps)", "tool.exe", R"(C:\Apps\tool.exe)"},
        {R"(C:\)", "tool.exe", R"(C:\tool.exe)"},
        {"C:/Apps/", "tool.exe", R"(C:\Apps\tool.exe)"},
        {R"(\\host\share)", "tool.exe", R"(\\host\share\tool.exe)"},
        {R"(C:\Apps\Tool)", R"(..\x)", R"(C:\Apps\x)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " + " + std::string(c.name));
        EXPECT_EQ(joinPath(c.directory, c.name), c.expected);
    }
}

TEST(sameOrNested, worksThroughTheWorkedTable) {
    const struct {
        std::string_view a;
        std::string_view b;
        bool result;
    } cases[] = {
        {R"(C:\Apps\Tool)", R"(c:\apps\TOOL)", true},
        {R"(C:\Apps\Tool)", R"(C:\Apps\Tool\bin\x.dll)", true},
        {R"(C:\Apps\Tool)", R"(C:\Apps\Tool2)", false},
        {R"(C:\Apps\Tool)", R"(C:\Apps)", false},
        {R"(C:\Apps)", R"(C:\Apps\Tool)", true},
        {R"(C:\)", R"(C:\Data\update-result.json)", true},
        {R"(C:\)", R"(C:\)", true},
        {R"(C:\Apps\Tool)", R"(D:\Apps\Tool)", false},
        {R"(\\host\share\Tool)", R"(\\HOST\Share\Tool\x)", true},
        // Beyond the table: uncleaned input, trailing separators, a sibling with a shared stem.
        {"C:/Apps//Tool/", R"(C:\Apps\Tool\.\x\..)", true},
        {R"(C:\Apps\Tool\..\Tool)", R"(c:\APPS\tool\bin)", true},
        {R"(C:\Apps\Tool)", R"(C:\Apps\Tool-new)", false},
        {R"(C:\Apps\Tool)", R"(C:\Apps\Tool.update-backup-1.2.3)", false},
        {R"(\\host\share)", R"(\\host\share\x)", true},
        {R"(\\host\share)", R"(\\host\share2\x)", false},
        {R"(C:\ÄPFEL)", R"(c:\äpfel\x)", true},
        // A long-path form compares as the place it names, whichever side carries it.
        {R"(Z:\x\App)", R"(\\?\Z:\x\App\new)", true},
        {R"(\\?\Z:\x\App\new)", R"(Z:\x\App)", false},
        {R"(\\?\Z:\x)", R"(Z:\x\App)", true},
        {R"(\\?\c:\X\app)", R"(\\?\Z:\x\App)", false},
        {R"(\\?\z:\X\app)", R"(Z:\x\App)", true},
        {R"(Z:\)", R"(\\?\Z:\x)", true},
        {R"(\\?\Z:\)", R"(Z:\)", true},
        {R"(\\host\share\x)", R"(\\?\UNC\host\share\x\y)", true},
        {R"(\\?\unc\HOST\share)", R"(\\host\share\x)", true},
        {"//?/UNC/host/share/x", R"(\\host\share\x)", true},
        {R"(\\?\UNC\host\share)", R"(\\host\share2)", false},
        // Device forms are not seen through: validation refuses them before any comparison.
        {R"(C:\x)", R"(\\.\C:\x)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
        EXPECT_EQ(sameOrNested(c.a, c.b), c.result);
    }
}

TEST(windowsPath, longPathPrefixIsDroppedOnlyBeforeADriveOrUnc) {
    const PathCase cases[] = {
        {R"(\\?\C:\x)", R"(C:\x)"},
        {R"(\\?\C:\)", R"(C:\)"},
        {R"(\\?\z:\a\b)", R"(z:\a\b)"},
        {"//?/C:/x", "C:/x"},
        {R"(\\?\UNC\host\share\x)", R"(\\host\share\x)"},
        {R"(\\?\unc\host\share)", R"(\\host\share)"},
        {R"(\\?\Unc\host)", R"(\\host)"},
        // Only the prefix goes, so that a path and the paths inside it keep comparing alike.
        {R"(\\?\C:)", "C:"},
        {R"(\\?\C:x)", "C:x"},
        {R"(\\?\UNC\)", R"(\\)"},
        // Left as they are: no long-path prefix, or nothing that names a drive or a host.
        {R"(C:\x)", R"(C:\x)"},
        {R"(\\host\share)", R"(\\host\share)"},
        {R"(\\.\C:\x)", R"(\\.\C:\x)"},
        {R"(\??\C:\x)", R"(\??\C:\x)"},
        {R"(\\?\1:\x)", R"(\\?\1:\x)"},
        {R"(\\?\UNCX\host)", R"(\\?\UNCX\host)"},
        {R"(\\?\UNC)", R"(\\?\UNC)"},
        {R"(\\?\Volume{0a1b}\x)", R"(\\?\Volume{0a1b}\x)"},
        {R"(\\?)", R"(\\?)"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(withoutLongPathPrefix(c.input), c.expected);
    }
}

TEST(windowsPath, deviceFormsAndOtherLongPathFormsAreUnsupported) {
    const struct {
        std::string_view path;
        bool unsupported;
    } cases[] = {
        {R"(C:\Apps)", false},
        {R"(\\host\share\x)", false},
        {R"(\\?\C:\Apps)", false},
        {R"(\\?\c:\)", false},
        {R"(\\?\UNC\host\share)", false},
        {R"(\\?\unc\host\share\x)", false},
        {"//?/C:/Apps", false},
        {R"(\\.x\share)", false}, // a host named ".x"
        {R"(\\.\C:\Apps)", true},
        {R"(\\.\con)", true},
        {R"(\\.\UNC\host\share)", true},
        {"//./C:/Apps", true},
        {R"(\??\C:\Apps)", true},
        {R"(/??/C:/Apps)", true},
        {R"(\\.)", true},
        {R"(\\?)", true},
        {R"(\\?\)", true},
        {R"(\\?\C:)", true},
        {R"(\\?\C:x)", true},
        {R"(\\?\1:\x)", true},
        {R"(\\?\Volume{0a1b2c3d-0000-0000-0000-000000000000}\Apps)", true},
        {R"(\\?\GLOBALROOT\Device\HarddiskVolume1\Apps)", true},
        {R"(\\?\pipe\x)", true},
        {R"(\\?\UNC\host)", true},
        {R"(\\?\UNC\host\)", true},
        {R"(\\?\UNC\host\\share)", true},
        {R"(\\?\UNC\\share\x)", true},
        {R"(\\?\UNC\.\share\x)", true}, // would read as the device path \\.\share
        {R"(\\?\UNC\?\C:\x)", true},
        {R"(\\?\UNC\..\share\x)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isUnsupportedPathForm(c.path), c.unsupported);
    }
}

TEST(windowsPath, reservedDeviceNamesByTheTextBeforeTheFirstDot) {
    const struct {
        std::string_view element;
        bool reserved;
    } cases[] = {
        {"NUL.exe", true},
        {"nul.exe", true},
        {"Con.Exe", true},
        {"PRN.exe", true},
        {"aux.exe", true},
        {"CONIN$.exe", true},
        {"conout$.exe", true},
        {"COM0.exe", true},
        {"COM1.exe", true},
        {"com9.exe", true},
        {"LPT0.exe", true},
        {"lpt5.exe", true},
        {"COM\xC2\xB9.exe", true}, // superscript one
        {"lpt\xC2\xB2.exe", true}, // superscript two
        {"COM\xC2\xB3.exe", true}, // superscript three
        {"NUL", true},
        {"NUL.", true},
        {"NUL.tar.gz", true},
        {"NUL  .exe", true}, // blanks before the dot go
        {"COM1 .exe", true},
        {"NUL ", true},
        {"Tool.exe", false},
        {"NULL.exe", false},
        {"CONSOLE.exe", false},
        {"CON$.exe", false},
        {"CONIN.exe", false},
        {"COM10.exe", false},
        {"COM.exe", false},
        {"LPT.exe", false},
        {"COMx.exe", false},
        {"COM\xC2\xB4.exe", false}, // acute accent, next to the superscripts
        {"COM\xC2\xB9\xC2\xB9.exe", false},
        {"COM\xE2\x81\xB4.exe", false}, // superscript four is not among them
        {" NUL.exe", false},            // a leading blank stays
        {"NUL\t.exe", false},
        {"xNUL.exe", false},
        {".exe", false},
        {"", false},
        {"\xEF\xBC\xAE\xEF\xBC\xB5\xEF\xBC\xAC.exe", false}, // full-width NUL: ASCII case only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_EQ(isReservedDeviceName(c.element), c.reserved);
    }
}

TEST(sameOrNested, insideHoldsByFoldedFormsAsWellAsByLowerCaseForms) {
    // Final sigma and sigma fold alike but have distinct lower-case forms: one folder on Windows.
    EXPECT_TRUE(sameOrNested("C:\\\u03A3\u03C2", "C:\\\u03C3\u03C3"));
    EXPECT_TRUE(sameOrNested("C:\\\u03A3", "C:\\\u03C3\\x"));
    EXPECT_TRUE(sameOrNested("C:\\\u03C2", "C:\\\u03C3\\x"));
    // Capital I with dot lower-cases to i but does not fold to it: inside by the lower-case forms.
    EXPECT_TRUE(sameOrNested("C:\\\u0130", "C:\\i\\x"));
    EXPECT_FALSE(sameOrNested("C:\\\u03C3", "C:\\\u03C3x\\y"));
    // The Kelvin sign lower-cases to k as well as folding to it.
    EXPECT_TRUE(sameOrNested("C:\\\u212Aey", "C:\\key\\x"));
    // Each character by either form, so that a pair stays nested when one path is respelled by
    // folding (C:\Σς\İ folds to c:\σσ\İ): Σς matches σσ by folding only, İ matches i by lower
    // case only.
    EXPECT_TRUE(sameOrNested("C:\\\u03A3\u03C2\\\u0130", "c:\\\u03C3\u03C2\\i\\\u212A"));
    EXPECT_TRUE(sameOrNested("C:\\\u03A3\u03C2\\\u0130", "c:\\\u03C3\u03C3\\i\\\u212A"));
    EXPECT_TRUE(sameOrNested("c:\\\u03C3\u03C3\\\u0130", "c:\\\u03C3\u03C2\\i\\\u212A"));
}

// Deterministic 64-bit generator (SplitMix64), so a failure always reproduces.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}
    std::size_t below(std::size_t n) {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::size_t>((z ^ (z >> 31)) % n);
    }

  private:
    std::uint64_t state_;
};

TEST(windowsPath, generatedPathsKeepTheRulesInvariants) {
    const std::string_view pieces[] = {"\\", "\\", "/",   "/",    "C:", ":",        ".", "..",
                                       "?",  "??", "UNC", "host", "a",  "\xC3\x84", " "};
    Generator generator(7);
    int absolute = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string path;
        for (std::size_t n = generator.below(9); n > 0; --n)
            path += pieces[generator.below(std::size(pieces))];
        SCOPED_TRACE(path);
        const std::string cleaned = cleanPath(path);
        ASSERT_EQ(cleanPath(cleaned), cleaned);
        ASSERT_EQ(isAbsolute(cleaned), isAbsolute(path));
        const std::string last = lastElement(cleaned);
        ASSERT_TRUE(last == "\\" || last.find_first_of("\\/") == std::string::npos);
        if (!isAbsolute(path))
            continue;
        ++absolute;
        ASSERT_EQ(cleaned.find('/'), std::string::npos);
        ASSERT_TRUE(sameOrNested(path, cleaned));
        ASSERT_TRUE(sameOrNested(parentPath(cleaned), cleaned));
        ASSERT_TRUE(sameOrNested(cleaned, joinPath(cleaned, "x")));
        ASSERT_FALSE(sameOrNested(joinPath(cleaned, "x"), cleaned));
    }
    EXPECT_GT(absolute, 1000); // the generator must reach the absolute forms too
}

} // namespace
} // namespace updater::windows_path_cases
