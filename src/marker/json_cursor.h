#pragma once
// The reading both JSON files of the helper share: a cursor over the text that takes single
// characters, skips blanks and reads strings with every escape JSON allows (a surrogate pair as
// one character, a lone surrogate as U+FFFD). The status file's reader and the outcome record's
// build on it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

class JsonCursor {
  public:
    explicit JsonCursor(std::string_view text) : text_(text) {}

  protected:
    // The next character when it is `c`, which is then passed.
    bool take(char c);
    // Blanks, tabs and line breaks.
    void skipBlanks();
    // A string from its opening quote on; nothing for one that is malformed or unterminated.
    std::optional<std::string> string();
    // One or more ASCII digits.
    bool digits();
    // The text `literal` exactly ("true", "null").
    bool word(std::string_view literal);

    std::string_view text_;
    std::size_t position_ = 0;

  private:
    std::optional<char32_t> hex4();
};

} // namespace updater
