// Plan validation as a whole, over records built from the input on an in-memory file system: a
// plan that validate accepts must pass a simple check of its own (four absolute paths in
// supported forms, the staged and install directories apart both ways, the status file named
// update-result.json outside the three directories, the backup beside the install directory with
// the version appended, a plain executable name), whatever the spellings. For a refused plan,
// the place refusedPlanMarkerPath allows for the failed marker must lie outside every directory.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oracle.h"
#include "plan/unicode_case.h"
#include "plan/validate.h"
#include "plan/windows_path.h"
#include "support/fake_file_system.h"

namespace {

// --- building records --------------------------------------------------------------------------

const char* const roots[] = {
    "C:\\",
    "c:/",
    "C:\\\\",
    "\\\\?\\C:\\",
    "\\\\?\\c:\\",
    "//?/C:/",
    "\\\\host\\share\\",
    "\\\\HOST\\Share\\",
    "\\\\?\\UNC\\host\\share\\",
    "\\\\?\\unc\\HOST\\share\\",
    "D:\\",
    "\\\\.\\C:\\",
    "\\??\\C:\\",
    "//./C:/",
    "\\\\?\\UNC\\host\\",
    "\\\\?\\",
    "\\\\?\\Volume{1}\\",
    "\\\\host\\",
    "C:",
    "\\",
    "",
    "1:\\",
};

// Several entries are spellings of one name, so two drawn paths can name one place with different
// bytes. The empty entry leaves a trailing separator when it is drawn last and otherwise changes
// nothing, since pathFrom adds no second separator after one.
const char* const elements[] = {
    "Apps",
    "APPS",
    "apps",
    "Tool",
    "TOOL",
    "Tool-new",
    "new",
    "x",
    "..",
    ".",
    "",
    "con",
    "NUL",
    "update-result.json",
    "Update-Result.json",
    "Tool.update-backup-1.2.3",
    "\xCF\x82", // final sigma
    "\xCF\x83", // sigma
    "\xC4\xB0", // capital I with dot
    "i",
    "Tool.",
    "Tool ",
    "\xED\xA0\x80", // a lone surrogate
    "\xFF",
};

// By matchesVersion below, 1.2.3, 2.4.10 and 01.002.3 are versions, leading zeros included; 1.2,
// the empty text and the one ending in a line feed are not.
const char* const versions[] = {"1.2.3", "2.4.10", "1.2", "", "1.2.3\n", "01.002.3"};
const char* const executables[] = {
    "Tool.exe",  "tool.EXE",    "NUL.exe",      "con.exe",
    "Tool",      "x\\Tool.exe", "..\\Tool.exe", "Tool.exe\xED\xA0\x80",
    "COM1 .exe", "Tool:x.exe",  ".exe"};

std::string pathFrom(FuzzedDataProvider& input) {
    // One draw in sixteen is arbitrary bytes, which can hold ill-formed UTF-8 or no root at all;
    // the others are put together from the tables.
    if (input.ConsumeIntegralInRange(0, 15) == 0)
        return input.ConsumeRandomLengthString(48);
    std::string path = input.PickValueInArray(roots);
    for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n) {
        // A root that already ends in a separator gets no second one, and an empty root gets none,
        // so it yields a relative path. The root "C:" followed by Apps becomes C:\Apps.
        if (!path.empty() && path.back() != '\\' && path.back() != '/')
            path += input.ConsumeIntegralInRange(0, 3) == 0 ? "/" : "\\";
        path += input.PickValueInArray(elements);
    }
    return path;
}

