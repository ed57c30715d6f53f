#!/usr/bin/env python3
"""Checks of the gettext catalogues in resources/po/<domain>/ (<domain>.pot and one catalogue per language; the
keys are the English texts, so there is no en.po).

  catalogues.py complete PO_FOLDER
      Every catalogue holds exactly the keys of its template, each translated, none fuzzy, with
      the same format directives as its key, and msgfmt --check accepts it.
  catalogues.py shown LANGUAGE PO_FOLDER TEXT_FILE...
      No line of the text files (what a screen shows, one text per line) is a key whose
      LANGUAGE translation differs from it: nothing is left untranslated. Keys with directives
      are matched with any value in their place. For Russian, the catalogues' typography too:
      digit groups held together by a no-break space ("2\u00a0000"), names that must not break at
      their hyphen written with a no-break hyphen, and the help texts' placeholders (ПУТЬ, ПАПКА)
      always in the form their usage and option lines give them, never inflected.
"""

import re
import subprocess
import sys
from pathlib import Path

LANGUAGES = ("ru",)

# The directives the lookups fill: %@ (a text), %ld / %lld / %d (an integer), positional forms
# such as %1$ld, and %% for a percent sign.
DIRECTIVE = re.compile(r"%(?:%|(\d+\$)?(@|l{0,2}[di]))")


def unquote(text):
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def entries(path):
    """The catalogue's entries, obsolete ones left out: dicts with msgid, msgid_plural, msgctxt,
    msgstr (a list of forms) and flags."""
    found = []
    entry = None
    field = None

    def finish():
        if entry is not None and "msgid" in entry:
            found.append(entry)

    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.strip():
            finish()
            entry, field = None, None
            continue
        if line.startswith("#~"):
            entry, field = None, None
            continue
        if entry is None:
            entry = {"flags": set(), "msgstr": {}}
        if line.startswith("#,"):
            entry["flags"].update(flag.strip() for flag in line[2:].split(","))
            continue
        if line.startswith("#"):
            continue
        match = re.match(r'^(msgctxt|msgid_plural|msgid|msgstr(?:\[(\d+)\])?)\s+"(.*)"$', line)
        if match:
            keyword, index, text = match.groups()
            if keyword.startswith("msgstr"):
                field = ("msgstr", int(index or 0))
                entry["msgstr"][field[1]] = unquote(text)
            else:
                field = (keyword, None)
                entry[keyword] = unquote(text)
            continue
        match = re.match(r'^"(.*)"$', line)
        if match and field is not None:
            if field[0] == "msgstr":
                entry["msgstr"][field[1]] += unquote(match.group(1))
            else:
                entry[field[0]] += unquote(match.group(1))
            continue
        raise SystemExit(f"{path}: cannot read the line {line!r}")
    finish()
    return found


def key(entry):
    return (entry.get("msgctxt"), entry["msgid"], entry.get("msgid_plural"))


def directives(text):
    """The directives in the order they are filled: positional ones by position, the others in
    the order they appear."""
    plain, positional = [], set()
    for match in DIRECTIVE.finditer(text):
        if match.group(0) == "%%":
            continue
        if match.group(1):
            positional.add((match.group(1), match.group(2)))
        else:
            plain.append(match.group(2))
    return plain, positional


def complete(folder):
    problems = []
    domains = sorted(p for p in folder.iterdir() if p.is_dir())
    if not domains:
        problems.append(f"{folder}: no domains")
    for domain in domains:
        template = domain / f"{domain.name}.pot"
        if not template.is_file():
            problems.append(f"{template}: missing")
            continue
        keys = {key(e) for e in entries(template) if e["msgid"]}
        for language in LANGUAGES:
            catalogue = domain / f"{language}.po"
            if not catalogue.is_file():
                problems.append(f"{catalogue}: missing")
                continue
            found = entries(catalogue)
            header = next((e for e in found if not e["msgid"]), None)
            if header is None or "Plural-Forms:" not in header["msgstr"].get(0, ""):
                problems.append(f"{catalogue}: no Plural-Forms in the header")
            if header is not None and "fuzzy" in header["flags"]:
                problems.append(f"{catalogue}: the header is fuzzy")
            translated = {key(e): e for e in found if e["msgid"]}
            for missing in sorted(keys - translated.keys(), key=str):
                problems.append(f"{catalogue}: no entry for {missing[1]!r}")
            for extra in sorted(translated.keys() - keys, key=str):
                problems.append(f"{catalogue}: {extra[1]!r} is not a key of the sources")
            for entry in translated.values():
                name = f"{catalogue}: {entry['msgid']!r}"
                if "fuzzy" in entry["flags"]:
                    problems.append(f"{name} is fuzzy")
                forms = [entry["msgstr"][i] for i in sorted(entry["msgstr"])]
                if not forms or any(not form for form in forms):
                    problems.append(f"{name} is not translated")
                    continue
                for index, form in enumerate(forms):
                    source = entry["msgid"] if index == 0 or "msgid_plural" not in entry else entry["msgid_plural"]
                    if directives(form) != directives(source):
                        problems.append(f"{name}: the translation {form!r} has other directives than its key")
            check = subprocess.run(
                ["msgfmt", "--check", "--statistics", "-o", "/dev/null", str(catalogue)],
                capture_output=True, text=True)
            report = (check.stdout + check.stderr).strip()
            if check.returncode != 0 or "fuzzy" in report or "untranslated" in report:
                problems.append(f"{catalogue}: msgfmt --check --statistics: {report}")
    return problems


