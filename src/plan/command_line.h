#pragma once
// The Windows command-line rules: splitting the process's command line into arguments, and
// quoting one argument so that the split gives it back unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace updater {

// Splits the whole command line (UTF-8); the program's name, the first element, by the same
// rules. Blanks and tabs separate arguments outside quotes; 2n backslashes before a quote give
// n and the quote toggles quoted mode, 2n+1 give n and a literal quote; inside quotes a ""
// pair gives one literal quote and ends quoted mode. Text of blanks and tabs alone gives none.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// The argument as one element of a command line: unchanged when non-empty and free of blank,
// tab and double quote; otherwise in double quotes, with inner quotes escaped and backslashes
// doubled where they come before a quote or the closing quote.
std::string quoteArgument(std::string_view argument);

} // namespace updater
