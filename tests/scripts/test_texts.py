"""The texts a newcomer reads: the READMEs, docs/ and the shipped README.txt
templates. No sentence runs over 40 words, and the README has at most 150
lines. A failure names the file, the line and the sentence.

A sentence ends at a full stop, a question or an exclamation mark followed
by a space. A heading, a list item, a table cell and a field of a README.txt
("Kernel:  ...") each end one too. Code is one word, and a code block holds
no sentence but its comments. A template is read as every build may fill
it: once for each set of its facts that hold.

Every path a text names in code (`cmake/Web.cmake`, `results/results.md`)
exists, from the tree's top or the text's folder. So a moved file leaves no
text pointing at its old place. A path of one folder (`lib32/`), or one
outside the tree or made by a build, is not checked.
"""
import glob
import itertools
import os
import re
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MOST_WORDS = 40
README_LINES = 150

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^#{1,6}\s")
LIST_ITEM = re.compile(r"^\s*(?:[-*+]|\d+[.)])\s+")
TABLE_RULE = re.compile(r"^[\s|:-]+$")
CELL_BORDER = re.compile(r"(?<!\\)\|")
COMMENT = re.compile(r"(?:^|\s)#\s+(.*)$")
FIELD = re.compile(r"^[A-Z][A-Za-z ]*:\s{2,}")
CODE = re.compile(r"`[^`]*`")
SENTENCE_END = re.compile(r"(?<=[.!?])[\"')\]*]*\s+")
FACTS = re.compile(r"^\{([^}]*)\}(.*)$")
PATTERNS = ["README.md", "crt/README.md", "bench/README.md", "docs/*.md", "package/**/README*.txt.in"]


def found(pattern):
    return sorted(glob.glob(pattern, root_dir=ROOT, recursive=True))


def texts():
    """The files read, relative to the tree's top."""
    return [name for pattern in PATTERNS for name in found(pattern)]


def markdown_pieces(lines):
    """Each run of prose that no sentence crosses, as (line number, its lines)."""
    pieces, current = [], None
    fenced = False

    def close():
        nonlocal current
        if current:
            pieces.append(current)
        current = None

    for number, line in enumerate(lines, 1):
        if FENCE.match(line):
            close()
            fenced = not fenced
        elif fenced:
            comment = COMMENT.search(line)
            if comment:
                pieces.append((number, [comment.group(1)]))
        elif not line.strip() or line.lstrip().startswith("<!--"):
            close()
        elif HEADING.match(line):
            close()
            pieces.append((number, [HEADING.sub("", line)]))
        elif line.lstrip().startswith("|"):
            close()
            if not TABLE_RULE.match(line):
                pieces += [(number, [cell]) for cell in CELL_BORDER.split(line.strip().strip("|"))]
        elif LIST_ITEM.match(line):
            close()
            current = (number, [LIST_ITEM.sub("", line)])
        elif current:
            current[1].append(line)
        else:
            current = (number, [line])
    close()
    return pieces


def text_pieces(lines):
    """The same for a plain-text README: its paragraphs, fields and indented entries."""
    pieces, current = [], None
    for number, line in lines:
        entry = line.startswith("    ") and not line.startswith("     ")
        if not line.strip() or FIELD.match(line) or entry:
            if current:
                pieces.append(current)
            current = None
        if line.strip():
            if current:
                current[1].append(line)
            else:
                current = (number, [line])
    if current:
        pieces.append(current)
    return pieces


def renderings(lines):
    """Every text a template can give: a line that starts with {fact !other}
    is kept where fact holds and other does not, and a line that ends with a
    backslash goes on in the next line kept. Each text is a list of (its
    first template line's number, the line)."""
    facts = sorted({fact.lstrip("!") for line in lines if FACTS.match(line)
                    for fact in FACTS.match(line).group(1).split()})
    for held in itertools.product((False, True), repeat=len(facts)):
        holds = dict(zip(facts, held))
        text, joined, start = [], "", None
        for number, line in enumerate(lines, 1):
            tagged = FACTS.match(line)
            if tagged:
                if not all(holds[fact.lstrip("!")] != fact.startswith("!") for fact in tagged.group(1).split()):
                    continue
                line = tagged.group(2)
            start = start or number
            if line.endswith("\\"):
                joined += line[:-1]
                continue
            text.append((start, joined + line))
            joined, start = "", None
        if start:
            text.append((start, joined))
        yield text


def words(sentence):
    """Its words: code is one, and a mark with no letter or digit is none."""
    sentence = CODE.sub("code", sentence)
    return sum(1 for word in sentence.split() if any(c.isalnum() for c in word))


def split(pieces):
    """Each sentence of the pieces, as (its first line's number, the sentence)."""
    found = []
    for first, lines in pieces:
        codes = []

        def hide(match):
            codes.append(match.group())
            return f"\0{len(codes) - 1}\0"

        starts, joined = [], ""
        for offset, line in enumerate(lines):
            starts.append((len(joined), first + offset))
            joined += CODE.sub(hide, line.strip()) + " "
        position = 0
        for chunk in SENTENCE_END.split(joined):
            line = max(number for start, number in starts if start <= joined.index(chunk, position))
            position = joined.index(chunk, position) + len(chunk)
            sentence = re.sub("\0([0-9]+)\0", lambda m: codes[int(m.group(1))], chunk).strip()
            if sentence:
                found.append((line, sentence))
    return found


