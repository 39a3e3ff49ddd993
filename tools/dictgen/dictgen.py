#!/usr/bin/python3
"""Builds the English pronunciation dictionary QEN-UTF8Order.txt from the
syllabified, stress-marked CMU dictionary of Debian's festlex-cmu package.

    dictgen.py /usr/share/festival/dicts/cmu/cmudict-0.4.out QEN-UTF8Order.txt

Each source entry looks like ("hello" nil (((hh ax) 0) ((l ow) 1))). Phones
are written in the English dictionary's phoneme codes (one character each;
the loader expands W, Y, e, o and y into two symbols and R into '3'),
homographs become one word with several pronunciations, texts are upper case
and sorted by code point, the order the loader's binary search relies on.
"""

import re
import sys

# CMU phone -> English dictionary code.
PHONE_CODES = {
    "aa": "A", "ae": "{", "ah": "V", "ao": "O", "aw": "W", "ax": "@",
    "ay": "Y", "eh": "E", "er": "R", "ey": "e", "ih": "I", "iy": "i",
    "ow": "o", "oy": "y", "uh": "U", "uw": "u",
    "b": "b", "ch": "C", "d": "d", "dh": "D", "f": "f", "g": "g",
    "hh": "h", "jh": "J", "k": "k", "l": "l", "m": "m", "n": "n",
    "ng": "N", "p": "p", "r": "r", "s": "s", "sh": "S", "t": "t",
    "th": "T", "v": "v", "w": "w", "y": "j", "z": "z", "zh": "Z",
}

MAX_LINE = 255
MAX_SYLLABLES = 64

ENTRY = re.compile(r'^\("([^"]+)" \S+ \((.*)\)\)$')
SYLLABLE = re.compile(r"\(\(([^()]*)\) (\d)\)")


def entry_field(syllables):
    """'? S marks starts... code' for a list of (phones, stress)."""
    marks = "".join(stress for _, stress in syllables)
    starts, code = [], ""
    for phones, _ in syllables:
        starts.append(len(code))
        code += "".join(PHONE_CODES[p] for p in phones.split())
    return "? %d %s %s %s" % (len(syllables), marks, " ".join(map(str, starts)), code)


def read_words(path):
    words = {}
    skipped = 0
    with open(path, encoding="utf-8") as source:
        for line in source:
            match = ENTRY.match(line.strip())
            if not match:
                continue
            syllables = SYLLABLE.findall(match.group(2))
            if not syllables or len(syllables) > MAX_SYLLABLES or not all(p for p, _ in syllables):
                skipped += 1
                continue
            entries = words.setdefault(match.group(1).upper(), [])
            entry = entry_field(syllables)
            if entry not in entries:
                entries.append(entry)
    return words, skipped


def word_lines(text, entries):
    lines = ["%s %d %s" % (text, len(entries), entries[0])] + entries[1:]
    return lines if all(len(l.encode("utf-8")) <= MAX_LINE for l in lines) else None


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: dictgen.py CMUDICT OUTPUT")
    words, skipped = read_words(sys.argv[1])
    blocks = []
    for text in sorted(words):  # code-point order
        lines = word_lines(text, words[text])
        if lines is None:
            skipped += 1
        else:
            blocks.append(lines)
    with open(sys.argv[2], "w", encoding="utf-8", newline="\n") as out:
        out.write("QEN-UTF8Order 5 EN_QEP5 %d\n" % len(blocks))
        for lines in blocks:
            out.write("\n".join(lines) + "\n")
    print("dictgen: %d words, %d entries skipped" % (len(blocks), skipped))


if __name__ == "__main__":
    main()
