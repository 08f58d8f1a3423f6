#include "platform/tree_removal.h"

#include <string>
#include <utility>

#include "plan/windows_path.h"
#include "platform/entry_kind.h"

namespace updater {

Status removeTreeWalk(std::string_view root, EntryAttributes rootAttributes,
                      const TreeRemovalSteps& steps) {
    if (!isWalkableDirectory(rootAttributes.attributes, rootAttributes.reparseTag))
        return steps.removeEntry(root, rootAttributes.attributes);

    // Depth first without recursion: a tree as deep as a 32767-character path allows would
    // exhaust a thread's stack. A directory is removed when its frame comes up the second
    // time, after everything pushed above it is gone.
    struct Frame {
        std::string path;
        bool listed = false;
    };
    std::vector<Frame> stack;
    stack.push_back({std::string(root), false});
    Status first;
    const auto note = [&first](Status outcome) {
        if (!outcome && first)
            first = std::move(outcome);
    };
    while (!stack.empty()) {
        if (stack.back().listed) {
            note(steps.removeDirectory(stack.back().path));
            stack.pop_back();
            continue;
        }
        stack.back().listed = true;
        const std::string directory = stack.back().path;
        Result<std::vector<DirectoryEntry>> entries = steps.list(directory);
        if (!entries) {
            note(std::unexpected(entries.error()));
            continue; // its removal fails next, but the listing's error came first
        }
        for (const DirectoryEntry& entry : *entries) {
            std::string child = directory;
            if (child.empty() || !isPathSeparator(child.back()))
                child.push_back('\\');
            child += entry.name;
            if (isWalkableDirectory(entry.attributes.attributes, entry.attributes.reparseTag))
                stack.push_back({std::move(child), false});
            else
                note(steps.removeEntry(child, entry.attributes.attributes));
        }
    }
    return first;
}

} // namespace updater