def sentences(name, text):
    """Every sentence of a file, by its name's kind, each once."""
    lines = text.split("\n")
    if name.endswith(".md"):
        return split(markdown_pieces(lines))
    found = set()
    for rendering in renderings(lines):
        found.update(split(text_pieces(rendering)))
    return sorted(found)


def tree_paths(text):
    """The paths a text names in code, as (line number, path)."""
    return [(number, path) for number, line in enumerate(text.split("\n"), 1)
            for path in re.findall(r"`([^`\s<>*$]+)`", line)
            if "/" in path.rstrip("/") and not path.startswith(("/", "~", "-", "build/", "dist/"))]


def long_sentences(name, text):
    return [(line, words(sentence), sentence) for line, sentence in sentences(name, text)
            if words(sentence) > MOST_WORDS]


class Sentences(unittest.TestCase):
    """What a sentence is, on small texts, each with the words of its
    sentences in order; (line, words) where the line matters."""
    CASES = [
        ("a sentence across lines, counted whole", "x.md",
         "One two three\nfour five. Six seven.\n", [(1, 5), (2, 2)]),
        ("a blank line ends a paragraph", "x.md", "One two\n\nthree four\n", [(1, 2), (3, 2)]),
        ("list items are apart without a full stop", "x.md",
         "Intro words:\n- one two three\n  four\n- five six\n", [(1, 2), (2, 4), (4, 2)]),
        ("a heading ends the paragraph above it", "x.md", "One two\n## Three four\n", [(1, 2), (2, 2)]),
        ("table cells are apart, its rule is no sentence", "x.md",
         "| a b | c |\n|---|---|\n| d e f | `g \\| h` i |\n", [(1, 2), (1, 1), (3, 3), (3, 2)]),
        ("a code block holds only its comments", "x.md",
         "```sh\nbash a.sh --one two   # three four five\nls\n```\n", [(2, 3)]),
        ("a full stop in code or a version ends nothing", "x.md",
         "Run `cd dist. && ls -c x. y` now. Version 1.0.0 is out.\n", [(1, 3), (1, 4)]),
        ("a question and a quoted end split", "x.txt", 'Is it one? It says "two." Three\n',
         [(1, 3), (1, 3), (1, 1)]),
        ("a README.txt field and an indented entry are apart", "x.txt",
         "Intro one two\n\n    0   one two\n    2   three\n        four\nKernel:   five six\n"
         "          seven\nABI:      eight\n", [(1, 3), (3, 3), (4, 3), (6, 4), (8, 2)]),
        ("a template line goes on in the next one kept", "x.txt",
         "One two \\\n{a}three four\n{!a}five\n", [(1, 3), (1, 4)]),
        ("opposite facts never meet in one sentence", "x.txt",
         "One \\\n{a}two\\\n{!a}three\\\n{b} four.\n", [(1, 2), (1, 2), (1, 3), (1, 3)]),
    ]

    def test_cases(self):
        for name, file, text, expected in self.CASES:
            with self.subTest(name):
                got = [(line, words(sentence)) for line, sentence in sentences(file, text)]
                self.assertEqual(sorted(got), sorted(expected))

    def test_paths_are_picked_from_code(self):
        text = ("`cmake/Web.cmake` and `tests/programs/`, not cmake/Flags.cmake,\n"
                "`lib32/`, `cmake --build x/y`, `tests/<folder>/test_*.py`, `build/x/junit.xml`,\n"
                "`/proc/self/task`, `~/.cache/x` or `-Wl,a/b`\n")
        self.assertEqual(tree_paths(text), [(1, "cmake/Web.cmake"), (1, "tests/programs/")])

    def test_a_long_sentence_is_named_with_its_file_line_and_words(self):
        text = "Short.\n\n" + " ".join(["word"] * 40) + "\nand one more.\n"
        self.assertEqual(long_sentences("x.md", text),
                         [(3, 43, " ".join(["word"] * 40) + " and one more.")])
        self.assertEqual(long_sentences("x.md", " ".join(["word"] * 40) + ".\n"), [])


class Texts(unittest.TestCase):
    def test_no_sentence_over_40_words(self):
        for name in texts():
            with self.subTest(name):
                with open(os.path.join(ROOT, name), encoding="utf-8") as file:
                    found = long_sentences(name, file.read())
                if found:
                    self.fail(f"{len(found)} sentences over {MOST_WORDS} words:" + "".join(
                        f"\n{name}:{line}: {count} words: {sentence}" for line, count, sentence in found))

    def test_every_path_named_exists(self):
        for name in texts():
            with self.subTest(name):
                with open(os.path.join(ROOT, name), encoding="utf-8") as file:
                    missing = [(line, path) for line, path in tree_paths(file.read())
                               if not any(os.path.exists(os.path.join(ROOT, folder, path))
                                          for folder in ("", os.path.dirname(name)))]
                self.assertEqual(missing, [], "".join(f"\n{name}:{line}: no {path}" for line, path in missing))

    def test_the_readme_has_at_most_150_lines(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as file:
            count = len(file.read().splitlines())
        self.assertLessEqual(count, README_LINES, f"README.md has {count} lines")

    def test_each_kind_of_text_is_found(self):
        # A moved or renamed text would otherwise leave the check with less to read.
        for pattern in PATTERNS:
            with self.subTest(pattern):
                self.assertNotEqual(found(pattern), [], f"no text matches {pattern}")


if __name__ == "__main__":
    unittest.main()
