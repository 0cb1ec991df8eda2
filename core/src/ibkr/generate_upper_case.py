#!/usr/bin/env python3
"""Writes the upper-casing tables of upper_case.cpp from the Unicode character
database: the full upper-case mappings of UnicodeData.txt and SpecialCasing.txt
without language conditions.

    python3 generate_upper_case.py [UCD_FOLDER]           prints the tables
    python3 generate_upper_case.py --check [UCD_FOLDER]   compares them with
                                                          upper_case.cpp

UCD_FOLDER holds UnicodeData.txt and SpecialCasing.txt; by default the folder
that Debian's unicode-data package installs. --check exits with 1 and shows the
difference when upper_case.cpp holds other tables (a database of another
version gives other tables where Unicode changed its mappings). A file of the
database that is missing or malformed is named in the error, with exit status 1.
The build's test upper_case_table runs --check.
"""

import difflib
import pathlib
import re
import sys

DEFAULT_UCD = pathlib.Path("/usr/share/unicode")
TABLE_FILE = pathlib.Path(__file__).with_name("upper_case.cpp")
BEGIN_MARK = "// Generated from the Unicode"
END_MARK = "};"
RUNS_PER_LINE = 3
MULTI_PER_LINE = 2


def fail(message):
    sys.exit(f"{pathlib.Path(__file__).name}: {message}")


def read_lines(path):
    """The lines of a file of the database; a clear error when it is missing
    or unreadable."""
    try:
        return path.read_text(encoding="utf-8").splitlines()
    except FileNotFoundError:
        fail(f"{path} not found: it comes with the Unicode character database "
             "(on Debian, the unicode-data package); or name the folder that holds "
             "UnicodeData.txt and SpecialCasing.txt")
    except (OSError, UnicodeDecodeError) as error:
        fail(f"{path}: cannot be read: {error}")


def read_version(special_casing):
    lines = read_lines(special_casing)
    found = re.match(r"# SpecialCasing-(\d+)\.(\d+)\.\d+\.txt", lines[0]) if lines else None
    if not found:
        fail(f"{special_casing}: no version in the first line")
    return f"{found.group(1)}.{found.group(2)}"


def read_mappings(ucd):
    """Code point -> list of code points of its full upper case, for those
    whose upper case differs from themselves."""
    upper = {}
    unicode_data = ucd / "UnicodeData.txt"
    for number, line in enumerate(read_lines(unicode_data), 1):
        try:
            fields = line.split(";")
            if fields[12]:
                upper[int(fields[0], 16)] = [int(fields[12], 16)]
        except (IndexError, ValueError):
            fail(f"{unicode_data}:{number}: not a line of UnicodeData.txt")
    special_casing = ucd / "SpecialCasing.txt"
    for number, line in enumerate(read_lines(special_casing), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = [field.strip() for field in line.split(";")]
        # code; lower; title; upper; [conditions;]
        if len(fields) > 4 and fields[4]:
            continue
        try:
            code = int(fields[0], 16)
            mapped = [int(part, 16) for part in fields[3].split()]
        except (IndexError, ValueError):
            fail(f"{special_casing}:{number}: not a line of SpecialCasing.txt")
        if mapped == [code]:
            upper.pop(code, None)
        else:
            upper[code] = mapped
    return upper


def simple_runs(upper):
    """(first, last, step, delta): every step-th code point from first to last
    maps to itself plus delta. Runs grow while the next code point with the same
    delta lies one step on, the step being 1 or 2, set by a run's second entry."""
    runs = []
    for code in sorted(c for c, mapped in upper.items() if len(mapped) == 1):
        delta = upper[code][0] - code
        if runs:
            first, last, step, run_delta = runs[-1]
            gap = code - last
            if run_delta == delta and ((first == last and gap in (1, 2)) or gap == step):
                runs[-1] = (first, code, gap, delta)
                continue
        runs.append((code, code, 1, delta))
    return runs


def lines_of(items, per_line):
    return ["    " + " ".join(items[i:i + per_line]) for i in range(0, len(items), per_line)]


def tables(ucd):
    upper = read_mappings(ucd)
    runs = [f"{{0x{first:04X}, 0x{last:04X}, {step}, {delta}}}," for first, last, step, delta in simple_runs(upper)]
    multi = []
    for code in sorted(c for c, mapped in upper.items() if len(mapped) > 1):
        mapped = upper[code] + [0] * (3 - len(upper[code]))
        multi.append(f"{{0x{code:04X}, {{{', '.join(f'0x{m:04X}' for m in mapped)}}}}},")
    version = read_version(ucd / "SpecialCasing.txt")
    return "\n".join(
        [
            f"// Generated from the Unicode {version} character database: the full upper-case",
            "// mappings of UnicodeData and SpecialCasing without language conditions",
            "// (ibkr/generate_upper_case.py).",
            "// {first, last, step, delta}: every step-th code point from first to last maps to itself plus delta.",
            "constexpr SimpleRun kSimpleRuns[] = {",
            *lines_of(runs, RUNS_PER_LINE),
            "};",
            "",
            "// Code points whose upper case is more than one character.",
            "constexpr MultiMapping kMultiMappings[] = {",
            *lines_of(multi, MULTI_PER_LINE),
            "};",
        ]
    )


def tables_in_tree():
    lines = read_lines(TABLE_FILE)
    begin = next((i for i, line in enumerate(lines) if line.startswith(BEGIN_MARK)), None)
    ends = [i for i, line in enumerate(lines) if begin is not None and line == END_MARK and i > begin]
    if len(ends) < 2:
        fail(f"{TABLE_FILE}: no tables that begin with \"{BEGIN_MARK}\" and end with two \"{END_MARK}\"")
    return "\n".join(lines[begin:ends[1] + 1])


def main(args):
    check = "--check" in args
    folders = [arg for arg in args if arg != "--check"]
    if len(folders) > 1 or any(folder.startswith("-") for folder in folders):
        fail("usage: generate_upper_case.py [--check] [UCD_FOLDER]")
    ucd = pathlib.Path(folders[0]) if folders else DEFAULT_UCD
    generated = tables(ucd)
    if not check:
        print(generated)
        return 0
    committed = tables_in_tree()
    if generated == committed:
        return 0
    for line in difflib.unified_diff(committed.splitlines(), generated.splitlines(),
                                     fromfile=str(TABLE_FILE), tofile=f"generated from {ucd}",
                                     lineterm=""):
        print(line)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