// The order of the draws decides which input bytes make which field, so reordering them changes
// what a saved input stands for.
updater::options planFrom(FuzzedDataProvider& input) {
    updater::options plan;
    plan.currentPID = 42;
    plan.currentDirectory = pathFrom(input);
    plan.stagedDirectory = pathFrom(input);
    plan.version = input.ConsumeIntegralInRange(0, 7) == 0 ? input.ConsumeRandomLengthString(12)
                                                           : input.PickValueInArray(versions);
    // Mostly the backup the rule asks for, spelled as the install directory is, so that plans get
    // past that rule often enough to reach the later ones.
    plan.backupDirectory = input.ConsumeIntegralInRange(0, 3) != 0
                               ? plan.currentDirectory + ".update-backup-" + plan.version
                               : pathFrom(input);
    plan.statusPath = pathFrom(input);
    // A path that happens to end in update-result.json is a rare draw, so about half the plans get
    // the name appended. After a trailing separator this doubles the separator, which
    // splitElements reads as one.
    if (input.ConsumeBool())
        plan.statusPath += "\\update-result.json";
    plan.executableName = input.ConsumeIntegralInRange(0, 7) == 0
                              ? input.ConsumeRandomLengthString(16)
                              : input.PickValueInArray(executables);
    return plan;
}

// Installed and staged trees under several spellings, since the fake keys paths by spelling.
void populate(updater::testing::FakeFileSystem& files) {
    for (const char* root :
         {"C:\\", "\\\\?\\C:\\", "\\\\host\\share\\", "\\\\?\\UNC\\host\\share\\", "D:\\"}) {
        // The two sigmas fold to the same letter, so one sigma directory holds the other's "new"
        // although their bytes differ.
        for (const char* directory :
             {"Apps\\Tool", "Apps\\Tool-new", "Apps\\new", "Tool", "Tool-new", "new", "x",
              "Apps\\\xCF\x82", "Apps\\\xCF\x83\\new", "Apps\\\xC4\xB0", "Apps\\i\\new"}) {
            const std::string base = std::string(root) + directory;
            files.addFile(base + "\\Tool.exe", "v");
            // The files with device names exist as well, so a plan naming one of them in these
            // directories has no missing file to be refused for, and the name itself has to
            // decide.
            files.addFile(base + "\\NUL.exe", "v");
            files.addFile(base + "\\COM1 .exe", "v");
        }
    }
}

// --- the independent check ---------------------------------------------------------------------

// A place: the volume (drive or \\host\share) and the elements below it, each case-folded.
struct Place {
    // Either the folded drive with its colon or \\host\share, without a trailing separator, so a
    // drive and a share never compare equal.
    std::string volume;
    // Holds no empty, "." or ".." element; an empty list is the root of the volume.
    std::vector<std::string> elements;
};

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// Resolves the path by its text alone, without asking the file system. A ".." at the root is
// dropped: \Apps\..\..\x gives just x.
std::vector<std::string> splitElements(std::string_view rest) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs one step past the end so that the last element is closed without a separator after it.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && !isSeparator(rest[i]))
            continue;
        const std::string_view element = rest.substr(start, i - start);
        // Moved on before the skips below, or the next element would begin inside the skipped one.
        start = i + 1;
        if (element.empty() || element == ".")
            continue;
        if (element == "..") {
            if (!out.empty())
                out.pop_back();
            continue;
        }
        out.emplace_back(element);
    }
    return out;
}

