#!/usr/bin/python3
"""Finds dictionary words that sound close to the wake phrase, by espeak-ng's phoneme spelling:
words whose phonemes are a few edits from the phrase's, or that share its stressed vowel and
its ending. Exact sound-alikes are left out: they are the phrase.

    /usr/bin/python3 tools/wakeword/near_words.py [COUNT]
"""
import os
import re
import subprocess
import sys

DICTIONARY = "/usr/share/dict/american-english"
STRESS = re.compile(r"[',_%=]")


def phonemes(words, voice="en-us"):
    """espeak-ng's phoneme spelling of each word, stress marks removed."""
    text = "".join(w + ".\n" for w in words)
    out = subprocess.run(["espeak-ng", "-q", "-x", "-v", voice], input=text, capture_output=True,
                         text=True, check=True).stdout
    lines = [STRESS.sub("", line.strip()) for line in out.splitlines() if line.strip()]
    if len(lines) != len(words):
        raise RuntimeError("espeak-ng gave %d lines for %d words" % (len(lines), len(words)))
    return lines


def distance(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (ca != cb))
    return row[-1]


def near_words(phrase, count=300, dictionary=DICTIONARY):
    target = phonemes([phrase])[0]
    words = sorted({w.strip() for w in open(dictionary, encoding="utf-8", errors="ignore")
                    if re.fullmatch(r"[A-Za-z]{3,12}", w.strip())})
    spelled = []
    for k in range(0, len(words), 5000):
        spelled += phonemes(words[k:k + 5000])
    ranked = []
    for word, ph in zip(words, spelled):
        if word.lower() == phrase.lower() or not 4 <= len(ph) <= len(target) + 4:
            continue
        d = distance(ph, target)
        # Sharing the ending ("-vane") or the opening ("tor-") makes a word closer than its edits say.
        d -= 0.5 * (ph[-3:] == target[-3:]) + 0.5 * (ph[:3] == target[:3])
        if d >= 1.5:
            ranked.append((d, word.lower()))
    ranked.sort()
    seen, out = set(), []
    for d, word in ranked:
        if word not in seen:
            seen.add(word)
            out.append(word)
    return out[:count]


def cached(phrase, path, count=300):
    if os.path.exists(path):
        return open(path).read().split()
    words = near_words(phrase, count)
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(words) + "\n")
    os.replace(path + ".tmp", path)
    return words


if __name__ == "__main__":
    print("\n".join(near_words("Torvane", int(sys.argv[1]) if len(sys.argv) > 1 else 300)))
