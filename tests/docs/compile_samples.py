#!/usr/bin/env python3
"""Compiles every sample of one language in a Markdown document, so that samples cannot rot.

    compile_samples.py DOCUMENT LANGUAGE COMPILER [FLAG...]      LANGUAGE: cpp or c

Each ```cpp (or ```c) block of DOCUMENT must start with a line that says how it compiles, as the
documents explain to their readers:
    // compiles: file        the block is a source file of its own, as it stands
    // compiles: function    the block is the body of a function, after
                             #include <updater_client/updater_client.hpp> and
                             namespace uc = updater::client;  (C: updater_client.h alone)
(in C, /* compiles: file */ and /* compiles: function */). Each block is compiled on its own
(COMPILER -fsyntax-only FLAG...), with a #line directive so that a message names the document's
own line. Exit code 0 when every block compiled; a block without the first line, or a document
without any block, fails too.

With SAMPLES_CACHE naming a directory, a block that compiled is remembered there under a digest
of everything its compile reads that can change between runs: the unit's text, the compiler's
path, version and flags, and every file under the flags' -I directories (the public headers).
A block whose digest is remembered is not compiled again; any change to one of those compiles it.
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile

MARK = re.compile(r"^(?://\s*compiles:\s*(file|function)|/\*\s*compiles:\s*(file|function)\s*\*/)\s*$")
PRELUDE = {
    "cpp": ["#include <updater_client/updater_client.hpp>", "namespace uc = updater::client;"],
    "c": ["#include <updater_client/updater_client.h>"],
}


def blocks(lines, language):
    """(line number of the block's first line, its lines) for each block of the language."""
    found = []
    index = 0
    while index < len(lines):
        if re.match(r"^```" + language + r"\s*$", lines[index]):
            end = index + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            if end == len(lines):
                sys.exit(f"the {language} block opened on line {index + 1} is never closed")
            found.append((index + 2, lines[index + 1:end]))
            index = end + 1
        else:
            index += 1
    return found


def unit(document, language, line, code):
    """The translation unit of one block, or None when its first line says nothing."""
    mark = MARK.match(code[0].strip()) if code else None
    if not mark:
        return None
    body = [f'#line {line + 1} "{document}"'] + code[1:]
    if (mark.group(1) or mark.group(2)) == "file":
        return "\n".join(body) + "\n"
    return "\n".join(PRELUDE[language] + ["void sample(void) {"] + body + ["}"]) + "\n"


def inputs_digest(compiler, flags):
    """A digest of what every block's compile reads besides its own text."""
    digest = hashlib.sha256()
    version = subprocess.run([compiler, "--version"], capture_output=True, check=True).stdout
    digest.update(b"\0".join([os.fsencode(compiler), version] + [os.fsencode(f) for f in flags]))
    for flag in flags:
        if not flag.startswith("-I"):
            continue
        for root, _, files in sorted(os.walk(flag[2:])):
            for name in sorted(files):
                path = os.path.join(root, name)
                with open(path, "rb") as header:
                    digest.update(b"\0" + os.fsencode(path) + b"\0" + header.read())
    return digest


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    document, language, compiler, *flags = sys.argv[1:]
    document = os.path.abspath(document)
    with open(document, encoding="utf-8") as source:
        samples = blocks(source.read().split("\n"), language)
    if not samples:
        sys.exit(f"no {language} block in {document}")
    failed = []
    cache = os.environ.get("SAMPLES_CACHE")
    common = inputs_digest(compiler, flags) if cache else None
    compiled = 0
    with tempfile.TemporaryDirectory() as scratch:
        for number, (line, code) in enumerate(samples):
            text = unit(document, language, line, code)
            if text is None:
                print(f"{document}:{line}: the block does not say how it compiles "
                      "(compiles: file, or compiles: function)")
                failed.append(line)
                continue
            remembered = None
            if cache:
                digest = common.copy()
                digest.update(text.encode("utf-8"))
                remembered = os.path.join(cache, digest.hexdigest())
                if os.path.exists(remembered):
                    continue
            path = os.path.join(scratch, f"sample{number}.{language}")
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
            compiled += 1
            if subprocess.run([compiler, "-fsyntax-only", *flags, path]).returncode != 0:
                failed.append(line)
            elif remembered:
                os.makedirs(cache, exist_ok=True)
                open(remembered, "w").close()
    name = os.path.basename(document)
    if failed:
        print(f"{len(failed)} of {len(samples)} {language} samples of {name} failed, at lines "
              + ", ".join(map(str, failed)))
        return 1
    print(f"all {len(samples)} {language} samples of {name} compiled"
          + (f" ({len(samples) - compiled} unchanged since they last compiled)" if cache else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
