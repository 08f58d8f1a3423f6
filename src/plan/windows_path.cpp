#include "plan/windows_path.h"

#include <algorithm>
#include <vector>

#include "plan/unicode_case.h"

namespace updater {
namespace {

bool equalsAsciiIgnoringCase(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c =
            text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != upper[i])
            return false;
    }
    return true;
}

std::size_t nextSeparator(std::string_view path, std::size_t from) {
    while (from < path.size() && !isPathSeparator(path[from]))
        ++from;
    return from;
}

// Host and share after `start`: up to the separator that follows the share, or the end.
std::size_t uncLength(std::string_view path, std::size_t start) {
    int separators = 0;
    for (std::size_t i = start; i < path.size(); ++i) {
        if (isPathSeparator(path[i]) && ++separators == 2)
            return i;
    }
    return path.size();
}

bool hasComponent(std::string_view text, std::string_view component) {
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = nextSeparator(text, start);
        if (text.substr(start, end - start) == component)
            return true;
        start = end + 1;
    }
    return false;
}

// The host and share of a UNC volume path[hostStart, length) are names: neither is "." (which
// resolution may drop, reaching another share), the host is not empty (\\, \\\share), and the
// share is empty only with nothing but separators after it (\\host\\x names no share).
bool namesHostAndShare(std::string_view path, std::size_t hostStart, std::size_t length) {
    const std::string_view names = path.substr(hostStart, length - hostStart);
    const std::size_t hostEnd = nextSeparator(names, 0);
    const std::string_view host = names.substr(0, hostEnd);
    const std::string_view share = hostEnd < names.size() ? names.substr(hostEnd + 1) : "";
    if (host.empty() || host == "." || share == ".")
        return false;
    return !share.empty() ||
           path.find_first_not_of("\\/", length) == std::string_view::npos; // separators only
}

std::string withBackslashes(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '/')
            c = '\\';
    }
    return out;
}

// Rebuilds the part after a volume name: single backslashes, no "." or empty elements, ".."
// removing the element before it. A rooted part never climbs above its root; a relative one
// keeps the ".." it cannot cancel. The empty result of a relative part is ".".
// Whether cleanRest would return the text as it is: backslashes alone, each between two
// elements that are neither empty nor "." nor "..". Most paths are, and are then only copied.
bool isCleanRest(std::string_view rest) {
    if (rest == "\\")
        return true;
    std::size_t start = !rest.empty() && rest[0] == '\\' ? 1 : 0;
    if (start == rest.size())
        return false; // empty, or a root followed by nothing handled above
    while (true) {
        std::size_t end = start;
        while (end < rest.size() && rest[end] != '\\') {
            if (rest[end] == '/')
                return false;
            ++end;
        }
        const std::string_view element = rest.substr(start, end - start);
        if (element.empty() || element == "." || element == "..")
            return false;
        if (end == rest.size())
            return true;
        start = end + 1;
    }
}

std::string cleanRest(std::string_view rest) {
    if (isCleanRest(rest))
        return std::string(rest);
    const bool rooted = !rest.empty() && isPathSeparator(rest[0]);
    std::vector<std::string_view> elements;
    for (std::size_t start = 0; start < rest.size();) {
        const std::size_t end = nextSeparator(rest, start);
        const std::string_view element = rest.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == ".")
            continue;
        if (element == "..") {
            if (!elements.empty() && elements.back() != "..")
                elements.pop_back();
            else if (!rooted)
                elements.push_back(element);
            continue;
        }
        elements.push_back(element);
    }
    if (!rooted && elements.empty())
        return ".";
    std::string out = rooted ? "\\" : "";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            out += '\\';
        out += elements[i];
    }
    return out;
}

// A volume name other than a drive's: \\host\share, \\.\C:, \??\C:...
bool isUncOrDeviceVolume(std::string_view volume) {
    return !volume.empty() && isPathSeparator(volume[0]);
}

// \\?\ with either separator.
bool hasLongPathPrefix(std::string_view path) {
    return path.size() >= 4 && startsWithTwoSeparators(path) && path[2] == '?' &&
           isPathSeparator(path[3]);
}

