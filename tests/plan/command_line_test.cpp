/*
 * Checks how a command line is split into arguments and how an argument is quoted so that
 * splitting gives it back. The splitting tests hand tables of command lines to one shared helper,
 * each table covering one rule for blanks, quotes or backslashes. Quoting is first compared with
 * fixed texts, then joined to splitting in a round trip over generated arguments. The two
 * functions have to change together: a new rule in one breaks the round trip unless the other
 * follows.
 */
#include "plan/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace updater::command_line_cases {
namespace {

using Arguments = std::vector<std::string>;

// The command line is a view, so a case must be built from a literal or from a string that
// outlives the table.
struct SplitCase {
    std::string_view commandLine;
    Arguments expected;
};

void expectSplits(const std::vector<SplitCase>& cases) {
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(splitCommandLine(c.commandLine), c.expected);
    }
}

// A quote does not end an argument, it merely switches whether blanks separate: a"b c"d is the
// single argument ab cd.
TEST(commandLine, blanksAndTabsSeparateOutsideQuotes) {
    expectSplits({
        {"", {}},
        {" \t  ", {}},
        {"prog", {"prog"}},
        {"prog a b", {"prog", "a", "b"}},
        {"  prog \t a\t\tb  ", {"prog", "a", "b"}},
        {R"("C:\Program Files\Tool\updater.exe" --current-directory "C:\Program Files\Tool")",
         {R"(C:\Program Files\Tool\updater.exe)", "--current-directory",
          R"(C:\Program Files\Tool)"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p \"a\tb\"", {"p", "a\tb"}},
        {"p \xC3\xA4 \"\xE6\x9B\xB4 \xE6\x96\xB0\"",
         {"p", "\xC3\xA4", "\xE6\x9B\xB4 \xE6\x96\xB0"}},
        {"p a\nb", {"p", "a\nb"}}, // only blank and tab separate
    });
}

TEST(commandLine, loneSurrogateBytesPassThroughUnchanged) {
    // The entry converts the command line losslessly: a lone surrogate arrives as ED A0 80 to
    // ED BF BF, bytes the splitter never treats specially, even next to quotes and backslashes.
    expectSplits({
        {"p \xED\xA0\x80 \"C:\\A \xED\xBF\xBF\\\\\" \xED\xB0\x80\\\"x",
         {"p", "\xED\xA0\x80", "C:\\A \xED\xBF\xBF\\", "\xED\xB0\x80\"x"}},
        {"\xED\xA0\x80\t\xED\xA0\x80", {"\xED\xA0\x80", "\xED\xA0\x80"}},
    });
}

// Without a quote right after them backslashes are plain text, inside quotes, in a run and at the
// end of the line alike. UNC paths therefore need no doubling.
TEST(commandLine, backslashesNotBeforeAQuoteStayUnchanged) {
    expectSplits({
        {R"(p C:\a\b)", {"p", R"(C:\a\b)"}},
        {R"(p a\\b)", {"p", R"(a\\b)"}},
        {R"(p \\host\share\)", {"p", R"(\\host\share\)"}},
        {R"(p a\\\\)", {"p", R"(a\\\\)"}},
        {R"(p "a\\b c")", {"p", R"(a\\b c)"}},
    });
}

// Each pair before a quote gives one backslash, and the quote then opens or closes quoted mode:
// four backslashes and a quote leave two, and the blank after them belongs to the argument.
TEST(commandLine, evenBackslashRunBeforeQuoteKeepsHalfAndToggles) {
    expectSplits({
        {R"(p a\\"b c")", {"p", R"(a\b c)"}},
        {R"(p a\\\\"b c")", {"p", R"(a\\b c)"}},
        {R"(p "C:\Program Files\Tool\\" next)", {"p", R"(C:\Program Files\Tool\)", "next"}},
    });
}

// The pairs are halved as before, and the odd backslash left over makes the quote literal: three
// and a quote give one backslash and a quote. Quoted mode does not change, so in a\"b c the blank
// still separates.
TEST(commandLine, oddBackslashRunBeforeQuoteGivesLiteralQuote) {
    expectSplits({
        {R"(p a\"b c)", {"p", R"(a"b)", "c"}},
        {R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {R"(p "a \"b\" c")", {"p", R"(a "b" c)"}},
    });
}

TEST(commandLine, pathEndingInSingleBackslashBeforeClosingQuoteRunsOn) {
    // The quote is taken literally, so quoted mode goes on over the blank and the next option.
    expectSplits({
        {R"(p "C:\Program Files\Tool\" --silent)", {"p", R"(C:\Program Files\Tool" --silent)"}},
    });
}

// A pair of quotes starts an argument even though it adds no character, so an empty text must not
// be taken for no argument. Otherwise --silent would move into the place of the version.
TEST(commandLine, emptyQuotedArgumentsAreKept) {
    expectSplits({
        {R"(p "")", {"p", ""}},
        {R"(p "" "")", {"p", "", ""}},
        {R"("" a)", {"", "a"}},
        {R"(p --version "" --silent)", {"p", "--version", "", "--silent"}},
    });
}

// In "a""b c" the first quote opens, the pair adds one quote and closes, and the last quote opens
// again with nothing after it, which leaves a"b and c.
TEST(commandLine, doubledQuoteInsideQuotesGivesOneQuoteAndEndsQuotedMode) {
    expectSplits({
        {R"(p "a""b")", {"p", R"(a"b)"}},
        {R"(p "a""b c")", {"p", R"(a"b)", "c"}}, // quoted mode ended: the blank separates
        {R"(p """")", {"p", R"(")"}},
        {R"(p """ x)", {"p", R"(")", "x"}},
        {R"(p "a\\""b")", {"p", R"(a\"b)"}},
        {R"(p a""b)", {"p", "ab"}}, // outside quotes the pair opens and closes
    });
}

// The first argument gets no rules of its own, unlike in CommandLineToArgvW, where backslashes in
// the program name are not special.
TEST(commandLine, programNameIsSplitByTheSameRules) {
    expectSplits({
        {R"(C:\a\\"b c" x)", {R"(C:\a\b c)", "x"}},
        {R"(C:\a\"b c)", {R"(C:\a"b)", "c"}},
    });
}

TEST(quoteArgument, leavesPlainArgumentsAlone) {
    const std::string_view plain[] = {"a",        R"(C:\Apps\Tool)", R"(C:\Apps\Tool\)",
                                      "--silent", R"(\\host\share)", "\xE6\x9B\xB4\xE6\x96\xB0"};
    for (std::string_view argument : plain) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(quoteArgument(argument), argument);
    }
}

// A closing quote counts as a quote too, so backslashes at the end are doubled once the argument
// is quoted. Before a quote inside, the run is doubled and one more is added for the quote: a\\"b
// gets 2 * 2 + 1 = 5 backslashes. An empty argument becomes "", or it would vanish in splitting.
TEST(quoteArgument, quotesAndDoublesOnlyBackslashesBeforeAQuote) {
    const struct {
        std::string_view argument;
        std::string_view quoted;
    } cases[] = {
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"a\tb", "\"a\tb\""},
        {R"(C:\Program Files\Tool\)", R"("C:\Program Files\Tool\\")"},
        {R"(C:\Program Files\a\\b)", R"("C:\Program Files\a\\b")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(")", R"("\"")"},
        {R"(a \\)", R"("a \\\\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(quoteArgument(c.argument), c.quoted);
    }
}

// Deterministic 64-bit generator (SplitMix64), so a failure always reproduces.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // Unsigned arithmetic wraps by definition, which the steps below rely on as well.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  private:
    std::uint64_t state_;
};

TEST(quoteArgument, splittingQuotedArgumentsGivesThemBack) {
    // Weighted towards the characters the rules treat specially.
    const std::string_view pieces[] = {"\\", "\\", "\"",       "\"",           " ", "\t", "a", "Z",
                                       ":",  "-",  "\xC3\xA4", "\xE6\x9B\xB4", "\n"};
    Generator generator(20240607);
    for (int round = 0; round < 5000; ++round) {
        // One to four arguments of zero to eight pieces each, so empty arguments occur too. Whole
        // pieces are appended, which keeps the multi-byte characters intact.
        Arguments arguments(1 + generator.below(4));
        for (std::string& argument : arguments) {
            const std::size_t length = generator.below(9);
            for (std::size_t i = 0; i < length; ++i)
                argument += pieces[generator.below(std::size(pieces))];
        }
        std::string commandLine;
        for (const std::string& argument : arguments) {
            // Testing the text for being empty is enough to find the first argument, since
            // quoteArgument turns even an empty one into two quotes.
            if (!commandLine.empty())
                commandLine += generator.below(2) ? " " : " \t ";
            commandLine += quoteArgument(argument);
        }
        SCOPED_TRACE(commandLine);
        // Stops at the first mismatch, with the command line in the trace, rather than repeating
        // the failure over thousands of rounds.
        ASSERT_EQ(splitCommandLine(commandLine), arguments);
    }
}

} // namespace
} // namespace updater::command_line_cases
