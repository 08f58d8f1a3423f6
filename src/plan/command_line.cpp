/*
 * Splits command-line text into arguments and writes a single argument as command-line text. What
 * quoteArgument returns, set between blanks, comes back from splitCommandLine as the same string,
 * so a change to one's quote or backslash handling needs its match in the other. Both make one
 * pass over bytes and share no state.
 */
#include "plan/command_line.h"

namespace updater {

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
    std::vector<std::string> arguments;
    std::string current;
    // Kept apart from current being empty: "" sets this and adds no character, so it still yields
    // an empty argument.
    bool inArgument = false;
    bool quoted = false;
    std::size_t i = 0;
    while (i < commandLine.size()) {
        const char c = commandLine[i];
        if (!quoted && (c == ' ' || c == '\t')) {
            if (inArgument)
                arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
            ++i;
            continue;
        }
        inArgument = true;
        if (c == '\\') {
            std::size_t end = i;
            while (end < commandLine.size() && commandLine[end] == '\\')
                ++end;
            const std::size_t run = end - i;
            // With no quote after the run the backslashes are plain text: C:\dir keeps its one.
            if (end == commandLine.size() || commandLine[end] != '"') {
                current.append(run, '\\');
                i = end;
                continue;
            }
            // Three backslashes and a quote give one backslash here and a literal quote below.
            current.append(run / 2, '\\');
            if (run % 2 == 1) {
                current += '"';
                i = end + 1;
                continue;
            }
            i = end; // an even run: the quote that follows is a real one
        }
        if (commandLine[i] == '"') {
            // The line "a""b c" gives a"b and c, because the pair ends quoted mode and the blank
            // then separates.
            if (quoted && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
                current += '"';
                quoted = false;
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        current += commandLine[i];
        ++i;
    }
    // An unclosed quote is no error: the text up to the end becomes the last argument.
    if (inArgument)
        arguments.push_back(std::move(current));
    return arguments;
}

std::string quoteArgument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(argument);
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote escape it; double them so that they stay backslashes.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\'); // before the closing quote
    quoted += '"';
    return quoted;
}

} // namespace updater
