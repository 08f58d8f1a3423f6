// The manifest's form: what the parser refuses, with which message, what it accepts and gives
// back byte for byte, the copy's walk order of paths, and the lookup by the copy's relative path.

#include "manifest/manifest.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_cryptography.h"

namespace updater::manifest_cases {
namespace {

using namespace std::string_literals;

// Size and digest both come from the content, so an entry cannot contradict itself: "hello" gives
// size 5. The size counts bytes, not characters.
ManifestEntry file(std::string path, std::string_view content) {
    return ManifestEntry{std::move(path), false, content.size(),
                         testing::FakeCryptography::digestOf(content)};
}
// The text form writes neither size nor digest for a directory. Both must hold these empty values
// here, or an entry would not equal itself after a round trip.
ManifestEntry directory(std::string path) {
    return ManifestEntry{std::move(path), true, 0, {}};
}

// The entries are in walk order: "T" sorts before "b" as a byte, and "bin" comes before what it
// holds. The tests below replace exact pieces of this manifest's text, such as "size":5 or
// "bin/a.dll", so a change here must be carried into their search strings.
Manifest sample() {
    return Manifest{"Tool",
                    "1.2.3",
                    "Tool.exe",
                    {file("Tool.exe", "hello"), directory("bin"), file("bin/a.dll", "x")}};
}

// The last byte has letters as hex digits, which lets a test below write the id in upper case and
// see it refused.
constexpr KeyId sampleKey{1, 2, 3, 4, 5, 6, 7, 0xab};
// The bytes follow a pattern and sign nothing. Parsing checks only the form of the signature line;
// whether the signature fits is a separate step.
Signature sampleSignature() {
    Signature signature{};
    for (std::size_t i = 0; i < signature.size(); ++i)
        signature[i] = static_cast<std::uint8_t>(i * 7);
    return signature;
}

// A manifest the encoder refuses fails the test here, and the empty body then lets the helper go
// on without reading a value that is not there.
std::string fileOf(const Manifest& manifest) {
    const Result<std::string> body = encodeManifestBody(manifest);
    EXPECT_TRUE(body) << (body ? "" : body.error().text());
    return encodeManifestFile(body.value_or(""), sampleKey, sampleSignature());
}

// The text with the first `from` replaced by `to`; the test fails when there is none.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // Only the first match changes, so the search text picks the place. A closing brace and line
    // feed first occur at the end of the body, but with a quote before them they first occur at
    // the end of the signature line, because the body ends in a bracket and a brace.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    // When nothing matched, the text goes back unchanged and the failure above names the missing
    // piece.
    return text;
}

TEST(manifestFormat, isTheDocumentedBytesAndParsesBackToWhatWasEncoded) {
    const std::string text = fileOf(sample());
    const std::string digestOfHello = hexText(testing::FakeCryptography::digestOf("hello"));
    const std::string digestOfX = hexText(testing::FakeCryptography::digestOf("x"));
    // The bytes are written out instead of built by the encoder, because signatures are made over
    // them: another field order or one extra blank would be another document.
    EXPECT_EQ(text, R"({"format":"updater-manifest-1","product":"Tool","version":"1.2.3",)"
                    R"("executable":"Tool.exe","entries":[{"path":"Tool.exe","size":5,"sha256":")" +
                        digestOfHello +
                        R"("},{"path":"bin","directory":true},{"path":"bin/a.dll","size":1,)"
                        R"("sha256":")" +
                        digestOfX + "\"}]}\n" + R"({"key":"01020304050607ab","signature":")" +
                        hexText(sampleSignature()) + "\"}\n");

    const Result<SignedManifest> parsed = parseSignedManifest(text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->manifest, sample());
    // The signed bytes stop before the first line feed, so the line end is not covered by the
    // signature.
    EXPECT_EQ(parsed->signedBytes, text.substr(0, text.find('\n')));
    EXPECT_EQ(parsed->key, sampleKey);
    EXPECT_EQ(parsed->signature, sampleSignature());
}

