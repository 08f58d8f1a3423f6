// What a seed draws: the world, the plan's options, the faults, the kills and the other
// programs; shrinking a scenario, and saying what it is. Drawn from the seed alone, so that a
// seed names the same scenario for every build of the product (a mutant's included).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "plan/unicode_case.h"
#include "sim/simulation.h"
#include "update/steps.h"

namespace updater::sim {
namespace {

// Turns a seed and a set of limits into one simulated update scenario, and can then reduce it or
// print it. generateScenario reads its draws in turn from a single stream, so one draw added,
// removed or moved changes what later fields get for the same seed; the limits shape the draws
// too. shrink applies one-letter tokens to copies through applyDrop, runs each copy, and keeps
// those whose outcome still satisfies the caller. Accepted tokens gather in the scenario's drops,
// so seed, limits and drops in their order give the reduced scenario again. describe prints the
// result with the seed and drops first.
constexpr std::string_view executable = "Tool.exe";

// --- random numbers that are the same on every machine ------------------------------------------
class Random {
  public:
    // Neighbouring seeds must not give shifted copies of one stream: the seed is mixed first.
    explicit Random(std::uint64_t seed) : state_(seed) { state_ = next() ^ 0x5DEECE66Dull; }
    // The SplitMix64 step: the state only ever moves by a fixed constant, and the multiplications
    // and shifts shape the output without feeding back into the state. That is what lets skip jump
    // ahead with one multiplication.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. For n of zero or less it returns 0 without drawing, so the stream does not
    // move in that case; for n of 1 the answer is also 0, but a draw is spent.
    int below(int n) {
        return n <= 0 ? 0 : static_cast<int>(next() % static_cast<std::uint64_t>(n));
    }
    // Spends one draw whatever the percentage, so changing a percentage leaves the position of the
    // stream itself alone; only draws that depend on the answer move it.
    bool chance(int percent) { return below(100) < percent; }
    std::uint32_t pick() { return static_cast<std::uint32_t>(next() >> 32); }
    // Where the stream would be after `count` more draws, at the cost of one.
    void skip(std::uint64_t count) { state_ += count * 0x9E3779B97F4A7C15ull; }
    // The raw state, not a draw: reading it does not move the stream. randomBytes uses it to seed
    // a second stream.
    std::uint64_t peek() const { return state_; }