def shown(language, folder, files):
    problems = []
    untranslated = []  # (pattern, key)
    for domain in sorted(p for p in folder.iterdir() if p.is_dir()):
        catalogue = domain / f"{language}.po"
        if language == "en" and not catalogue.exists():
            continue  # the keys are the English texts
        for entry in entries(catalogue):
            text = entry["msgstr"].get(0, "")
            if entry["msgid"] and text and text != entry["msgid"]:
                untranslated.append((re.compile(pattern_for(entry["msgid"]), re.S), entry["msgid"]))
    seen = 0
    for path in files:
        for line in Path(path).read_text(encoding="utf-8").splitlines():
            if not line:
                continue
            seen += 1
            for pattern, source in untranslated:
                if pattern.fullmatch(line):
                    problems.append(f"{path}: shows the key {source!r} untranslated")
    if seen == 0:
        problems.append("no texts were shown")
    return problems + typography(language, folder)


# Names a line must not break inside; their hyphen is U+2011 in a translation.
UNBROKEN_NAMES = ("avahi-daemon",)
# A placeholder of a help text: a word in capitals.
PLACEHOLDER = re.compile(r"(?<![\w-])[А-ЯЁ]{2,}(?![\w-])")
# Capitals that are no placeholder: the units of sizes.
UNITS = {"КБ", "МБ", "ГБ", "ТБ"}


def typography(language, folder):
    if language != "ru":
        return []
    problems = []
    texts = []
    for domain in sorted(p for p in folder.iterdir() if p.is_dir()):
        catalogue = domain / f"{language}.po"
        for entry in entries(catalogue):
            if entry["msgid"]:
                texts.extend((catalogue, entry["msgid"], form) for form in entry["msgstr"].values())
    # The placeholders as the usage lines and the option columns name them.
    named = set()
    for _, _, text in texts:
        for line in text.splitlines():
            stripped = line.strip()
            if stripped.startswith("Использование:"):
                named.update(PLACEHOLDER.findall(stripped))
            elif stripped.startswith("-") or re.match(r"^\s+[a-z]+ ", line):
                # The option or command and its arguments, up to the first word of Russian prose.
                for word in stripped.split():
                    if re.search(r"[а-яё]", word):
                        break
                    named.update(PLACEHOLDER.findall(word))
        # The form of an output line the help gives, «УСТРОЙСТВО: …», names its placeholder too.
        named.update(re.findall(r"«([А-ЯЁ]{2,}):", text))
    for catalogue, msgid, text in texts:
        name = f"{catalogue}: {msgid[:60]!r}"
        for match in re.finditer(r"\d \d{3}(?!\d)", text):
            problems.append(f"{name}: a plain space inside the number {match.group(0)!r}")
        for unbroken in UNBROKEN_NAMES:
            if unbroken in text:
                problems.append(f"{name}: {unbroken!r} may break at its hyphen")
        for word in PLACEHOLDER.findall(text):
            if word not in named and word not in UNITS:
                problems.append(f"{name}: the placeholder {word} is inflected")
    return problems


def pattern_for(source):
    """A regular expression that matches `source` with any value in place of each directive."""
    out = []
    position = 0
    for match in DIRECTIVE.finditer(source):
        out.append(re.escape(source[position:match.start()]))
        out.append("%" if match.group(0) == "%%" else ".*?")
        position = match.end()
    out.append(re.escape(source[position:]))
    return "".join(out)


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "complete":
        problems = complete(Path(arguments[1]))
    elif len(arguments) >= 4 and arguments[0] == "shown":
        problems = shown(arguments[1], Path(arguments[2]), arguments[3:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