TEST(manifestFormat, refusesEveryOtherSpellingWithTheRulesMessage) {
    // Each case below is this valid file with one thing changed, unless it is built from the two
    // halves that follow, so the message expected belongs to that one change.
    const std::string good = fileOf(sample());
    // This half keeps its line feed. The body alone is therefore one complete line, and it is
    // refused because the second is missing.
    const std::string body = good.substr(0, good.find('\n') + 1);
    const std::string signatureLine = good.substr(good.find('\n') + 1);
    // The text is a whole file, and the message is the exact one the parser must give. Where a
    // text breaks more than one rule, the case also fixes which rule speaks first.
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"", manifestNotTwoLinesMessage},
        {good.substr(0, good.size() - 1), manifestNotTwoLinesMessage},
        {good + "\n", manifestNotTwoLinesMessage},
        {body, manifestNotTwoLinesMessage},
        {replaced(good, "}\n", "}\r\n"), manifestMalformedMessage},
        {replaced(good, R"("product":)", R"("product": )"), manifestMalformedMessage},
        {replaced(good, R"({"format")", R"( {"format")"), manifestMalformedMessage},
        {replaced(good, R"("product":"Tool","version":"1.2.3")",
                  R"("version":"1.2.3","product":"Tool")"),
         manifestMalformedMessage},
        {replaced(good, R"(,"executable":"Tool.exe")", ""), manifestMalformedMessage},
        {replaced(good, R"("size":5)", R"("size":18446744073709551616)"), manifestMalformedMessage},
        {replaced(good, R"("size":5)", R"("size":-5)"), manifestMalformedMessage},
        {replaced(good, R"("directory":true)", R"("directory":false)"), manifestMalformedMessage},
        {replaced(good, R"(,"size":1,)", R"(,"directory":true,"size":1,)"),
         manifestMalformedMessage},
        {replaced(good, "]}\n", "],\"more\":1}\n"), manifestMalformedMessage},
        {replaced(good, "]}\n", "]}x\n"), manifestMalformedMessage},
        {replaced(good, R"("sha256":")" + hexText(testing::FakeCryptography::digestOf("x")),
                  R"("sha256":")" + std::string(64, 'A')),
         manifestMalformedMessage},
        {replaced(good, R"("sha256":")" + hexText(testing::FakeCryptography::digestOf("x")),
                  R"("sha256":")" + std::string(62, '0')),
         manifestMalformedMessage},
        {R"({"format":"updater-manifest-1","product":"Tool","version":"1.2.3",)"
         R"("executable":"Tool.exe","entries":[]})"
         "\n" +
             signatureLine,
         manifestMalformedMessage},
        // What decodes to the same text in another spelling.
        {replaced(good, R"("Tool")", R"("T\u006fol")"), manifestNotCanonicalMessage},
        {replaced(good, R"("bin/a.dll")", R"("bin\/a.dll")"), manifestNotCanonicalMessage},
        {replaced(good, R"("size":5)", R"("size":05)"), manifestNotCanonicalMessage},
        {replaced(good, R"("path":"bin")", R"("\u0070ath":"bin")"), manifestNotCanonicalMessage},
        {replaced(good, R"("product":"Tool")", R"("product":"Tool\ud800")"),
         manifestNotCanonicalMessage},
        {replaced(good, R"("product":"Tool")", "\"product\":\"Tool\xFF\""), manifestProductMessage},
        {replaced(good, R"("product":"Tool")", "\"product\":\"a>b\""), manifestNotCanonicalMessage},
        // Each rule of the form.
        {replaced(good, "updater-manifest-1", "updater-manifest-2"), manifestFormatMessage},
        {replaced(good, R"("product":"Tool")", R"("product":"")"), manifestProductMessage},
        {replaced(good, R"("1.2.3")", R"("1.2")"), manifestVersionMessage},
        {replaced(good, R"("1.2.3")", R"("v1.2.3")"), manifestVersionMessage},
        {replaced(good, R"("executable":"Tool.exe")", R"("executable":"Tool")"),
         manifestExecutableMessage},
        {replaced(good, R"("executable":"Tool.exe")", R"("executable":"bin/a.exe")"),
         manifestExecutableMessage},
        {replaced(good, R"("executable":"Tool.exe")", R"("executable":"Other.exe")"),
         manifestExecutableMissingMessage},
        {replaced(good, R"("bin/a.dll")", R"("bin\\a.dll")"), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", R"("bin//a.dll")"), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", R"("bin/a.dll/")"), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", R"("bin/./a.dll")"), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", R"("bin/../a.dll")"), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", R"("/bin/a.dll")"), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", R"("")"), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", R"("bin/a\u0001.dll")"), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", "\"bin/a\x7F.dll\""), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", "\"bin/a\xC2\x85.dll\""), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", "\"bin/a\xC3.dll\""), manifestPathMessage},
        {replaced(good, R"("bin/a.dll")", R"("lib/a.dll")"), manifestOrderMessage},
        {replaced(good, R"("bin/a.dll")", R"("Tool.exe/a.dll")"), manifestOrderMessage},
        {replaced(good, R"("path":"bin")", R"("path":"Bin.dll")"), manifestOrderMessage},
        {replaced(good, R"({"path":"bin","directory":true},)",
                  R"({"path":"bin","directory":true},{"path":"bin","directory":true},)"),
         manifestOrderMessage},
        {replaced(good, "]}\n",
                  R"(,{"path":"tool.exe","directory":true}]})"
                  "\n"),
         manifestCaseTwinMessage},
        {replaced(good, R"({"path":"bin","directory":true},)",
                  R"({"path":"bin","directory":true},{"path":"bin/A.DLL","size":0,"sha256":")" +
                      std::string(64, '0') + R"("},)"),
         manifestCaseTwinMessage},
        // A twin counts before a fault of a later entry.
        {replaced(good, "]}\n",
                  R"(,{"path":"tool.exe","directory":true},{"path":"a","directory":true}]})"
                  "\n"),
         manifestCaseTwinMessage},
        {replaced(good, "]}\n",
                  R"(,{"path":"updater-manifest.JSON","size":0,"sha256":")" + std::string(64, '0') +
                      "\"}]}\n"),
         manifestNamesItselfMessage},
        // The signature line.
        {replaced(good, "01020304050607ab", "01020304050607AB"), manifestSignatureLineMessage},
        {replaced(good, "01020304050607ab", "01020304050607"), manifestSignatureLineMessage},
        {replaced(good, R"({"key")", R"({"\u006bey")"), manifestSignatureLineMessage},
        {replaced(good, R"(,"signature")", R"(, "signature")"), manifestSignatureLineMessage},
        {replaced(good, "\"}\n", "\",\"more\":1}\n"), manifestSignatureLineMessage},
        {body + "{}\n", manifestSignatureLineMessage},
        {std::string(manifestFileLimit + 1, '\n'), manifestTooLargeMessage},
    };
    for (const Case& c : cases) {
        // The oversized case consists of line feeds beyond the file limit, so long texts are cut
        // in the trace.
        SCOPED_TRACE(c.text.size() > 1000 ? c.text.substr(0, 40) + "..." : c.text);
        const Result<SignedManifest> parsed = parseSignedManifest(c.text);
        // Stops the test at the first text that is accepted, because reading the error of a
        // successful result on the next line would not be valid.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), Error::message(c.message)) << parsed.error().text();
    }
}

