#!/usr/bin/env python3
"""Holds the programs that carry the quick start's code to it, line for line.

    check_quick_start.py QUICK_START_MD PROGRAM...

The code is what stands in the quick start's first ```cpp block from the line
"// The quick start's code (docs/quick-start.md), as it stands there." to the line
"// The end of the quick start's code." Each PROGRAM must hold exactly those lines, in one piece.
Exit code 0 when every one does.
"""
import sys

BEGIN = "// The quick start's code (docs/quick-start.md), as it stands there."
END = "// The end of the quick start's code."


def region(lines, where):
    try:
        first = next(i for i, line in enumerate(lines) if line.strip() == BEGIN)
        last = next(i for i in range(first, len(lines)) if lines[i].strip() == END)
    except StopIteration:
        sys.exit(f"{where}: no quick start's code between '{BEGIN}' and '{END}'")
    return [line.rstrip() for line in lines[first:last + 1]]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    document = open(sys.argv[1], encoding="utf-8").read().splitlines()
    start = next(i for i, line in enumerate(document) if line.startswith("```cpp"))
    end = next(i for i in range(start + 1, len(document)) if document[i].startswith("```"))
    expected = region(document[start + 1:end], sys.argv[1])
    failed = False
    for program in sys.argv[2:]:
        found = region(open(program, encoding="utf-8").read().splitlines(), program)
        if found != expected:
            failed = True
            print(f"{program}: the quick start's code differs from {sys.argv[1]}'s:")
            for number, (a, b) in enumerate(zip(expected, found)):
                if a != b:
                    print(f"  line {number + 1} of the code:\n    quick start: {a}\n    {program}: {b}")
                    break
            else:
                print(f"  {len(expected)} lines there, {len(found)} here")
    if not failed:
        print(f"{len(sys.argv) - 2} programs carry the quick start's {len(expected)} lines")
    sys.exit(1 if failed else 0)


main()
