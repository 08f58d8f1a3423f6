// The Windows path rules: cleaning is idempotent and keeps an absolute path absolute without a
// ".." element; every path is the same place as itself; a path inside another stays inside when
// either is spelled differently (case, the long-path prefix, trailing separators); the device
// names match a table of their own.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oracle.h"
#include "plan/unicode_case.h"
#include "plan/windows_path.h"

namespace {

using updater::cleanPath;
using updater::isAbsolute;
using updater::sameOrNested;

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

const char* const namePieces[] = {"x",        "sub",      "Tool",     "TOOL", "a b",     "...",
                                  "\xCF\x82", "\xCF\x83", "\xC4\xB0", "i",    "\xC3\x9F"};

// One to three elements that name places below a directory: no "..", no ".", no separators.
std::string relativeFrom(FuzzedDataProvider& input) {
    std::string rest = input.PickValueInArray(namePieces);
    for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 2); n > 0; --n)
        (rest += input.ConsumeBool() ? "\\" : "/") += input.PickValueInArray(namePieces);
    return rest;
}

bool hasDeviceLikePrefix(std::string_view path) {
    return path.size() >= 3 && isSeparator(path[0]) &&
           ((isSeparator(path[1]) && (path[2] == '.' || path[2] == '?')) ||
            (path[1] == '?' && path[2] == '?'));
}

// The same place spelled another way: case changed where case folding keeps the character, the
// long-path prefix added, separators added at the end.
std::string respelled(FuzzedDataProvider& input, std::string path) {
    for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n) {
        switch (input.ConsumeIntegralInRange(0, 4)) {
        case 0: // ASCII letters flipped, each by a bit of the input
            for (char& c : path) {
                if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && input.ConsumeBool())
                    c = static_cast<char>(c ^ 0x20);
            }
            break;
        case 1:
            path = updater::toCaseFolded(path);
            break;
        case 2: {
            // Lower case is another spelling only where it folds as the original does.
            const std::string lower = updater::toLowerCase(path);
            if (updater::toCaseFolded(lower) == updater::toCaseFolded(path))
                path = lower;
            break;
        }
        case 3:
            if (path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') &&
                path[1] == ':' && isSeparator(path[2]))
                path = "\\\\?\\" + path;
            else if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) &&
                     !hasDeviceLikePrefix(path))
                path = (input.ConsumeBool() ? "\\\\?\\UNC\\" : "//?/unc/") + path.substr(2);
            break;
        default:
            path += input.ConsumeBool() ? "\\" : "/\\/";
        }
    }
    return path;
}

bool hasDotDotElement(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || isSeparator(path[i])) {
            if (path.substr(start, i - start) == "..")
                return true;
            start = i + 1;
        }
    }
    return false;
}

// The device names, by a table of their own.
bool isDeviceName(std::string_view element) {
    std::string stem(element.substr(0, element.find('.')));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    static const char* const names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* name : names) {
        if (stem == name)
            return true;
    }
    for (const char* stemStart : {"COM", "LPT"}) {
        for (const char* tail : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\xC2\xB9",
                                 "\xC2\xB2", "\xC2\xB3"}) {
            if (stem == std::string(stemStart) + tail)
                return true;
        }
    }
    return false;
}

void checkCleaning(const std::string& path) {
    const std::string cleaned = cleanPath(path);
    CHECK(cleanPath(cleaned) == cleaned, path, cleaned);
    CHECK(isAbsolute(cleaned) == isAbsolute(path), path, cleaned);
    CHECK(sameOrNested(path, path), path);
    CHECK(sameOrNested(path, cleaned) && sameOrNested(cleaned, path), path, cleaned);
    if (!isAbsolute(path))
        return;
    CHECK(!hasDotDotElement(cleaned), path, cleaned);
    CHECK(cleaned.find('/') == std::string::npos, path, cleaned);
    CHECK(updater::isUnsupportedPathForm(cleaned) == updater::isUnsupportedPathForm(path), path,
          cleaned);
    const std::string last = updater::lastElement(cleaned);
    CHECK(last == "\\" || last.find_first_of("\\/") == std::string::npos, path, last);
}

void checkNesting(FuzzedDataProvider& input, const std::string& path, const std::string& other) {
    const std::string outer = cleanPath(path);
    const std::string inner = updater::joinPath(outer, relativeFrom(input));
    CHECK(sameOrNested(outer, inner), outer, inner);
    CHECK(!sameOrNested(inner, outer), outer, inner);
    const std::string outerAgain = respelled(input, outer);
    const std::string innerAgain = respelled(input, inner);
    CHECK(sameOrNested(outerAgain, innerAgain), outer, inner, outerAgain, innerAgain);
    CHECK(sameOrNested(outerAgain, outer) && sameOrNested(outer, outerAgain), outer, outerAgain);
    // Any pair found nested by the rules stays nested when respelled. Only for well-formed text:
    // validation refuses any other before comparing, and the comparison reads each invalid byte
    // as U+FFFD, so that two different ones count as the same place only while nothing follows.
    if (fuzz::isWellFormed(path) && fuzz::isWellFormed(other) && isAbsolute(other) &&
        sameOrNested(path, other)) {
        const std::string a = respelled(input, path), b = respelled(input, other);
        CHECK(sameOrNested(a, b), path, other, a, b);
    }
}

} // namespace

// The input: two paths separated by a NUL byte, then a NUL and the bytes that choose the names
// below the first path and the respellings.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view choices;
    std::vector<std::string> paths = fuzz::splitAtNul(data, size, 2, &choices);
    paths.resize(2);
    FuzzedDataProvider input(reinterpret_cast<const std::uint8_t*>(choices.data()), choices.size());
    checkCleaning(paths[0]);
    checkCleaning(paths[1]);
    if (isAbsolute(paths[0]))
        checkNesting(input, paths[0], paths[1]);
    for (const std::string& path : paths) {
        const std::string element = updater::lastElement(path);
        CHECK(updater::isReservedDeviceName(element) == isDeviceName(element), element);
    }
    return 0;
}