TEST(manifestFormat, everyManifestTheRulesAdmitRoundTripsExactly) {
    // 255 one-byte characters are the longest name allowed; the encoder test below shows 256
    // refused.
    const std::string longName(255, 'n');
    std::string astralName; // 127 characters of two UTF-16 units each, and one of one: 255 units
    // Each of these characters takes four bytes in UTF-8 and two units in UTF-16. The finished
    // name has 509 bytes but 255 units, so a limit counted in bytes would wrongly refuse it.
    for (int i = 0; i < 127; ++i)
        astralName += "\xF0\x9F\x98\x80";
    astralName += "a";
    // Besides the order of paths, these fix what must survive unchanged. Leading zeros in a
    // version stay, so "01.002.0003" is not turned into 1.2.3. The ending .exe is recognised in
    // any case, and the executable's name keeps its own spelling. The largest 64-bit size passes,
    // and the manifest's own name is allowed anywhere but at the root.
    const Manifest cases[] = {
        sample(),
        // Sizes at both ends; the bare name .exe in another case.
        {"T",
         "0.0.0",
         ".EXE",
         {ManifestEntry{".EXE", false, 0, {}}, ManifestEntry{"z", false, UINT64_MAX, {}}}},
        // Walk order, not the order of the whole paths: "a" and what is in it before "a.txt",
        // upper-case B before lower-case a, an empty directory, a deep one; the manifest's name
        // below the root.
        {"Tool",
         "10.20.30",
         "Tool.exe",
         {directory("B"), file("B/x", "1"), file("Tool.exe", ""), directory("a"), directory("a/b"),
          directory("a/b/c"), file("a/b/c/d", "2"), file("a/z", ""), file("a.txt", "3"),
          directory("empty"), directory("x"), file("x/updater-manifest.json", "")}},
        // Any text as product: escapes, HTML's characters, U+2028, non-ASCII.
        {"a\"b\\c<d>&\n\t\x01 \xE2\x80\xA8 \xE4\xB8\xAD\xE6\x96\x87 \xEF\xBF\xBD",
         "01.002.0003",
         "tool.Exe",
         {file(longName, ""), file("tool.Exe", "x"), file("\xE4\xB8\xAD\xE6\x96\x87.dll", ""),
          file(astralName, "")}},
    };
    for (const Manifest& manifest : cases) {
        SCOPED_TRACE(manifest.product + " " + manifest.version);
        const std::string text = fileOf(manifest);
        const Result<SignedManifest> parsed = parseSignedManifest(text);
        ASSERT_TRUE(parsed) << parsed.error().text();
        // Checks the way from manifest to text and back. The next check closes the other way:
        // encoding the parsed pieces must give the same file, byte for byte.
        EXPECT_EQ(parsed->manifest, manifest);
        EXPECT_EQ(encodeManifestFile(parsed->signedBytes, parsed->key, parsed->signature), text);
    }
}