// Expects slashes already turned into backslashes, as placeOf does first.
bool startsWithAsciiLetterDrive(std::string_view path) {
    return path.size() >= 3 && (path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z' &&
           path[1] == ':' && path[2] == '\\';
}

// The place of an absolute path in a supported form: X:\..., \\host\share..., \\?\X:\... with X
// a letter, \\?\UNC\host\share...; with `seeThroughDevices`, \\.\ and \??\ read as \\?\.
std::optional<Place> placeOf(std::string path, bool seeThroughDevices = false) {
    for (char& c : path) {
        if (c == '/')
            c = '\\';
    }
    // Ill-formed text has no place, so checkAccepted fails if validation lets such a path through.
    if (!fuzz::isWellFormed(path))
        return std::nullopt;
    std::string rest = path;
    // Three characters only, without the separator that would follow, so that \\.x is turned away
    // along with \\.\x when no branch sees through it.
    const bool device = path.starts_with("\\\\.") || path.starts_with("\\??");
    if (path.starts_with("\\\\?\\") ||
        (seeThroughDevices && (path.starts_with("\\\\.\\") || path.starts_with("\\??\\")))) {
        rest = path.substr(4);
        std::string head = rest.substr(0, 4);
        for (char& c : head) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        if (head == "unc\\")
            rest = "\\\\" + rest.substr(4);
        else if (!startsWithAsciiLetterDrive(rest))
            return std::nullopt;
    } else if (device || path.starts_with("\\\\?")) {
        return std::nullopt;
    }
    Place place;
    // A view into rest, which must not change from here on.
    std::string_view remaining = rest;
    // Without a prefix, one byte other than a backslash will do before the colon: 1:\x has a
    // place, while \\?\1:\x was refused above.
    if (remaining.size() >= 3 && remaining[0] != '\\' && remaining[1] == ':' &&
        remaining[2] == '\\') {
        place.volume = updater::toCaseFolded(remaining.substr(0, 2));
        remaining.remove_prefix(2);
    } else if (remaining.starts_with("\\\\")) {
        remaining.remove_prefix(2);
        const std::size_t hostEnd = remaining.find('\\');
        // Refuses an empty host, as after three backslashes, and a host with no separator after
        // it.
        if (hostEnd == 0 || hostEnd == std::string_view::npos)
            return std::nullopt;
        // The share may end the path: in host\share, hostEnd is 4 and no further separator is
        // found, so shareEnd is the size, 10, and the share is 5 bytes long.
        const std::size_t shareEnd = std::min(remaining.find('\\', hostEnd + 1), remaining.size());
        const std::string_view host = remaining.substr(0, hostEnd);
        const std::string_view share = remaining.substr(hostEnd + 1, shareEnd - hostEnd - 1);
        // A host of "." or "?" gets this far only through the UNC rewriting above, as in
        // \\?\UNC\?\C:, since the plain spellings have already returned or lost their prefix.
        if (share.empty() || host == "." || host == ".." || host == "?" || share == "." ||
            share == "..")
            return std::nullopt;
        place.volume = "\\\\" + updater::toCaseFolded(host) + "\\" + updater::toCaseFolded(share);
        remaining.remove_prefix(shareEnd);
    } else {
        return std::nullopt;
    }
    for (const std::string& element : splitElements(remaining))
        place.elements.push_back(updater::toCaseFolded(element));
    return place;
}

// a is b or a place inside b.
bool within(const Place& a, const Place& b) {
    // Whole elements are compared, so C:\Tool-new is not within C:\Tool. A volume's root holds
    // everything on that volume, and two places are the same exactly when each is within the
    // other.
    if (a.volume != b.volume || a.elements.size() < b.elements.size())
        return false;
    for (std::size_t i = 0; i < b.elements.size(); ++i) {
        if (a.elements[i] != b.elements[i])
            return false;
    }
    return true;
}

// Three groups of digits parted by two dots. For 1.2.3 the loop ends with two dots counted and one
// digit since the last; 1..2 fails at its second dot, where no digit precedes it.
bool matchesVersion(std::string_view version) {
    int groups = 0;
    std::size_t digits = 0;
    for (const char c : version) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0 && groups < 2) {
            ++groups;
            digits = 0;
        } else {
            return false;
        }
    }
    return groups == 2 && digits > 0;
}