  private:
    std::uint64_t state_;
};

// Changes the bytes a to z only. The bytes of multi-byte UTF-8 characters lie outside that range
// and stay as they are, so "données3" becomes "DONNéES3".
std::string asciiUpperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The mix covers accented, Cyrillic and Japanese letters, a space, and an emoji that needs two
// UTF-16 units. randomName takes the index modulo the pool's size, so adding a name changes the
// trees of existing seeds.
const char* const namePool[] = {"data",    "bin",  "lib", "plugins",   "données", "日本語",
                                "Ünïcödé", "файл", "x",   "Resources", "a b",     "emoji😀"};

// The digit makes 120 short names out of the pool's 12, few enough that paths in one tree do
// collide; randomTree sorts that out. A long name gets 60 to 139 extra letters, which keeps a
// single path component below the 255 characters NTFS allows.
std::string randomName(Random& r) {
    std::string name = namePool[r.below(static_cast<int>(std::size(namePool)))];
    if (r.chance(10))
        name += std::string(static_cast<std::size_t>(60 + r.below(80)), 'l'); // long names
    return name + std::to_string(r.below(10));
}

// A file's bytes, eight from each draw of a stream of their own; the seed's stream moves on as
// if each byte had been one draw.
std::string randomBytes(Random& r, std::size_t length) {
    // The string has its full length from the start, so the loop only overwrites bytes. A length
    // of zero returns an empty string and leaves the caller's stream where it was.
    std::string s(length, '\0');
    Random bytes(r.peek());
    for (std::size_t i = 0; i < length; i += 8) {
        const std::uint64_t draw = bytes.next();
        // The last piece may be shorter than a draw: for a length of 10 the first round copies 8
        // bytes and the second only 2, which keeps the write inside the string.
        std::memcpy(s.data() + i, &draw, std::min<std::size_t>(8, length - i));
    }
    // The caller's stream moves by the length, not by the draws made here: 10 bytes take 2 draws
    // from the inner stream but move the outer one by 10. Moving it by any other amount would
    // change whatever is drawn after this file.
    r.skip(length);
    return s;
}

// Entry 0 of the result is the executable; applyDrop and shrink rely on that position to leave it
// in place. A null twinsOf means no case twins, as for the old tree.
std::vector<TreeEntry> randomTree(Random& r, const Limits& limits, std::string_view exeContent,
                                  const std::vector<TreeEntry>* twinsOf) {
    std::vector<TreeEntry> tree;
    // Both sets hold lower-case paths: keys those of the entries taken so far, directories those
    // of every folder that lies above one of them.
    std::set<std::string> keys;
    std::set<std::string> directories;
    tree.push_back(TreeEntry{std::string(executable), std::string(exeContent), false, false});
    keys.insert(toLowerCase(executable));
    // An upper bound on the extra files, not their number: a path that clashes is dropped below
    // and not drawn again.
    const int files = r.below(limits.maxFiles + 1);
    for (int i = 0; i < files; ++i) {
        std::string path;
        // The chance is drawn only when there is a tree to take twins from, so the old tree spends
        // no draw here. A twin of an old empty directory becomes a file in this tree, as the entry
        // pushed below is not a directory.
        if (twinsOf && !twinsOf->empty() && r.chance(25)) {
            // A case twin of an old entry: the same place, another spelling and other bytes.
            path = (*twinsOf)[static_cast<std::size_t>(r.below(static_cast<int>(twinsOf->size())))]
                       .path;
            path = r.chance(50) ? asciiUpperCase(path) : toLowerCase(path);
            // The new tree has its own executable as entry 0, so a twin of the old one is passed
            // over. The draws it took stay spent.
            if (toLowerCase(path) == toLowerCase(executable))
                continue;
        } else {
            // Depth 0 puts the file directly in the root of the tree; the largest depth puts
            // limits.maxDepth folders above it.
            const int depth = r.below(limits.maxDepth + 1);
            for (int d = 0; d < depth; ++d)
                path += randomName(r) + "\\";
            path += randomName(r) + (r.chance(50) ? ".txt" : ".dll");
        }
        // No entry may be both a file and a directory, or two entries one name ignoring case.
        const std::string key = toLowerCase(path);
        // The path clashes if it is already a file or already serves as a folder. Two files
        // sharing a folder are no clash, since folders are only looked up for the path itself.
        bool clash = keys.contains(key) || directories.contains(key);
        std::vector<std::string> ancestors;
        // Collects each folder above the file: "a\b\c.txt" gives "a" and "a\b". None of them may
        // be a file already in the tree, which the next loop checks.
        for (std::size_t cut = key.find('\\'); cut != std::string::npos;
             cut = key.find('\\', cut + 1))
            ancestors.push_back(key.substr(0, cut));
        for (const std::string& ancestor : ancestors)
            if (keys.contains(ancestor))
                clash = true;
        if (clash)
            continue;
        // Recorded only once the path is accepted. Done before the clash test, a rejected path
        // would leave folders behind that no entry has, and they would block later files for
        // nothing.
        directories.insert(ancestors.begin(), ancestors.end());
        keys.insert(key);
        // About one file in 25 has 70000 to 199999 bytes, more than 64 KiB; the others have 0 to
        // 47, so empty files occur as well.
        const std::size_t length = r.chance(4) ? static_cast<std::size_t>(70000 + r.below(130000))
                                               : static_cast<std::size_t>(r.below(48));
        tree.push_back(TreeEntry{path, randomBytes(r, length), false, r.chance(8)});
    }
    // One tree in five also gets an empty directory at its root, which no file path could bring
    // about. It is not added to the sets because nothing is drawn into this tree after it.
    if (r.chance(20)) {
        const std::string empty = randomName(r) + "-empty";
        if (!keys.contains(toLowerCase(empty)) && !directories.contains(toLowerCase(empty)))
            tree.push_back(TreeEntry{empty, "", true, false});
    }
    return tree;
}

// About how many calls the update's helper makes in the scenario's world without faults or
// events: where its faults and kills are spread. Counted from the trees alone (a run of the
// product to count them would make the scenario depend on the build).
int callsOfTheUpdate(const Scenario& s) {
    // With Tool.exe and "bin1\x2.dll" as the new tree and one old entry there are 2 files and 1
    // directory: 160 + 22 + 6 + 5 + 15 = 208 calls. Signed versions add 8 * 2 + 60, which makes
    // 284.
    int files = 0, directories = 0;
    // Folders are gathered in lower case, so "Bin1\a.dll" and "bin1\b.dll" count one parent
    // between them.
    std::set<std::string> parents;
    for (const TreeEntry& e : s.newTree) {
        ++(e.directory ? directories : files);
        for (std::size_t cut = e.path.find('\\'); cut != std::string::npos;
             cut = e.path.find('\\', cut + 1))
            parents.insert(toLowerCase(e.path.substr(0, cut)));
    }
    directories += static_cast<int>(parents.size());
    const int oldEntries = static_cast<int>(s.oldTree.size());
    int calls = 160 + 11 * files + 6 * directories + 5 * oldEntries + 5 * (files + directories);
    if (s.signedVersions)
        calls += 8 * files + 60;
    return calls;
}

// Which other program acts, weighted by what it reaches. A staged tree changed under an update
// the product cannot tell from a complete one without the publisher's manifest
// (docs/reliability.md, "Known limits"), and a failed clean-up's marker forged beside an
// installation that did not opt in, whose word the helper then takes (docs/recovery.md), are
// drawn only where versions are signed.
EventKind eventKindOf(Random& r, bool signedVersions) {
    struct Weight {
        EventKind kind;
        int weight;
    };
    static constexpr Weight weights[] = {{EventKind::kill, 4},
                                         {EventKind::scannerHold, 11},
                                         {EventKind::statusReaderHold, 8},
                                         {EventKind::programFromInstall, 6},
                                         {EventKind::strayAtBackup, 5},
                                         {EventKind::strayAtInstall, 7},
                                         {EventKind::strayAtRemoving, 4},
                                         {EventKind::linkSwap, 9},
                                         {EventKind::statusVanishes, 3},
                                         {EventKind::secondHelper, 9},
                                         {EventKind::nextStartDuring, 5},
                                         {EventKind::powerCut, 6},
                                         {EventKind::stagedChange, 10},
                                         {EventKind::forgedMarker, 5},
                                         {EventKind::statusBlocked, 8}};
    // A refused kind breaks out of the inner loop only, and the outer loop draws afresh. The other
    // kinds keep their weights relative to each other that way.
    for (;;) {
        int total = 0;
        for (const Weight& w : weights)
            total += w.weight;
        // The weights add up to 100, so each reads as a percentage. A pick of 20 loses 4 for kill
        // and 11 for scannerHold, and the 5 left is below statusReaderHold's 8, so that kind is
        // returned.
        int pick = r.below(total);
        for (const Weight& w : weights) {
            if (pick < w.weight) {
                if (w.kind == EventKind::stagedChange && !signedVersions)
                    break; // drawn again
                return w.kind;
            }
            pick -= w.weight;
        }
    }
}

// The steps after which a kind of doing is drawn, when it is drawn at a moment.
std::span<const Step> momentsFor(EventKind kind) {
    // These arrays are static because the returned span only points at them; as plain locals they
    // would be gone when the caller reads it. None may be empty, since the caller indexes with
    // below(size), which is 0 for an empty list.
    static constexpr Step holds[] = {
        Step::waited,      Step::movedAside,      Step::copied,  Step::newVersionStarted,
        Step::watchPassed, Step::restoreSetAside, Step::restored};
    static constexpr Step status[] = {Step::readyWritten, Step::newVersionStarted,
                                      Step::watchPassed, Step::restoreSetAside, Step::restored};
    static constexpr Step staged[] = {Step::readyWritten, Step::waited, Step::movedAside,
                                      Step::fileCopied};
    static constexpr Step helpers[] = {Step::readyWritten, Step::waited, Step::movedAside,
                                       Step::copied, Step::newVersionStarted};
    static constexpr Step any[] = {Step::readyWritten,
                                   Step::waited,
                                   Step::prepared,
                                   Step::movedAside,
                                   Step::swappedIn,
                                   Step::fileCopied,
                                   Step::copied,
                                   Step::newVersionStarted,
                                   Step::watchPassed,
                                   Step::backupRenamed,
                                   Step::restoreSetAside,
                                   Step::restored,
                                   Step::failedMarkerWritten};
    switch (kind) {
    case EventKind::scannerHold:
    case EventKind::programFromInstall:
        return holds;
    case EventKind::statusReaderHold:
    case EventKind::statusBlocked:
    case EventKind::forgedMarker:
        return status;
    case EventKind::linkSwap:
    case EventKind::stagedChange:
        return staged;
    case EventKind::secondHelper:
    case EventKind::nextStartDuring:
        return helpers;
    default:
        return any;
    }
}

// The name is picked modulo the number of entries, so another entry would change the name most
// seeds get. "Tool" is also the plain value that applyDrop's w4 falls back to.
const char* const appNames[] = {
    "Tool", "Sample App", "Tööl Ünïcode", "日本語アプリ",
    "A very long application folder name that goes on and on for a while "
    "so that every path of the plan passes the old limit of 260 characters"};

} // namespace

Scenario generateScenario(std::uint64_t seed, const Limits& limits) {
    Random r(seed);
    Scenario s;
    s.seed = seed;
    s.appName = appNames[r.below(static_cast<int>(std::size(appNames)))];
    s.statusPlace = r.below(2);
    // The old tree has to be drawn first, since the new one takes its case twins from it. The
    // different prefixes keep the two executables' contents apart whatever random bytes follow.
    s.oldTree = randomTree(r, limits, "old-exe:" + randomBytes(r, 8), nullptr);
    s.newTree = randomTree(r, limits, "new-exe:" + randomBytes(r, 8), &s.oldTree);
    s.silent = r.chance(70);
    s.applicationExits = r.chance(97);
    s.applicationExitDelayMs = r.below(3000);
    // One number from 0 to 99 is cut into shares: 60 % stay up, 15 % exit at once, 15 % during the
    // watch and 10 % after it.
    const int behaviour = r.below(100);
    s.newVersion = behaviour < 60   ? NewVersionBehaviour::staysUp
                   : behaviour < 75 ? NewVersionBehaviour::exitsAtOnce
                   : behaviour < 90 ? NewVersionBehaviour::exitsDuringWatch
                                    : NewVersionBehaviour::exitsAfterWatch;
    // Exits during the watch fall at 1 to 4999 ms and those after it at 5001 to 65000 ms, so 5000
    // itself is never drawn. The other behaviours get 0 and spend no draw; describe leaves a 0
    // out.
    s.newVersionExitMs = s.newVersion == NewVersionBehaviour::exitsDuringWatch ? 1 + r.below(4999)
                         : s.newVersion == NewVersionBehaviour::exitsAfterWatch
                             ? 5001 + r.below(60000)
                             : 0;
    s.newVersionExitCode = r.chance(50) ? 0 : 0xC0000005u;
    s.killTakesAll = r.chance(50);
    s.strayBeforehand = r.chance(6) ? 1 + r.below(3) : 0;
    s.removingLeftover = r.chance(8);
    s.temporaryStatusLeftover = r.chance(8);
    s.secondHelperSpelling = r.chance(70) ? 1 + r.below(4) : 0;
    s.copyBeforeSwap = r.chance(40);
    s.armRepair = r.chance(40);
    s.confirmableStart = r.chance(40);
    // -1 stands for a version that never confirms, because 0 ms is a real delay. It is drawn
    // whether or not confirmableStart is set, and describe mentions it only when both apply.
    s.confirmsAfterMs = r.chance(60) ? r.below(6000) : -1;
    s.batchFlush = r.chance(40);
    s.signedVersions = r.chance(30);
    s.relaunch = r.chance(40);
    s.writeLog = r.chance(85);
    s.checkStagedFirst = r.chance(80);
    s.inspectByStatusPath = r.chance(70);
    s.recoverAfterCleanupFailure = r.chance(50);
    s.planSpelling = r.chance(80) ? 0 : 1 + r.below(3);
    s.statusSpelling = r.chance(70) ? 0 : 1 + r.below(2);
    s.nestedPlan = r.chance(3) ? 1 + r.below(2) : 0;
    s.reservedBeforehand = r.chance(8) ? 1 + r.below(6) : 0;

    // Must come after both trees and signedVersions are drawn, as the estimate is made from them.
    // It sets the range of the call numbers below.
    const int calls = callsOfTheUpdate(s);
    // Where: the update's helper most, then the recoveries and second helpers, then the
    // application's starts (the library's calls).
    struct Target {
        int run;
        bool application;
    };
    // Run 0 takes 65 % of the targets, runs 1 and 2 together 20 %, and the application's starts 0
    // to 3 the remaining 15 %.
    const auto targetOf = [&] {
        const int where = r.below(100);
        if (where < 65)
            return Target{0, false};
        if (where < 85)
            return Target{1 + r.below(2), false};
        return Target{r.below(4), true};
    };
    // With an estimate of 208, run 0 gets a call from 1 to 228 and a later run one from 1 to 144,
    // about half as many plus a margin. The application's starts use 1 to 160 whatever the trees
    // hold.
    const auto callIn = [&](const Target& t) {
        if (t.application)
            return 1 + r.below(160);
        return t.run == 0 ? 1 + r.below(calls + 20) : 1 + r.below(calls / 2 + 40);
    };
    const int faults = r.below(limits.maxFaults + 1);
    for (int i = 0; i < faults; ++i) {
        Fault f;
        const Target t = targetOf();
        f.run = t.run;
        f.application = t.application;
        f.call = callIn(t);
        f.codePick = r.pick();
        // Seven faults in ten have length 1; the others are split evenly between 2 to 6 and 2 to
        // 201.
        f.length = r.chance(70) ? 1 : 2 + r.below(r.chance(50) ? 5 : 200);
        s.faults.push_back(f);
    }
    const int events = r.below(limits.maxEvents + 1);
    for (int i = 0; i < events; ++i) {
        Event e;
        const Target t = targetOf();
        e.run = t.run;
        e.application = t.application;
        e.call = callIn(t);
        e.kind = eventKindOf(r, s.signedVersions);
        // Half of them at a moment of the run rather than at a call: just after a step where
        // that kind of doing matters.
        if (r.chance(50)) {
            // The call drawn above stays in the event, but describe shows the step instead once
            // atStep is zero or more. The list depends on the kind, so the kind has to be drawn
            // before the moment.
            const std::span<const Step> moments = momentsFor(e.kind);
            e.atStep = static_cast<int>(
                moments[static_cast<std::size_t>(r.below(static_cast<int>(moments.size())))]);
        }
        e.pick = r.pick();
        // A reader holds the status file for less than the writer's 2 s of retries, mostly.
        e.durationMs = e.kind == EventKind::statusReaderHold && r.chance(60) ? 20 + r.below(1800)
                       : r.chance(50)                                        ? r.below(3000)
                                                                             : r.below(90000);
        // Four in ten get 0, which describe leaves out; the rest are split between 1 to 3 and 1 to
        // 100.
        e.lengthCalls = r.chance(40) ? 0 : 1 + r.below(r.chance(50) ? 3 : 100);
        s.events.push_back(e);
    }
    // A kill in most runs: the update's, a recovery's, or an application's.
    if (r.chance(60))
        s.events.push_back(Event{0, false, callIn(Target{0, false}), -1, EventKind::kill, 0, 0, 0});
    // The three kills are drawn independently and come on top of limits.maxEvents, so the list can
    // hold up to three events more than that. About 0.40 * 0.85 * 0.92, or 31 % of scenarios, get
    // none of them.
    if (r.chance(15)) {
        const Target t{1 + r.below(2), false};
        s.events.push_back(Event{t.run, false, callIn(t), -1, EventKind::kill, 0, 0, 0});
    }
    if (r.chance(8)) {
        const Target t{r.below(3), true};
        s.events.push_back(Event{t.run, true, callIn(t), -1, EventKind::kill, 0, 0, 0});
    }
    return s;
}

// A token is a letter for the list or option group and a number within it, as in "e1" or "w8"; the
// number has to be there, since std::stoul throws on text it cannot read. Returns whether anything
// changed. Erasing shifts later entries down, so after "e1" the former event 2 is "e1", and
// recorded tokens only make sense in their order.
bool applyDrop(Scenario& s, const std::string& token) {
    if (token.size() < 2)
        return false;
    const std::size_t i = static_cast<std::size_t>(std::stoul(token.substr(1)));
    // first guards the head of a list: the trees pass 1, so "o0" and "n0" are refused. An index
    // past the end is refused too and leaves the list as it was.
    const auto erase = [&](auto& list, std::size_t first) {
        if (i < first || i >= list.size())
            return false;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    };
    // Tells whether the option really changed. An option already plain counts as no drop, so
    // shrink spends no run on it and its passes come to an end.
    const auto clear = [](auto& option, auto plain) {
        const bool was = option != plain;
        option = plain;
        return was;
    };
    bool done = false;
    switch (token[0]) {
    case 'f':
        done = erase(s.faults, 0);
        break;
    case 'e':
        done = erase(s.events, 0);
        break;
    case 'o':
        done = erase(s.oldTree, 1); // the executable stays
        break;
    case 'n':
        done = erase(s.newTree, 1);
        break;
    case 'w':
        // These numbers are part of recorded tokens, so giving one to another option would change
        // what an old list of drops does. shrink tries 0 to 14; a new case needs its loop bound
        // raised as well.
        switch (i) {
        case 0:
            done = clear(s.strayBeforehand, 0);
            break;
        case 1:
            done = clear(s.removingLeftover, false);
            break;
        case 2:
            done = clear(s.temporaryStatusLeftover, false);
            break;
        case 3:
            // The plain value here is true, unlike the other switches: the reduced scenario is the
            // silent one.
            done = clear(s.silent, true);
            break;
        case 4:
            done = clear(s.appName, std::string("Tool"));
            break;
        case 5:
            done = clear(s.copyBeforeSwap, false);
            break;
        case 6:
            done = clear(s.armRepair, false);
            break;
        case 7:
            done = clear(s.confirmableStart, false);
            break;
        case 8:
            done = clear(s.signedVersions, false);
            break;
        case 9:
            done = clear(s.batchFlush, false);
            break;
        case 10:
            done = clear(s.relaunch, false);
            break;
        case 11:
            done = clear(s.reservedBeforehand, 0);
            break;
        case 12:
            done = clear(s.planSpelling, 0);
            break;
        case 13:
            done = clear(s.statusSpelling, 0);
            break;
        case 14:
            done = clear(s.secondHelperSpelling, 0);
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    // Only a token that had an effect is recorded, so replaying the drops repeats exactly the
    // changes made.
    if (done)
        s.drops.push_back(token);
    return done;
}

// A greedy search: each drop is kept or refused on its own, against the best scenario so far. The
// given scenario is not run first, so the caller should already know that it shows the behaviour.
// Each token that changes something costs one full simulated run.
Scenario shrink(const Scenario& scenario, const std::function<bool(const Outcome&)>& stillShows) {
    Scenario best = scenario;
    // Ends after a pass in which no drop was kept. Each kept drop removes an entry or makes an
    // option plain, so the passes cannot go on for ever. Another pass is worthwhile because a drop
    // refused earlier may succeed once others are gone.
    for (bool progress = true; progress;) {
        progress = false;
        std::vector<std::string> tokens;
        // Highest index first: once "f2" is dropped, "f1" and "f0" still name the same faults. In
        // rising order each kept drop would shift the entries that the remaining tokens name.
        for (std::size_t i = best.faults.size(); i-- > 0;)
            tokens.push_back("f" + std::to_string(i));
        for (std::size_t i = best.events.size(); i-- > 0;)
            tokens.push_back("e" + std::to_string(i));
        // Stops at 1, as entry 0 is the executable, which applyDrop would refuse anyway.
        for (std::size_t i = best.oldTree.size(); i-- > 1;)
            tokens.push_back("o" + std::to_string(i));
        for (std::size_t i = best.newTree.size(); i-- > 1;)
            tokens.push_back("n" + std::to_string(i));
        for (int i = 0; i < 15; ++i)
            tokens.push_back("w" + std::to_string(i));
        for (const std::string& token : tokens) {
            // The drop is tried on a copy, so a refused one leaves best and its recorded drops
            // untouched.
            Scenario candidate = best;
            if (!applyDrop(candidate, token))
                continue;
            if (stillShows(runScenario(candidate))) {
                best = std::move(candidate);
                progress = true;
            }
        }
    }
    return best;
}

// The switch has no default and names count, so a compiler that warns of unhandled enumerators can
// point out a new kind without a text. Count itself and values outside the enum give "?".
const char* eventText(EventKind kind) {
    switch (kind) {
    case EventKind::kill:
        return "kill";
    case EventKind::scannerHold:
        return "a scanner holds a file";
    case EventKind::statusReaderHold:
        return "a reader holds the status file";
    case EventKind::programFromInstall:
        return "a program runs from the install directory";
    case EventKind::strayAtBackup:
        return "something appears at the backup path";
    case EventKind::strayAtInstall:
        return "a directory appears at the install path";
    case EventKind::strayAtRemoving:
        return "a directory appears at the removal path";
    case EventKind::linkSwap:
        return "a staged entry becomes a link";
    case EventKind::statusVanishes:
        return "the status file is deleted";
    case EventKind::secondHelper:
        return "a second helper runs";
    case EventKind::nextStartDuring:
        return "the application starts meanwhile";
    case EventKind::powerCut:
        return "a power cut";
    case EventKind::stagedChange:
        return "a staged file is changed";
    case EventKind::forgedMarker:
        return "someone writes a failed helper_cleanup marker";
    case EventKind::statusBlocked:
        return "something blocks the status path";
    case EventKind::count:
        break;
    }
    return "?";
}

namespace {

const char* behaviourName(NewVersionBehaviour b) {
    switch (b) {
    case NewVersionBehaviour::staysUp:
        return "stays up";
    case NewVersionBehaviour::exitsAtOnce:
        return "exits at once";
    case NewVersionBehaviour::exitsDuringWatch:
        return "exits during the watch";
    case NewVersionBehaviour::exitsAfterWatch:
        return "exits after the watch";
    }
    return "?";
}

} // namespace

// Options at their plain value are mostly left out, so a shrunk scenario prints shorter. Variants
// are given by their number in brackets where no words exist for them.
std::string describe(const Scenario& s) {
    std::string out = "seed " + std::to_string(s.seed);
    if (!s.drops.empty()) {
        out += ", drops";
        // The first token follows a space and later ones a comma, as in "seed 42, drops f2,e0", in
        // the order they were applied.
        for (std::size_t i = 0; i < s.drops.size(); ++i)
            out += (i ? "," : " ") + s.drops[i];
    }
    out += "\n  application \"" + s.appName + "\", status file in " +
           (s.statusPlace == 0 ? "ProgramData" : "AppData\\Local") + ", " +
           (s.silent ? "silent" : "windowed") + "\n  old tree " + std::to_string(s.oldTree.size()) +
           " entries, new tree " + std::to_string(s.newTree.size()) + " entries" +
           "\n  the application " +
           (s.applicationExits
                ? "exits " + std::to_string(s.applicationExitDelayMs) + " ms after ready"
                : std::string("never exits")) +
           "; the new version " + behaviourName(s.newVersion) +
           (s.newVersionExitMs ? " (" + std::to_string(s.newVersionExitMs) + " ms)" : "") +
           "; a kill " + (s.killTakesAll ? "cuts the power" : "ends its process alone");
    out += "\n  options:";
    // Only the first element names std::pair: the list's element type is deduced from it, and the
    // bare braces after it are converted to that type. Removing or moving it means naming the type
    // on another element.
    for (const auto& [on, text] : {std::pair{s.copyBeforeSwap, " --copy-before-swap"},
                                   {s.armRepair, " --arm-repair"},
                                   {s.confirmableStart, " --confirmable-start"},
                                   {s.relaunch, " --relaunch-after-rollback"},
                                   {s.writeLog, " --log-file"},
                                   {s.batchFlush, " (batch flush)"},
                                   {s.signedVersions, " (signed versions)"}})
        if (on)
            out += text;
    if (s.confirmableStart && s.confirmsAfterMs >= 0)
        out += "; the new version confirms after " + std::to_string(s.confirmsAfterMs) + " ms";
    out += std::string("\n  the application ") +
           (s.inspectByStatusPath ? "inspects by the status path" : "inspects by its plan") +
           (s.checkStagedFirst ? ", checks the staged tree first" : "") +
           (s.recoverAfterCleanupFailure ? ", recovers after a failed clean-up" : "");
    if (s.planSpelling)
        out += "\n  the plan spells the install directory otherwise (" +
               std::to_string(s.planSpelling) + ")";
    if (s.statusSpelling)
        out += "\n  later starts spell the status path otherwise (" +
               std::to_string(s.statusSpelling) + ")";
    if (s.nestedPlan)
        out += std::string("\n  the plan's ") +
               (s.nestedPlan == 1 ? "staged directory" : "status file") +
               " lies inside the install directory through another spelling";
    if (s.secondHelperSpelling)
        out += "\n  a second helper spells the install directory otherwise (" +
               std::to_string(s.secondHelperSpelling) + ")";
    // Spells out the values 1 to 3 that generateScenario draws; 0 means nothing was there and
    // prints no line.
    if (s.strayBeforehand)
        out += "\n  beforehand at the backup path: " +
               std::string(s.strayBeforehand == 1   ? "an empty directory"
                           : s.strayBeforehand == 2 ? "a directory with a file"
                                                    : "a file");
    if (s.removingLeftover)
        out += "\n  beforehand: a leftover at the removal path";
    if (s.temporaryStatusLeftover)
        out += "\n  beforehand: a temporary status file";
    if (s.reservedBeforehand)
        out += "\n  beforehand: another user's entry at a reserved name (" +
               std::to_string(s.reservedBeforehand) + ")";
    // Prints for example "fault: run 1 call 57 x3": the run or start, the call and the length.
    for (const Fault& f : s.faults)
        out += "\n  fault: " + std::string(f.application ? "start " : "run ") +
               std::to_string(f.run) + " call " + std::to_string(f.call) + " x" +
               std::to_string(f.length);
    // An event bound to a step prints "after step" with the enumerator's number and not its call,
    // which it still carries. Zero durations and zero lengths are left out.
    for (const Event& e : s.events)
        out += "\n  event: " + std::string(e.application ? "start " : "run ") +
               std::to_string(e.run) +
               (e.atStep >= 0 ? " after step " + std::to_string(e.atStep)
                              : " call " + std::to_string(e.call)) +
               ": " + eventText(e.kind) +
               (e.durationMs ? " (" + std::to_string(e.durationMs) + " ms)" : "") +
               (e.lengthCalls ? " (" + std::to_string(e.lengthCalls) + " calls)" : "");
    return out;
}

// The list is built at the first call and lives until the program ends, so the reference stays
// valid. A seed matches its note only while the draws stay as they are: a change to their number,
// order or ranges in generateScenario or its helpers can turn these numbers into other scenarios.
const std::vector<RegressionSeed>& regressionSeeds() {
    static const std::vector<RegressionSeed> seeds = {
        {987, "a scanner holds the installed version's manifest while a later start inspects: the "
              "read that failed was taken for a tree that is no version (needsAttention)"},
        {760, "a signed installation whose plan puts the status folder inside it is no signed "
              "version: needsAttention there is the truth"},
        {154, "a signed installation whose plan stages inside it is no signed version"},
        {21, "the application stages inside the status file's folder, where cleanUp removes the "
             "staged directory after a success"},
        {381, "the inspection by the status path alone, while a helper holds the locks and has "
              "not yet written its record, must say underWay, not none"},
        {537, "the record a start set aside goes once the helper's own stands, and cleanUp "
              "clears the status folder's leftovers"},
        {883288, "a marker forged while a recovery's restore had the install directory set aside "
                 "for a moment is the word the unsigned helper takes: not drawn"},
        {897404, "a dead helper's prepared tree is the next recovery's or cleanUp's to remove, not "
                 "a later helper's that never prepared one"},
        {379889, "a repair armed by a helper that died after its new version's watch passed may "
                 "be taken back"},
        {728918, "two readers one after the other hold the status file past the writer's retries"},
        {697546, "a second helper drawn at the very call of a power cut is not started after "
                 "it: nothing of the world before the cut runs on"},
        {716241, "a second helper drawn while the update's helper cleans up after the watch is not "
                 "started: it would take the freed locks and refuse the plan beside the update"},
        {117738, "an entry set aside for the marker whose place another entry took meanwhile "
                 "goes, rather than staying beside the status file"},
        {784306, "the last status file a start set aside, whose removal failed, is stale once a "
                 "helper succeeded: cleanUp must not put it back"},
    };
    return seeds;
}

} // namespace updater::sim
