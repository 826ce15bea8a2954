"""Fails, naming the texts, when a translatable text of the core, the console
or the web page lacks its Russian or English form, or a catalog carries an
empty or fuzzy entry or the wrong Plural-Forms."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from catalog_texts import LANGUAGES, PLURAL_FORMS, ROOT, extract, read_po  # noqa: E402


def main():
    with tempfile.TemporaryDirectory() as d:
        pot = os.path.join(d, "texts.pot")
        extract(pot)
        wanted = read_po(pot)
    wanted.pop("", None)
    problems = []
    for lang in LANGUAGES:
        entries = read_po(os.path.join(ROOT, "po", lang + ".po"))
        header = entries.pop("", {"strs": [""]})["strs"][0]
        if "Plural-Forms: " + PLURAL_FORMS[lang] + "\n" not in header:
            problems.append("po/%s.po: Plural-Forms must be %s" % (lang, PLURAL_FORMS[lang]))
        nforms = 3 if lang == "ru" else 2
        for msgid, want in sorted(wanted.items()):
            have = entries.get(msgid)
            if have is None:
                problems.append("po/%s.po lacks %r" % (lang, msgid))
                continue
            if have["fuzzy"]:
                problems.append("po/%s.po: fuzzy %r" % (lang, msgid))
            if bool(have["plural"]) != bool(want["plural"]):
                problems.append("po/%s.po: %r must %sbe a plural entry" % (lang, msgid, "" if want["plural"] else "not "))
            elif want["plural"] and len(have["strs"]) != nforms:
                problems.append("po/%s.po: %r needs %d plural forms" % (lang, msgid, nforms))
            if any(not s for s in have["strs"]):
                problems.append("po/%s.po: empty translation of %r" % (lang, msgid))
        for msgid in sorted(set(entries) - set(wanted)):
            problems.append("po/%s.po: %r is no longer in the code" % (lang, msgid))
    for p in problems:
        print(p)
    print("%d texts, %d problems" % (len(wanted), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
