#pragma once
// Case-insensitive comparison by Unicode simple case folding and the simple lower-case mapping,
// from tables generated out of the Unicode Character Database (tools/gen_unicode_case.py).
// Independent of the C library's locale.

#include <string>
#include <string_view>

namespace updater {

char32_t simpleCaseFold(char32_t c);
char32_t simpleLowerCase(char32_t c);
// Equal character by character under simple case folding. Invalid UTF-8 bytes compare as U+FFFD.
bool equalIgnoringCase(std::string_view a, std::string_view b);
// Every character replaced by its simple lower-case mapping.
std::string toLowerCase(std::string_view text);
// Every character replaced by its simple case folding.
std::string toCaseFolded(std::string_view text);

} // namespace updater
