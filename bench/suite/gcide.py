"""The GCIDE dictionary (Debian dict-gcide) as the text stage's corpus, and the queries drawn from it.

Reads the same entries as bench/gcide.h: the dictionary's index sorted by
(offset, length, headword), one entry per distinct (offset, length), the
few stray bytes that are not UTF-8 turned into '?' byte by byte. This module
imports nothing beyond the standard library, so a peer that runs under
another interpreter (Xapian, under the system Python) tokenizes with it too.
"""
import bisect
import codecs
import gzip
import os
import random
import re

GCIDE_TEXT = "/usr/share/dictd/gcide.dict.dz"
GCIDE_INDEX = "/usr/share/dictd/gcide.index"

_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_DIGIT = {c: i for i, c in enumerate(_ALPHABET)}

# the engine's "default" analyzer: maximal runs of letters and digits,
# tokens of 40 bytes or more dropped, lower-cased
_TOKEN = re.compile(r"[^\W_]+")
TOKEN_PATTERN = _TOKEN.pattern
TOKEN_LENGTH_LIMIT = 40
_WORD = re.compile(r"[a-z]+")


def _question_marks(error):
    return "?" * (error.end - error.start), error.end


codecs.register_error("gcide_question_marks", _question_marks)


def available():
    return os.path.exists(GCIDE_TEXT) and os.path.exists(GCIDE_INDEX)


def _number(digits):
    value = 0
    for c in digits:
        value = value * 64 + _DIGIT.get(c, 0)
    return value


def load_entries(limit=None):
    """[(headword, text)] of every distinct entry in text order; the first headword names the entry."""
    with gzip.open(GCIDE_TEXT, "rb") as raw:
        data = raw.read()
    rows = []
    with open(GCIDE_INDEX, encoding="utf-8", errors="replace") as index:
        for line in index:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 3:
                continue
            rows.append((_number(fields[1]), _number(fields[2]), fields[0]))
    rows.sort()
    entries = []
    last = None
    for offset, length, headword in rows:
        if (offset, length) == last or offset + length > len(data):
            continue
        last = (offset, length)
        entries.append((headword, data[offset:offset + length].decode("utf-8", "gcide_question_marks")))
        if limit is not None and len(entries) >= limit:
            break
    return entries


def tokens(text):
    """The analyzer's tokens of text, in order."""
    return [t for t in (m.group(0).lower() for m in _TOKEN.finditer(text)) if len(t.encode()) < TOKEN_LENGTH_LIMIT]


def doc_freq(token_lists):
    counts = {}
    for toks in token_lists:
        for t in set(toks):
            counts[t] = counts.get(t, 0) + 1
    return counts


def vocabulary(frequencies, min_df=20):
    """Words of ASCII letters that at least min_df entries hold, sorted, with their entry counts."""
    words = sorted(w for w, df in frequencies.items() if df >= min_df and _WORD.fullmatch(w))
    return words, [frequencies[w] for w in words]


class WordDraw:
    """Seeded draws of distinct vocabulary words, uniform or in proportion to their entry counts."""

    def __init__(self, words, weights, seed):
        self.words = words
        self.rng = random.Random(seed)
        self.cumulative = []
        total = 0
        for weight in weights:
            total += weight
            self.cumulative.append(total)

    def one(self, common):
        if common:
            return self.words[bisect.bisect_right(self.cumulative, self.rng.random() * self.cumulative[-1])]
        return self.words[self.rng.randrange(len(self.words))]

    def query(self, count, common):
        chosen = set()
        while len(chosen) < count:
            chosen.add(self.one(common))
        return sorted(chosen)


def term_queries(words, weights, kind_counts, queries, seed=42):
    """{(distribution, kind): [[word, ...]] * queries} for kinds such as ("or2", 2)."""
    draw = WordDraw(words, weights, seed)
    out = {}
    for distribution in ("uniform", "common"):
        for kind, count in kind_counts:
            out[(distribution, kind)] = [draw.query(count, distribution == "common") for _ in range(queries)]
    return out


def phrase_queries(token_lists, vocabulary_set, queries, seed=43):
    """Two-word phrases that occur in the corpus: a random entry, a random adjacent pair of
    vocabulary words in it (so the phrases follow the text's own frequencies)."""
    rng = random.Random(seed)
    out = []
    tries = 0
    while len(out) < queries and tries < queries * 1000:
        tries += 1
        toks = token_lists[rng.randrange(len(token_lists))]
        if len(toks) < 2:
            continue
        i = rng.randrange(len(toks) - 1)
        pair = [toks[i], toks[i + 1]]
        if pair[0] != pair[1] and pair[0] in vocabulary_set and pair[1] in vocabulary_set:
            out.append(pair)
    return out


_BRACKETS = re.compile(r"\[[^\]]*\]|\([^)]*\)|\{[^}]*\}|\\[^\\]*\\")


def definition_sentence(headword, text, min_words=4):
    """The first definition sentence of an entry, words only, without the headword's words:
    bracketed and parenthesised notes, pronunciations and citations removed, the head line
    skipped; None when no sentence keeps min_words words."""
    lines = text.split("\n")
    body = _BRACKETS.sub(" ", " ".join(line.strip() for line in lines))
    head = set(_WORD.findall(headword.lower()))
    # the first piece is the head line: headword, part of speech, plural forms
    for sentence in re.split(r"[.;:]\s|--", body)[1:]:
        words = [w for w in _WORD.findall(sentence.lower()) if w not in head]
        if len(words) >= min_words:
            return words
    return None


def known_items(entries, queries, seed=44):
    """[(entry number, [word, ...])] of seeded entries that have a definition sentence."""
    rng = random.Random(seed)
    order = list(range(len(entries)))
    rng.shuffle(order)
    out = []
    for number in order:
        headword, text = entries[number]
        words = definition_sentence(headword, text)
        if words is not None:
            out.append((number, words))
            if len(out) == queries:
                break
    return out
