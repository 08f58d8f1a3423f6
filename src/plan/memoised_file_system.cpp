#include "plan/memoised_file_system.h"

#include <utility>

#include "plan/windows_path.h"

namespace updater {
namespace {

template <typename Answer> void eraseFailures(FlatMap<std::string, Answer>& answers) {
    answers.eraseIf([](const Answer& answer) { return !answer.has_value(); });
}

// The answer kept for `path`, or `ask`'s, kept.
template <typename Answer, typename Ask>
Answer remembered(FlatMap<std::string, Answer>& answers, std::string_view path, Ask ask) {
    if (const Answer* known = answers.find(path))
        return *known;
    return answers.put(std::string(path), ask());
}

// A creation's answer, after which every kept failure goes.
template <typename Answer> Answer afterCreation(MemoisedFileSystem& files, Answer answer) {
    files.forgetFailures();
    return answer;
}

} // namespace

void MemoisedFileSystem::forgetFailures() {
    eraseFailures(longPaths_);
    eraseFailures(identities_);
    eraseFailures(indexes_);
}

void MemoisedFileSystem::forgetEverything() {
    longPaths_.clear();
    identities_.clear();
    indexes_.clear();
}

Result<std::string> MemoisedFileSystem::longPath(std::string_view path) {
    return remembered(longPaths_, path, [&]() -> Result<std::string> {
        const std::string cleaned = cleanPath(path);
        const std::string parent = parentPath(cleaned);
        if (parent == cleaned)
            return inner().longPath(path);
        const Result<std::string> above = longPath(parent);
        if (!above)
            return above;
        std::optional<std::uint64_t> index;
        const Result<std::string> name = inner().longName(cleaned, &index);
        if (!name)
            return name;
        if (index && !indexes_.find(cleaned))
            indexes_.put(cleaned, *index);
        return joinPath(*above, *name);
    });
}

Result<FileIdentity> MemoisedFileSystem::identityOf(std::string_view path) {
    return remembered(identities_, path, [&] { return inner().identityOf(path); });
}

Result<std::uint64_t> MemoisedFileSystem::fileIndexOf(std::string_view path) {
    if (const Result<FileIdentity>* known = identities_.find(path)) {
        if (!*known)
            return std::unexpected(known->error());
        return (*known)->fileIndex;
    }
    return remembered(indexes_, path, [&] { return inner().fileIndexOf(path); });
}

Status MemoisedFileSystem::createDirectories(std::string_view path) {
    // Where something is known to stand, nothing is made: what was missing still is.
    const Result<std::string>* longForm = longPaths_.find(path);
    const Result<std::uint64_t>* index = indexes_.find(path);
    if ((longForm && *longForm) || (index && *index))
        return inner().createDirectories(path);
    return afterCreation(*this, inner().createDirectories(path));
}

Status MemoisedFileSystem::createDirectory(std::string_view path) {
    return afterCreation(*this, inner().createDirectory(path));
}

Result<std::unique_ptr<WritableFile>> MemoisedFileSystem::createOrTruncate(std::string_view path) {
    return afterCreation(*this, inner().createOrTruncate(path));
}

Result<std::unique_ptr<WritableFile>> MemoisedFileSystem::createNew(std::string_view path,
                                                                    bool readOnly) {
    return afterCreation(*this, inner().createNew(path, readOnly));
}

Status MemoisedFileSystem::removePath(std::string_view path) {
    Status removed = inner().removePath(path);
    forgetEverything();
    return removed;
}

Status MemoisedFileSystem::removeTree(std::string_view path) {
    Status removed = inner().removeTree(path);
    forgetEverything();
    return removed;
}

Status MemoisedFileSystem::rename(std::string_view from, std::string_view to, Replace replace) {
    Status renamed = inner().rename(from, to, replace);
    forgetEverything();
    return renamed;
}

} // namespace updater
