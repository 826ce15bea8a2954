"""The translatable texts of the core, the console and the web page, and the
catalogs that must carry them (po/ru.po, po/en.po). Used by the catalog check
and by scripts/update-catalogs."""
import html.parser
import os
import re
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LANGUAGES = ("ru", "en")
# The Plural-Forms each catalog must declare: util/translation.cpp and the
# web page compute the plural index with these rules.
PLURAL_FORMS = {
    "ru": "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
    "en": "nplurals=2; plural=(n != 1);",
}
KEYWORDS = ["translate:1", "translatePlural:1,2", "translatable:1", "translatablePlural:1,2"]


def source_files():
    cpp, js = [], []
    for folder in ("src/core", "src/cli"):
        for base, _, names in os.walk(os.path.join(ROOT, folder)):
            for name in sorted(names):
                path = os.path.relpath(os.path.join(base, name), ROOT)
                if name.endswith((".cpp", ".h")):
                    cpp.append(path)
                elif name.endswith(".js"):
                    js.append(path)
    return sorted(cpp), sorted(js)


def extract(pot_path):
    """Writes the template of every translatable text (xgettext) to pot_path."""
    cpp, js = source_files()
    common = ["xgettext", "--from-code=UTF-8", "--add-comments=TRANSLATORS:", "--sort-by-file",
              "--add-location=file", "--no-wrap", "--force-po", "--keyword"]
    for k in KEYWORDS:
        common += ["--keyword=" + k, "--flag=" + k.split(":")[0] + ":1:no-c-format"]
    subprocess.run(common + ["--language=C++", "-o", pot_path] + cpp, cwd=ROOT, check=True)
    subprocess.run(common + ["--language=JavaScript", "--join-existing", "-o", pot_path] + js, cwd=ROOT, check=True)
    known = read_po(pot_path)
    with open(pot_path, "a", encoding="utf-8") as pot:
        for text in dict.fromkeys(t for t in page_texts() if t not in known):
            pot.write('\n#: src/core/web/page/index.html\nmsgid "%s"\nmsgstr ""\n' % text.replace("\\", "\\\\").replace('"', '\\"'))


class _MarkedTexts(html.parser.HTMLParser):
    """The texts of the page's elements marked data-translate (app.js translates them at load)."""

    def __init__(self):
        super().__init__()
        self.texts, self._open = [], None

    def handle_starttag(self, tag, attrs):
        if any(name == "data-translate" for name, _ in attrs):
            self._open = ""

    def handle_data(self, data):
        if self._open is not None:
            self._open += data

    def handle_endtag(self, tag):
        if self._open is not None:
            self.texts.append(self._open)
            self._open = None


def page_texts():
    parser = _MarkedTexts()
    with open(os.path.join(ROOT, "src/core/web/page/index.html"), encoding="utf-8") as f:
        parser.feed(f.read())
    return parser.texts


def _unquote(s):
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}.get(m.group(1), m.group(1)), s)


def read_po(path):
    """The entries of a .po file: {msgid: {"plural": str|None, "strs": [str], "fuzzy": bool}}."""
    entries = {}
    entry = None
    field = None

    def finish():
        if entry is not None and "msgid" in entry:
            entries[entry["msgid"]] = {"plural": entry.get("msgid_plural"), "fuzzy": entry["fuzzy"],
                                       "strs": [entry[k] for k in sorted(k for k in entry if k.startswith("msgstr"))]}

    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#~"):
                if not line:
                    finish()
                    entry, field = None, None
                continue
            if entry is None:
                entry = {"fuzzy": False}
            if line.startswith("#,"):
                entry["fuzzy"] = entry["fuzzy"] or "fuzzy" in line
                continue
            if line.startswith("#"):
                continue
            m = re.match(r'^(msgid|msgid_plural|msgstr(?:\[\d\])?|msgctxt)\s+"(.*)"$', line)
            if m:
                field = m.group(1)
                entry[field] = _unquote(m.group(2))
            elif line.startswith('"') and field:
                entry[field] += _unquote(line[1:-1])
    finish()
    return entries
