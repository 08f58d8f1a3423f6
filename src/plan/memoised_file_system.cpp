#include "plan/memoised_file_system.h"

#include <utility>

#include "plan/windows_path.h"

namespace updater {
namespace {

template <typename Map> void eraseFailures(Map& answers) {
    std::erase_if(answers, [](const auto& answer) { return !answer.second.has_value(); });
}

// The answer kept for `path`, or `ask`'s, kept.
template <typename Map, typename Ask>
typename Map::mapped_type remembered(Map& answers, std::string_view path, Ask ask) {
    if (const auto known = answers.find(path); known != answers.end())
        return known->second;
    typename Map::mapped_type answer = ask();
    answers.emplace(std::string(path), answer);
    return answer;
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
            return files_.longPath(path);
        const Result<std::string> above = longPath(parent);
        if (!above)
            return above;
        const Result<std::string> name = files_.longName(cleaned);
        if (!name)
            return name;
        return joinPath(*above, *name);
    });
}

Result<FileIdentity> MemoisedFileSystem::identityOf(std::string_view path) {
    return remembered(identities_, path, [&] { return files_.identityOf(path); });
}

Result<std::uint64_t> MemoisedFileSystem::fileIndexOf(std::string_view path) {
    if (const auto known = identities_.find(path); known != identities_.end()) {
        if (!known->second)
            return std::unexpected(known->second.error());
        return known->second->fileIndex;
    }
    return remembered(indexes_, path, [&] { return files_.fileIndexOf(path); });
}

Status MemoisedFileSystem::createDirectories(std::string_view path) {
    return afterCreation(*this, files_.createDirectories(path));
}

Status MemoisedFileSystem::createDirectory(std::string_view path) {
    return afterCreation(*this, files_.createDirectory(path));
}

Result<std::unique_ptr<WritableFile>> MemoisedFileSystem::createOrTruncate(std::string_view path) {
    return afterCreation(*this, files_.createOrTruncate(path));
}

Result<std::unique_ptr<WritableFile>> MemoisedFileSystem::createNew(std::string_view path,
                                                                    bool readOnly) {
    return afterCreation(*this, files_.createNew(path, readOnly));
}

Status MemoisedFileSystem::removePath(std::string_view path) {
    Status removed = files_.removePath(path);
    forgetEverything();
    return removed;
}

Status MemoisedFileSystem::removeTree(std::string_view path) {
    Status removed = files_.removeTree(path);
    forgetEverything();
    return removed;
}

Status MemoisedFileSystem::rename(std::string_view from, std::string_view to, Replace replace) {
    Status renamed = files_.rename(from, to, replace);
    forgetEverything();
    return renamed;
}

} // namespace updater