// X: with X an ASCII letter.
bool startsWithDrive(std::string_view path) {
    const char letter = path.empty() ? '\0' : static_cast<char>(path[0] | 0x20);
    return path.size() >= 2 && letter >= 'a' && letter <= 'z' && path[1] == ':';
}

// "UNC" in any case and a separator.
bool startsWithUnc(std::string_view path) {
    return path.size() >= 4 && equalsAsciiIgnoringCase(path.substr(0, 3), "UNC") &&
           isPathSeparator(path[3]);
}

} // namespace

bool isPathSeparator(char c) {
    return c == '\\' || c == '/';
}

bool startsWithTwoSeparators(std::string_view path) {
    return path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1]);
}

bool hasDevicePrefix(std::string_view path) {
    if (path.size() < 3 || !isPathSeparator(path[0]))
        return false;
    const bool prefix = (isPathSeparator(path[1]) && (path[2] == '.' || path[2] == '?')) ||
                        (path[1] == '?' && path[2] == '?');
    return prefix && (path.size() == 3 || isPathSeparator(path[3]));
}

std::size_t volumeNameLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':')
        return 2; // a drive; the first byte need not be a letter
    if (path.empty() || !isPathSeparator(path[0]))
        return 0;
    std::size_t length = 0;
    std::size_t hostStart = 0; // of a UNC volume's host and share; 0 for other volumes
    if (hasDevicePrefix(path)) {
        if (path.size() == 3) {
            length = 3;
        } else {
            const std::size_t end = nextSeparator(path, 4);
            if (equalsAsciiIgnoringCase(path.substr(4, end - 4), "UNC")) {
                hostStart = std::min(end + 1, path.size());
                length = uncLength(path, hostStart);
            } else {
                length = end;
            }
        }
    } else if (isPathSeparator(path[1])) {
        hostStart = 2;
        length = uncLength(path, hostStart);
    } else {
        return 0;
    }
    // A ".." would let cleaning climb out of what looked like a volume.
    if (hasComponent(path.substr(0, length), ".."))
        return 0;
    return hostStart == 0 || namesHostAndShare(path, hostStart, length) ? length : 0;
}

bool isAbsolute(std::string_view path) {
    const std::size_t volume = volumeNameLength(path);
    if (volume == 0)
        return false;
    // A volume name that ends in a separator (\\host\, \??\, \??\UNC\host\) holds its root:
    // cleaning leaves no second one after it.
    return startsWithTwoSeparators(path) || isPathSeparator(path[volume - 1]) ||
           (volume < path.size() && isPathSeparator(path[volume]));
}

std::string cleanPath(std::string_view path) {
    const std::size_t volumeLength = volumeNameLength(path);
    const std::string volume = withBackslashes(path.substr(0, volumeLength));
    const std::string_view rest = path.substr(volumeLength);
    // A UNC or device volume name stands alone: a "." after it would become part of its name.
    if (rest.empty() && isUncOrDeviceVolume(volume))
        return volume;
    const std::string cleanedRest = cleanRest(rest);
    // One that ends in a separator (\\host\ without a share, \\.\, \??\UNC\host\) takes no
    // second one for a root: \\host\\ would name no share.
    if (isUncOrDeviceVolume(volume) && isPathSeparator(volume.back()) && cleanedRest == "\\")
        return volume;
    std::string out = volume + cleanedRest;
    if (volumeLength == 0 && volumeNameLength(out) != 0) {
        // Removing elements must not turn a path without a volume into one with a volume:
        // a\..\C:x would become the drive-relative C:x, \a\..\??\C:\x the device path \??\C:\x.
        // The same guard Go's filepath.Clean has kept since a\..\c: was found to clean to c:.
        std::string guarded = out.front() == '\\' ? "\\." : ".\\";
        guarded += out;
        return guarded;
    }
    return out;
}

std::string lastElement(std::string_view path) {
    if (path.empty())
        return ".";
    while (!path.empty() && isPathSeparator(path.back()))
        path.remove_suffix(1);
    path.remove_prefix(volumeNameLength(path));
    std::size_t start = path.size();
    while (start > 0 && !isPathSeparator(path[start - 1]))
        --start;
    path.remove_prefix(start);
    return path.empty() ? std::string("\\") : std::string(path);
}