TEST(manifestFormat, theEncoderRefusesWhatTheParserWould) {
    // Appends to the sample, whose last path is "bin/a.dll". The added paths begin with later
    // letters, so they fit after it and only the fault meant by the case is left.
    const auto with = [](std::vector<ManifestEntry> entries) {
        Manifest manifest = sample();
        manifest.entries.insert(manifest.entries.end(), entries.begin(), entries.end());
        return manifest;
    };
    // 128 characters of two units each are one unit over the limit of 255.
    std::string astralName; // 256 UTF-16 units
    for (int i = 0; i < 128; ++i)
        astralName += "\xF0\x9F\x98\x80";
    struct Case {
        Manifest manifest;
        const char* message;
    };
    // The order cases all break the walk. A file "c" cannot hold "c/d". "c.txt" may not come
    // before "c", because the shorter name goes first. "c/e" is too late once "d" has been listed.
    // "d/e" has no entry for its directory "d". An executable listed as a directory counts as
    // missing, just as it does in an empty list.
    const Case cases[] = {
        {with({file(std::string(256, 'n'), "")}), manifestPathMessage},
        {with({file(astralName, "")}), manifestPathMessage},
        {with({file("c", ""), file("c/d", "")}), manifestOrderMessage},
        {with({file("c.txt", ""), directory("c"), file("c/d", "")}), manifestOrderMessage},
        {with({directory("c"), file("d", ""), file("c/e", "")}), manifestOrderMessage},
        {with({file("d/e", "")}), manifestOrderMessage},
        {with({file("updater-manifest.json", "")}), manifestNamesItselfMessage},
        {Manifest{"Tool", "1.2.3", "Tool.exe", {directory("Tool.exe")}},
         manifestExecutableMissingMessage},
        {Manifest{"Tool", "1.2.3", "Tool.exe", {}}, manifestExecutableMissingMessage},
    };
    for (const Case& c : cases) {
        // One case has no entries, and calling back() on an empty vector is undefined, so it is
        // traced as an empty string.
        SCOPED_TRACE(c.manifest.entries.empty() ? "" : c.manifest.entries.back().path);
        const Result<std::string> encoded = encodeManifestBody(c.manifest);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error(), Error::message(c.message)) << encoded.error().text();
    }
}

TEST(manifestPaths, compareInTheCopysWalkOrder) {
    struct Case {
        std::string_view a;
        std::string_view b;
        std::strong_ordering order;
    };
    // Paths compare name by name, not as whole strings. For "a/b" and "a.txt" the first names are
    // "a" and "a.txt", and the shorter one goes first, although "/" (0x2f) is greater than "."
    // (0x2e). The byte 0xc3 would be negative as a signed char and sort before "z", so bytes must
    // be compared as unsigned.
    const Case cases[] = {
        {"a", "a", std::strong_ordering::equal},
        {"a", "a/b", std::strong_ordering::less},
        {"a/b", "a.txt", std::strong_ordering::less}, // "/" sorts after "." as bytes
        {"B", "a", std::strong_ordering::less},
        {"a/z", "b", std::strong_ordering::less},
        {"a/b/c", "a/b", std::strong_ordering::greater},
        {"\xC3\xA9", "z", std::strong_ordering::greater}, // bytes, as unsigned
        {"ab", "a/b", std::strong_ordering::greater},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
        EXPECT_EQ(compareManifestPaths(c.a, c.b), c.order);
    }
}

TEST(manifestIndex, findsAnEntryByTheCopysRelativePathByteForByte) {
    const Manifest manifest = sample();
    const ManifestIndex index(manifest);
    // The copy names files with backslashes while entries are stored with slashes, so the lookup
    // has to bridge the two forms. The pointer is asserted before the next line reads through it,
    // since a path without an entry gives null.
    ASSERT_NE(index.find(R"(bin\a.dll)"), nullptr);
    EXPECT_EQ(index.find(R"(bin\a.dll)")->path, "bin/a.dll");
    ASSERT_NE(index.find("bin"), nullptr);
    EXPECT_TRUE(index.find("bin")->directory);
    // None of these may match. The stored form with a slash is not a path of the copy, another
    // case is another name, the root itself has no entry as "." or as empty text, and a trailing
    // backslash is not dropped.
    for (std::string_view absent : {"bin/a.dll", R"(BIN\a.dll)", "tool.exe", ".", "", R"(bin\)"}) {
        SCOPED_TRACE(absent);
        EXPECT_EQ(index.find(absent), nullptr);
    }
}

} // namespace
} // namespace updater::manifest_cases
