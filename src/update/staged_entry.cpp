/*
 * Classifies listed entries and turns full paths into paths relative to the staged root, refusing
 * those that leave it. Both work on the values passed in and never query the disk.
 * stagedRelativePath cleans both paths first, then compares them element by element, so a shared
 * text prefix such as C:\Staged and C:\Staged2 does not count as containment.
 */
#include "update/staged_entry.h"

#include <vector>

#include "plan/unicode_case.h"
#include "plan/windows_path.h"

namespace updater {

StagedKind classifyStagedEntry(std::uint32_t attributes, std::uint32_t reparseTag) {
    const bool reparsePoint = (attributes & fileAttributeReparsePoint) != 0;
    // Symlinks are tested first because their tag also has the name surrogate bit, which would
    // make them "other" below.
    if (reparsePoint && reparseTag == reparseTagSymlink)
        return StagedKind::link;
    // Junctions, mount points and the like would let the copy reach outside the staged tree.
    if (reparsePoint && (reparseTag & reparseTagNameSurrogateBit) != 0)
        return StagedKind::other;
    // A directory whose reparse tag is not a surrogate still counts as a directory; a file with
    // such a tag is "other" unless it is deduplicated.
    if ((attributes & fileAttributeDirectory) != 0)
        return StagedKind::directory;
    // A deduplicated file reads back as its ordinary contents.
    if (!reparsePoint || reparseTag == reparseTagDedup)
        return StagedKind::regularFile;
    return StagedKind::other;
}

bool isPlainEntryName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name) {
        if (isPathSeparator(c))
            return false;
    }
    return true;
}

namespace {

std::vector<std::string_view> elementsOf(std::string_view rest) {
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    // Empty elements are skipped, so a leading separator adds nothing. After the last element,
    // start becomes size + 1 and ends the loop.
    while (start <= rest.size()) {
        std::size_t end = rest.find('\\', start);
        if (end == std::string_view::npos)
            end = rest.size();
        if (end > start)
            elements.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return elements;
}

} // namespace

Result<std::string> stagedRelativePath(std::string_view root, std::string_view path) {
    const std::string base = cleanPath(root);
    const std::string target = cleanPath(path);
    if (equalIgnoringCase(base, target))
        return std::string(".");

    const std::string_view baseView = base;
    const std::string_view targetView = target;
    const std::size_t baseVolume = volumeNameLength(baseView);
    const std::size_t targetVolume = volumeNameLength(targetView);
    if (!equalIgnoringCase(baseView.substr(0, baseVolume), targetView.substr(0, targetVolume)))
        return fail(unsafeStagedPathMessage);
    const std::string_view baseRest = baseView.substr(baseVolume);
    const std::string_view targetRest = targetView.substr(targetVolume);
    // A rooted and an unrooted path have no common starting point to compare from.
    if (baseRest.starts_with('\\') != targetRest.starts_with('\\'))
        return fail(unsafeStagedPathMessage);

    const std::vector<std::string_view> baseElements = elementsOf(baseRest);
    const std::vector<std::string_view> targetElements = elementsOf(targetRest);
    std::size_t common = 0;
    // For C:\Staged and C:\Staged\data\a.txt one element matches, leaving data\a.txt; for
    // C:\Other\a.txt none does, giving ..\Other\a.txt, which is refused at the end.
    while (common < baseElements.size() && common < targetElements.size() &&
           equalIgnoringCase(baseElements[common], targetElements[common]))
        ++common;
    std::string relative;
    for (std::size_t i = common; i < baseElements.size(); ++i) {
        // Climbing out of a relative root that itself climbs leads nowhere known.
        if (baseElements[i] == "..")
            return fail(unsafeStagedPathMessage);
        relative += relative.empty() ? ".." : "\\..";
    }
    for (std::size_t i = common; i < targetElements.size(); ++i) {
        if (!relative.empty())
            relative += '\\';
        relative += targetElements[i];
    }
    if (relative == ".." || relative.starts_with("..\\"))
        return fail(unsafeStagedPathMessage);
    return relative;
}

} // namespace updater