// The last element as given, with trailing separators ignored.
std::string lastElementOf(std::string_view path) {
    while (!path.empty() && isSeparator(path.back()))
        path.remove_suffix(1);
    const std::size_t separator = path.find_last_of("\\/");
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

// The length test comes before the tail is cut, since taking the last four bytes of a shorter name
// would start out of range.
bool isPlainExecutableName(const std::string& name) {
    if (!fuzz::isWellFormed(name) || name.find_first_of("\\/:") != std::string::npos ||
        name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(c | 0x20);
    // A device name counts up to the first dot, without the spaces before it: "COM1 .exe" leaves
    // COM1 and is refused, and so is nul.txt.exe. The name ".exe" leaves an empty stem and passes.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    // A superscript digit takes two bytes in UTF-8, so it is compared apart from the plain digits,
    // which need a stem of exactly four bytes.
    const bool device =
        stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
        stem == "CONOUT$" ||
        ((stem.starts_with("COM") || stem.starts_with("LPT")) &&
         ((stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9') || stem.substr(3) == "\xC2\xB9" ||
          stem.substr(3) == "\xC2\xB2" || stem.substr(3) == "\xC2\xB3"));
    return tail == ".exe" && !device;
}

// Takes the plan as it was before validation and as validation left it; the rules are judged on
// the former.
void checkAccepted(const updater::options& given, const updater::options& normal) {
    const std::optional<Place> current = placeOf(given.currentDirectory);
    const std::optional<Place> staged = placeOf(given.stagedDirectory);
    const std::optional<Place> backup = placeOf(given.backupDirectory);
    const std::optional<Place> status = placeOf(given.statusPath);
    // Comes first because the rest dereferences these places.
    CHECK(current && staged && backup && status, given.currentDirectory, given.stagedDirectory,
          given.backupDirectory, given.statusPath);
    // The normal forms name the same places.
    for (const auto& [a, b] : {std::pair{&given.currentDirectory, &normal.currentDirectory},
                               std::pair{&given.stagedDirectory, &normal.stagedDirectory},
                               std::pair{&given.backupDirectory, &normal.backupDirectory},
                               std::pair{&given.statusPath, &normal.statusPath}}) {
        // Compared both ways, since one way alone would accept a normal form that names a place
        // further down.
        const std::optional<Place> again = placeOf(*b);
        const std::optional<Place> first = placeOf(*a);
        CHECK(again && within(*again, *first) && within(*first, *again), *a, *b);
    }
    CHECK(!within(*staged, *current) && !within(*current, *staged), given.currentDirectory,
          given.stagedDirectory);
    // The name is the one the path names once cleaned: c:\update-result.json\Apps\.. is that
    // file too.
    CHECK(lastElementOf(updater::cleanPath(given.statusPath)) == "update-result.json",
          given.statusPath);
    // Being within includes being equal, so the status file may not be one of the directories
    // either.
    for (const Place* directory : {&*current, &*staged, &*backup})
        CHECK(!within(*status, *directory), given.statusPath, given.currentDirectory,
              given.stagedDirectory, given.backupDirectory);
    CHECK(matchesVersion(given.version), given.version);
    // Has to precede the backup's name, which extends the last element: an install directory at
    // the root of a volume has none, and back() on an empty list is undefined.
    CHECK(!current->elements.empty(), given.currentDirectory);
    // With Apps\Tool and 1.2.3 the backup is Apps\Tool.update-backup-1.2.3, folded. Being built
    // from the place, it ignores a trailing separator in the install path, where planFrom's plain
    // appending gives Apps\Tool\.update-backup-1.2.3, a place inside that directory.
    Place expectedBackup = *current;
    expectedBackup.elements.back() =
        updater::toCaseFolded(current->elements.back() + ".update-backup-" + given.version);
    CHECK(within(*backup, expectedBackup) && within(expectedBackup, *backup),
          given.currentDirectory, given.backupDirectory);
    CHECK(isPlainExecutableName(given.executableName), given.executableName);
}

// Validation may have changed the plan before refusing it, so the marker path is asked for from
// asLeft but judged against given.
void checkRefused(const updater::options& given, const updater::options& asLeft,
                  updater::testing::FakeFileSystem& files) {
    // Drops the calls validation made, so that only those of refusedPlanMarkerPath are judged; its
    // list is shorter, without statusFollowingLinks.
    files.journal.clear();
    const std::optional<std::string> markerPath = updater::refusedPlanMarkerPath(asLeft, files);
    for (const std::string& call : files.journal) // it resolves and queries, nothing more
        CHECK(call.starts_with("fullPath(") || call.starts_with("longPath(") ||
                  call.starts_with("identityOf(") || call.starts_with("fileIndexOf("),
              call);
    // Allowing no marker is a valid answer for a refused plan.
    if (!markerPath)
        return;
    const std::optional<Place> status = placeOf(*markerPath);
    CHECK(status.has_value(), *markerPath, given.statusPath);
    // The path is not cleaned first, unlike in checkAccepted: the returned text itself has to end
    // in the name.
    CHECK(lastElementOf(*markerPath) == "update-result.json", *markerPath);
    const std::optional<Place> givenStatus = placeOf(given.statusPath);
    CHECK(givenStatus && within(*givenStatus, *status) && within(*status, *givenStatus),
          given.statusPath, *markerPath);
    for (const std::string* directory :
         {&given.currentDirectory, &given.stagedDirectory, &given.backupDirectory}) {
        // A directory spelled \\.\C:\Apps is in no supported form but still names C:\Apps, so it
        // is read through its prefix. One that names no place even then cannot be compared and is
        // skipped.
        if (const std::optional<Place> place = placeOf(*directory, true))
            CHECK(!within(*status, *place), *markerPath, *directory);
    }
    // The given backup may itself be what is wrong with the plan, so the directory that the rule
    // would ask for is kept clear of the marker too.
    const std::optional<Place> current = placeOf(given.currentDirectory, true);
    if (current && !current->elements.empty() && matchesVersion(given.version)) {
        Place wouldBeBackup = *current;
        wouldBeBackup.elements.back() =
            updater::toCaseFolded(current->elements.back() + ".update-backup-" + given.version);
        CHECK(!within(*status, wouldBeBackup), *markerPath, given.currentDirectory);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Filled once and shared by the inputs that follow; a call that changed the files would carry
    // over from one input to the next, and the journal check after validation would report it.
    static updater::testing::FakeFileSystem files = [] {
        updater::testing::FakeFileSystem f;
        populate(f);
        return f;
    }();
    FuzzedDataProvider input(data, size);
    // Kept apart because validate works on a plan it can change.
    const updater::options given = planFrom(input);
    updater::options plan = given;
    // The journal outlives an input, so it has to be emptied right before the calls to be judged.
    files.journal.clear();
    const updater::Status status = updater::validate(plan, files);
    for (const std::string& call : files.journal) // validation touches nothing on disk
        CHECK(call.starts_with("fullPath(") || call.starts_with("longPath(") ||
                  call.starts_with("identityOf(") || call.starts_with("fileIndexOf(") ||
                  call.starts_with("statusFollowingLinks("),
              call);
    // FUZZ_VERBOSE=1 shows each record and its outcome, to see what an input stands for.
    static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        // Printed before the checks, so the record is there even when one of them ends the run.
        // The temporary strings last until the call returns.
        std::fprintf(stderr,
                     "current [%s]\nstaged  [%s]\nbackup  [%s]\nstatus  [%s]\n"
                     "exe     [%s]\nversion [%s]\n=> %s\n",
                     fuzz::printable(given.currentDirectory).c_str(),
                     fuzz::printable(given.stagedDirectory).c_str(),
                     fuzz::printable(given.backupDirectory).c_str(),
                     fuzz::printable(given.statusPath).c_str(),
                     fuzz::printable(given.executableName).c_str(),
                     fuzz::printable(given.version).c_str(),
                     status ? "accepted" : std::string(status.error().text()).c_str());
    }
    if (status)
        checkAccepted(given, plan);
    else
        checkRefused(given, plan, files);
    return 0;
}
