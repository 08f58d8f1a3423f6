#include "platform/tree_removal.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/entry_kind.h"

namespace updater {

namespace {

bool isNotFound(const Error& error) {
    return error.isWin32() &&
           (error.win32Code() == errorFileNotFound || error.win32Code() == errorPathNotFound);
}

// Something already gone counts as removed.
Status goneOrFailed(Status outcome) {
    if (!outcome && isNotFound(outcome.error()))
        return {};
    return outcome;
}

bool isWalkable(const EntryAttributes& attributes) {
    return isWalkableDirectory(attributes.attributes, attributes.reparseTag);
}

} // namespace

Status removeTreeWalk(std::unique_ptr<DirectoryHandle> root) {
    const Result<EntryInformation> rootInformation = root->information();
    if (!rootInformation)
        return std::unexpected(rootInformation.error());
    if (!isWalkable(rootInformation->attributes))
        return goneOrFailed(root->removeSelf());

    // Depth first without recursion: a tree as deep as a 32767-character path allows would
    // exhaust a thread's stack. A directory's listing is kept while its subtree goes, so that
    // only one handle per level is open; it removes itself once its last entry is done.
    struct Frame {
        std::unique_ptr<DirectoryHandle> directory;
        std::vector<DirectoryEntry> entries;
        std::size_t next = 0;
        bool listed = false;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(root), {}, 0, false});
    Status first;
    const auto note = [&first](Status outcome) {
        outcome = goneOrFailed(std::move(outcome));
        if (!outcome && first)
            first = std::move(outcome);
    };
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (!frame.listed) {
            frame.listed = true;
            // A directory that cannot be listed fails its removal next, but this came first.
            Result<std::vector<DirectoryEntry>> entries = frame.directory->list();
            if (entries)
                frame.entries = std::move(*entries);
            else
                note(std::unexpected(entries.error()));
        }
        if (frame.next == frame.entries.size()) {
            note(frame.directory->removeSelf());
            stack.pop_back(); // closes the handle, and the directory's name goes with it
            continue;
        }
        // The handle's own address stays put when the stack grows.
        DirectoryHandle* const directory = frame.directory.get();
        const DirectoryEntry entry = frame.entries[frame.next++];
        if (!isWalkable(entry.attributes)) {
            note(directory->remove(entry.name));
            continue;
        }
        Result<std::unique_ptr<DirectoryHandle>> child =
            directory->openDirectory(entry.name, DirectoryAccess::remove);
        if (!child) {
            // No directory stands there any more: what took its place goes as itself.
            if (child.error() == Error::win32(errorDirectory))
                note(directory->remove(entry.name));
            else
                note(std::unexpected(child.error()));
            continue;
        }
        const Result<EntryInformation> opened = (*child)->information();
        if (!opened)
            note(std::unexpected(opened.error()));
        else if (isWalkable(opened->attributes))
            stack.push_back(Frame{std::move(*child), {}, 0, false});
        else
            note((*child)->removeSelf()); // a junction or link swapped in: it goes as itself
    }
    return first;
}

} // namespace updater