std::string parentPath(std::string_view path) {
    const std::size_t volumeLength = volumeNameLength(path);
    const std::string_view volume = path.substr(0, volumeLength);
    const std::string_view rest = path.substr(volumeLength);
    std::size_t end = rest.size();
    while (end > 0 && !isPathSeparator(rest[end - 1]))
        --end;
    if (end == 0 && isUncOrDeviceVolume(volume))
        return std::string(volume); // \\host\share and the like are their own parent
    return std::string(volume) + cleanRest(rest.substr(0, end));
}

std::string_view extension(std::string_view name) {
    for (std::size_t i = name.size(); i > 0 && !isPathSeparator(name[i - 1]); --i) {
        if (name[i - 1] == '.')
            return name.substr(i - 1);
    }
    return {};
}

std::string joinPath(std::string_view directory, std::string_view name) {
    std::string joined(directory);
    if (joined.empty() || !isPathSeparator(joined.back()))
        joined += '\\';
    joined += name;
    return cleanPath(joined);
}

std::string withoutLongPathPrefix(std::string_view path) {
    if (!hasLongPathPrefix(path))
        return std::string(path);
    const std::string_view rest = path.substr(4);
    if (startsWithDrive(rest))
        return std::string(rest);
    if (startsWithUnc(rest))
        return "\\\\" + std::string(rest.substr(4));
    return std::string(path);
}

bool isUnsupportedPathForm(std::string_view path) {
    if (!hasDevicePrefix(path))
        return false;
    if (!hasLongPathPrefix(path))
        return true; // \\.\... and \??\..., or a prefix alone
    const std::string place = withoutLongPathPrefix(path);
    if (startsWithDrive(place))
        return place.size() < 3 || !isPathSeparator(place[2]); // X:\ only
    if (!startsWithTwoSeparators(place) || hasDevicePrefix(place))
        return true; // \\?\Volume{...}, \\?\GLOBALROOT..., \\?\UNC\.\x...
    // \\host\share: both named, and the host no "..".
    const std::size_t hostEnd = nextSeparator(place, 2);
    return hostEnd == 2 || place.substr(2, hostEnd - 2) == ".." || hostEnd + 1 >= place.size() ||
           isPathSeparator(place[hostEnd + 1]);
}

bool sameOrNested(std::string_view a, std::string_view b) {
    std::string outer = withoutLongPathPrefix(cleanPath(a));
    while (!outer.empty() && isPathSeparator(outer.back()))
        outer.pop_back();
    const std::string inner = withoutLongPathPrefix(cleanPath(b));
    if (equalIgnoringCase(outer, inner))
        return true;
    // Inside when each character matches by its lower-case form or by its folded form, on the
    // safe side: the same-place test above folds, so a place that folds to lie inside (C:\ς and
    // C:\σ\x, one folder on Windows) must count as inside too, or a staged or status path could
    // slip into a directory it must stay out of; lower case also matches İ with i. The lower case
    // of the folded form is exactly that per-character match (two characters have the same one
    // when their lower-case forms or their folded forms are the same), and unlike the two forms
    // tried one after the other it does not change when either path is respelled by folding:
    // C:\Σς\İ holds c:\σσ\i\K as it holds c:\σς\i\K.
    const auto key = [](std::string_view path) { return toLowerCase(toCaseFolded(path)); };
    return key(inner).starts_with(key(outer) + '\\');
}

bool isReservedDeviceName(std::string_view element) {
    std::string_view stem = element.substr(0, element.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    for (const std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equalsAsciiIgnoringCase(stem, name))
            return true;
    }
    if (stem.size() < 4 || !(equalsAsciiIgnoringCase(stem.substr(0, 3), "COM") ||
                             equalsAsciiIgnoringCase(stem.substr(0, 3), "LPT")))
        return false;
    const std::string_view number = stem.substr(3);
    if (number.size() == 1)
        return number[0] >= '0' && number[0] <= '9';
    // Superscript one, two and three (U+00B9, U+00B2, U+00B3) in UTF-8.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

} // namespace updater
