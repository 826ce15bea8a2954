#!/usr/bin/python3
"""The desktop program's catalogs against its sources.

- lupdate, run into a copy of translations/*.ts, finds no text that the
  catalogs lack and none that they hold but the sources no longer have;
- every entry is finished in both catalogs: a translation that is not
  empty, with the plural forms of its language (English 2, Russian 3) and
  the same place markers (%1, %n, ...) as its source;
- no string literal in src/gui holds Cyrillic outside tr(), translate() or
  QT_TRANSLATE_NOOP(), apart from a desktop entry's localised keys.

    check_translations.py SOURCE_DIR [LUPDATE]
Prints each problem with the text it concerns; exits 1 when there is one.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

LANGUAGES = {"en": 2, "ru": 3}  # catalog -> number of plural forms
CYRILLIC = re.compile("[\u0400-\u04ff]")
MARKER = re.compile(r"%(?:n|L?\d+)")


def entries(path):
    """{(context, source, comment): message element} of a .ts file."""
    found = {}
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name")
        for m in context.iter("message"):
            found[(name, m.findtext("source"), m.findtext("comment") or "")] = m
    return found


def describe(key):
    context, source, comment = key
    return "%s: %r%s" % (context, source, " (%s)" % comment if comment else "")


def check_catalog(lang, path, problems):
    forms = LANGUAGES[lang]
    for key, m in entries(path).items():
        t = m.find("translation")
        kind = t.get("type")
        if kind in ("unfinished", "vanished", "obsolete"):
            problems.append("%s: %s entry: %s" % (os.path.basename(path), kind, describe(key)))
            continue
        texts = [f.text or "" for f in t.iter("numerusform")] if m.get("numerus") == "yes" else [t.text or ""]
        if m.get("numerus") == "yes" and len(texts) != forms:
            problems.append("%s: %d plural forms instead of %d: %s" % (os.path.basename(path), len(texts), forms,
                                                                      describe(key)))
        for text in texts:
            if not text.strip():
                problems.append("%s: empty translation: %s" % (os.path.basename(path), describe(key)))
            elif sorted(set(MARKER.findall(text))) != sorted(set(MARKER.findall(key[1]))):
                problems.append("%s: place markers differ in %r: %s" % (os.path.basename(path), text, describe(key)))


def check_up_to_date(source_dir, lupdate, problems):
    with tempfile.TemporaryDirectory() as tmp:
        for lang in LANGUAGES:
            committed = os.path.join(source_dir, "translations", "vex_storage_%s.ts" % lang)
            copy = os.path.join(tmp, os.path.basename(committed))
            shutil.copy(committed, copy)
            subprocess.run([lupdate, "-silent", "-locations", "none", "-no-obsolete", "-source-language", "ru",
                            "-target-language", lang, os.path.join(source_dir, "src", "gui"), "-ts", copy],
                           check=True, capture_output=True)
            before, after = set(entries(committed)), set(entries(copy))
            for key in sorted(after - before, key=describe):
                problems.append("%s lacks: %s" % (os.path.basename(committed), describe(key)))
            for key in sorted(before - after, key=describe):
                problems.append("%s holds a text gone from the sources: %s" % (os.path.basename(committed),
                                                                                describe(key)))


def literals(code):
    """(line, start offset, end offset, text) of each string literal, comments skipped."""
    i, line, n = 0, 1, len(code)
    while i < n:
        c = code[i]
        if code.startswith("//", i):
            i = code.find("\n", i)
            i = n if i < 0 else i
        elif code.startswith("/*", i):
            j = code.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += code.count("\n", i, j)
            i = j
        elif c == "'":
            j = i + 1
            while j < n and code[j] != "'":
                j += 2 if code[j] == "\\" else 1
            i = j + 1
        elif c == '"':
            j = i + 1
            while j < n and code[j] != '"':
                j += 2 if code[j] == "\\" else 1
            yield line, i, j + 1, code[i + 1:j]
            i = j + 1
        else:
            if c == "\n":
                line += 1
            i += 1


TRANSLATING = re.compile(r'(?:\btr|\btranslate|\bQT_TRANSLATE_NOOP)\(\s*(?:"(?:[^"\\]|\\.)*"\s*,\s*)?$')


def check_literals(source_dir, problems):
    gui = os.path.join(source_dir, "src", "gui")
    for folder, _, files in os.walk(gui):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                code = f.read()
            group_start = None
            previous_end = -1
            for line, start, end, text in literals(code):
                # Adjacent literals are one text: what precedes the first decides.
                if previous_end >= 0 and not code[previous_end:start].strip():
                    first = group_start
                else:
                    first = start
                group_start, previous_end = first, end
                if not CYRILLIC.search(text) or "[ru]=" in text:
                    continue
                if not TRANSLATING.search(code[max(0, first - 300):first]):
                    problems.append("%s:%d: Cyrillic outside tr(): %r" % (os.path.relpath(path, source_dir), line,
                                                                          text))


def main():
    source_dir = sys.argv[1]
    lupdate = sys.argv[2] if len(sys.argv) > 2 else "/usr/lib/qt6/bin/lupdate"
    problems = []
    for lang in LANGUAGES:
        check_catalog(lang, os.path.join(source_dir, "translations", "vex_storage_%s.ts" % lang), problems)
    check_up_to_date(source_dir, lupdate, problems)
    check_literals(source_dir, problems)
    for p in problems:
        print(p)
    print("%d problem(s)" % len(problems) if problems else "catalogs complete")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
